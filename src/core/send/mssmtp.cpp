#include "send/mssmtp.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "mail/mscoding.h"
#include "mail/msencoder.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {

namespace {

bool Positive(int code) {
    return code / 100 == 2;
}

bool Intermediate(int code) {
    return code / 100 == 3;
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

// A host name fit for EHLO: letters, digits, hyphens and dots, with at least one dot inside.
bool FullyQualified(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.' ||
        name.find('.') == std::string_view::npos || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// A text as it may be shown in an error: control bytes as "\r", "\n", "\0" or "\xNN".
std::string Shown(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\0') out += "\\0";
        else if (u < 0x20 || u == 0x7F) out += std::string("\\x") + hex[u >> 4] + hex[u & 15];
        else out += c;
        if (out.size() > 200) {
            out += "...";
            break;
        }
    }
    return out;
}

}  // namespace

bool LineSafe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- TEhloKeywords -------------------------------------------------------------------------

void TEhloKeywords::AddLine(std::string_view line) {
    // "250-KEYWORD params" or "250 KEYWORD params": the text after the code and its separator.
    std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return;
    const auto space = text.find(' ');
    std::string keyword = Upper(text.substr(0, space));
    std::string params;
    if (space != std::string_view::npos) {
        std::string_view rest = text.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        params.assign(rest);
    }
    keywords_[std::move(keyword)] = std::move(params);
}

bool TEhloKeywords::Has(std::string_view keyword) const {
    return keywords_.count(Upper(keyword)) > 0;
}

std::string TEhloKeywords::Params(std::string_view keyword) const {
    auto it = keywords_.find(Upper(keyword));
    return it == keywords_.end() ? std::string() : it->second;
}

std::uint64_t TEhloKeywords::SizeLimit() const {
    const std::string p = Params("SIZE");
    std::uint64_t n = 0;
    for (char c : p) {
        if (c < '0' || c > '9') break;
        if (n > (UINT64_MAX - 9) / 10) return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string FullyQualifiedHostName() {
    static const std::string name = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) return std::string();
        if (FullyQualified(host)) return std::string(host);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        std::string canonical;
        if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
            if (found->ai_canonname && FullyQualified(found->ai_canonname))
                canonical = found->ai_canonname;
            ::freeaddrinfo(found);
        }
        return canonical;
    }();
    return name;
}

// ---- TmsSMTP -------------------------------------------------------------------------------

TmsSMTP::TmsSMTP() : FindHostName(FullyQualifiedHostName) {
    DefaultPort = 25;
    ServiceName = "smtp";
}

void TmsSMTP::Open() {
    if (Server.empty()) RaiseSocketError(msg::ServerRequired);
    ResetState();
    linked_ = false;
    extended_ = false;
    dataSent_ = false;
    inData_ = false;
    messageFailed_ = false;
    pipelined_ = false;
    chunked_ = false;
    quitWithoutReply_ = false;
    authMechanism_ = TSaslMechanism::None;
    keywords_.Clear();
    greetingName_.clear();
    step_ = "connect";
    TmsMailBase::Open();
}

std::string TmsSMTP::ChooseGreetingName() {
    if (!HeloName.empty()) return HeloName;
    std::string name = FindHostName ? FindHostName() : std::string();
    if (FullyQualified(name)) return name;
    // RFC 5321 4.1.3: an address literal when the host has no name of its own ("[IPv6:...]"
    // for an IPv6 address).
    const std::string local = LocalAddress();
    if (IsIPv6Address(local)) return "[IPv6:" + local + "]";
    return "[" + (local.empty() ? std::string("127.0.0.1") : local) + "]";
}

void TmsSMTP::Command(const std::string& step, const std::string& line) {
    step_ = step;
    if (!LineSafe(line)) RaiseSocketError(msg::LineBreakInCommand);
    // Bytes the server sent before this command belong to no command of ours (a server
    // answering ahead, or a reply injected into the data): never take them as its reply.
    if (InputPending()) RaiseSocketError(msg::UnaskedReply);
    SendLine(line);
}

void TmsSMTP::Login() {
    step_ = "connect";
    {
        // A server that does not answer the connection (a blocked port) is given up sooner
        // than one that is slow to reply.
        const int timeOut = TimeOut();
        if (ConnectTimeOut >= 1) SetTimeOut(ConnectTimeOut);
        try {
            Connect();
        } catch (...) {
            SetTimeOut(timeOut);
            throw;
        }
        SetTimeOut(timeOut);
    }
    linked_ = true;
    if (ImplicitTls) SecureSession();
    step_ = "greeting";
    if (!ImplicitTls && !clearRetry_ && !RaceServer.empty() && !AwaitInput(GreetingRaceDelay))
        RaceForGreeting();
    else if (!Positive(ReadReply()))
        throw EServerError(LastReply);
    Greet();
    if (!ImplicitTls) NegotiateTls();
    Authenticate();
}

void TmsSMTP::RaceForGreeting() {
    // The rival connection: set up like this session's (as Probe does), on its own thread,
    // which ends once the rival has greeted or failed.
    struct TRival {
        TagSocket socket;
        std::atomic<bool> done{false};
        bool greeted = false;
    };
    TRival rival;
    rival.socket.Server = RaceServer;
    rival.socket.KnownAddresses = RaceAddresses;
    rival.socket.IpVersion = IpVersion;
    rival.socket.ServiceName = ServiceName;
    rival.socket.DefaultPort = DefaultPort;
    rival.socket.TransportFactory = TransportFactory;
    rival.socket.SetTimeOut(TimeOut());
    // A stop token rather than RequestCancel: the rival's Open would clear a request made
    // before it.
    std::stop_source rivalStop;
    rival.socket.SetStopToken(rivalStop.get_token());
    std::thread worker([&rival, connectTimeOut = ConnectTimeOut] {
        try {
            TagSocket& s = rival.socket;
            s.Open();
            const int timeOut = s.TimeOut();
            if (connectTimeOut >= 1) s.SetTimeOut(connectTimeOut);
            s.Connect();
            s.SetTimeOut(timeOut);
            const int code = s.ReadReply();
            rival.greeted = code >= 200 && code < 300;
        } catch (...) {
            rival.greeted = false;
        }
        rival.done.store(true);
    });
    // Whatever ends the race (a stop, an error), the rival's thread is ended and joined first.
    bool joined = false;
    auto join = [&] {
        if (joined) return;
        rivalStop.request_stop();
        worker.join();
        joined = true;
    };
    // The loser is closed: with QUIT when it greeted (its reply is not awaited).
    auto closeRival = [&] {
        join();
        if (rival.greeted && rival.socket.Connected()) {
            try {
                rival.socket.SendLine("QUIT");
            } catch (...) {
            }
        }
        try {
            rival.socket.Close();
        } catch (...) {
        }
    };
    std::exception_ptr firstFailure;
    try {
        for (;;) {
            if (!firstFailure && AwaitInput(std::chrono::milliseconds(20))) {
                try {
                    if (Positive(ReadReply())) {
                        closeRival();
                        return;
                    }
                    throw EServerError(LastReply);
                } catch (const ECanceledError&) {
                    throw;
                } catch (...) {
                    // The first server failed: dropped, the rival may still greet.
                    firstFailure = std::current_exception();
                    Close();
                }
            }
            if (rival.done.load()) {
                join();
                if (rival.greeted) {
                    const std::string reply = rival.socket.LastReply;
                    TakeConnection(rival.socket);
                    Server = RaceServer;
                    RaceServer.clear();
                    RaceAddresses.clear();
                    LastReply = reply;
                    raceWon_ = true;
                    return;
                }
                rival.socket.Close();
                if (firstFailure) std::rethrow_exception(firstFailure);
                // The rival failed: the first server alone, with its whole time-out. A refusal
                // ends it as a refusal during the race does (dropped), whichever came first.
                if (Positive(ReadReply())) return;
                Close();
                throw EServerError(LastReply);
            }
            if (firstFailure) {
                RaiseIfStopped();
                Pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    } catch (...) {
        join();
        try {
            rival.socket.Close();
        } catch (...) {
        }
        throw;
    }
}

void TmsSMTP::TlsStatus(const std::string& text) {
    if (OnTlsStatus) OnTlsStatus(*this, text);
}

void TmsSMTP::NegotiateTls() {
    const bool required = TlsPolicy == TSmtpTls::Required;
    // Under Required the session ends with the reason in the log; the connection stays up
    // for a polite QUIT.
    auto refuse = [this](const std::string& why) {
        const std::string text = "no TLS: " + why + ", and SMTP TLS is required";
        TlsStatus(text);
        throw ETlsError(text, false);
    };
    if (TlsPolicy == TSmtpTls::Off) {
        TlsStatus("no TLS");
        return;
    }
    if (clearRetry_) {
        TlsStatus("no TLS: in the clear after the failed TLS handshake");
        return;
    }
    if (!HasExtension("STARTTLS")) {
        if (required) refuse("the server does not offer STARTTLS");
        TlsStatus("no TLS: not offered");
        return;
    }
    // RFC 3207 section 4.
    Command("STARTTLS", "STARTTLS");
    if (!Positive(ReadReply())) {
        const std::string why = "STARTTLS refused (" + LastReply + ")";
        if (required) refuse(why);
        TlsStatus("no TLS: " + why);
        return;
    }
    handshakeFailed_ = true;  // until it is done
    SecureSession();
    handshakeFailed_ = false;
    // RFC 3207 4.2: everything learnt before the handshake is forgotten; greet again.
    Greet();
}

void TmsSMTP::SecureSession() {
    const bool required = ImplicitTls || TlsPolicy == TSmtpTls::Required;
    step_ = "TLS handshake";
    TTlsOptions options = Tls;
    // Between exchangers the result is only reported (see above); towards a relay, and always
    // before a password goes out, a certificate that does not verify ends the session.
    options.Verify = VerifyTls || !UserName.empty();
    try {
        StartTLS(options);
    } catch (const ETlsError& e) {
        TlsStatus(std::string("no TLS: ") + e.what() +
                  (required ? ", and SMTP TLS is required" : ""));
        throw;
    }
    const TTlsSession& tls = TLS();
    TlsStatus("TLS " + tls.Version + " " + tls.Cipher +
              (tls.VerifyError.empty() ? " (certificate verified)"
               : tls.Pinned            ? " (certificate pinned: " + tls.Fingerprint + ")"
                                       : " (certificate not verified: " + tls.VerifyError + ")"));
}

std::string TmsSMTP::Challenge() {
    std::string_view text = LastReply;
    text.remove_prefix(std::min<std::size_t>(4, text.size()));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    try {
        return DecodeBase64(text);
    } catch (const EMessageParserError&) {
        AbortAuth("the server's AUTH challenge is not Base64");
    }
}

void TmsSMTP::AbortAuth(const std::string& why) {
    // RFC 4954 section 4: "*" cancels the exchange; the server answers 501.
    step_ = "AUTH";
    SendLine("*");
    ReadReply();
    throw EAuthError("The login at the server failed: " + why);
}

void TmsSMTP::Authenticate() {
    authMechanism_ = TSaslMechanism::None;
    if (UserName.empty()) return;
    step_ = "AUTH";
    // Checked again here: whatever the settings, the password goes only through TLS.
    if (!TLSActive()) throw EAuthError("The password is not sent over an unencrypted connection");
    // "AUTH=LOGIN PLAIN" is the form of servers that predate RFC 4954.
    std::string offered = keywords_.Params("AUTH");
    for (const auto& [keyword, params] : keywords_.All())
        if (keyword.rfind("AUTH=", 0) == 0) offered += " " + keyword.substr(5) + " " + params;
    const TSaslMechanism mechanism = ChooseSaslMechanism(offered);
    if (mechanism == TSaslMechanism::None)
        throw EAuthError(
            "The server offers no login method that ZelvaPost uses over this connection "
            "(SCRAM-SHA-256, PLAIN or LOGIN); it offers: " +
            (offered.empty() ? std::string("none") : Shown(offered)));
    auto respond = [this](std::string_view bytes) {
        SendLine(EncodeBase64(bytes));  // Base64 never holds a line break
        return ReadReply();
    };
    int code = 0;
    switch (mechanism) {
        case TSaslMechanism::ScramSha256: {
            TScramSha256 scram = AuthNonce.empty() ? TScramSha256(UserName, Password)
                                                   : TScramSha256(UserName, Password, AuthNonce);
            Command("AUTH", "AUTH SCRAM-SHA-256 " + EncodeBase64(scram.ClientFirst()));
            code = ReadReply();
            if (code != 334) break;
            std::string final;
            try {
                final = scram.ClientFinal(Challenge());
            } catch (const EScramError& e) {
                AbortAuth(e.what());
            }
            code = respond(final);
            if (code != 334) {
                // RFC 5802 section 5: the client must see the server's signature, which comes
                // as a last challenge (RFC 4954 section 4).
                if (Positive(code)) {
                    step_ = "AUTH";
                    throw EAuthError(
                        "The login at the server failed: the server did not prove that it "
                        "knows the password (no SCRAM server signature)");
                }
                break;
            }
            if (!scram.VerifyServerFinal(Challenge()))
                AbortAuth(
                    "the server did not prove that it knows the password (wrong SCRAM "
                    "server signature)");
            code = respond("");
            break;
        }
        case TSaslMechanism::Plain:
            Command("AUTH", "AUTH PLAIN " + EncodeBase64(SaslPlainResponse(UserName, Password)));
            code = ReadReply();
            break;
        case TSaslMechanism::Login:
            Command("AUTH", "AUTH LOGIN");
            code = ReadReply();
            if (code == 334) code = respond(UserName);
            if (code == 334) code = respond(Password);
            break;
        case TSaslMechanism::None:
            break;
    }
    step_ = "AUTH";
    if (!Positive(code)) throw EServerError(LastReply);
    authMechanism_ = mechanism;
}

void TmsSMTP::Greet() {
    // Chosen once per connection: a greeting again after STARTTLS names the host the same way
    // (and the local address is no longer at hand under TLS).
    if (greetingName_.empty()) greetingName_ = ChooseGreetingName();
    keywords_.Clear();
    extended_ = false;
    // RFC 5321 4.1.1.1 and 3.2: EHLO first; HELO with the same name when it is refused.
    Command("EHLO", "EHLO " + greetingName_);
    std::vector<std::string> lines;
    if (Positive(ReadReply(lines))) {
        extended_ = true;
        for (std::size_t i = 1; i < lines.size(); ++i) keywords_.AddLine(lines[i]);
        return;
    }
    Command("HELO", "HELO " + greetingName_);
    if (!Positive(ReadReply())) throw EServerError(LastReply);
}

void TmsSMTP::Logout() {
    // A socket whose connection was refused or never completed, or that the server has
    // closed, has no session to end. Inside the message data a "QUIT" would be read as
    // message text: only closing the connection ends that session without a message.
    if (!linked_ || !Connected() || PeerClosed() || inData_) return;
    Pump();
    const std::string step = step_;
    step_ = "QUIT";
    SendLine("QUIT");
    // The message is taken and the server speaks pipelining: nothing its goodbye could say
    // changes the outcome, so the round trip is saved.
    if (quitWithoutReply_) {
        step_ = step;
        return;
    }
    if (!Positive(ReadReply())) throw EServerError(LastReply);
    step_ = step;  // a failure report names the step that failed, not the goodbye
}

void TmsSMTP::CheckLines() const {
    auto check = [](const std::string& text, const char* what) {
        if (!LineSafe(text))
            throw EMessageError(std::string(what) + " holds a line break or NUL byte: \"" +
                                Shown(text) + "\"");
    };
    check(HeloName, "The HELO name");
    for (const auto& address : EnvelopeRecipients) check(address, "The recipient address");
    if (!MailMessage) {
        check(EnvelopeSender, "The sender address");
        return;
    }
    const TmsMessage& m = *MailMessage;
    check(m.Sender().Address(), "The sender address");
    check(m.Sender().Name(), "The sender name");
    for (const TmsAddressList* list : {&m.Recipients(), &m.CC(), &m.BCC()})
        for (int i = 0; i < list->Count(); ++i) {
            check(list->Items(i).Address(), "The recipient address");
            check(list->Items(i).Name(), "The recipient name");
        }
}

void TmsSMTP::CheckEnvelope() const {
    // Without this check an empty envelope would go to every header address, Bcc included,
    // whatever domain the caller meant to deliver to.
    if (EnvelopeRecipients.empty()) throw EMessageError(kNoEnvelopeRecipients);
}

void TmsSMTP::Send() {
    CheckLines();  // before anything is sent
    CheckEnvelope();
    // The password would go in the clear, or after a STARTTLS that a man in the middle strips.
    if (!UserName.empty() && !ImplicitTls && TlsPolicy != TSmtpTls::Required) {
        step_ = "AUTH";
        throw EAuthError(
            "The password is not sent over an unencrypted connection: choose "
            "STARTTLS or TLS for this server");
    }
    std::exception_ptr failure;
    clearRetry_ = false;
    raceWon_ = false;
    for (;;) {
        handshakeFailed_ = false;
        try {
            OpenSession();
            SendMail();
        } catch (...) {
            failure = std::current_exception();
        }
        // As Postfix does: a server whose TLS does not work gets the message in the clear.
        if (failure && handshakeFailed_ && TlsPolicy == TSmtpTls::Opportunistic &&
            !clearRetry_ && !Canceled && !TimedOut()) {
            if (Connected()) Close();
            clearRetry_ = true;
            failure = nullptr;
            continue;
        }
        break;
    }
    if (!failure) {
        CloseSession();  // a refused goodbye after a delivery is reported
        return;
    }
    // The first error says what went wrong; the goodbye of a failed session is only tried
    // (and not at all inside the data, see Logout).
    try {
        CloseSession();
    } catch (...) {
        if (Connected()) Close();
    }
    std::rethrow_exception(failure);
}

void TmsSMTP::Recipient(const std::string& address) {
    Command("RCPT TO", "RCPT TO:<" + address + ">");
    if (Positive(ReadReply())) return;
    bool proceed = false;
    const std::string reply = LastReply;
    if (OnAddressRejected) OnAddressRejected(*this, address, reply, proceed);
    if (!proceed) throw EServerError(reply);
}

void TmsSMTP::SendMail() {
    if (!MailMessage && !Encoded) RaiseSocketError(msg::MailMessageRequired);
    if (MailMessage) MailMessage->Validate();
    CheckLines();
    CheckEnvelope();

    if (OnPrepare) OnPrepare(*this);
    // One set of bytes for the whole transaction: counted for SIZE, signed and sent are the
    // same bytes, made once (by the caller for every session of a send, else here).
    std::shared_ptr<const TEncodedMessage> encoded = Encoded;
    if (!encoded) {
        try {
            TEncodedMessage::TOptions options;
            options.Dkim = Dkim;
            encoded = TEncodedMessage::Encode(*MailMessage, options);
        } catch (const EMessageError&) {
            // Nothing has gone out yet: the session ends politely.
            messageFailed_ = true;
            step_ = "message data";
            throw;
        }
    }
    const std::uint64_t size = encoded->Size();
    // RFC 1870: a message above the announced limit would only be refused after the upload.
    if (const std::uint64_t limit = keywords_.SizeLimit(); limit > 0 && size > limit) {
        step_ = "SIZE";
        throw EMessageError("The message (" + std::to_string(size) +
                            " bytes) is larger than the server's limit of " +
                            std::to_string(limit) + " bytes");
    }
    if (OnSending) OnSending(*this);

    std::string mailFrom;
    if (!MailMessage) {
        mailFrom = "MAIL FROM:<" + EnvelopeSender + ">";
    } else if (const std::string& from = MailMessage->Sender().Address(); !from.empty()) {
        mailFrom = "MAIL FROM:<" + from + ">";
    }
    if (!mailFrom.empty() && keywords_.Has("SIZE")) mailFrom += " SIZE=" + std::to_string(size);
    // A copy: an event handler may change the list while it is walked.
    const std::vector<std::string> envelope = EnvelopeRecipients;

    if (keywords_.Has("PIPELINING") && ChunkWithEnvelope && keywords_.Has("CHUNKING") &&
        size <= static_cast<std::uint64_t>(kMaxChunkInFlight) && !encoded->ChunkBytes().empty()) {
        pipelined_ = true;
        chunked_ = true;
        ChunkedTransaction(mailFrom, envelope, encoded->ChunkBytes());
        quitWithoutReply_ = true;
        if (OnMailSent) OnMailSent(*this);
        return;
    }
    if (keywords_.Has("PIPELINING")) {
        pipelined_ = true;
        PipelinedEnvelope(mailFrom, envelope);
    } else {
        if (!mailFrom.empty()) {
            Command("MAIL FROM", mailFrom);
            if (!Positive(ReadReply())) throw EServerError(LastReply);
        }
        for (const auto& address : envelope) Recipient(address);
        Command("DATA", "DATA");
        if (!Intermediate(ReadReply())) throw EServerError(LastReply);
    }
    step_ = "message data";
    inData_ = true;  // until the final reply: a failure now ends the connection, not QUIT
    SendBuffer(encoded->Bytes(), encoded->FileHandle(),
               static_cast<std::int64_t>(encoded->FileOffset()));
    // An empty line, then "." (RFC 5321 section 4.1.1.4), in one write.
    step_ = "end of data";
    SendLine("\r\n.");
    dataSent_ = true;
    const int code = ReadFinalReply();
    inData_ = false;
    if (!Positive(code)) throw EServerError(LastReply);
    quitWithoutReply_ = pipelined_;
    if (OnMailSent) OnMailSent(*this);
}

std::string TmsSMTP::EnvelopeFlight(const std::string& mailFrom,
                                    const std::vector<std::string>& envelope,
                                    const std::string& lastStep, const std::string& lastLine) {
    std::string flight;
    auto add = [&](const std::string& step, const std::string& line) {
        step_ = step;
        if (!LineSafe(line)) RaiseSocketError(msg::LineBreakInCommand);
        if (!flight.empty()) flight += "\r\n";
        flight += line;
    };
    if (!mailFrom.empty()) add("MAIL FROM", mailFrom);
    for (const auto& address : envelope) add("RCPT TO", "RCPT TO:<" + address + ">");
    add(lastStep, lastLine);
    step_ = mailFrom.empty() ? "RCPT TO" : "MAIL FROM";
    if (InputPending()) RaiseSocketError(msg::UnaskedReply);
    return flight;
}

TmsSMTP::TEnvelopeReplies TmsSMTP::ReadEnvelopeReplies(const std::string& mailFrom,
                                                       const std::vector<std::string>& envelope,
                                                       bool refusalEnds) {
    // The refusal that ends the transaction (MAIL FROM refused, or, when refusals may end it, a
    // recipient refused without Proceed) and its step; the replies after it are read without
    // events.
    TEnvelopeReplies r;
    if (!mailFrom.empty() && !Positive(ReadReply())) r.failure = LastReply, r.failStep = "MAIL FROM";
    for (const auto& address : envelope) {
        step_ = "RCPT TO";
        const int code = ReadReply();
        if (!r.failure.empty()) continue;
        if (Positive(code)) {
            ++r.accepted;
            continue;
        }
        bool proceed = !refusalEnds;
        r.lastRefusal = LastReply;
        if (OnAddressRejected) OnAddressRejected(*this, address, r.lastRefusal, proceed);
        if (refusalEnds && !proceed) r.failure = r.lastRefusal, r.failStep = "RCPT TO";
    }
    return r;
}

int TmsSMTP::ReadFinalReply() {
    // RFC 5321 4.5.3.2: the server may take minutes to accept the data; giving up early
    // leaves the delivery uncertain.
    const int timeOut = TimeOut();
    SetTimeOut(DataTimeOut >= 1 ? DataTimeOut : timeOut);
    try {
        const int code = ReadReply();
        SetTimeOut(timeOut);
        return code;
    } catch (...) {
        SetTimeOut(timeOut);
        throw;
    }
}

void TmsSMTP::PipelinedEnvelope(const std::string& mailFrom,
                                const std::vector<std::string>& envelope) {
    // RFC 2920 section 3.1: MAIL FROM, every RCPT TO and DATA go out in one write; the replies
    // come back in the same order and every one of them is read, so the session stays in step
    // whatever the outcome.
    SendLine(EnvelopeFlight(mailFrom, envelope, "DATA", "DATA"));
    auto [failure, failStep, lastRefusal, accepted] = ReadEnvelopeReplies(mailFrom, envelope, true);
    step_ = "DATA";
    const bool dataAccepted = Intermediate(ReadReply());
    const std::string dataReply = LastReply;
    if (failure.empty() && accepted > 0) {
        if (!dataAccepted) throw EServerError(dataReply);
        return;  // the message data follows
    }
    if (failure.empty()) {
        // As without pipelining: a refused DATA fails with its reply.
        const bool byData = !dataAccepted || lastRefusal.empty();
        failure = byData ? dataReply : lastRefusal;
        failStep = byData ? "DATA" : "RCPT TO";
    }
    if (dataAccepted && accepted > 0) {
        // Recipients were taken but the transaction must not go on: only closing the
        // connection ends a data phase without handing over a message.
        Close();
        step_ = failStep;
        throw EServerError(failure);
    }
    if (dataAccepted) {
        // RFC 2920 3.1: no recipient was taken, yet DATA was: a lone "." ends the data phase
        // and the server refuses the empty transaction.
        step_ = "end of data";
        SendLine(".");
        ReadReply();
    } else {
        // DATA refused, as it should be: RSET clears the transaction before the goodbye.
        step_ = "RSET";
        SendLine("RSET");
        ReadReply();
    }
    step_ = failStep;
    throw EServerError(failure);
}

void TmsSMTP::ChunkedTransaction(const std::string& mailFrom,
                                 const std::vector<std::string>& envelope, std::string_view chunk) {
    // The chunk holds the message as the DATA path hands it over: the byte-stuffing of its
    // lines undone (RFC 3030 2: BDAT data is sent as it is), and the line end that stands
    // before the final "." there (TEncodedMessage::ChunkBytes).
    std::string flight =
        EnvelopeFlight(mailFrom, envelope, "BDAT", "BDAT " + std::to_string(chunk.size()) + " LAST");
    flight += "\r\n";
    flight.append(chunk, 0, chunk.size() - 2);  // SendLine adds the chunk's last line end
    inData_ = true;  // a chunk cut short leaves the server reading message bytes
    SendLine(flight);
    // From here the server may take the message whatever it answers first.
    dataSent_ = true;
    if (OnProgress) OnProgress(*this, 100, static_cast<std::int64_t>(chunk.size()));

    // The message is already on its way: a refusal cannot stop it for the others.
    auto [failure, failStep, lastRefusal, accepted] = ReadEnvelopeReplies(mailFrom, envelope, false);
    // The reply to the last chunk may take as long as the one to the ".".
    step_ = "end of data";
    const int code = ReadFinalReply();
    inData_ = false;
    if (failure.empty() && accepted > 0 && Positive(code)) return;
    if (failure.empty()) {
        // No recipient taken: the last refusal says why; else the chunk's own refusal.
        const bool byRcpt = accepted == 0 && !lastRefusal.empty();
        failure = byRcpt ? lastRefusal : LastReply;
        failStep = byRcpt ? "RCPT TO" : "end of data";
    }
    step_ = failStep;
    throw EServerError(failure);
}

// ---- TSmtpDeliverer ------------------------------------------------------------------------

TSmtpDeliverer::TSmtpDeliverer(TmsSMTP& smtp, TDeliveryEvents& job) : smtp_(smtp) {
    // The engine goes on after every refused recipient: the message may go with the envelope.
    smtp.ChunkWithEnvelope = true;
    smtp.OnTlsStatus = [&job, before = smtp.OnTlsStatus](TagSocket& sender,
                                                         const std::string& text) {
        if (before) before(sender, text);
        job.HandleTlsStatus(text);
    };
    smtp.OnSending = [&job, before = smtp.OnSending](TagSocket& sender) {
        if (before) before(sender);
        job.HandleSending();
    };
    smtp.OnAddressRejected = [&job, before = smtp.OnAddressRejected](
                                 TagSocket& sender, const std::string& address,
                                 const std::string& reply, bool& proceed) {
        if (before) before(sender, address, reply, proceed);
        job.HandleAddressRejected(address, reply, proceed);
    };
    smtp.OnMailSent = [&job, before = smtp.OnMailSent](TagSocket& sender) {
        if (before) before(sender);
        job.HandleMailSent();
    };
    smtp.OnError = [&job, before = smtp.OnError](TagSocket& sender, std::string& text) {
        if (before) before(sender, text);
        job.HandleError(text);
    };
}

void TSmtpDeliverer::SetServer(const std::string& server) {
    smtp_.Server = server;
    smtp_.KnownAddress.clear();
    smtp_.KnownAddresses = AddressesOf ? AddressesOf(server) : std::vector<std::string>();
    smtp_.RaceServer.clear();
    smtp_.RaceAddresses.clear();
}

void TSmtpDeliverer::SetAlternate(const std::string& server) {
    smtp_.RaceServer = server;
    smtp_.RaceAddresses = AddressesOf && !server.empty() ? AddressesOf(server)
                                                         : std::vector<std::string>();
}

void TSmtpDeliverer::SetEnvelopeRecipients(const std::vector<std::string>& addresses) {
    smtp_.EnvelopeRecipients = addresses;
}

void TSmtpDeliverer::Send() {
    try {
        smtp_.Send();
    } catch (const ECanceledError&) {
        throw;
    } catch (const EServerError& e) {
        // A reply is an answer: 4xx may succeed later, 5xx will not (RFC 5321 4.2.1).
        const std::string reply = e.what();
        const TFailClass failClass =
            !reply.empty() && reply[0] == '4' ? TFailClass::Deferred : TFailClass::Rejected;
        throw EDeliveryFailed(failClass, reply + " (after " + smtp_.Step() + ")");
    } catch (const EMessageError& e) {
        // The message itself cannot be sent (an attachment changed, say): no other exchanger
        // would fare better. A refusal of this server's (a size limit) is its own.
        throw EDeliveryFailed(TFailClass::Rejected, e.what(), smtp_.MessageFailed());
    } catch (const EAuthError& e) {
        // Nothing changes until the user changes the account.
        throw EDeliveryFailed(TFailClass::Rejected, e.what());
    } catch (const Exception& e) {
        // No reply: a time-out, a socket error. After the data went out the server may
        // have taken the message.
        if (smtp_.DataSent())
            throw EDeliveryFailed(TFailClass::Uncertain,
                                  std::string("no reply to the end of the data: ") + e.what());
        throw EDeliveryFailed(TFailClass::Deferred,
                              std::string(e.what()) + " (at " + smtp_.Step() + ")", false,
                              !smtp_.Linked());
    }
}

void TSmtpDeliverer::Cancel() {
    smtp_.Cancel();
}

std::vector<std::string> TSmtpDeliverer::Probe(const std::vector<std::string>& servers) {
    std::vector<std::string> reasons(servers.size());
    std::vector<std::thread> probes;
    probes.reserve(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        TagSocket& client = smtp_;
        std::vector<std::string> known =
            AddressesOf ? AddressesOf(servers[i]) : std::vector<std::string>();
        probes.emplace_back([&client, &server = servers[i], &reason = reasons[i],
                             known = std::move(known), stop = stop_,
                             connectTimeOut = smtp_.ConnectTimeOut] {
            TagSocket probe;
            probe.Server = server;
            probe.KnownAddresses = known;
            probe.IpVersion = client.IpVersion;
            probe.ServiceName = client.ServiceName;
            probe.DefaultPort = client.DefaultPort;
            probe.TransportFactory = client.TransportFactory;
            probe.SetTimeOut(client.TimeOut());
            probe.SetStopToken(stop);
            try {
                probe.Open();
                if (connectTimeOut >= 1) probe.SetTimeOut(connectTimeOut);
                probe.Connect();
            } catch (const std::exception& e) {
                reason = std::string(e.what()) + " (at connect)";
            }
            try {
                probe.Close();
            } catch (...) {
            }
        });
    }
    for (std::thread& probe : probes) probe.join();
    return reasons;
}

}  // namespace zp
