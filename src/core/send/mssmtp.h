// TmsSMTP: hands one message to one SMTP server in one call (RFC 5321 section 3.3):
// connect, greeting, EHLO (HELO when the server refuses EHLO), MAIL FROM, RCPT TO for each
// envelope recipient, DATA with the encoded message, the end of data and QUIT.
//
//   TmsSMTP smtp;
//   smtp.MailMessage = &message;
//   smtp.Server = "mx1.example.test";       // or "host:2525"
//   smtp.EnvelopeRecipients = {"a@example.test"};
//   smtp.Send();                            // throws unless the server took the message
//
// The greeting names this host by a fully qualified name (RFC 5321 4.1.1.1): HeloName when
// set, else the host's canonical name, else the address literal of the connection's local
// end ("[192.0.2.1]"). A bare HELO is never sent. The keywords of the EHLO reply are kept
// (Extensions(), HasExtension("STARTTLS")); a message larger than the advertised SIZE is
// refused before MAIL FROM.
//
// When the EHLO reply offers PIPELINING (RFC 2920), MAIL FROM, every RCPT TO and DATA go out
// in one write and their replies are read in order; the per-recipient rules stay the same
// (OnAddressRejected and Proceed). When no recipient was taken, no message data is sent: a
// refused DATA is followed by RSET, an accepted one by a lone "." (RFC 2920 3.1). A refusal
// without Proceed while DATA was accepted for other recipients closes the connection, which
// ends the transaction without a message. Once the server has taken the message, QUIT is sent
// without waiting for its reply. Without PIPELINING each command waits for its reply.
//
// With ChunkWithEnvelope set and both PIPELINING and CHUNKING offered (RFC 3030), a message of
// at most kMaxChunkInFlight bytes goes out as "BDAT <size> LAST" in the envelope's flight, so no
// round trip waits for a 354: the flight is the whole transaction. A recipient's refusal can
// then no longer stop the message for the others (OnAddressRejected is still raised, Proceed is
// not asked), which suits a caller that always proceeds, as the delivery engine does. The
// message data counts as sent (DataSent()) once the flight is out.
//
// Every reply outside the accepted class raises EServerError with the server's reply line;
// nothing is retried within one Send. Socket errors, time-outs and cancellation come from the
// socket session (net/agsocket.h). Step() names the step a failure happened in, and
// DataSent() tells whether the message data went out (a failure after it leaves the delivery
// uncertain: the server may have taken the message).
//
// No line sent holds CR, LF or NUL: a HELO name, an address or a display name holding one is
// refused with EMessageError before the connection is made. Bytes that arrive before a
// command was sent belong to no command; the session then fails (57023) instead of taking
// them as the next reply.
//
// STARTTLS (RFC 3207) follows TlsPolicy. Off: never. Opportunistic: when the EHLO reply offers
// STARTTLS, upgrade and greet again; a refusal (454) goes on in the clear, and a failed
// handshake closes the connection and makes the same Send try the server once more in the
// clear. Required: no STARTTLS, a refusal or a failed handshake fail the session (ETlsError;
// the engine then tries the next exchanger). Under both the certificate is checked and what the
// check found is reported, but it never stops delivery: between exchangers the name comes from
// an unauthenticated MX lookup, so a check against it proves little (Postfix's "may" and
// "encrypt" levels). OnTlsStatus reports once per session "TLS <version> <cipher> ..." or
// "no TLS ...".
//
// Towards a relay (submission server) the session is stricter: ImplicitTls starts TLS right after
// the connection (RFC 8314, port 465), VerifyTls refuses a server whose certificate does not
// verify against the trust store and its name (unless it is the pinned one, Tls.Pin), and
// UserName/Password log in with SMTP AUTH (RFC 4954) after the greeting: SCRAM-SHA-256, else
// PLAIN, else LOGIN, as the server offers (send/smtpauth.h). Credentials are never sent over an
// unencrypted connection nor to a server whose certificate was not verified: with a UserName,
// a session that is neither ImplicitTls nor TlsPolicy Required is refused before it connects,
// and VerifyTls is implied. No text the session reports holds the password.
//
// TSmtpDeliverer plugs a TmsSMTP into the delivery engine as its deliverer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/dkim.h"
#include "mail/encodedmsg.h"
#include "mail/msmsg.h"
#include "net/msmb.h"
#include "send/sendroles.h"
#include "send/smtpauth.h"

namespace zp {

// A recipient was refused: the handler may set Proceed to go on with the next one.
using TmsAddressRejectedEvent = std::function<void(TagSocket& Sender, const std::string& TheAddress,
                                                   const std::string& ServerReply, bool& Proceed)>;

// The service extensions a server announced in its EHLO reply (RFC 5321 4.1.1.1): one
// keyword per line after the first, with optional parameters. Keywords are kept in upper case.
class TEhloKeywords {
  public:
    void Clear() { keywords_.clear(); }
    // Takes one reply line after the first ("250-SIZE 10240000" or "250 STARTTLS").
    void AddLine(std::string_view line);
    bool Has(std::string_view keyword) const;
    // The parameters after the keyword ("10240000" for SIZE), empty when none or not announced.
    std::string Params(std::string_view keyword) const;
    // The SIZE limit in bytes (RFC 1870); 0 when none was announced or it is 0 (no limit).
    std::uint64_t SizeLimit() const;
    bool Empty() const { return keywords_.empty(); }
    const std::map<std::string, std::string>& All() const { return keywords_; }

  private:
    std::map<std::string, std::string> keywords_;
};

enum class TSmtpTls { Off, Opportunistic, Required };

// A session's TLS state for the log: "TLS TLSv1.3 TLS_AES_256_GCM_SHA384 ..." or "no TLS ...".
using TmsTextEvent = std::function<void(TagSocket& Sender, const std::string& Text)>;

// True when the text holds no CR, LF or NUL byte (it can stand in one command line).
bool LineSafe(std::string_view text);

class TmsSMTP : public TmsMailBase {
  public:
    TmsSMTP();

    // Seconds allowed for the reply to the final "." (RFC 5321 4.5.3.2: 10 minutes).
    static constexpr int kDefaultDataTimeOut = 600;
    // Largest message sent with the envelope as one BDAT chunk (held in memory once and sent
    // within one time-out, as a command line is): the encoded message's chunk form.
    static constexpr std::int64_t kMaxChunkInFlight =
        static_cast<std::int64_t>(TEncodedMessage::kChunkFormLimit);
    // Send the message with BDAT in the envelope's flight when the server allows (see above).
    bool ChunkWithEnvelope = false;

    // The name given in EHLO/HELO; empty: the host's fully qualified name or address literal.
    std::string HeloName;
    // Finds the host's fully qualified name (empty when it has none); replaceable in tests.
    std::function<std::string()> FindHostName;
    // Seconds to wait for the reply to the final "."; below 1 counts as TimeOut().
    int DataTimeOut = kDefaultDataTimeOut;
    // Seconds allowed for the TCP connection to be made; below 1 counts as TimeOut().
    static constexpr int kDefaultConnectTimeOut = 30;
    int ConnectTimeOut = 0;

    // The greeting race (RFC 8305's idea applied to a domain's exchangers): when RaceServer is
    // set and the connected server has not greeted within GreetingRaceDelay, a connection to
    // RaceServer (the domain's next exchanger, at RaceAddresses when known) is opened too, on
    // its own thread. The first of the two to greet with a positive reply carries the session
    // (when it is RaceServer, Server takes its name, RaceServer is cleared and RaceWon() is set); the other is closed,
    // with QUIT when it had greeted. A negative greeting, a failed connection or a time-out
    // counts as that server failing, and the session goes on with the other alone; when both
    // fail, the first server's failure is the session's. Not used with ImplicitTls.
    static constexpr std::chrono::milliseconds kGreetingRaceDelay{2000};
    std::chrono::milliseconds GreetingRaceDelay = kGreetingRaceDelay;
    std::string RaceServer;
    std::vector<std::string> RaceAddresses;

    // STARTTLS policy (see above), and the certificate check's trust store (Verify is ignored:
    // the result is reported, never enforced).
    TSmtpTls TlsPolicy = TSmtpTls::Off;
    TTlsOptions Tls;
    TmsTextEvent OnTlsStatus;
    // TLS from the first byte (port 465: give it in Server); TlsPolicy is then not used.
    bool ImplicitTls = false;
    // Refuse a certificate that neither verifies nor is the pinned one (implied by UserName).
    bool VerifyTls = false;
    // SMTP AUTH after the greeting when UserName is not empty (see above).
    std::string UserName, Password;
    // The SCRAM client nonce; empty: a fresh random one per login (tests give a fixed one).
    std::string AuthNonce;

    // The message to send; not owned, and not changed. Without Encoded it is encoded (once)
    // after the greeting, before MAIL FROM; with Encoded it only gives the sender's address
    // and the names checked below, and may be null (EnvelopeSender then gives MAIL FROM).
    const TmsMessage* MailMessage = nullptr;
    // The bytes to send, encoded once for every session of a send (mail/encodedmsg.h): sent as
    // they are, from memory or their mapped file, with this session's envelope. Dkim is then
    // not used (a signature is already part of the bytes).
    std::shared_ptr<const TEncodedMessage> Encoded;
    // The MAIL FROM address when MailMessage is null (empty: the null reverse path "<>").
    std::string EnvelopeSender;
    // The RCPT TO addresses. Send and SendMail refuse an empty envelope (EMessageError,
    // kNoEnvelopeRecipients) before anything is sent: the header addresses are never taken
    // for it, so a Bcc address or a domain the caller did not mean is never delivered to.
    std::vector<std::string> EnvelopeRecipients;
    // When set (not owned), a message encoded by the session goes out with a DKIM signature
    // over the bytes sent (mail/dkim.h), made in the same pass as the bytes.
    const TDkimSigning* Dkim = nullptr;
    static constexpr const char* kNoEnvelopeRecipients = "The envelope has no recipients";

    TNotifyEvent OnPrepare;   // the message is about to be encoded (or taken from Encoded)
    TNotifyEvent OnSending;   // the envelope is about to be sent
    TNotifyEvent OnMailSent;  // the server accepted the message data
    TmsAddressRejectedEvent OnAddressRejected;

    // OpenSession, then SendMail; CloseSession afterwards in every case. After a failure the
    // first error is the one raised (a failing goodbye only closes the connection), and a
    // failure inside the message data closes the connection without QUIT, which the server
    // would read as message text. Returns only when the server accepted the data.
    void Send();
    // The mail transaction on an open, greeted connection.
    void SendMail();
    // Requires Server (57002), resets the state, then opens the socket session.
    void Open() override;

    // After the greeting: whether the server took EHLO, and the keywords it announced.
    bool Extended() const { return extended_; }
    const TEhloKeywords& Extensions() const { return keywords_; }
    bool HasExtension(std::string_view keyword) const { return keywords_.Has(keyword); }
    // The name given in the last EHLO/HELO.
    const std::string& GreetingName() const { return greetingName_; }
    // The step of the session under way or last reached ("connect", "greeting", "EHLO",
    // "HELO", "MAIL FROM", "RCPT TO", "DATA", "message data", "end of data", "QUIT").
    const std::string& Step() const { return step_; }
    // True once the message data has been handed to the server in full.
    bool DataSent() const { return dataSent_; }
    // The TCP connection of the last session was made.
    bool Linked() const { return linked_; }
    // The last session failed because the message could not be produced (an attachment
    // changed or could not be read while it was encoded); the error is an EMessageError.
    bool MessageFailed() const { return messageFailed_; }
    // The last session sent its envelope in one flight (the server offered PIPELINING).
    bool Pipelined() const { return pipelined_; }
    // The last session sent the message as a BDAT chunk in the envelope's flight.
    bool Chunked() const { return chunked_; }
    // The last Send tried TLS, its handshake failed, and it went on in the clear.
    bool RetriedInClear() const { return clearRetry_; }
    // The last session went to RaceServer, which greeted first.
    bool RaceWon() const { return raceWon_; }
    // The mechanism the last session logged in with (None: it did not log in).
    TSaslMechanism AuthMechanism() const { return authMechanism_; }

  protected:
    // Connect, read the greeting, then Greet().
    void Login() override;
    // "EHLO " + the name, or "HELO " + the name when EHLO is refused; keeps the keywords.
    // A session that changes its transport (STARTTLS, RFC 3207 4.2) calls it again.
    void Greet();
    // "QUIT", when the TCP connection was made.
    void Logout() override;
    // Sends one command line after checking that it holds no CR, LF or NUL and that no bytes
    // arrived unasked; `step` names the step for failure reports.
    void Command(const std::string& step, const std::string& line);
    // The name for EHLO/HELO (HeloName, the host's name or the local address literal).
    std::string ChooseGreetingName();

  private:
    // The greeting when RaceServer races the connected server (see above); returns once a
    // server has greeted positively on this session's connection, else throws.
    void RaceForGreeting();
    void Recipient(const std::string& address);
    // MAIL FROM (unless empty), RCPT TO for each address and DATA in one flight (PIPELINING);
    // returns when DATA was accepted for at least one recipient, else throws EServerError.
    void PipelinedEnvelope(const std::string& mailFrom, const std::vector<std::string>& envelope);
    // The flight of MAIL FROM (unless empty), RCPT TO for each address and `lastLine` (step
    // `lastStep`), lines checked, without the final line end; refuses to go on when the server
    // has sent something unasked.
    std::string EnvelopeFlight(const std::string& mailFrom, const std::vector<std::string>& envelope,
                               const std::string& lastStep, const std::string& lastLine);
    // The replies to a flight's MAIL FROM and RCPT TO lines, every one read. With `refusalEnds`
    // a refused recipient ends the transaction unless OnAddressRejected says Proceed.
    struct TEnvelopeReplies {
        std::string failure, failStep, lastRefusal;
        std::size_t accepted = 0;
    };
    TEnvelopeReplies ReadEnvelopeReplies(const std::string& mailFrom,
                                         const std::vector<std::string>& envelope, bool refusalEnds);
    // The reply to the end of the message data, awaited for DataTimeOut seconds.
    int ReadFinalReply();
    // MAIL FROM, RCPT TO for each address and "BDAT <size> LAST" with the message in one flight
    // (PIPELINING and CHUNKING); returns when the server took the message for at least one
    // recipient, else throws EServerError.
    void ChunkedTransaction(const std::string& mailFrom, const std::vector<std::string>& envelope,
                            std::string_view chunk);
    // STARTTLS after the first greeting, as TlsPolicy says.
    void NegotiateTls();
    // The TLS handshake on the connection as it stands, reported through OnTlsStatus.
    void SecureSession();
    // SMTP AUTH with UserName and Password (RFC 4954), when UserName is set.
    void Authenticate();
    // One challenge of an AUTH exchange: the Base64 text after "334 ", decoded.
    std::string Challenge();
    // Ends an AUTH exchange the client cannot go on with ("*", RFC 4954 section 4) and throws
    // EAuthError with `why`.
    [[noreturn]] void AbortAuth(const std::string& why);
    void TlsStatus(const std::string& text);
    // Refuses (EMessageError) a HELO name, address or display name that cannot stand in a line.
    void CheckLines() const;
    // Refuses (EMessageError) an empty envelope.
    void CheckEnvelope() const;

    bool linked_ = false;  // the TCP connection was made (QUIT makes sense)
    bool extended_ = false;
    bool dataSent_ = false;
    bool inData_ = false;         // in the message data: the session ends by closing, no QUIT
    bool messageFailed_ = false;  // the encoder failed: a local fault of the message
    bool clearRetry_ = false;        // this Send's second session, in the clear
    bool handshakeFailed_ = false;   // the STARTTLS handshake of this session failed
    bool pipelined_ = false;         // the envelope went out in one flight (RFC 2920)
    bool chunked_ = false;           // ... with the message as one BDAT chunk (RFC 3030)
    bool quitWithoutReply_ = false;  // the message was taken: QUIT needs no answer
    bool raceWon_ = false;           // the session went to RaceServer
    TSaslMechanism authMechanism_ = TSaslMechanism::None;
    TEhloKeywords keywords_;
    std::string greetingName_;
    std::string step_;
};

// The host's fully qualified name from the system's resolver (the canonical name of the host
// name), looked up once per process; empty when the name has no dot.
std::string FullyQualifiedHostName();

// The engine's deliverer role over a TmsSMTP. Connects the client's sending, rejected,
// sent and error events to the engine's notification handlers (the job's, or one
// session's), after any handler the client already had, which keeps running.
class TSmtpDeliverer : public TDelivererRole {
  public:
    TSmtpDeliverer(TmsSMTP& smtp, TDeliveryEvents& job);
    // The addresses of a server already known (from the MX answer, or looked up ahead), IPv4
    // and IPv6, or none; unset: always none.
    std::function<std::vector<std::string>(const std::string& server)> AddressesOf;

    void SetServer(const std::string& server) override;
    // The next exchanger, raced when the server's greeting is late (TmsSMTP::RaceServer).
    void SetAlternate(const std::string& server) override;
    bool AlternateUsed() const override { return smtp_.RaceWon(); }
    void SetEnvelopeRecipients(const std::vector<std::string>& addresses) override;
    void Send() override;
    void Cancel() override;
    // One thread per server, each with a session like the client's (port, transport, known
    // address, connection time-out) that connects and closes; the run's stop ends them.
    std::vector<std::string> Probe(const std::vector<std::string>& servers) override;
    void SetStopToken(std::stop_token token) override {
        stop_ = token;
        smtp_.SetStopToken(std::move(token));
    }

  private:
    TmsSMTP& smtp_;
    std::stop_token stop_;
};

}  // namespace zp
