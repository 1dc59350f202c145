// The five roles through which the delivery engine (TSendJob) reaches the
// outside world: a resolver, a deliverer, a log, a view and a prompt. The engine
// holds no network or window code; its owner plugs objects into these roles.
//
// Any role operation may throw; the engine never lets such an error out of a run.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "send/sendlog_kinds.h"

namespace zp {

// How a recipient or a bucket failed, as a mail server reports it (RFC 5321 4.2.1).
enum class TFailClass : std::uint8_t {
    Deferred,   // temporary: a 4xx reply, no answer, connection trouble; may succeed later
    Rejected,   // permanent: a 5xx reply, no such domain, a domain that takes no mail
    Uncertain,  // the message data went out but no reply came: it may have been delivered
    NotSent,    // never tried: the run was cancelled before it came to the row
};

// "deferred", "rejected", "delivery uncertain" or "not sent".
const char* FailClassText(TFailClass failClass);

// Thrown by a deliverer's Send: the failure's class and its reason (what() is the reason,
// the server's reply line or the socket error with the step it happened in).
class EDeliveryFailed : public std::runtime_error {
  public:
    EDeliveryFailed(TFailClass failClass, const std::string& reason, bool messageFault = false,
                    bool noConnection = false)
        : std::runtime_error(reason),
          Class(failClass),
          MessageFault(messageFault),
          NoConnection(noConnection) {}
    TFailClass Class;
    // The message itself could not be sent (an attachment changed or is unreadable): no other
    // exchanger is tried for it.
    bool MessageFault;
    // The connection to the server was never made (refused, timed out, unreachable).
    bool NoConnection;
};

// The outcome of one domain's MX lookup at one name server, made ahead of the domain's turn
// (a run with several sessions at once) and taken over by the session that delivers it.
struct TMXAnswer {
    bool Found = false;      // as ResolveMX returns
    bool NoContact = true;   // no usable exchange with the name server took place
    bool HostFallback = false;
    bool NullMX = false;
    bool Temporary = false;  // not found, but asking again later may find it
    std::string FallbackAddress;
    std::string NotFoundReason;
    std::vector<std::string> MXList;
    // Exchanger host name (as in MXList) and an address of it (dotted IPv4 or IPv6), where
    // known; a name may come several times.
    std::vector<std::pair<std::string, std::string>> Addresses;
};

// MX lookup of one domain at one name server (filled by the DNS MX resolver).
// After each ResolveMX the other operations describe that call's outcome.
class TResolverRole {
  public:
    virtual ~TResolverRole() = default;
    // True when mail exchangers were found, or when none were found but the
    // domain itself resolved as a host.
    virtual bool ResolveMX(const std::string& domain, const std::string& nameServerAddress) = 0;
    // True when no usable exchange with the name server took place.
    virtual bool NoContact() = 0;
    // No MX found, but the domain resolved as a host at FallbackAddress().
    virtual bool HostFallback() = 0;
    virtual std::string FallbackAddress() = 0;
    // The exchangers' host names (each ending with "."), by ascending preference.
    virtual std::vector<std::string> MXList() = 0;
    // After a call that found nothing though the server answered: why ("no such domain");
    // empty when the resolver cannot tell.
    virtual std::string NotFoundReason() { return {}; }
    // After such a call: the domain announced that it takes no mail (null MX, RFC 7505).
    virtual bool NullMX() { return false; }
    // After such a call: the failure may pass (the domain's address lookup timed out, say),
    // so its rows are deferred rather than rejected.
    virtual bool NotFoundTemporary() { return false; }
    // The run's stop token: a stop requested there (from any thread) ends a lookup under way.
    // Set on the engine's thread before the resolver is used.
    virtual void SetStopToken(std::stop_token) {}
    // Takes an answer looked up ahead as the outcome of a ResolveMX for its domain and name
    // server: the operations above then describe it. False when this resolver cannot.
    virtual bool Adopt(const TMXAnswer&) { return false; }
};

// A resolver that looks domains up ahead of their turn, on a thread of its own (made on the
// engine's thread, then used on that thread only; Cancel is called there too, from its pump,
// and ends a lookup in progress). It may outlive the run: a lookup that does not end at the
// stop is left to finish on its own, so it must not refer to anything of the run's.
class TLookaheadResolver {
  public:
    virtual ~TLookaheadResolver() = default;
    // The stop token of the lookups ahead; set on the engine's thread before the first LookUp.
    virtual void SetStopToken(std::stop_token) {}
    // The MX answer of `domain` at `nameServerAddress`, with the exchangers' addresses.
    virtual TMXAnswer LookUp(const std::string& domain, const std::string& nameServerAddress) = 0;
    virtual void Cancel() = 0;
};

// What a deliverer reports during Send: TSendJob's notification handlers, which the owner
// connects to the SMTP client's events. In a run with several sessions at once each session
// has its own handlers (see TSessionRoles).
class TDeliveryEvents {
  public:
    virtual ~TDeliveryEvents() = default;
    virtual void HandleSending() = 0;
    virtual void HandleAddressRejected(const std::string& TheAddress,
                                       const std::string& ServerReply, bool& Proceed) = 0;
    virtual void HandleMailSent() = 0;
    virtual void HandleError(std::string& Msg) = 0;
    // A session's TLS state ("TLS ..." or "no TLS ..."): a log entry.
    virtual void HandleTlsStatus(const std::string& Text) = 0;
    // Any other log entry of the session (bytes transferred, say).
    virtual void HandleLog(TLogKind Kind, const std::string& Text) = 0;
};

// Hands the prepared message to one SMTP server (filled by the SMTP client).
// During Send the deliverer reports to the engine through the notification handlers
// of TDeliveryEvents (HandleSending, HandleAddressRejected, HandleMailSent, HandleError).
class TDelivererRole {
  public:
    virtual ~TDelivererRole() = default;
    virtual void SetServer(const std::string& server) = 0;
    // The server to race against Server when its greeting is late (set after SetServer,
    // which clears it); a deliverer may ignore it.
    virtual void SetAlternate(const std::string& /*server*/) {}
    // The last Send went to the alternate server.
    virtual bool AlternateUsed() const { return false; }
    virtual void SetEnvelopeRecipients(const std::vector<std::string>& addresses) = 0;
    // Delivers to Server for the envelope recipients; throws when the delivery
    // did not complete.
    virtual void Send() = 0;
    // Aborts a running Send at once (called from inside one of Send's waits).
    virtual void Cancel() = 0;
    // Connects to each of `servers` at once, each within the connection time-out, and drops
    // every connection made (no command is sent). Per server: empty when it connected, else
    // why not. Empty as a whole: this deliverer does not probe.
    virtual std::vector<std::string> Probe(const std::vector<std::string>& /*servers*/) {
        return {};
    }
    // The run's (or the session's) stop token: a stop requested there, from any thread, ends
    // a Send under way as Cancel does. Set on the engine's thread before Send.
    virtual void SetStopToken(std::stop_token) {}
};

// The six counters of a send, in the order of the status page.
enum class TSendCounter : std::uint8_t {
    RecipientsTotal,
    RecipientsProcessed,
    RecipientsErrors,
    DomainsTotal,
    DomainsProcessed,
    DomainsErrors,
};

// The send status display (filled by the status page of the desktop program).
class TSendView {
  public:
    virtual ~TSendView() = default;
    virtual void ShowCounter(TSendCounter counter, std::int64_t value) = 0;
    virtual void SetMode(const std::string& text) = 0;       // Stat_Mode
    virtual void SetDomain(const std::string& text) = 0;     // Stat_Domain_Name
    virtual void SetRecipient(const std::string& text) = 0;  // Stat_Recipient_Name
    virtual void ClearProgress() = 0;
    // Processes pending user-interface events (normally zp::Pump()).
    virtual void ProcessMessages() = 0;
};

enum class TNoContactAnswer : std::uint8_t { SendAgain, Cancel };

// Asks the user what to do when no name server answered (the DNS no-contact window).
class TNoContactPrompt {
  public:
    virtual ~TNoContactPrompt() = default;
    virtual TNoContactAnswer AskNoContact() = 0;
};

// The resolver and deliverer of one session of a run with several sessions at once. They are
// made on the engine's thread and then used on the session's own thread only; Cancel is
// called on that thread too (from its pump), and aborts a lookup or SMTP session in progress.
class TSessionRoles {
  public:
    virtual ~TSessionRoles() = default;
    virtual TResolverRole& Resolver() = 0;
    virtual TDelivererRole& Deliverer() = 0;
    virtual void Cancel() = 0;
    // The session's stop token (see TDelivererRole::SetStopToken), for its resolver and
    // deliverer both; set on the engine's thread before the session starts.
    virtual void SetStopToken(std::stop_token token) {
        Resolver().SetStopToken(token);
        Deliverer().SetStopToken(token);
    }
};

// The roles of one engine. Resolver and deliverer are required; a missing log
// or view does nothing, and a missing prompt answers Cancel.
struct TSendRoles {
    TResolverRole* Resolver = nullptr;
    TDelivererRole* Deliverer = nullptr;
    TLogSink* Log = nullptr;
    TSendView* View = nullptr;
    TNoContactPrompt* Prompt = nullptr;
};

}  // namespace zp
