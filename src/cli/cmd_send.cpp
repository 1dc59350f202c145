// zelvapost-cli send: the send command without windows.
//
//   zelvapost-cli send [--from "Name <address>"] --to ADDRESS [--to "Name|address"] ...
//                      [--cc ...] [--bcc ...] [--subject TEXT] [--body-file FILE]
//                      [--attach FILE]... [--priority low|normal|high]
//                      [--charset us-ascii|iso-8859-1] [--encode mime|uu] [--wrap N]
//                      [--ns1 HOST] [--ns2 HOST] [--dns-port N] [--dns-timeout S]
//                      [--dns-retry N] [--no-dns-warn] [--bucket N] [--helo NAME]
//                      [--unsent FILE] [--tls off|opportunistic|required] [--parallel N]
//                      [--connect-timeout S]
//                      [--relay HOST[:PORT] [--relay-security starttls|tls|none]
//                       [--relay-user USER --relay-password-file FILE] [--relay-pin SHA256]]
//                      [--retry-schedule LIST] [--wait-deferred]
//                      [--dkim-key FILE --dkim-selector NAME [--dkim-domain DOMAIN]]
//
// With --relay the message goes to that relay server for every recipient (port 587, 465 or 25
// by the security when none is given), logging in when a user is given; the password is read
// from the first line of the file, never from the command line. A login without STARTTLS or
// TLS is refused before anything is sent. Without --relay and --from, the default send
// account's delivery choice applies (its relay and stored password, when it has one).
//
// With --dkim-key every message goes out signed with that key (PEM: RSA or Ed25519) under the
// selector, for the sender address's domain unless --dkim-domain names another. A key that
// cannot be read or used stops the send before any connection (exit status 1, with the reason).
//
// Every option not given is taken from the settings store (name servers, port, time-out,
// retry, warning, bucket size, charset, encoding, wrap width, the log settings, "SMTP TLS",
// "Sessions at once", "Retry schedule") and
// the sender from the default send account. Fills the message (To and Cc into the headers, Bcc
// only as envelope recipients), finds the name servers (recording the addresses found for the
// stored ones), and delivers through the engine with the SMTP client. Every log entry is
// printed as the send log shows it ("(MX Resolving)alpha.test"), then the counters, then the
// unsent rows with their class and reason ("unsent: Bob|bob@x.test (rejected: 550 ...)"); with
// --unsent their addresses also go to that file, one per line. Without --body-file the body
// is read from standard input. When no name server answers, a terminal is asked
// "Send Again? [y/N]"; without a terminal the send is cancelled. Ctrl-C cancels the send.
//
// Deferred recipients (a 4xx reply, no answer, connection trouble) go into the deferred queue
// with the bytes the send sent ("queued: N deferred recipients as ID"); with --wait-deferred
// the command stays and retries them by the schedule until each is delivered, refused or out
// of attempts (Ctrl-C leaves the rest queued).
//
// Exit status: 0 all delivered; 1 something unsent for good (a relay that refuses the login
// too: its reply is the reason), or cancelled; 2 bad usage, unusable relay settings, or neither
// name server resolves; 3 recipients left in the deferred queue, every other one delivered.
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "delivery.h"
#include "mail/msmsgcls.h"
#include "password_key.h"
#include "qtsettings_backend.h"
#include "registry.h"
#include "send/SendAccounts.h"
#include "send/deferredqueue.h"
#include "send/queuedeliver.h"
#include "send/sendcommand.h"
#include "send/sendlog.h"
#include "settings/MiscProcs.h"
#include "settings/RegUnit.h"
#include "util/stream.h"

namespace {

using zp::cli::kExitFailed;
using zp::cli::kExitOk;
using zp::cli::kExitUsage;

// The status page has nothing to show here.
class QuietView : public zp::TSendView {
  public:
    void ShowCounter(zp::TSendCounter, std::int64_t) override {}
    void SetMode(const std::string&) override {}
    void SetDomain(const std::string&) override {}
    void SetRecipient(const std::string&) override {}
    void ClearProgress() override {}
    void ProcessMessages() override {}
};

// The DNS no-contact question on a terminal; without one (or after Ctrl-C) the send is cancelled.
class TerminalPrompt : public zp::TNoContactPrompt {
  public:
    zp::TNoContactAnswer AskNoContact() override {
        if (zp::cli::interrupted || !::isatty(STDIN_FILENO)) return zp::TNoContactAnswer::Cancel;
        std::cout << "Send Again? [y/N] " << std::flush;
        std::string answer;
        if (!std::getline(std::cin, answer) || zp::cli::interrupted)
            return zp::TNoContactAnswer::Cancel;
        return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes"
                   ? zp::TNoContactAnswer::SendAgain
                   : zp::TNoContactAnswer::Cancel;
    }
};

// A recipient option to a name-and-address row: "Name|address" as it stands, a bare address
// as "address|address".
std::string Row(const std::string& text) {
    return text.find('|') == std::string::npos ? text + "|" + text : text;
}

// The summary of a recipient list as the compose page shows it: the first row's name, and
// " (+ N MORE)" when there are more.
std::string Summary(const zp::TSendJob::TRows& rows) {
    if (rows.empty()) return {};
    std::string text = rows.front().substr(0, rows.front().find('|'));
    if (rows.size() > 1) text += " (+ " + std::to_string(rows.size() - 1) + " MORE)";
    return text;
}

struct Options {
    std::string from, subject, bodyFile, unsent;
    std::vector<std::string> to, cc, bcc, attach;
    std::string priority = "normal", charset = "us-ascii", encode = "mime";
    int wrap = zp::kDefaultWrapWidth;
    std::string ns1, ns2, helo;
    int dnsPort = 53, dnsTimeout = 30, dnsRetry = 1, bucket = 99, parallel = 8;
    bool noDnsWarn = false;
    std::string tls = "opportunistic";
    std::string ipVersion;  // both, ipv4, ipv6; empty: the "IP version" setting
    std::string dkimKey, dkimSelector, dkimDomain;
    int connectTimeout = 30;
    std::string relay, relaySecurity = "starttls", relayUser, relayPasswordFile, relayPin;
    std::string retrySchedule;  // the waits for deferred recipients, e.g. "1m,5m,15m"
    bool waitDeferred = false;  // retry the deferred recipients until none is left queued
};

// The relay of the command line into `settings`; false (with the reason printed) when the
// options do not make a usable relay.
bool RelayFromOptions(const Options& opt, const std::function<bool(const char*)>& given,
                      zp::TSendSettings& settings) {
    auto refuse = [](const std::string& why) {
        std::cerr << "zelvapost-cli: " << why << "; nothing was sent\n";
        return false;
    };
    zp::TRelaySettings& relay = settings.Relay;
    relay.Enabled = true;
    zp::ParseRelaySecurity(opt.relaySecurity, relay.Security);
    relay.Port = zp::DefaultRelayPort(relay.Security);
    if (!zp::ParseRelayHost(opt.relay, relay.Host, relay.Port))
        return refuse("--relay must be HOST or HOST:PORT");
    relay.UserName = opt.relayUser;
    relay.Pin = opt.relayPin;
    if (given("--relay-password-file")) {
        if (relay.UserName.empty()) return refuse("--relay-password-file needs --relay-user");
        std::ifstream file(opt.relayPasswordFile, std::ios::binary);
        std::string password;
        if (!file || !std::getline(file, password))
            return refuse("cannot read the password file " + opt.relayPasswordFile);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        settings.RelayPassword = password;
    } else if (!relay.UserName.empty()) {
        return refuse("--relay-user needs --relay-password-file");
    }
    if (const auto problem = zp::CheckRelay(relay); problem != zp::TRelayProblem::None)
        return refuse(zp::RelayProblemText(problem));
    return true;
}

// The deferred rows of a send into the queue, with the bytes the send sent; with
// --wait-deferred, retry passes over that entry until none of its recipients is left queued.
int QueueAndWait(const Options& opt, const zp::TSettingsValues& stored,
                 const zp::TSendSettings& settings, zp::TSendCommand& cmd,
                 const std::string& sender, zp::cli::PrintLog& log, bool othersUnsent) {
    zp::TDeferredQueue queue(zp::TDeferredQueue::DefaultFolder());
    zp::TQueueLock lock(queue.Folder());
    std::string id;
    std::vector<zp::TGivenUp> gaveUp;
    try {
        queue.Waits = zp::cli::RetryWaits(opt.retrySchedule, stored);
        if (!lock.TryLock()) {
            std::cerr << "zelvapost-cli: " << zp::kQueueBusyText
                      << " The deferred recipients were not queued.\n";
            return kExitFailed;
        }
        queue.Load();
        id = zp::QueueDeferred(queue, cmd.Encoded()->Bytes(), sender, cmd.Job().UnsentDetails(),
                               &gaveUp);
    } catch (const zp::Exception& e) {
        std::cerr << "zelvapost-cli: the deferred recipients were not queued: " << e.what() << '\n';
        return kExitFailed;
    }
    if (id.empty()) return kExitFailed;  // an empty schedule: nothing waits
    const zp::TQueueEntry* entry = queue.Find(id);
    std::cout << "queued: " << entry->Recipients.size() << " deferred recipient"
              << (entry->Recipients.size() == 1 ? "" : "s") << " as " << id << '\n'
              << std::flush;
    if (!opt.waitDeferred) return othersUnsent ? kExitFailed : zp::cli::kExitDeferred;

    zp::TSmtpQueueDeliverer deliverer(queue.Folder(), settings);
    deliverer.Command().Log = &log;
    zp::TQueueRunResult run;
    try {
        zp::cli::TInterruptWatch watch;
        const std::stop_token stop = watch.Token();
        deliverer.Stop = stop;
        run = zp::RunUntilLeft(
            queue, deliverer, id,
            [&stop](std::int64_t when) { return zp::cli::SleepUntil(when, stop); }, stop);
    } catch (const zp::Exception& e) {
        std::cerr << "zelvapost-cli: " << e.what() << '\n';
        return kExitFailed;
    }
    zp::cli::PrintRunResult(run);
    if (run.Stopped) return kExitFailed;
    return othersUnsent || !run.Failed.empty() ? kExitFailed : kExitOk;
}

int RunSend(const Options& opt, const CLI::App& sub) {
    auto given = [&sub](const char* name) { return sub.count(name) > 0; };
    if (opt.to.empty()) {
        std::cerr << "zelvapost-cli: You have not entered a 'TO' address.\n";
        return kExitUsage;
    }
    // A line break or NUL byte would end the SMTP command line it is sent in and start
    // another: refuse it before anything is sent.
    for (const auto* list : {&opt.to, &opt.cc, &opt.bcc})
        for (const auto& r : *list)
            if (!zp::LineSafe(r)) {
                std::cerr << "zelvapost-cli: a recipient holds a line break or NUL byte; "
                             "nothing was sent\n";
                return kExitUsage;
            }
    if (!zp::LineSafe(opt.from) || !zp::LineSafe(opt.helo)) {
        std::cerr << "zelvapost-cli: --from or --helo holds a line break or NUL byte; nothing "
                     "was sent\n";
        return kExitUsage;
    }
    zp::TQtSettingsBackend backend;
    zp::TRegIni ini(backend);
    const zp::TSettingsValues stored = zp::ReadWorkingCopies(ini);

    for (const char* name :
         {"--relay-security", "--relay-user", "--relay-password-file", "--relay-pin"})
        if (given(name) && !given("--relay")) {
            std::cerr << "zelvapost-cli: " << name << " needs --relay\n";
            return kExitUsage;
        }
    zp::TRelaySettings accountRelay;
    zp::TSendRequest request;
    if (given("--from")) {
        zp::SplitMailAddress(opt.from, request.FromAddress, request.FromName);
    } else {
        // The default send account (made from the Name and Email settings when there is none).
        zp::TSendAccounts accounts;
        accounts.LoadFromFile(zp::ProgramDir() + zp::kSendAccountsFile);
        accounts.EnsureFirstAccount(ini.Name(), ini.Email());
        zp::TAccountIdentity account = accounts.InitialAccountInUse();
        request.FromAddress = account.FromEmail;
        request.FromName = account.FromName;
        // The account's DKIM signing, unless the command line gives a key.
        if (!given("--dkim-key")) {
            request.DkimKeyFile = account.Dkim.KeyFile;
            request.DkimSelector = account.Dkim.Selector;
            request.DkimDomain = account.Dkim.Domain;
        }
        accountRelay = accounts.RelayAt(accounts.DefaultAccountIndex());
    }
    if (request.FromAddress.empty()) {
        std::cerr << "zelvapost-cli: no sender: give --from or set up a send account\n";
        return kExitUsage;
    }
    if (given("--dkim-key")) {
        request.DkimKeyFile = opt.dkimKey;
        request.DkimSelector = opt.dkimSelector;
        request.DkimDomain = opt.dkimDomain;
    }
    if (!opt.dkimKey.empty() && opt.dkimSelector.empty()) {
        std::cerr << "zelvapost-cli: --dkim-key needs --dkim-selector; nothing was sent\n";
        return kExitUsage;
    }
    request.Subject = opt.subject;
    if (opt.bodyFile.empty()) {
        request.Body.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        zp::TFileStream body(opt.bodyFile, zp::TFileStream::Mode::Read);
        request.Body = body.ReadRest();
    }
    int wrap = stored.SendWrap;
    if (wrap < zp::kMinWrapWidth || wrap > zp::kMaxWrapWidth) wrap = zp::kDefaultWrapWidth;
    request.WrapWidth = given("--wrap") ? opt.wrap : wrap;
    request.Attachments = opt.attach;
    request.Priority = opt.priority == "low"    ? zp::ptLow
                       : opt.priority == "high" ? zp::ptHigh
                                                : zp::ptNormal;
    // "CharSet" and "Encode": 0 is US-ASCII and MIME, any other value ISO-8859-1 and UU.
    request.CharSet = given("--charset")
                          ? (opt.charset == "iso-8859-1" ? zp::csISO8859 : zp::csUSASCII)
                          : (stored.CharSet != 0 ? zp::csISO8859 : zp::csUSASCII);
    request.Encoding = given("--encode") ? (opt.encode == "uu" ? zp::meUU : zp::meMIME)
                                         : (stored.Encode != 0 ? zp::meUU : zp::meMIME);

    // A name server given on the command line is looked up afresh; the remembered address
    // belongs to the stored name only, and only that is recorded again.
    const bool ns1Stored = !given("--ns1"), ns2Stored = !given("--ns2");
    zp::TSendSettings settings = zp::cli::StoredDeliverySettings(stored);
    if (!ns1Stored) {
        settings.NameServer1 = opt.ns1;
        settings.NameServer1LastFound.clear();
    }
    if (!ns2Stored) {
        settings.NameServer2 = opt.ns2;
        settings.NameServer2LastFound.clear();
    }
    if (given("--dns-port")) settings.DnsPort = static_cast<std::uint16_t>(opt.dnsPort);
    if (given("--dns-timeout")) settings.DnsTimeOut = opt.dnsTimeout;
    if (given("--dns-retry")) settings.DnsRetry = opt.dnsRetry;
    if (given("--no-dns-warn")) settings.DnsWarn = false;
    if (given("--bucket")) settings.BucketSize = opt.bucket;
    if (given("--parallel")) settings.Sessions = opt.parallel;
    if (given("--helo")) settings.HeloName = opt.helo;
    if (given("--connect-timeout")) settings.SmtpConnectTimeOut = opt.connectTimeout;
    if (given("--relay")) {
        if (!RelayFromOptions(opt, given, settings)) return kExitUsage;
    } else if (accountRelay.Enabled) {
        settings.Relay = accountRelay;
        if (!accountRelay.Password.empty()) {
            try {
                settings.RelayPassword = zp::RelayPassword(accountRelay, zp::LoadPopPasswordKey());
            } catch (const zp::EKeyError& e) {
                std::cerr << "zelvapost-cli: " << e.what() << '\n';
            }
        }
    }
    if (given("--tls"))
        settings.SmtpTls = zp::SmtpTlsPolicy(opt.tls == "off" ? 0 : opt.tls == "required" ? 2 : 1);
    if (!opt.ipVersion.empty())
        settings.IpVersion = opt.ipVersion == "ipv4"   ? zp::TIpVersion::IPv4Only
                             : opt.ipVersion == "ipv6" ? zp::TIpVersion::IPv6Only
                                                       : zp::TIpVersion::Both;

    zp::TSendJob::TRows to, cc, bcc;
    for (const auto& r : opt.to) to.push_back(Row(r));
    for (const auto& r : opt.cc) cc.push_back(Row(r));
    for (const auto& r : opt.bcc) bcc.push_back(Row(r));

    zp::TSendCommand cmd;
    zp::cli::PrintLog log;
    QuietView view;
    TerminalPrompt prompt;
    cmd.Log = &log;
    cmd.View = &view;
    cmd.Prompt = &prompt;
    cmd.OnNameServersFound = [&](const zp::TSendSettings& found) {
        try {
            if (ns1Stored) ini.SetDNS1LastFoundIP(found.NameServer1LastFound);
            if (ns2Stored) ini.SetDNS2LastFoundIP(found.NameServer2LastFound);
        } catch (const zp::Exception& e) {
            std::cerr << "zelvapost-cli: " << e.what() << '\n';
        }
    };

    std::optional<zp::TSendLogFile> diskLog;
    if (stored.LogToDisk) {
        diskLog.emplace(zp::ProgramDir() + zp::kLogFileName);
        diskLog->StartSend(stored.LogAppend);
        if (stored.LogIncludeMailText) {
            // The body lines as typed, not wrapped.
            diskLog->MailText = zp::WrapLines(request.Body, 1 << 30);
        }
        diskLog->WriteSessionHeader(Summary(to), stored.LogIncludeMailText, Summary(bcc),
                                    Summary(cc));
        log.DiskLog = &*diskLog;
    }

    zp::cli::interrupted = false;
    zp::TSendCommandResult result;
    {
        zp::cli::TInterruptWatch watch;
        result = cmd.Execute(request, settings, to, cc, bcc, watch.Token());
    }

    if (result == zp::TSendCommandResult::RelayRefused) {
        std::cerr << "zelvapost-cli: " << cmd.RelayProblem() << "; nothing was sent\n";
        return kExitUsage;
    }
    if (result == zp::TSendCommandResult::NoNameServers) {
        std::string text = zp::kCannotResolveNameServers;
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
            text.replace(at, 2, "\n");
        std::cerr << text << '\n';
        return kExitUsage;
    }

    const zp::TSendJob& job = cmd.Job();
    std::cout << "recipients total=" << job.RecipientsTotal()
              << " processed=" << job.RecipientsProcessed() << " errors=" << job.RecipientsErrors()
              << '\n'
              << "domains total=" << job.DomainsTotal() << " processed=" << job.DomainsProcessed()
              << " errors=" << job.DomainsErrors() << '\n';
    if (job.PortBlocked()) std::cout << zp::TSendJob::kPortBlockedNotice << '\n';
    const auto& unsent = job.UnsentList();
    if (!opt.unsent.empty()) {
        // One address per line, CR LF (the unsent list file).
        std::string lines;
        for (const auto& row : unsent) lines += std::string(zp::RowAddress(row)) + "\r\n";
        zp::TFileStream file(opt.unsent, zp::TFileStream::Mode::Create);
        file.Write(lines);
    }
    // Each unsent row with its class and reason ("deferred", "rejected", ...).
    for (const auto& detail : job.UnsentDetails()) {
        std::string reason;
        for (char c : detail.Reason) reason += (c == '\r' || c == '\n') ? ' ' : c;
        std::cout << "unsent: " << detail.Row << " (" << zp::FailClassText(detail.Class)
                  << (reason.empty() ? "" : ": " + reason) << ")\n";
    }
    std::cout << std::flush;
    if (result == zp::TSendCommandResult::Cancelled) return kExitFailed;
    if (unsent.empty()) return kExitOk;
    const std::vector<zp::TDeferredRow> deferred = zp::DeferredRows(job.UnsentDetails());
    if (deferred.empty() || !cmd.Encoded()) return kExitFailed;
    const bool othersUnsent = deferred.size() < job.UnsentDetails().size();
    return QueueAndWait(opt, stored, settings, cmd, request.FromAddress, log, othersUnsent);
}

zp::cli::Registration reg{
    "send", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("send",
                                       "Deliver a message straight to the recipients' "
                                       "mail exchangers, or through a relay server");
        // A single-valued option given again takes its last value (scripts add overrides).
        sub->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        auto opt = std::make_shared<Options>();
        sub->add_option("--from", opt->from,
                        "Sender: \"Name <address>\" or an address (default: the default send "
                        "account)");
        sub->add_option("--to", opt->to, "To recipient: an address or \"Name|address\"");
        sub->add_option("--cc", opt->cc, "Cc recipient: an address or \"Name|address\"");
        sub->add_option("--bcc", opt->bcc, "Bcc recipient (envelope only)");
        sub->add_option("--subject", opt->subject, "Subject");
        sub->add_option("--body-file", opt->bodyFile, "Body text (default: standard input)")
            ->check(CLI::ExistingFile);
        sub->add_option("--attach", opt->attach, "File to attach")->check(CLI::ExistingFile);
        sub->add_option("--priority", opt->priority, "Priority")
            ->check(CLI::IsMember({"low", "normal", "high"}));
        sub->add_option("--charset", opt->charset, "Body character set")
            ->check(CLI::IsMember({"us-ascii", "iso-8859-1"}));
        sub->add_option("--encode", opt->encode, "Message format")
            ->check(CLI::IsMember({"mime", "uu"}));
        sub->add_option("--wrap", opt->wrap, "Body wrap width")
            ->check(CLI::Range(zp::kMinWrapWidth, zp::kMaxWrapWidth));
        sub->add_option("--ns1", opt->ns1, "Name server 1 (host name or dotted address)");
        sub->add_option("--ns2", opt->ns2, "Name server 2 (host name or dotted address)");
        sub->add_option("--dns-port", opt->dnsPort, "UDP port of the name servers")
            ->check(CLI::Range(1, 65535));
        sub->add_option("--dns-timeout", opt->dnsTimeout, "Seconds for each DNS wait")
            ->check(CLI::Range(1, 3600));
        sub->add_option("--dns-retry", opt->dnsRetry, "Extra query passes before asking")
            ->check(CLI::Range(0, 100));
        sub->add_flag("--no-dns-warn", opt->noDnsWarn,
                      "Keep querying without asking when no name server answers");
        sub->add_option("--bucket", opt->bucket, "Most recipients per SMTP session")
            ->check(CLI::Range(1, 99));
        sub->add_option("--parallel", opt->parallel,
                        "Domains delivered at the same time (default: the \"Sessions at once\" "
                        "setting, 100)")
            ->check(CLI::Range(1, zp::kMaxSendSessions));
        sub->add_option("--helo", opt->helo,
                        "Name given in the SMTP greeting (default: the \"HELO name\" setting, "
                        "else this host's fully qualified name)");
        sub->add_option("--unsent", opt->unsent, "Write the unsent addresses to this file");
        sub->add_option("--tls", opt->tls,
                        "STARTTLS with the exchangers: off, opportunistic (use it when offered, "
                        "else send in the clear) or required (skip an exchanger without it)")
            ->check(CLI::IsMember({"off", "opportunistic", "required"}));
        sub->add_option("--ip-version", opt->ipVersion,
                        "Address families used to reach the exchangers: both, ipv4 or ipv6 "
                        "(default: the \"IP version\" setting)")
            ->check(CLI::IsMember({"both", "ipv4", "ipv6"}));
        sub->add_option("--dkim-key", opt->dkimKey,
                        "Sign with this DKIM private key (PEM, RSA or Ed25519)");
        sub->add_option("--dkim-selector", opt->dkimSelector,
                        "DKIM selector: the key's record is SELECTOR._domainkey.DOMAIN");
        sub->add_option("--dkim-domain", opt->dkimDomain,
                        "DKIM signing domain (default: the sender address's domain)");
        sub->add_option("--connect-timeout", opt->connectTimeout,
                        "Seconds for an SMTP connection to be made (default: the \"SMTP "
                        "connection time-out\" setting, 30)")
            ->check(CLI::Range(1, 3600));
        sub->add_option("--relay", opt->relay,
                        "Send through this relay server (HOST or HOST:PORT) instead of the "
                        "exchangers");
        sub->add_option("--relay-security", opt->relaySecurity,
                        "Security towards the relay: starttls (port 587, the default), tls (465) "
                        "or none (25; no login then)")
            ->check(CLI::IsMember({"starttls", "tls", "none"}));
        sub->add_option("--relay-user", opt->relayUser, "User name of the relay's login");
        sub->add_option("--relay-password-file", opt->relayPasswordFile,
                        "File whose first line is the relay's password");
        sub->add_option("--relay-pin", opt->relayPin,
                        "SHA-256 fingerprint of the relay's certificate to trust as it stands "
                        "(hex, colons optional)");
        sub->add_option("--retry-schedule", opt->retrySchedule,
                        "Waits between attempts at a deferred recipient, e.g. \"3s\" or "
                        "\"1m,5m,15m\" (units s, m, h, d; default: the \"Retry schedule\" "
                        "setting)")
            ->check([](const std::string& text) -> std::string {
                try {
                    zp::ParseRetrySchedule(text);
                    return {};
                } catch (const zp::ERetryScheduleError& e) {
                    return e.what();
                }
            });
        sub->add_flag("--wait-deferred", opt->waitDeferred,
                      "Keep retrying the deferred recipients until each is delivered, refused "
                      "or out of attempts (default: leave them queued and exit 3)");
        return [opt, sub]() -> int { return RunSend(*opt, *sub); };
    }};

}  // namespace
