/*
 * Carries out one send: it makes or takes an encoded message, finds the name servers or the relay,
 * and runs a TSendJob with roles wrapped around the resolver and the SMTP client. Execute and
 * ExecuteEncoded both start a fresh stop source, take the settings and end in Deliver; they differ
 * in where the encoded bytes come from. With several sessions each gets its own resolver and
 * client from MakeSession, while all share the same encoded message. A cancel travels through the
 * run's stop token and, separately, through the job.
 */
#include "send/sendcommand.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "mail/msencoder.h"
#include "settings/RegUnit.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {

// The limit is declared in two places; the build stops if they differ.
static_assert(TSendJob::kMaxSessions == kMaxSendSessions);

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters are folded, independent of the locale; bytes of UTF-8 text must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Host names compared ignoring letter case and one final ".".
bool SameHostName(std::string_view a, std::string_view b) {
    if (!a.empty() && a.back() == '.') a.remove_suffix(1);
    if (!b.empty() && b.back() == '.') b.remove_suffix(1);
    return SameIgnoringCase(a, b);
}

// A remembered address; "NONE" and empty mean none.
std::string Remembered(const std::string& lastFound) {
    return lastFound == "NONE" ? std::string() : lastFound;
}

}  // namespace

// ---- TMXResolverRole -----------------------------------------------------------------------

bool TMXResolverRole::ResolveMX(const std::string& domain, const std::string& nameServerAddress) {
    // A lookup of its own discards an answer adopted before, so the accessors below switch back to
    // resolver_.
    adopted_ = false;
    answer_ = TMXAnswer{};
    // An empty Cancelled hook counts as not cancelled. A skipped lookup is reported as NoContact,
    // and neither as a host fallback nor as a temporary failure, because the domain was never
    // asked about.
    skipped_ = Cancelled && Cancelled();
    if (skipped_) return false;
    return resolver_.ResolveMX(domain, nameServerAddress);
}

bool TMXResolverRole::NoContact() {
    return adopted_ ? answer_.NoContact : skipped_ || resolver_.NoContact;
}

bool TMXResolverRole::HostFallback() {
    return adopted_ ? answer_.HostFallback : !skipped_ && resolver_.HostFallback;
}

std::string TMXResolverRole::FallbackAddress() {
    return adopted_ ? answer_.FallbackAddress : resolver_.FallbackAddress;
}

std::vector<std::string> TMXResolverRole::MXList() {
    if (adopted_) return answer_.MXList;
    std::vector<std::string> names;
    // Keeps the order of the resolver's list.
    for (std::size_t i = 0; i < resolver_.MXList.Count(); ++i)
        names.push_back(resolver_.MXList.Items(i).Exchange);
    return names;
}

std::string TMXResolverRole::NotFoundReason() {
    return adopted_ ? answer_.NotFoundReason : OutcomeText(resolver_.Outcome);
}

bool TMXResolverRole::NullMX() {
    return adopted_ ? answer_.NullMX : resolver_.Outcome == TMXOutcome::NullMX;
}

bool TMXResolverRole::NotFoundTemporary() {
    return adopted_ ? answer_.Temporary : !skipped_ && TemporaryOutcome(resolver_.Outcome);
}

// Takes over the result of a lookup made elsewhere; from here on the accessors read the copy
// instead of resolver_, until the next ResolveMX.
bool TMXResolverRole::Adopt(const TMXAnswer& answer) {
    answer_ = answer;
    adopted_ = true;
    skipped_ = false;
    return true;
}

// Collects every known address of a server, since a name may appear with several. An empty result
// means that none is known here.
std::vector<std::string> TMXResolverRole::AddressesOf(const std::string& server) const {
    std::vector<std::string> found;
    auto take = [&](const TExchangerAddresses& known) {
        for (const auto& [name, address] : known)
            if (SameHostName(name, server)) found.push_back(address);
    };
    if (adopted_) {
        take(answer_.Addresses);
    } else {
        // IPv6 first, as RFC 6724 prefers it when both families are at hand.
        take(resolver_.ExchangerAddresses6);
        take(resolver_.ExchangerAddresses);
        // With the host fallback the domain itself is the server, so its addresses count only when
        // that name is asked for.
        if (!skipped_ && resolver_.HostFallback && SameHostName(resolver_.Domain, server))
            found.insert(found.end(), resolver_.FallbackAddresses.begin(),
                         resolver_.FallbackAddresses.end());
    }
    return found;
}

// ---- lookups ahead -------------------------------------------------------------------------

TMXAnswer TMXLookahead::LookUp(const std::string& domain, const std::string& nameServerAddress) {
    // The answer is built in two stages: first the MX lookup, then the addresses of exchangers for
    // which it brought none. The second stage is optional; a name left without an address stays in
    // MXList and is simply missing from Addresses.
    cancelled_ = false;
    TMXAnswer a;
    a.Found = Resolver.ResolveMX(domain, nameServerAddress);
    // A stop counts as no contact even when the lookup had succeeded, so Found may be true beside
    // it and NoContact must be weighed first. The other values stay at their defaults.
    a.NoContact = Resolver.NoContact || Stopped();
    if (a.NoContact) return a;
    a.HostFallback = Resolver.HostFallback;
    a.FallbackAddress = Resolver.FallbackAddress;
    a.NullMX = Resolver.Outcome == TMXOutcome::NullMX;
    a.Temporary = !a.Found && TemporaryOutcome(Resolver.Outcome);
    a.NotFoundReason = OutcomeText(Resolver.Outcome);
    for (const auto& mx : Resolver.MXList) a.MXList.push_back(mx.Exchange);
    // IPv6 goes before IPv4, the same order that TMXResolverRole::AddressesOf gives for its own
    // lookups.
    a.Addresses = Resolver.ExchangerAddresses6;
    a.Addresses.insert(a.Addresses.end(), Resolver.ExchangerAddresses.begin(),
                       Resolver.ExchangerAddresses.end());
    // Stored under the domain's name, so an adopted answer finds these addresses by name like
    // those of an exchanger.
    if (a.HostFallback)
        for (const std::string& address : Resolver.FallbackAddresses)
            a.Addresses.emplace_back(Resolver.Domain, address);

    // The exchangers the answer carried no address for, the most preferred first.
    std::vector<std::string> missing;
    for (const std::string& name : a.MXList) {
        // Addresses already at hand use up the allowance too: with three of them, at most
        // kLookupsAhead - 3 names are looked up.
        if (missing.size() + a.Addresses.size() >= kLookupsAhead) break;
        if (std::none_of(a.Addresses.begin(), a.Addresses.end(),
                         [&name](const auto& k) { return k.first == name; }))
            missing.push_back(name);
    }
    // A lookup function that was set replaces the system's. It is called for one name after
    // another on this thread, with a look at the stop before each call.
    if (AddressLookup) {
        for (const std::string& name : missing) {
            std::string address;
            if (Stopped()) break;
            // An address for which ConnectionOrder leaves nothing under the chosen IP version is
            // dropped.
            if (AddressLookup(name, address) &&
                !ConnectionOrder({address}, IpVersion).empty())
                a.Addresses.emplace_back(name, address);
        }
        return a;
    }
    // All lookups are started before the first wait, so that they run side by side and a slow name
    // does not delay the start of the others.
    std::vector<std::pair<std::string, std::unique_ptr<THostLookup>>> lookups;
    for (const std::string& name : missing) {
        auto lookup = std::make_unique<THostLookup>();
        // A lookup that cannot start is left out; its name gets no address here.
        if (lookup->Start(name, Resolver.SystemLookup, IpVersion) == 0)
            lookups.emplace_back(name, std::move(lookup));
    }
    // One deadline for all the lookups together, not one for each, so the number of names does not
    // lengthen the wait.
    const auto deadline = Now() + std::chrono::seconds(kAddressTimeOut);
    for (auto& [name, lookup] : lookups) {
        // Waits in slices of 50 ms, so that Pump runs and a stop or the deadline is noticed in
        // between.
        while (!lookup->Done() && !Stopped() && Now() < deadline) {
            Pump();
            lookup->WaitSlice(std::chrono::milliseconds(50));
        }
        if (Stopped()) break;
        // Once the deadline has passed, the loop no longer waits but still goes through the rest,
        // and takes those that have finished meanwhile. A failed or unfinished lookup adds
        // nothing.
        if (lookup->Done() && lookup->Error() == 0)
            for (const std::string& address : lookup->Addresses())
                a.Addresses.emplace_back(name, address);
    }
    return a;
}

void TMXLookahead::Cancel() {
    cancelled_ = true;
    Resolver.Cancel();
}

// ---- one session of several ----------------------------------------------------------------

namespace {

// A session's own resolver and SMTP client, used on the session's thread only. The message
// and its encoded bytes are the send's, shared read-only by every session.
class TSmtpSession : public TSessionRoles {
  public:
    // The hooks set here capture `this`, so a session must stay where it was built; MakeSession
    // keeps it behind a unique_ptr.
    TSmtpSession(TDeliveryEvents& events, const TmsMessage& message,
                 std::shared_ptr<const TEncodedMessage> encoded)
        : deliverer_(smtp_, events) {
        smtp_.MailMessage = &message;
        smtp_.Encoded = std::move(encoded);
        resolverRole_.Cancelled = [this] { return cancelled_; };
        // The exchanger's address from the MX answer or a lookup ahead, when there is one.
        deliverer_.AddressesOf = [this](const std::string& server) {
            return resolverRole_.AddressesOf(server);
        };
    }
    TResolverRole& Resolver() override {
        // relayRole_ is filled only for a relay send and then takes the place of the MX lookup.
        // The cast gives both branches of the conditional one type.
        return relayRole_ ? static_cast<TResolverRole&>(*relayRole_) : resolverRole_;
    }
    TDelivererRole& Deliverer() override { return deliverer_; }
    void Cancel() override {
        // The flag makes a later ResolveMX skip its lookup; the two calls below reach the resolver
        // and the client themselves.
        cancelled_ = true;
        resolver_.Cancel();
        smtp_.Cancel();
    }

    // The order of the members matters: resolverRole_ is made from resolver_ and deliverer_ from
    // smtp_, so each of those two must be built earlier and destroyed later.
    TMXResolve resolver_;
    TMXResolverRole resolverRole_{resolver_};
    std::optional<TRelayResolverRole> relayRole_;  // a send through a relay
    TmsSMTP smtp_;
    TSmtpDeliverer deliverer_;
    bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<TSessionRoles> TSendCommand::MakeSession(TDeliveryEvents& events,
                                                         const TSendSettings& settings) {
    // Copies what the send's own resolver and client were given, so that a session behaves like a
    // send with a single one. Only the encoded message is shared.
    auto session = std::make_unique<TSmtpSession>(events, message_, encoded_);
    session->resolver_.Port = settings.DnsPort;
    session->resolver_.TimeOut = settings.DnsTimeOut;
    if (HostLookup) session->resolver_.HostLookup = HostLookup;
    session->resolver_.SystemLookup = SystemLookup;
    session->resolver_.IpVersion = settings.IpVersion;
    TmsSMTP& smtp = session->smtp_;
    smtp.SetTimeOut(smtp_.TimeOut());
    // The same port as the send's own client: the service looked up, else the default port.
    smtp.ServiceName = smtp_.ServiceName;
    smtp.DefaultPort = smtp_.DefaultPort;
    smtp.Tls = smtp_.Tls;
    smtp.TransportFactory = smtp_.TransportFactory;
    ConfigureSmtp(smtp, settings);
    // Must follow ConfigureSmtp, which writes the relay's "host:port" into smtp.Server.
    if (settings.Relay.Enabled) session->relayRole_.emplace(smtp.Server);
    // Logs through the session's events, not through AddLog. `events` is held by reference and has
    // to outlive the session.
    if (logBytes_)
        smtp.OnProgress = [&events](TagSocket&, int perc, std::int64_t transferred) {
            if (transferred > 0)
                events.HandleLog(lkMsg, "Transferred: " + std::to_string(transferred) +
                                            " bytes. (" + std::to_string(perc) + "%)");
        };
    // Called last, so the hook sees the finished set-up and what it changes is not overwritten
    // here.
    if (OnSessionSmtp) OnSessionSmtp(smtp);
    return session;
}

// ---- TSendCommand --------------------------------------------------------------------------

TSendCommand::TSendCommand() : deliverer_(smtp_, job_) {
    smtp_.MailMessage = &message_;
    // Set once for all runs, so logBytes_ is tested at each call; TakeSettings may change it
    // between runs.
    smtp_.OnProgress = [this](TagSocket&, int perc, std::int64_t transferred) {
        if (transferred > 0 && logBytes_)
            AddLog(lkMsg, "Transferred: " + std::to_string(transferred) + " bytes. (" +
                              std::to_string(perc) + "%)");
    };
}

// Used for the send's own client and for each session's. The values for direct delivery are
// written first: ImplicitTls, VerifyTls and the login are put back, so that a client used for a
// relay before does not offer that login to an exchanger.
void TSendCommand::ConfigureSmtp(TmsSMTP& smtp, const TSendSettings& settings) const {
    smtp.HeloName = settings.HeloName;
    smtp.DataTimeOut = settings.SmtpDataTimeOut;
    smtp.ConnectTimeOut = settings.SmtpConnectTimeOut;
    smtp.TlsPolicy = settings.SmtpTls;
    smtp.IpVersion = settings.IpVersion;
    smtp.ImplicitTls = false;
    smtp.VerifyTls = false;
    smtp.UserName.clear();
    smtp.Password.clear();
    // Comes last because it overrides values set above, such as TlsPolicy: a relay with TLS
    // requires it whatever SmtpTls says.
    if (settings.Relay.Enabled) ConfigureRelay(smtp, settings.Relay, settings.RelayPassword);
}

void TSendCommand::AddLog(TLogKind kind, const std::string& text) {
    // Log is optional; without one the entry is dropped.
    if (Log) Log->AddLogEntry(kind, text);
}

// May be called from another thread than the run's. request_stop calls the callbacks registered on
// the token right here, with stopMutex_ held, so such a callback must not lock that mutex again,
// for instance through CancelRequested.
void TSendCommand::RequestCancel() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.request_stop();  // the engine's run follows through its outer token
    }
    job_.RequestCancel();  // also a deliverer that does not watch the token, on its thread
}

bool TSendCommand::CancelRequested() const {
    std::lock_guard<std::mutex> lock(stopMutex_);
    return stop_.stop_requested();
}

// Builds the message from the request and looks at the stop between the steps. False means
// cancelled, and the message is then only partly filled; the next run clears it first.
bool TSendCommand::PrepareMessage(const TSendRequest& request, const TSendJob::TRows& to,
                                  const TSendJob::TRows& cc, const TSendJob::TRows& bcc) {
    AddLog(lkMsg, "Preparing Mail Headers");
    message_.Clear();
    message_.SetCharSet(request.CharSet);
    message_.SetEncoding(request.Encoding);
    message_.Sender().SetAddress(request.FromAddress);
    message_.Sender().SetName(request.FromName);
    // One Date and one Message-ID for the message, the same in every session it goes out in.
    message_.Headers().push_back("Date: " + MailDate(std::time(nullptr)));
    message_.Headers().push_back("Message-ID: " + NewMessageId(request.FromAddress));

    if (!request.Attachments.empty()) {
        AddLog(lkMsg, "Preparing Headers for " + std::to_string(request.Attachments.size()) +
                          " Attachments...");
        // The bytes stay in the files until the message is encoded, once for the whole send.
        for (const auto& path : request.Attachments)
            message_.Attachments().AddFileReference(path);
    }
    if (token_.stop_requested()) return false;

    message_.SetSubject(request.Subject);
    message_.SetBody(WrapLines(request.Body, request.WrapWidth));

    auto fill = [this](const TSendJob::TRows& rows, TmsAddressList& list, const char* what) {
        list.Clear();
        if (rows.empty()) return;
        AddLog(lkMsg, "Preparing Headers for " + std::to_string(rows.size()) + what);
        for (const auto& row : rows) {
            std::string_view address = RowAddress(row);
            std::string_view name = std::string_view(row).substr(0, row.find('|'));
            list.AddAddress(address, SameIgnoringCase(name, address) ? std::string_view() : name);
        }
    };
    fill(to, message_.Recipients(), " 'To' recipients...");
    if (token_.stop_requested()) return false;
    fill(cc, message_.CC(), " 'Cc' recipients...");
    if (token_.stop_requested()) return false;
    // Bcc recipients are envelope recipients of their domain's sessions only.
    message_.BCC().Clear();
    if (!bcc.empty())
        AddLog(lkMsg,
               "Preparing Headers for " + std::to_string(bcc.size()) + " 'Bcc' recipients...");
    message_.SetPriority(request.Priority);
    return true;
}

// Encodes once for all sessions. The old bytes are let go first, so a failure leaves nothing from
// an earlier message to be sent. It needs the message from PrepareMessage and the signing from
// PrepareSigning. False means cancelled; a message that cannot be made throws.
bool TSendCommand::EncodeMessage() {
    smtp_.Encoded = nullptr;
    encoded_.reset();
    TEncodedMessage::TOptions options;
    options.Dkim = dkim_.get();
    options.TempFolder = EncodeFolder;
    options.MapThreshold = EncodeMapThreshold;
    try {
        encoded_ = TEncodedMessage::Encode(message_, options);
    } catch (const ECanceledError&) {
        return false;
    } catch (const EMessageError& e) {
        // An error that arrives together with a stop counts as the cancel and is not logged as a
        // failure.
        if (token_.stop_requested()) return false;
        AddLog(lkSendError, std::string("The message could not be made: ") + e.what());
        throw;
    }
    smtp_.Encoded = encoded_;
    // A stop that came while encoding still ends the send here, although the bytes are complete.
    return !token_.stop_requested();
}

// Without a key file the message goes out unsigned. With one, whatever is missing or unusable
// throws and nothing is sent, instead of falling back to an unsigned message.
void TSendCommand::PrepareSigning(const TSendRequest& request) {
    dkim_.reset();
    smtp_.Dkim = nullptr;
    if (request.DkimKeyFile.empty()) return;
    auto signing = std::make_unique<TDkimSigning>();
    if (request.DkimSelector.empty())
        throw EDkimError("A DKIM key was given without a selector: nothing was sent");
    signing->Selector = request.DkimSelector;
    signing->Domain = request.DkimDomain;
    if (signing->Domain.empty()) {
        const std::size_t at = request.FromAddress.rfind('@');
        if (at != std::string::npos) signing->Domain = request.FromAddress.substr(at + 1);
    }
    signing->Key = TDkimKey::FromFile(request.DkimKeyFile);
    signing->Check();
    if (std::string warning = DkimKeyFileWarning(request.DkimKeyFile); !warning.empty())
        AddLog(lkMsg, warning);
    AddLog(lkMsg, std::string("Signing with DKIM (") + signing->Key.Algorithm() + ", d=" +
                      signing->Domain + ", s=" + signing->Selector + ")");
    // Stored only after the key was loaded and checked, so an exception above leaves dkim_ and
    // smtp_.Dkim empty.
    dkim_ = std::move(signing);
    smtp_.Dkim = dkim_.get();
}

// Looks up the two name servers and writes the addresses found back into the settings. One found
// server is enough; when only the second is found, address1 comes back empty.
bool TSendCommand::ResolveNameServers(TSendSettings& settings, std::string& address1,
                                      std::string& address2) {
    auto lookup = [this](const std::string& name, std::string& address) {
        address.clear();
        bool found = false;
        if (HostLookup) {
            found = HostLookup(name, address);
        } else {
            // The system's resolver may not answer for a long time: the wait ends at a cancel.
            THostNameResolver resolver;
            resolver.Name = name;
            resolver.StopToken = token_;
            resolver.Lookup = SystemLookup;
            found = resolver.Resolve();
            address = resolver.Address;
        }
        // A failed lookup leaves no half-set or earlier address behind.
        if (!found) address.clear();
        return found;
    };
    address1 = Remembered(settings.NameServer1LastFound);
    address2 = Remembered(settings.NameServer2LastFound);

    const bool found1 = lookup(settings.NameServer1, address1);
    if (found1) settings.NameServer1LastFound = address1;
    bool found2 = false;
    if (!(found1 && !address2.empty()) && !token_.stop_requested()) {
        found2 = lookup(settings.NameServer2, address2);
        if (found2) settings.NameServer2LastFound = address2;
    }
    if (found1 || found2) {
        // Called only after a lookup succeeded in this run, with the new addresses already in the
        // settings.
        if (OnNameServersFound) OnNameServersFound(settings);
        return true;
    }
    return false;
}

// A stop_source that was stopped cannot be reset, so each run gets a new one; a stop of the run
// before does not reach it. The lock keeps RequestCancel from using the source while it is
// replaced.
void TSendCommand::StartRun() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_ = std::stop_source();
    token_ = stop_.get_token();
}

// The part that both kinds of send share. It needs StartRun first, because the job is given this
// run's token.
bool TSendCommand::TakeSettings(const TSendSettings& settings) {
    job_.SetStopToken(token_);
    logBytes_ = settings.LogIncludeBytes;
    relayProblem_.clear();
    // Settings that would send a password in the clear (or cannot reach a server) are refused
    // before anything is prepared or any connection made.
    if (const TRelayProblem problem = CheckRelay(settings.Relay); problem != TRelayProblem::None) {
        // The text is kept beside the result, since RelayRefused alone does not say which rule was
        // broken.
        relayProblem_ = RelayProblemText(problem);
        return false;
    }
    ConfigureSmtp(smtp_, settings);
    return true;
}

TSendCommandResult TSendCommand::Execute(const TSendRequest& request, TSendSettings& settings,
                                         TSendJob::TRows& to, TSendJob::TRows& cc,
                                         TSendJob::TRows& bcc, std::stop_token stop) {
    // Has to come before the callback below: when the owner's stop was requested earlier, the
    // callback fires at once and must hit the new source.
    StartRun();
    // The owner's stop reaches this run's source; every wait of the run watches that one. The
    // callback runs on the requesting thread (or here, when the stop came first).
    std::stop_callback ownerStop(std::move(stop), [this] {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.request_stop();
    });
    if (!TakeSettings(settings)) return TSendCommandResult::RelayRefused;
    smtp_.MailMessage = &message_;  // an encoded send before may have left it empty
    smtp_.EnvelopeSender.clear();

    PrepareSigning(request);  // before anything: a key that cannot be used stops the send
    // The || stops at the first false, so a message that was not finished is never encoded. Both
    // report false only for a cancel; errors leave as exceptions.
    if (!PrepareMessage(request, to, cc, bcc) || !EncodeMessage()) {
        AddLog(lkMsg, "SEND CANCELED.");
        return TSendCommandResult::Cancelled;
    }
    return Deliver(settings, to, cc, bcc);
}

// Sends bytes that were encoded elsewhere. All recipients go in as one list, with empty lists for
// Cc and Bcc. Settings that are refused return before the message and the client's message fields
// are touched.
TSendCommandResult TSendCommand::ExecuteEncoded(std::shared_ptr<const TEncodedMessage> encoded,
                                                const std::string& sender, TSendSettings& settings,
                                                TSendJob::TRows& rows, std::stop_token stop) {
    StartRun();
    std::stop_callback ownerStop(std::move(stop), [this] {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_.request_stop();
    });
    if (!TakeSettings(settings)) return TSendCommandResult::RelayRefused;
    // The bytes are the message: no message object, no signing; MAIL FROM is the sender given.
    message_.Clear();
    dkim_.reset();
    smtp_.Dkim = nullptr;
    smtp_.MailMessage = nullptr;
    smtp_.EnvelopeSender = sender;
    encoded_ = std::move(encoded);
    smtp_.Encoded = encoded_;
    // One session: the sessions' clients would take the (empty) message object.
    TSendSettings one = settings;
    // Changed in a copy, so the caller's number of sessions stays as it was. The name server
    // addresses found during the run are copied back after Deliver.
    one.Sessions = 1;
    TSendJob::TRows cc, bcc;
    const TSendCommandResult result = Deliver(one, rows, cc, bcc);
    settings.NameServer1LastFound = one.NameServer1LastFound;
    settings.NameServer2LastFound = one.NameServer2LastFound;
    return result;
}

// Common end of both sends: it finds the way out, puts the roles together and runs the job. It
// expects smtp_ to be configured by TakeSettings and encoded_ to be set.
TSendCommandResult TSendCommand::Deliver(TSendSettings& settings, TSendJob::TRows& to,
                                         TSendJob::TRows& cc, TSendJob::TRows& bcc) {
    const bool relay = settings.Relay.Enabled;
    auto cancelled = [this] {
        AddLog(lkMsg, "SEND CANCELED.");
        return TSendCommandResult::Cancelled;
    };

    if (View) View->SetMode("SERVER - (VERIFY CONNECTION)");
    AddLog(lkConnecting, "Starting SMTP server - Verifying connection...");

    std::string address1, address2;
    if (relay) {
        // No name server is asked: the relay finds the exchangers.
        address1 = smtp_.Server;
        AddLog(lkMsg, "Sending through the relay server " + smtp_.Server);
    } else {
        const bool nameServers = ResolveNameServers(settings, address1, address2);
        // Tested before the result, because a lookup broken off by a stop also finds nothing and
        // would be reported as NoNameServers.
        if (token_.stop_requested()) return cancelled();
        if (!nameServers) return TSendCommandResult::NoNameServers;
    }
    // Also covers the relay branch, which has made no test of its own.
    if (token_.stop_requested()) return cancelled();

    TMXResolve resolver;
    resolver.Port = settings.DnsPort;
    resolver.TimeOut = settings.DnsTimeOut;
    if (HostLookup) resolver.HostLookup = HostLookup;
    resolver.SystemLookup = SystemLookup;
    resolver.IpVersion = settings.IpVersion;
    TMXResolverRole resolverRole(resolver);
    resolverRole.Cancelled = [this] { return token_.stop_requested(); };
    // The exchangers' addresses the answer carried are used as they are; the deliverer is the
    // send's own and outlives the role, so the hook is removed again at the end.
    deliverer_.AddressesOf = [&resolverRole, relay](const std::string& server) {
        // With a relay there are no addresses from an MX answer to offer, so the list is empty.
        return relay ? std::vector<std::string>() : resolverRole.AddressesOf(server);
    };
    struct TUnhook {
        TSmtpDeliverer& d;
        // A destructor does this so that the hook also goes when Run throws. It is declared after
        // resolverRole and therefore runs before the role is destroyed.
        ~TUnhook() { d.AddressesOf = nullptr; }
    } unhook{deliverer_};

    TRelayResolverRole relayRole(smtp_.Server);
    TSendRoles roles;
    // The roles are local objects passed by pointer; they have to live until job_.Run has
    // returned.
    roles.Resolver = relay ? static_cast<TResolverRole*>(&relayRole) : &resolverRole;
    roles.Deliverer = &deliverer_;
    roles.Log = Log;
    roles.View = View;
    roles.Prompt = Prompt;
    job_.SetRoles(roles);
    // Every session sends the one encoded message: the sessions' number costs no copies.
    const int sessions = std::max(
        1, relay ? std::min(settings.Sessions, kMaxRelaySessions) : settings.Sessions);
    if (sessions > 1) {
        // `settings` is captured by reference and must last through the run. Both factories are
        // set anew on every path before Run, so none from an earlier send is used.
        job_.SetSessionFactory([this, &settings](TDeliveryEvents& events) {
            return MakeSession(events, settings);
        });
        if (relay)
            job_.SetLookaheadFactory(nullptr);
        else
            job_.SetLookaheadFactory([this, &settings]() -> std::unique_ptr<TLookaheadResolver> {
                auto lookahead = std::make_unique<TMXLookahead>();
                lookahead->Resolver.Port = settings.DnsPort;
                lookahead->Resolver.TimeOut = settings.DnsTimeOut;
                lookahead->Resolver.SystemLookup = SystemLookup;
                lookahead->Resolver.IpVersion = settings.IpVersion;
                lookahead->IpVersion = settings.IpVersion;
                if (HostLookup) {
                    lookahead->Resolver.HostLookup = HostLookup;
                    // The same function serves the MX lookup and the missing addresses, so a
                    // replaced host lookup holds for both.
                    lookahead->AddressLookup = HostLookup;
                }
                return lookahead;
            });
    } else {
        // A single session uses the roles set above; factories left from an earlier send with
        // several sessions have to go.
        job_.SetSessionFactory(nullptr);
        job_.SetLookaheadFactory(nullptr);
    }

    TSendParams params;
    params.BucketSize = settings.BucketSize;
    params.DnsRetry = settings.DnsRetry;
    params.DnsWarn = settings.DnsWarn;
    // For a relay send this is the relay's "host:port", set above in place of a name server's
    // address.
    params.NameServer1Address = address1;
    params.NameServer2Address = address2;
    params.Sessions = sessions;
    params.Relay = relay;
    TSendOutcome outcome = job_.Run(to, cc, bcc, params);
    // Completed stands for every outcome other than Cancelled and does not tell them apart.
    return outcome == TSendOutcome::Cancelled ? TSendCommandResult::Cancelled
                                              : TSendCommandResult::Completed;
}

}  // namespace zp
