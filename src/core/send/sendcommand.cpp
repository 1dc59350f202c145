#include "send/sendcommand.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include "mail/msencoder.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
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
    adopted_ = false;
    answer_ = TMXAnswer{};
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

bool TMXResolverRole::Adopt(const TMXAnswer& answer) {
    answer_ = answer;
    adopted_ = true;
    skipped_ = false;
    return true;
}

std::string TMXResolverRole::AddressOf(const std::string& server) const {
    const TExchangerAddresses& known = adopted_ ? answer_.Addresses : resolver_.ExchangerAddresses;
    for (const auto& [name, address] : known)
        if (SameHostName(name, server)) return address;
    if (!adopted_ && !skipped_ && resolver_.HostFallback && SameHostName(resolver_.Domain, server))
        return resolver_.FallbackAddress;
    return {};
}

// ---- lookups ahead -------------------------------------------------------------------------

TMXAnswer TMXLookahead::LookUp(const std::string& domain, const std::string& nameServerAddress) {
    cancelled_ = false;
    TMXAnswer a;
    a.Found = Resolver.ResolveMX(domain, nameServerAddress);
    a.NoContact = Resolver.NoContact || cancelled_;
    if (a.NoContact) return a;
    a.HostFallback = Resolver.HostFallback;
    a.FallbackAddress = Resolver.FallbackAddress;
    a.NullMX = Resolver.Outcome == TMXOutcome::NullMX;
    a.NotFoundReason = OutcomeText(Resolver.Outcome);
    for (const auto& mx : Resolver.MXList) a.MXList.push_back(mx.Exchange);
    a.Addresses = Resolver.ExchangerAddresses;
    if (a.HostFallback) a.Addresses.emplace_back(Resolver.Domain, a.FallbackAddress);

    // The exchangers the answer carried no address for, the most preferred first.
    std::vector<std::string> missing;
    for (const std::string& name : a.MXList) {
        if (missing.size() + a.Addresses.size() >= kLookupsAhead) break;
        if (std::none_of(a.Addresses.begin(), a.Addresses.end(),
                         [&name](const auto& k) { return k.first == name; }))
            missing.push_back(name);
    }
    if (AddressLookup) {
        for (const std::string& name : missing) {
            std::string address;
            if (cancelled_) break;
            if (AddressLookup(name, address) && IsDottedAddress(address))
                a.Addresses.emplace_back(name, address);
        }
        return a;
    }
    std::vector<std::pair<std::string, std::unique_ptr<THostLookup>>> lookups;
    for (const std::string& name : missing) {
        auto lookup = std::make_unique<THostLookup>();
        if (lookup->Start(name) == 0) lookups.emplace_back(name, std::move(lookup));
    }
    const auto deadline = Now() + std::chrono::seconds(kAddressTimeOut);
    for (auto& [name, lookup] : lookups) {
        while (!lookup->Done() && !cancelled_ && Now() < deadline) {
            Pump();
            lookup->WaitSlice(std::chrono::milliseconds(50));
        }
        if (cancelled_) break;
        if (lookup->Done() && lookup->Error() == 0) a.Addresses.emplace_back(name, lookup->Address());
    }
    return a;
}

void TMXLookahead::Cancel() {
    cancelled_ = true;
    Resolver.Cancel();
}

// ---- one session of several ----------------------------------------------------------------

namespace {

// A session's own resolver, SMTP client and message, used on the session's thread only.
class TSmtpSession : public TSessionRoles {
  public:
    TSmtpSession(TDeliveryEvents& events, const TmsMessage& message) : deliverer_(smtp_, events) {
        message_.Assign(message);
        smtp_.MailMessage = &message_;
        resolverRole_.Cancelled = [this] { return cancelled_; };
        // The exchanger's address from the MX answer or a lookup ahead, when there is one.
        deliverer_.AddressOf = [this](const std::string& server) {
            return resolverRole_.AddressOf(server);
        };
    }
    TResolverRole& Resolver() override { return resolverRole_; }
    TDelivererRole& Deliverer() override { return deliverer_; }
    void Cancel() override {
        cancelled_ = true;
        resolver_.Cancel();
        smtp_.Cancel();
    }

    TMXResolve resolver_;
    TMXResolverRole resolverRole_{resolver_};
    TmsMessage message_;
    TmsSMTP smtp_;
    TSmtpDeliverer deliverer_;
    bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<TSessionRoles> TSendCommand::MakeSession(TDeliveryEvents& events,
                                                         const TSendSettings& settings) {
    auto session = std::make_unique<TSmtpSession>(events, message_);
    session->resolver_.Port = settings.DnsPort;
    session->resolver_.TimeOut = settings.DnsTimeOut;
    if (HostLookup) session->resolver_.HostLookup = HostLookup;
    TmsSMTP& smtp = session->smtp_;
    smtp.HeloName = settings.HeloName;
    smtp.DataTimeOut = settings.SmtpDataTimeOut;
    smtp.TlsPolicy = settings.SmtpTls;
    smtp.SetTimeOut(smtp_.TimeOut());
    // The same port as the send's own client: the service looked up, else the default port.
    smtp.ServiceName = smtp_.ServiceName;
    smtp.DefaultPort = smtp_.DefaultPort;
    smtp.Tls = smtp_.Tls;
    smtp.TransportFactory = smtp_.TransportFactory;
    smtp.Dkim = smtp_.Dkim;
    if (logBytes_)
        smtp.OnProgress = [&events](TagSocket&, int perc, std::int64_t transferred) {
            if (transferred > 0)
                events.HandleLog(lkMsg, "Transferred: " + std::to_string(transferred) +
                                            " bytes. (" + std::to_string(perc) + "%)");
        };
    return session;
}

int SessionsForMessage(int sessions, std::int64_t attachmentBytes) {
    if (sessions <= 1) return 1;
    // Each session encodes the attachments once more while it sends. Base64 ones are read from
    // their files a block at a time, but the others are loaded whole for their encoding; the
    // budget stays at about three times their size per session, as for loaded copies.
    const std::int64_t perSession = std::max<std::int64_t>(1, attachmentBytes * 3);
    const std::int64_t fit = kParallelMemoryBudget / perSession;
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, sessions));
}

// ---- TSendCommand --------------------------------------------------------------------------

TSendCommand::TSendCommand() : deliverer_(smtp_, job_) {
    smtp_.MailMessage = &message_;
    smtp_.OnProgress = [this](TagSocket&, int perc, std::int64_t transferred) {
        if (transferred > 0 && logBytes_)
            AddLog(lkMsg, "Transferred: " + std::to_string(transferred) + " bytes. (" +
                              std::to_string(perc) + "%)");
    };
}

void TSendCommand::AddLog(TLogKind kind, const std::string& text) {
    if (Log) Log->AddLogEntry(kind, text);
}

void TSendCommand::RequestCancel() {
    cancelRequested_ = true;
    job_.RequestCancel();
    if (resolver_) resolver_->Cancel();
}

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
        // The bytes stay in the files and are read as each session encodes the message.
        for (const auto& path : request.Attachments)
            message_.Attachments().AddFileReference(path);
    }
    if (cancelRequested_) return false;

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
    if (cancelRequested_) return false;
    fill(cc, message_.CC(), " 'Cc' recipients...");
    if (cancelRequested_) return false;
    // Bcc recipients are envelope recipients of their domain's sessions only.
    message_.BCC().Clear();
    if (!bcc.empty())
        AddLog(lkMsg,
               "Preparing Headers for " + std::to_string(bcc.size()) + " 'Bcc' recipients...");
    message_.SetPriority(request.Priority);
    return true;
}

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
    dkim_ = std::move(signing);
    smtp_.Dkim = dkim_.get();
}

bool TSendCommand::ResolveNameServers(TSendSettings& settings, std::string& address1,
                                      std::string& address2) {
    auto lookup = [this](const std::string& name, std::string& address) {
        address.clear();
        bool found = HostLookup ? HostLookup(name, address) : HostToAddress(name, address);
        if (!found) address.clear();
        return found;
    };
    address1 = Remembered(settings.NameServer1LastFound);
    address2 = Remembered(settings.NameServer2LastFound);

    const bool found1 = lookup(settings.NameServer1, address1);
    if (found1) settings.NameServer1LastFound = address1;
    bool found2 = false;
    if (!(found1 && !address2.empty())) {
        found2 = lookup(settings.NameServer2, address2);
        if (found2) settings.NameServer2LastFound = address2;
    }
    if (found1 || found2) {
        if (OnNameServersFound) OnNameServersFound(settings);
        return true;
    }
    return false;
}

TSendCommandResult TSendCommand::Execute(const TSendRequest& request, TSendSettings& settings,
                                         TSendJob::TRows& to, TSendJob::TRows& cc,
                                         TSendJob::TRows& bcc) {
    cancelRequested_ = false;
    logBytes_ = settings.LogIncludeBytes;
    smtp_.HeloName = settings.HeloName;
    smtp_.DataTimeOut = settings.SmtpDataTimeOut;
    smtp_.TlsPolicy = settings.SmtpTls;
    auto cancelled = [this] {
        AddLog(lkMsg, "SEND CANCELED.");
        return TSendCommandResult::Cancelled;
    };

    PrepareSigning(request);  // before anything: a key that cannot be used stops the send
    if (!PrepareMessage(request, to, cc, bcc)) return cancelled();

    if (View) View->SetMode("SERVER - (VERIFY CONNECTION)");
    AddLog(lkConnecting, "Starting SMTP server - Verifying connection...");

    std::string address1, address2;
    if (!ResolveNameServers(settings, address1, address2)) return TSendCommandResult::NoNameServers;
    if (cancelRequested_) return cancelled();

    TMXResolve resolver;
    resolver.Port = settings.DnsPort;
    resolver.TimeOut = settings.DnsTimeOut;
    if (HostLookup) resolver.HostLookup = HostLookup;
    TMXResolverRole resolverRole(resolver);
    resolverRole.Cancelled = [this] { return cancelRequested_; };
    resolver_ = &resolver;
    struct ResetResolver {
        TMXResolve*& r;
        ~ResetResolver() { r = nullptr; }
    } reset{resolver_};

    TSendRoles roles;
    roles.Resolver = &resolverRole;
    roles.Deliverer = &deliverer_;
    roles.Log = Log;
    roles.View = View;
    roles.Prompt = Prompt;
    job_.SetRoles(roles);
    std::int64_t attachmentBytes = 0;
    const TmsAttList& attachments = message_.Attachments();
    for (int i = 0; i < attachments.Count(); ++i)
        attachmentBytes += static_cast<std::int64_t>(
            attachments.Items(i).FromFile() ? attachments.Items(i).SourceSize()
                                            : attachments.Items(i).Content().Data().size());
    const int sessions = SessionsForMessage(settings.Sessions, attachmentBytes);
    if (sessions > 1) {
        job_.SetSessionFactory([this, &settings](TDeliveryEvents& events) {
            return MakeSession(events, settings);
        });
        job_.SetLookaheadFactory([this, &settings]() -> std::unique_ptr<TLookaheadResolver> {
            auto lookahead = std::make_unique<TMXLookahead>();
            lookahead->Resolver.Port = settings.DnsPort;
            lookahead->Resolver.TimeOut = settings.DnsTimeOut;
            if (HostLookup) {
                lookahead->Resolver.HostLookup = HostLookup;
                lookahead->AddressLookup = HostLookup;
            }
            return lookahead;
        });
    } else {
        job_.SetSessionFactory(nullptr);
        job_.SetLookaheadFactory(nullptr);
    }

    TSendParams params;
    params.BucketSize = settings.BucketSize;
    params.DnsRetry = settings.DnsRetry;
    params.DnsWarn = settings.DnsWarn;
    params.NameServer1Address = address1;
    params.NameServer2Address = address2;
    params.Sessions = sessions;
    TSendOutcome outcome = job_.Run(to, cc, bcc, params);
    return outcome == TSendOutcome::Cancelled ? TSendCommandResult::Cancelled
                                              : TSendCommandResult::Completed;
}

}  // namespace zp
