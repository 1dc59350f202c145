#include "fuzz_bodies.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "check/mspop3.h"
#include "dns/MXResolve.h"
#include "mail/mscoding.h"
#include "mail/msmsg.h"
#include "mail/msmsgcls.h"
#include "net/agsocket.h"
#include "net/agtls.h"
#include "scripted_peer.h"
#include "send/mssmtp.h"
#include "test_pki.h"
#include "util/errors.h"
#include "util/stream.h"

namespace zp::fuzz {
namespace {

void Check(bool ok, const std::string& what) {
    if (!ok) throw InvariantError(what);
}

// The input's lines without their line ends (LF, CR LF); a last line without LF counts too.
std::vector<std::string> Lines(std::string_view data) {
    std::vector<std::string> lines;
    while (!data.empty()) {
        std::size_t lf = data.find('\n');
        std::string_view line = data.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        data.remove_prefix(lf + 1);
    }
    return lines;
}

// Characters of a UTF-8 text as LimitText counts them: every byte that is not a continuation
// byte starts one (an upper bound for texts with invalid sequences).
std::size_t CharsAtMost(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Runs `f`, accepting only zp::Exception of type E with the message `text`.
template <class E, class F>
bool Documented(F&& f, std::string_view text, const char* where) {
    try {
        f();
        return true;
    } catch (const E& e) {
        Check(e.what() == text, std::string(where) + ": unexpected message: " + e.what());
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void DnsResponse(std::string_view data) {
    std::uint16_t id = 0;
    if (data.size() >= 2)
        id = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                        static_cast<unsigned char>(data[1]));
    TMXList list;
    TDnsHeader h;
    // The question's own name is the name asked, so the owner checks pass where they can.
    std::string asked;
    if (data.size() > 12) {
        std::size_t at = 12;
        ReadDnsName(data, at, asked);
    }
    TExchangerAddresses addresses;
    bool usable =
        ParseMXResponse(data, id, asked, list, &h, &addresses) != TDnsResponse::Foreign;
    Check(list.Count() <= h.ANCount, "more exchangers than answers");
    Check(addresses.size() <= list.Count(), "more exchanger addresses than exchangers");
    for (const auto& known : addresses) {
        Check(IsDottedAddress(known.second), "exchanger address not dotted");
        Check(std::any_of(list.begin(), list.end(),
                          [&known](const TMXRec& mx) { return mx.Exchange == known.first; }),
              "address of a name that is no exchanger");
    }
    if (usable) Check(data.size() >= 12 + 1 + 4, "usable response shorter than a question");
    for (const auto& mx : list) {
        // RFC 1035 2.3.4: a name is at most 255 octets on the wire, so its dotted text (one
        // "." for every length byte but the root's) is at most 254 characters.
        Check(mx.Exchange.size() <= 254, "exchange name longer than 255 octets");
        Check(mx.Exchange.empty() || mx.Exchange.back() == '.', "exchange without final dot");
    }
    list.Sort();
    for (std::size_t i = 1; i < list.Count(); ++i)
        Check(list.Items(i - 1).Preference <= list.Items(i).Preference, "unsorted exchangers");

    // Every offset as the start of a name.
    for (std::size_t at = 0; at < data.size() && at < 512; ++at) {
        std::size_t pos = at;
        std::string name;
        if (ReadDnsName(data, pos, name)) {
            Check(pos > at && pos <= data.size(), "name cursor out of the message");
            Check(name.size() <= 254, "name longer than 255 octets");
        }
    }
}

// ---------------------------------------------------------------------------------------------

void HeaderFunctions(std::string_view data) {
    const TmsHeaders headers = Lines(data);
    static constexpr const char* kNames[] = {"Subject", "From", "To:", "Content-Type",
                                             "X-UIDL",  "Date", "",    ":"};
    for (const char* name : kNames) {
        std::string v = GetHeaderValue(headers, name);
        std::string_view n(name);
        if (n != "Content-Type" && n != "X-UIDL")
            Check(CharsAtMost(v) <= MaxShortText, "header value over 255 characters");
    }

    std::vector<std::string> items;
    for (const char* name : {"TO", "CC", "BCC"}) {
        GetHeaderItems(headers, name, items);
        std::size_t commas = 0;
        for (char c : data) commas += c == ',';
        Check(items.size() <= commas + headers.size(), "more items than commas and lines");
        for (const std::string& item : items) {
            Check(CharsAtMost(item) <= MaxShortText, "address item over 255 characters");
            TmsMailAddress a;
            Documented<Exception>([&] { ParseMailAddress(item, a); },
                                  "Unable to parse email address", "ParseMailAddress");
            Check(a.Name().size() <= 4 * MaxShortText && a.Address().size() <= 4 * MaxShortText,
                  "address part over its limit");
            std::string address, name;
            Documented<Exception>([&] { SplitMailAddress(item, address, name); },
                                  "Unable to parse email address", "SplitMailAddress");
        }
    }

    TmsHeaders copy = headers;
    DeleteHeader(copy, "Received");
    Check(copy.size() <= headers.size(), "DeleteHeader added lines");
    copy = headers;
    TrimHeaderBlock(copy);
    Check(copy.size() <= headers.size(), "TrimHeaderBlock added lines");

    std::string type = GetHeaderValue(headers, "Content-Type");
    for (const char* param : {"boundary", "name", "charset", ""}) GetHeaderParam(param, type);
    FirstToken(type);

    std::chrono::sys_seconds when;
    std::string zone;
    ParseMailDate(GetHeaderValue(headers, "Date"), when, zone);
    std::size_t tried = 0;
    for (const std::string& line : headers) {
        if (++tried > 64) break;
        ParseMailDate(line, when, zone);
        if (when == std::chrono::sys_seconds{}) Check(zone.empty(), "zone without a date");
        Check(zone.size() <= line.size(), "zone longer than the text");
        GetReplyField(line, 2, true);
        GetReplyField(line, 1, false);
        StripQuotes(line);
    }

    std::string decoded = DecodeWords(data);
    Check(decoded.size() <= MaxShortText, "DecodeWords result over 255 bytes");
}

// ---------------------------------------------------------------------------------------------

namespace {

// The bytes TQuotedPrintable.Decode gives back for the lines Encode made of `data`: every
// paragraph (ended by CR LF, LF CR, CR or LF; a final line end opens none) followed by CR LF.
std::string QPRoundTripExpected(std::string_view data) {
    std::string out, para;
    char pending = 0;
    bool open = false;
    for (char c : data) {
        if (c == '\r' || c == '\n') {
            if (pending && c != pending) {
                pending = 0;
            } else {
                out += para;
                out += "\r\n";
                para.clear();
                open = false;
                pending = c;
            }
            continue;
        }
        pending = 0;
        para += c;
        open = true;
    }
    if (open) out += para + "\r\n";
    return out;
}

}  // namespace

void Codecs(std::string_view data) {
    const std::vector<std::string> lines = Lines(data);
    for (const std::string& line : lines) {
        std::string bytes;
        if (Documented<EMessageParserError>([&] { bytes = DecodeBase64(line); },
                                            "Invalid Character", "DecodeBase64"))
            Check(bytes.size() <= line.size() / 4 * 3 + 2, "Base64 gave too many bytes");
        if (Documented<EMessageParserError>([&] { bytes = DecodeUU(line); }, "Invalid Character",
                                            "DecodeUU"))
            Check(bytes.size() <= 63, "UU line gave more than 63 bytes");
        IsUUBegin(line);
        Check(UUFileName(line).size() <= MaxShortText, "UU file name over 255 bytes");
    }

    std::string qp = DecodeQPText(data);
    Check(qp.size() <= MaxShortText, "DecodeQPText result over 255 bytes");
    Check(qp.find_first_of("\r\n") == std::string::npos, "DecodeQPText kept a line break");

    {
        std::vector<std::string> in = lines;
        TMemoryStream out;
        Documented<Exception>([&] { TQuotedPrintable(out, in).Decode(); }, "Paragraph is too large",
                              "TQuotedPrintable::Decode");
        std::size_t bound = 0;
        for (const auto& l : lines) bound += l.size() + 2;
        Check(static_cast<std::size_t>(out.Size()) <= bound, "quoted-printable grew");
    }

    // Round trips of the encoders through the decoders.
    Check(DecodeBase64(EncodeBase64(data)) == data, "Base64 round trip");
    std::string joined, encoded;
    EncodeBase64Lines(encoded, data);
    for (const std::string& l : Lines(encoded)) DecodeBase64To(joined, l);
    Check(joined == data, "Base64 lines round trip");
    std::string_view uu = data.substr(0, 45);
    Check(DecodeUU(EncodeUU(uu)) == uu, "UU round trip");

    // Quoted-printable: paragraphs ending in the end-of-file byte 26 lose their line end by
    // design, so inputs holding it are left out.
    if (data.find('\x1A') == std::string_view::npos && data.size() < 8192) {
        TMemoryStream src;
        src.Write(data);
        std::vector<std::string> qpLines;
        TQuotedPrintable(src, qpLines).Encode();
        for (const auto& l : qpLines)
            for (char c : l)
                Check(static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 128,
                      "quoted-printable line holds a raw control or 8-bit byte");
        TMemoryStream back;
        TQuotedPrintable(back, qpLines).Decode();
        Check(back.Data() == QPRoundTripExpected(data), "quoted-printable round trip");
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// The peer of a protocol-client body: chunk size and end-of-bytes behaviour from the first two
// bytes of the input, the rest as the server's bytes. A peer never closes here (a closed peer
// makes the session sleep in real time until its time-out); stalling and resetting are as
// hostile and cost nothing.
struct PeerInput {
    std::size_t chunk;
    test::ScriptedPeer::AtEnd atEnd;
    std::string bytes;
};
PeerInput ReadPeerInput(std::string_view data) {
    PeerInput in{4096, test::ScriptedPeer::AtEnd::Stall, {}};
    if (!data.empty()) {
        auto b = static_cast<unsigned char>(data[0]);
        in.chunk = b == 0 ? 65536 : b;
        data.remove_prefix(1);
    }
    if (!data.empty()) {
        if (data[0] & 1) in.atEnd = test::ScriptedPeer::AtEnd::Reset;
        data.remove_prefix(1);
    }
    in.bytes.assign(data);
    return in;
}

// Runs one session step; the session's own failures (time-out, socket error, cancel) end the
// dialogue. Returns false when the step failed that way.
template <class F>
bool SessionStep(F&& f) {
    try {
        f();
        return true;
    } catch (const ETimedOutError& e) {
        Check(e.what() == MessageText(msg::TimedOut), "time-out with another text");
    } catch (const ESocketError&) {
    }
    return false;
}

}  // namespace

void SessionReplies(std::string_view data) {
    PeerInput in = ReadPeerInput(data);
    const std::size_t total = in.bytes.size();
    test::ScriptedPeer peer(std::move(in.bytes), in.chunk, in.atEnd);
    TagSocket s;
    s.TransportFactory = peer.Factory();
    s.Server = "127.0.0.1:25";
    s.SetTimeOut(30);
    s.Open();
    s.Connect();
    std::string line;
    TMemoryStream stream;
    auto checkReply = [&] {
        Check(s.LastReply.size() <= TagSocket::kMaxLineLength, "reply line over the cap");
    };
    bool ok = SessionStep([&] { s.ReadReply(); }) && (checkReply(), true) &&
              SessionStep([&] { s.SendLine("EHLO client.test"); }) &&
              SessionStep([&] { s.ReadReply(); }) && (checkReply(), true) && SessionStep([&] {
                  int code = s.ReadLine(line);
                  Check(line.size() <= TagSocket::kMaxLineLength, "line over the cap");
                  Check(code >= -1 && code <= 999, "reply code out of range");
              }) &&
              SessionStep([&] { s.ReceiveData(stream, 0); });
    if (ok) {
        const std::string& d = stream.Data();
        Check(d == ".\r\n" || (d.size() >= 5 && d.compare(d.size() - 5, 5, "\r\n.\r\n") == 0),
              "data ended without its terminating line");
        SessionStep([&] { s.ReadReply(); });
    }
    Check(stream.Data().size() <= total, "more data than the server sent");
    // Every wait ended within its time-out: five waits, plus one per line of a multi-line reply.
    std::size_t lines = 1;
    for (char c : std::string_view(data)) lines += c == '\n';
    Check(peer.Elapsed() <= std::chrono::seconds(31) * static_cast<long>(5 + 2 * lines),
          "a wait outlasted its time-out");
    s.Close();
}

// ---------------------------------------------------------------------------------------------

void MessageDecoder(std::string_view data) {
    TMemoryStream in;
    in.Write(data);
    in.SetPosition(0);
    TmsMessage m;
    try {
        m.LoadFromStream(in);
    } catch (const EMessageParserError& e) {
        throw InvariantError(std::string("parser error reached the caller: ") + e.what());
    } catch (const Exception& e) {
        // What the decoder lets through: the header block's address error and the limits
        // of the message text.
        const std::string what = e.what();
        Check(what == "Unable to parse email address" || what == "Paragraph is too large",
              "decoder raised " + what);
        return;
    }
    Check(CharsAtMost(m.Subject()) <= MaxShortText, "subject over 255 characters");
    std::size_t attached = 0;
    for (int i = 0; i < m.Attachments().Count(); ++i) {
        const TmsAttItem& a = m.Attachments().Items(i);
        attached += a.Content().Data().size();
        const std::string& name = a.FileName();
        Check(CharsAtMost(name) <= MaxShortText, "attachment name over 255 characters");
        Check(name.find('/') == std::string::npos && name != "." && name != "..",
              "attachment name is a path: " + name);
        for (char c : name) Check(static_cast<unsigned char>(c) >= 32, "control in a name");
    }
    // Decoding never grows the data beyond the input kept once more as "original.eml".
    Check(attached <= 2 * data.size() + 4096, "attachments larger than twice the input");
}

namespace {

// The errors a protocol client may raise on any server behaviour, with their texts.
// `served` is what the server sent.
void CheckClientError(const Exception& e, std::string_view served) {
    const std::string what = e.what();
    if (dynamic_cast<const EServerError*>(&e)) {
        Check(served.find(what) != std::string_view::npos, "server error without a reply line");
        Check(what.size() <= TagSocket::kMaxLineLength, "server error over the line cap");
    } else if (dynamic_cast<const ETimedOutError*>(&e)) {
        Check(what == MessageText(msg::TimedOut), "time-out with another text");
    } else if (dynamic_cast<const ESocketError*>(&e)) {
        // Numbered socket texts; a reset from the peer closes the session.
    } else {
        // STAT numbers that are not integers (the integer-conversion error).
        Check(what.find("is not a valid integer value") != std::string::npos,
              "unexpected error: " + what);
    }
}

}  // namespace

void Pop3Client(std::string_view data) {
    PeerInput in = ReadPeerInput(data);
    const std::string served = in.bytes;
    test::ScriptedPeer peer(std::move(in.bytes), in.chunk, in.atEnd);
    TmsRemotePOP pop;
    pop.TransportFactory = peer.Factory();
    pop.Server = "127.0.0.1:110";
    pop.UserName = "user";
    pop.Password = "secret";
    pop.SetTimeOut(30);
    pop.MaxDataSize = 1 << 16;
    std::vector<bool> stored;
    pop.OnUserMessageSave = [&](TagSocket&, int num, TMemoryStream& contents) {
        const std::string& d = contents.Data();
        Check(d.size() <= pop.MaxDataSize, "message over the data limit");
        Check(d == ".\r\n" || (d.size() >= 5 && d.compare(d.size() - 5, 5, "\r\n.\r\n") == 0),
              "message stored without its terminating line");
        Check(num >= 0 && num < pop.RemoteInfo.Count(), "stored message out of the list");
        stored.at(static_cast<std::size_t>(num)) = true;
    };
    pop.OnDeleting = [&](TagSocket&, int num) {
        Check(stored.at(static_cast<std::size_t>(num)), "DELE before the message was stored");
    };
    try {
        pop.UpdateInfo();
        Check(pop.RemoteInfo.Count() <= TmsCustomPOP::kMaxMessages, "more messages than allowed");
        std::size_t headers = 0;
        for (int i = 0; i < pop.RemoteInfo.Count(); ++i)
            for (const auto& line : pop.RemoteInfo.Items(i).Headers) headers += line.size();
        Check(headers <= TmsCustomPOP::kMaxHeaderTotal, "header phase over its limit");
        stored.assign(static_cast<std::size_t>(pop.RemoteInfo.Count()), false);
        for (int i = 0; i < pop.RemoteInfo.Count(); ++i) {
            pop.MarkForRetrieve(i);
            pop.MarkForDelete(i);
        }
        pop.TransferData();
    } catch (const Exception& e) {
        CheckClientError(e, served);
        pop.Cancel();
    }
    Check(!pop.Connected(), "session left open");
}

void SmtpClient(std::string_view data) {
    SmtpDialogue(data);
}

bool SmtpDialogue(std::string_view data) {
    const int flags = data.size() > 1 ? static_cast<unsigned char>(data[1]) : 0;
    const bool proceed = flags & 2;
    static constexpr TSmtpTls kPolicies[] = {TSmtpTls::Off, TSmtpTls::Opportunistic,
                                             TSmtpTls::Required, TSmtpTls::Opportunistic};
    PeerInput in = ReadPeerInput(data);
    // What the server sent, without the separators of its replies.
    std::string served = in.bytes;
    std::erase(served, kReplySeparator);
    test::ScriptedPeer peer(std::move(in.bytes), in.chunk, in.atEnd);
    peer.ReleasePerFlight(kReplySeparator);
    TmsMessage message;
    message.Sender().SetAddress("from@example.test");
    message.Recipients().AddAddress("to@example.test", "To");
    message.CC().AddAddress("cc@example.test", "");
    message.SetSubject("Fuzz");
    message.SetBody({"Line one", ".leading dot", ""});
    TmsSMTP smtp;
    smtp.TransportFactory = peer.Factory();
    smtp.Server = "127.0.0.1:25";
    smtp.SetTimeOut(30);
    smtp.MailMessage = &message;
    smtp.EnvelopeRecipients = {"to@example.test", "cc@example.test"};
    smtp.TlsPolicy = kPolicies[(flags >> 2) & 3];
    smtp.Tls.HostName = "mx.example.test";
    smtp.ChunkWithEnvelope = flags & 16;  // BDAT in the flight when both keywords are offered
    int sent = 0;
    smtp.OnMailSent = [&](TagSocket&) { ++sent; };
    smtp.OnAddressRejected = [&](TagSocket&, const std::string&, const std::string& reply,
                                 bool& go) {
        Check(reply.size() <= TagSocket::kMaxLineLength, "rejection over the line cap");
        go = proceed;
    };
    try {
        smtp.Send();
        Check(sent == 1, "Send returned without OnMailSent");
        const std::string& out = peer.Sent();
        if (smtp.Chunked()) {
            Check(smtp.ChunkWithEnvelope, "chunked without being asked to");
            Check(out.find("BDAT ") != std::string::npos &&
                      out.find(" LAST\r\n") != std::string::npos,
                  "chunked Send returned without its chunk");
        } else {
            std::size_t dataAt = out.find("DATA\r\n");
            Check(dataAt != std::string::npos &&
                      out.find("\r\n.\r\n", dataAt) != std::string::npos,
                  "Send returned without sending the data");
        }
        Check(out.size() >= 6 && out.compare(out.size() - 6, 6, "QUIT\r\n") == 0,
              "Send returned without QUIT");
    } catch (const EMessageError& e) {
        // The one refusal before the upload: a SIZE limit below the message's size.
        Check(std::string_view(e.what()).find("larger than the server's limit") !=
                  std::string_view::npos,
              std::string("unexpected message error: ") + e.what());
        Check(peer.Sent().find("DATA\r\n") == std::string::npos &&
                  peer.Sent().find("BDAT ") == std::string::npos,
              "SIZE refusal after the data");
    } catch (const Exception& e) {
        CheckClientError(e, served);
        Check(sent <= 1, "OnMailSent more than once");
    }
    Check(!smtp.Connected(), "session left open");
    return sent == 1;
}

// ---------------------------------------------------------------------------------------------

namespace {

const test::TestPki& FuzzPki() {
    static const test::TestPki pki;
    return pki;
}

// A TLS server in the process (OpenSSL over memory BIOs, the test CA's certificate for
// "localhost") at the far end of a session: what the client sends goes into the server; what
// the server writes comes back in chunks of a chosen size, with chosen bytes of its record
// stream altered on the way (an attacker on the path). After its handshake the server sends
// each of `replies` with one SSL_write and reads whatever the client sends. The clock is
// virtual while it lives, as with ScriptedPeer.
class TlsServerPeer {
  public:
    struct Tamper {
        std::size_t at;  // offset in the server's byte stream
        unsigned char mask;
    };

    TlsServerPeer(bool tls12Only, std::vector<std::string> replies, std::vector<Tamper> tampers,
                  std::size_t chunk)
        : replies_(std::move(replies)),
          tampers_(std::move(tampers)),
          chunk_(std::max<std::size_t>(chunk, 1)),
          start_(std::chrono::steady_clock::now()) {
        ssl_ = SSL_new(Context(tls12Only));
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, rbio_, wbio_);
        SSL_set_accept_state(ssl_);
        oldClock_ = SetClockHook([this] { return start_ + elapsed_; });
        oldPump_ = SetPumpHook([] {});
    }
    ~TlsServerPeer() {
        SSL_free(ssl_);
        SetClockHook(std::move(oldClock_));
        SetPumpHook(std::move(oldPump_));
    }
    TlsServerPeer(const TlsServerPeer&) = delete;
    TlsServerPeer& operator=(const TlsServerPeer&) = delete;

    std::function<std::unique_ptr<TTransport>()> Factory();

    // A tamper changed a byte the server wrote before its handshake was complete.
    bool HandshakeTampered() const {
        for (std::size_t at : applied_)
            if (at < handshakeEnd_) return true;
        return false;
    }
    bool AnyTampered() const { return !applied_.empty(); }
    // What the client sent inside TLS.
    const std::string& Received() const { return received_; }

  private:
    friend class TlsServerTransport;

    static SSL_CTX* Context(bool tls12Only) {
        static SSL_CTX* contexts[2] = {nullptr, nullptr};
        SSL_CTX*& ctx = contexts[tls12Only ? 1 : 0];
        if (!ctx) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, FuzzPki().Good().CertFile.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, FuzzPki().Good().KeyFile.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            if (tls12Only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_num_tickets(ctx, 0);  // nothing after the handshake but the replies
        }
        return ctx;
    }

    // Lets the server act on what it has been sent. Runs from Wait only: Send and Receive are
    // called from inside the client's OpenSSL calls, and the server's handshake empties the
    // thread's error queue, where the client's failure waits to be read. Its own errors are
    // taken off again.
    void Run() {
        ERR_set_mark();
        if (!failed_ && !SSL_is_init_finished(ssl_)) {
            int r = SSL_do_handshake(ssl_);
            if (r != 1) {
                int e = SSL_get_error(ssl_, r);
                failed_ = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
            }
        }
        if (!failed_ && SSL_is_init_finished(ssl_)) {
            if (!repliesSent_) {
                repliesSent_ = true;
                handshakeEnd_ = produced_ + static_cast<std::size_t>(BIO_pending(wbio_));
                for (const std::string& r : replies_)
                    if (!r.empty()) SSL_write(ssl_, r.data(), static_cast<int>(r.size()));
            }
            char buf[4096];
            int n;
            while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0)
                received_.append(buf, static_cast<std::size_t>(n));
            int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed_ = true;
        }
        ERR_pop_to_mark();
        // The server's records, altered where a tamper says.
        char buf[4096];
        int n;
        while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) {
            for (int i = 0; i < n; ++i) {
                const std::size_t at = produced_ + static_cast<std::size_t>(i);
                for (const Tamper& t : tampers_)
                    if (t.at == at && t.mask != 0) {
                        buf[i] = static_cast<char>(buf[i] ^ t.mask);
                        applied_.push_back(at);
                    }
            }
            out_.append(buf, static_cast<std::size_t>(n));
            produced_ += static_cast<std::size_t>(n);
        }
    }
    std::size_t Ready() const { return out_.size() - pos_; }

    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    std::vector<std::string> replies_;
    std::vector<Tamper> tampers_;
    std::vector<std::size_t> applied_;
    std::size_t chunk_;
    std::string out_;
    std::size_t pos_ = 0;
    std::size_t produced_ = 0;
    std::size_t handshakeEnd_ = static_cast<std::size_t>(-1);
    bool repliesSent_ = false;
    bool failed_ = false;  // the server gave up (its alert, if any, is in out_)
    std::string received_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds elapsed_{0};
    ClockHook oldClock_;
    PumpHook oldPump_;
};

class TlsServerTransport : public TTransport {
  public:
    explicit TlsServerTransport(TlsServerPeer& peer) : peer_(peer) {}
    int Create() override { return 0; }
    int StartConnect(std::uint32_t, std::uint16_t) override { return 0; }
    int ConnectResult() override { return 0; }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        peer_.Run();
        int ready = events & kWritable;
        if ((events & kReadable) && (peer_.Ready() > 0 || peer_.failed_)) ready |= kReadable;
        if (ready == 0) peer_.elapsed_ += std::max(timeout, std::chrono::milliseconds(1));
        return ready;
    }
    long Send(const char* data, std::size_t size) override {
        if (closed_) return -EPIPE;
        BIO_write(peer_.rbio_, data, static_cast<int>(size));
        return static_cast<long>(size);
    }
    long Receive(char* data, std::size_t size) override {
        if (peer_.Ready() == 0) return peer_.failed_ ? 0 : -EAGAIN;  // a failed server hangs up
        std::size_t n = std::min({size, peer_.chunk_, peer_.Ready()});
        std::copy_n(peer_.out_.data() + peer_.pos_, n, data);
        peer_.pos_ += n;
        return static_cast<long>(n);
    }
    void Close() override { closed_ = true; }

  private:
    TlsServerPeer& peer_;
    bool closed_ = false;
};

std::function<std::unique_ptr<TTransport>()> TlsServerPeer::Factory() {
    return [this] { return std::make_unique<TlsServerTransport>(*this); };
}

std::vector<std::string> SplitAt(std::string_view data, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        std::size_t at = data.find(separator);
        parts.emplace_back(data.substr(0, at));
        if (at == std::string_view::npos) return parts;
        data.remove_prefix(at + 1);
    }
}

}  // namespace

void TlsHandshake(std::string_view data) {
    TlsDialogue(data);
}

bool TlsDialogue(std::string_view data) {
    // Byte 0: chunk size (0: 65536). Byte 1: bit 0 TLS 1.2 only, bit 1 verify the certificate,
    // bit 2 a host name the certificate does not carry, bit 3 pin the certificate, bit 4 the
    // rest is the server's raw bytes (no TLS server; replies split at kReplySeparator, one per
    // flight of the client's bytes). Byte 2: the number of tampers (low 3 bits), each 3 bytes
    // (offset, big-endian 16 bits; XOR mask). The rest: the server's replies after the
    // handshake, split at kReplySeparator, one TLS write each.
    auto byte = [&](std::size_t i) {
        return i < data.size() ? static_cast<unsigned char>(data[i]) : 0;
    };
    const std::size_t chunk = byte(0) == 0 ? 65536 : byte(0);
    const int flags = byte(1);
    const bool tls12 = flags & 1, verify = flags & 2, wrongHost = flags & 4, pin = flags & 8,
               raw = flags & 16;
    std::vector<TlsServerPeer::Tamper> tampers;
    std::size_t at = 3;
    for (int i = 0; i < (byte(2) & 7); ++i, at += 3)
        tampers.push_back({static_cast<std::size_t>(byte(at) << 8 | byte(at + 1)),
                           static_cast<unsigned char>(byte(at + 2))});
    const std::string_view rest = data.substr(std::min(at, data.size()));

    TTlsOptions options;
    options.CAFile = FuzzPki().CAFile();
    options.Verify = verify;
    options.HostName = wrongHost ? "other.example.test" : "localhost";
    if (pin) options.Pin = FuzzPki().Good().Fingerprint;

    std::unique_ptr<test::ScriptedPeer> scripted;
    std::unique_ptr<TlsServerPeer> server;
    TagSocket s;
    if (raw) {
        scripted = std::make_unique<test::ScriptedPeer>(std::string(rest), chunk);
        scripted->ReleasePerFlight(kReplySeparator);
        s.TransportFactory = scripted->Factory();
    } else {
        server = std::make_unique<TlsServerPeer>(tls12, SplitAt(rest, kReplySeparator),
                                                 tampers, chunk);
        s.TransportFactory = server->Factory();
    }
    s.Server = "127.0.0.1:25";
    s.SetTimeOut(30);
    s.Open();
    s.Connect();
    bool done = false;
    std::string error;
    bool certificate = false;
    try {
        s.StartTLS(options);
        done = true;
    } catch (const ETlsError& e) {
        error = e.what();
        certificate = e.CertificateRefused();
    } catch (const ETimedOutError& e) {
        Check(e.what() == MessageText(msg::TimedOut), "time-out with another text");
        error = e.what();
    }
    Check(done == s.TLSActive(), "TLS state and handshake result differ");
    if (raw) {
        // Without the server's keys nothing can finish a handshake.
        Check(!done, "handshake completed with bytes from no TLS server");
        s.Close();
        return false;
    }
    const bool refused = verify && wrongHost && !pin;
    if (done) {
        Check(!refused, "a certificate for another name was accepted");
        if (!server->HandshakeTampered()) {
            Check(s.TLS().VerifyError.empty() == !wrongHost,
                  "verification result: \"" + s.TLS().VerifyError + "\"");
            Check(s.TLS().Pinned == pin, "pinned flag");
        }
    } else if (!server->AnyTampered()) {
        // However the server's bytes are cut, an honest handshake ends as its certificate says.
        Check(refused && certificate, "honest handshake failed: " + error);
    }
    if (done) {
        // Over TLS, a session as SessionReplies runs it; every line read is one the server
        // wrote, whatever was altered on the way.
        std::string plain;
        for (const std::string& r : SplitAt(rest, kReplySeparator)) plain += r;
        auto genuine = [&](const std::string& line) {
            Check(plain.find(line) != std::string::npos, "a line the server never wrote: " + line);
        };
        std::string line;
        TMemoryStream stream;
        SessionStep([&] { s.ReadReply(); }) && (genuine(s.LastReply), true) &&
            SessionStep([&] { s.SendLine("EHLO client.test"); }) &&
            SessionStep([&] { s.ReadReply(); }) && (genuine(s.LastReply), true) &&
            SessionStep([&] {
                s.ReadLine(line);
                genuine(line);
            }) &&
            SessionStep([&] { s.ReceiveData(stream, 0); });
        Check(stream.Data().size() <= plain.size() + 3, "more data than the server sent");
        if (!server->AnyTampered())
            Check(server->Received().empty() || server->Received() == "EHLO client.test\r\n",
                  "the server read something else than the client sent");
    }
    s.Close();
    return done;
}

// ---------------------------------------------------------------------------------------------

void RunForFuzzer(void (*body)(std::string_view), const std::uint8_t* data, std::size_t size) {
    try {
        body(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const InvariantError& e) {
        std::fprintf(stderr, "invariant broken: %s\n", e.what());
        std::abort();
    }
}

}  // namespace zp::fuzz
