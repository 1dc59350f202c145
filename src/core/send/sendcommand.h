// The send command without its windows: fill the message object from what was composed,
// find the addresses of the two name servers, create one MX resolver for the send, and run
// the delivery engine with the SMTP client as its deliverer. The desktop program and
// `zelvapost-cli send` both drive it; they supply the log, the view and the prompt.
//
//   TSendCommand cmd;
//   cmd.Log = &log;  cmd.View = &view;  cmd.Prompt = &prompt;
//   auto result = cmd.Execute(request, settings, to, cc, bcc);
//   ... cmd.Job().UnsentList(), cmd.Job().Counter(...) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "dns/MXResolve.h"
#include "mail/msmsg.h"
#include "mail/wraptext.h"
#include "send/mssmtp.h"
#include "send/relay.h"
#include "send/sendjob.h"

namespace zp {

// The resolver role over TMXResolve. Once Cancelled() holds, every further lookup is skipped
// and counts as no contact, so a cancelled send asks no other name server.
class TMXResolverRole : public TResolverRole {
  public:
    explicit TMXResolverRole(TMXResolve& resolver) : resolver_(resolver) {}
    std::function<bool()> Cancelled;

    bool ResolveMX(const std::string& domain, const std::string& nameServerAddress) override;
    bool NoContact() override;
    bool HostFallback() override;
    std::string FallbackAddress() override;
    std::vector<std::string> MXList() override;
    std::string NotFoundReason() override;
    bool NullMX() override;
    bool NotFoundTemporary() override;
    bool Adopt(const TMXAnswer& answer) override;
    void SetStopToken(std::stop_token token) override { resolver_.StopToken = std::move(token); }

    // The addresses of an exchanger of the last outcome (or of the domain, for a host
    // fallback), IPv4 and IPv6, when the answer carried them or they were looked up ahead;
    // none when unknown.
    std::vector<std::string> AddressesOf(const std::string& server) const;

  private:
    TMXResolve& resolver_;
    bool skipped_ = false;
    bool adopted_ = false;
    TMXAnswer answer_;  // when adopted_
};

// The resolver role of a send through a relay: every domain is answered with the relay
// ("host:port") as its only exchanger, without asking a name server.
class TRelayResolverRole : public TResolverRole {
  public:
    explicit TRelayResolverRole(std::string server) : server_(std::move(server)) {}
    bool ResolveMX(const std::string&, const std::string&) override { return true; }
    bool NoContact() override { return false; }
    bool HostFallback() override { return false; }
    std::string FallbackAddress() override { return {}; }
    std::vector<std::string> MXList() override { return {server_}; }

  private:
    std::string server_;
};

// A lookahead resolver over TMXResolve: the MX query, then the system resolver for the
// addresses of the exchangers (at most kLookupsAhead, in preference order) that the answer did
// not carry, all at once.
class TMXLookahead : public TLookaheadResolver {
  public:
    static constexpr std::size_t kLookupsAhead = 4;
    static constexpr int kAddressTimeOut = 60;  // seconds for the address lookups together
    TMXResolve Resolver;
    // Replaces the system resolver for the exchangers' addresses (asked one after another).
    std::function<bool(const std::string& name, std::string& address)> AddressLookup;
    // The address families looked up for the exchangers.
    TIpVersion IpVersion = TIpVersion::Both;
    TMXAnswer LookUp(const std::string& domain, const std::string& nameServerAddress) override;
    void Cancel() override;
    void SetStopToken(std::stop_token token) override {
        Resolver.StopToken = token;
        stop_ = std::move(token);
    }

  private:
    bool Stopped() const { return cancelled_ || stop_.stop_requested(); }
    bool cancelled_ = false;
    std::stop_token stop_;
};

// What was composed: the sender of the account in use, the subject, the body as typed, the
// attachment files and the message options.
struct TSendRequest {
    std::string FromName;
    std::string FromAddress;
    std::string Subject;
    std::string Body;  // as typed; wrapped at WrapWidth when sent
    int WrapWidth = kDefaultWrapWidth;
    std::vector<std::string> Attachments;  // file paths, in order
    TPriority Priority = ptNormal;
    TCharSet CharSet = csUSASCII;
    TMsgEncoding Encoding = meMIME;
    // DKIM signing: the private key's file (PEM); empty sends unsigned. A key needs a selector;
    // the signing domain is the sender address's domain unless DkimDomain is given.
    std::string DkimKeyFile;
    std::string DkimSelector;
    std::string DkimDomain;
};

// The send settings' working copies.
struct TSendSettings {
    std::string NameServer1;  // host name or dotted address
    std::string NameServer2;
    // Addresses last found for each; "NONE" or empty means none. Updated by the send.
    std::string NameServer1LastFound;
    std::string NameServer2LastFound;
    std::uint16_t DnsPort = 53;
    int DnsTimeOut = 30;
    int DnsRetry = 1;
    bool DnsWarn = true;
    int BucketSize = 99;
    bool LogIncludeBytes = false;  // log "Transferred: " for each progress report
    std::string HeloName;          // the greeting's name; empty: the host's own
    int SmtpDataTimeOut = TmsSMTP::kDefaultDataTimeOut;  // seconds for the final reply
    TSmtpTls SmtpTls = TSmtpTls::Opportunistic;  // STARTTLS with the exchangers
    TIpVersion IpVersion = TIpVersion::Both;     // the "IP version" setting
    // Domains delivered at the same time ("Sessions at once"); 1: one after another. Each
    // further session has its own resolver and SMTP client; all of them send the one encoded
    // message (mail/encodedmsg.h).
    int Sessions = 1;
    // Seconds for an SMTP connection to be made.
    int SmtpConnectTimeOut = TmsSMTP::kDefaultConnectTimeOut;
    // Delivery through a relay server instead (Relay.Enabled): every recipient's message goes
    // to it, in sessions of at most BucketSize recipients, at most kMaxRelaySessions at once.
    // RelayPassword is its password in the clear, for this send only.
    TRelaySettings Relay;
    std::string RelayPassword;
};

// Sessions at once towards one relay: submission servers limit the connections of a client.
inline constexpr int kMaxRelaySessions = 4;

// The "SMTP TLS" setting's number (0 off, 1 opportunistic, 2 required) as a policy.
inline TSmtpTls SmtpTlsPolicy(int setting) {
    return setting == 0 ? TSmtpTls::Off : setting == 2 ? TSmtpTls::Required : TSmtpTls::Opportunistic;
}

enum class TSendCommandResult {
    Completed,      // the engine ran to its end (UnsentList tells what failed)
    Cancelled,      // a cancel request ended the send
    NoNameServers,  // neither name server's address could be found: nothing was sent
    RelayRefused,   // the relay settings cannot be used (RelayProblem()): nothing was sent
};

// Error text shown when neither name server resolves (CR LF line breaks).
inline constexpr const char* kCannotResolveNameServers =
    "Cannot resolve DNS Name servers.\r\nEnsure your connection and DNS servers\r\nIn ZelvaPost "
    "Settings then try again!";

class TSendCommand {
  public:
    TSendCommand();
    TSendCommand(const TSendCommand&) = delete;
    TSendCommand& operator=(const TSendCommand&) = delete;

    // Roles supplied by the host. A missing log or view does nothing; a missing prompt cancels.
    TLogSink* Log = nullptr;
    TSendView* View = nullptr;
    TNoContactPrompt* Prompt = nullptr;
    // Host name to dotted address, for the name servers and the resolver's host fallback
    // (unless replaced: the system's resolver, through waits that end at RequestCancel).
    std::function<bool(const std::string& name, std::string& address)> HostLookup;
    // The blocking lookup behind the default host lookups (empty: the system's resolver);
    // replaceable in tests.
    TBlockingLookup SystemLookup;
    // Called when either name server was found: the last found addresses are to be stored.
    std::function<void(const TSendSettings&)> OnNameServersFound;

    // The whole send: prepare the message, find the name servers, run the engine over the
    // rows ("name|address") of the three lists, which it consumes. A stop requested on `stop`
    // (from any thread, also before the call) stops the whole run as RequestCancel does: the
    // owner's worker thread hands its stop source's token here and needs no pump hook.
    TSendCommandResult Execute(const TSendRequest& request, TSendSettings& settings,
                               TSendJob::TRows& to, TSendJob::TRows& cc, TSendJob::TRows& bcc,
                               std::stop_token stop = {});

    // Sends bytes already encoded (a deferred queue entry's message, mail/encodedmsg.h) as they
    // are, with `sender` as MAIL FROM (empty: "<>"), to the rows of `rows` through the same
    // engine, resolver and SMTP client as Execute, in one session. Nothing is prepared, encoded
    // or signed: the bytes carry their headers and signature. The rows are consumed as Execute
    // consumes its lists; Job() tells what became of them.
    TSendCommandResult ExecuteEncoded(std::shared_ptr<const TEncodedMessage> encoded,
                                      const std::string& sender, TSendSettings& settings,
                                      TSendJob::TRows& rows, std::stop_token stop = {});

    // Fills the message and logs the preparation; false when a cancel request ended it.
    // Attachment file errors reach the caller.
    bool PrepareMessage(const TSendRequest& request, const TSendJob::TRows& to,
                        const TSendJob::TRows& cc, const TSendJob::TRows& bcc);
    // Encodes the prepared message once for every session of the send, signed when
    // PrepareSigning found a key (the body hash made in the same pass). False when a cancel
    // request ended it. A message that cannot be made (an attachment unreadable or changed
    // while it was read) is logged and raises EMessageError: nothing is sent.
    bool EncodeMessage();
    // The message as every session of the last send sent it (null before EncodeMessage).
    std::shared_ptr<const TEncodedMessage> Encoded() const { return encoded_; }
    // Where a large encoded message's temporary file goes (empty: the system's temporary
    // folder), and from which size it goes there.
    std::filesystem::path EncodeFolder;
    std::uint64_t EncodeMapThreshold = TEncodedMessage::kMapThreshold;
    // Reads the request's DKIM key and checks selector and domain (nothing for a request
    // without a key); logs what the messages will be signed with, and a warning when others
    // can read the key file. A key that cannot be read or used raises EDkimError with the
    // reason; Execute calls it first, so nothing is sent then.
    void PrepareSigning(const TSendRequest& request);
    // The signing settings of the send, or null when it is unsigned.
    const TDkimSigning* Signing() const { return dkim_.get(); }
    // Finds both name servers' addresses (updating the last found ones); false when neither
    // was found.
    bool ResolveNameServers(TSendSettings& settings, std::string& address1, std::string& address2);

    // Asks the running send to stop: the preparation, the name-server lookups, the engine,
    // its SMTP sessions and DNS waits. Thread-safe: it may be called from any thread (the
    // window's, while Execute runs on a worker thread), from inside the pump, repeatedly;
    // it only requests the stop, which every wait sees within one wait slice. A request made
    // before Execute renews its stop source is lost: owners on another thread pass a stop
    // token to Execute instead.
    void RequestCancel();
    bool CancelRequested() const;
    // After RelayRefused: why.
    const std::string& RelayProblem() const { return relayProblem_; }

    TmsMessage& Message() { return message_; }
    TmsSMTP& Smtp() { return smtp_; }
    // Called with the SMTP client of each session of a run with several sessions at once, as
    // the engine makes the session (on the engine's thread, before the session uses it): the
    // desktop program connects its status texts and progress here, as it does to Smtp().
    std::function<void(TmsSMTP&)> OnSessionSmtp;
    TSendJob& Job() { return job_; }

  private:
    void AddLog(TLogKind kind, const std::string& text);
    // Renews the run's stop source (the owner's stop then reaches it through `ownerStop`).
    void StartRun();
    // The run's share of the settings: its stop token, logging, the relay check (false when the
    // relay settings are refused) and the SMTP client's set-up.
    bool TakeSettings(const TSendSettings& settings);
    // From the name servers to the end of the engine's run, with the message prepared.
    TSendCommandResult Deliver(TSendSettings& settings, TSendJob::TRows& to, TSendJob::TRows& cc,
                               TSendJob::TRows& bcc);
    // Sets up one SMTP client of the send (the send's own or a session's) from the settings.
    void ConfigureSmtp(TmsSMTP& smtp, const TSendSettings& settings) const;
    // One session's roles for a run with several sessions at once.
    std::unique_ptr<TSessionRoles> MakeSession(TDeliveryEvents& events,
                                               const TSendSettings& settings);

    TmsMessage message_;
    TmsSMTP smtp_;
    TSendJob job_;
    TSmtpDeliverer deliverer_;
    std::unique_ptr<TDkimSigning> dkim_;  // shared by every session of the send
    std::shared_ptr<const TEncodedMessage> encoded_;  // the same
    mutable std::mutex stopMutex_;  // guards stop_ against its replacement in Execute
    std::stop_source stop_;         // the current Execute's
    std::stop_token token_;         // stop_'s token, read on Execute's thread
    bool logBytes_ = false;
    std::string relayProblem_;
};

}  // namespace zp
