// zelvapost-cli queue: the deferred queue under the data folder.
//
//   zelvapost-cli queue list        one line per queued recipient:
//                                   ID ADDRESS ATTEMPTS NEXT-ATTEMPT LAST-REASON
//                                   (ID "<entry>.<number>", the next attempt in local time as
//                                   2026-12-18T14:05:00, the reason as the server gave it)
//   zelvapost-cli queue drop ID     removes one recipient ("<entry>.<number>"), a whole
//                                   message ("<entry>") or everything ("all")
//   zelvapost-cli queue run [--all] [--ns1 HOST] [--ns2 HOST] [--dns-port N] [--helo NAME]
//                                   [--relay HOST[:PORT] [--relay-security starttls|tls|none]]
//                                   retries the recipients due now (all of them with --all),
//                                   each domain once, through the send's engine and SMTP
//                                   client, with the stored message bytes; the delivery
//                                   settings are the stored ones and the default send account's
//                                   relay, unless the options say otherwise
//
// Exit status: 0 done (an empty queue lists nothing and says so on standard error; `run`: the
// queue is empty afterwards); 1 no such ID, the queue cannot be read or written, another
// program (the desktop program) is working it, or `run` was stopped; 2 bad usage; 3 `run`
// left recipients queued.
#include <ctime>
#include <iostream>

#include "delivery.h"
#include "password_key.h"
#include "qtsettings_backend.h"
#include "registry.h"
#include "send/SendAccounts.h"
#include "send/deferredqueue.h"
#include "send/queuedeliver.h"
#include "settings/MiscProcs.h"

namespace {

std::string LocalTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

std::string AddressOf(const std::string& row) {
    const std::size_t bar = row.find('|');
    return bar == std::string::npos ? row : row.substr(bar + 1);
}

// A reason on one line: line breaks of a multi-line reply become blanks.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return text;
}

struct RunOptions {
    bool all = false;
    std::string ns1, ns2, helo, relay, relaySecurity = "starttls";
    int dnsPort = 53;
};

// The retry pass of `queue run`, on a loaded and locked queue.
int RunQueue(zp::TDeferredQueue& queue, const RunOptions& opt, const CLI::App& run) {
    auto given = [&run](const char* name) { return run.count(name) > 0; };
    if (given("--relay-security") && !given("--relay")) {
        std::cerr << "zelvapost-cli: --relay-security needs --relay\n";
        return zp::cli::kExitUsage;
    }
    zp::TQtSettingsBackend backend;
    zp::TRegIni ini(backend);
    const zp::TSettingsValues stored = zp::ReadWorkingCopies(ini);
    zp::TSendSettings settings = zp::cli::StoredDeliverySettings(stored);
    if (given("--ns1")) {
        settings.NameServer1 = opt.ns1;
        settings.NameServer1LastFound.clear();
    }
    if (given("--ns2")) {
        settings.NameServer2 = opt.ns2;
        settings.NameServer2LastFound.clear();
    }
    if (given("--dns-port")) settings.DnsPort = static_cast<std::uint16_t>(opt.dnsPort);
    if (given("--helo")) settings.HeloName = opt.helo;
    if (given("--relay")) {
        zp::TRelaySettings& relay = settings.Relay;
        relay.Enabled = true;
        zp::ParseRelaySecurity(opt.relaySecurity, relay.Security);
        relay.Port = zp::DefaultRelayPort(relay.Security);
        if (!zp::ParseRelayHost(opt.relay, relay.Host, relay.Port)) {
            std::cerr << "zelvapost-cli: --relay must be HOST or HOST:PORT\n";
            return zp::cli::kExitUsage;
        }
    } else {
        // The default send account's relay, as a send without --from uses it.
        zp::TSendAccounts accounts;
        accounts.LoadFromFile(zp::ProgramDir() + zp::kSendAccountsFile);
        accounts.EnsureFirstAccount(ini.Name(), ini.Email());
        const zp::TRelaySettings accountRelay = accounts.RelayAt(accounts.DefaultAccountIndex());
        if (accountRelay.Enabled) {
            settings.Relay = accountRelay;
            if (!accountRelay.Password.empty()) {
                try {
                    settings.RelayPassword =
                        zp::RelayPassword(accountRelay, zp::LoadPopPasswordKey());
                } catch (const zp::EKeyError& e) {
                    std::cerr << "zelvapost-cli: " << e.what() << '\n';
                }
            }
        }
    }
    queue.Waits = zp::cli::RetryWaits({}, stored);

    zp::TSmtpQueueDeliverer deliverer(queue.Folder(), settings);
    zp::cli::PrintLog log;
    deliverer.Command().Log = &log;
    zp::TQueueRunResult result;
    {
        zp::cli::interrupted = false;
        zp::cli::TInterruptWatch watch;
        deliverer.Stop = watch.Token();
        result = zp::RunQueue(queue, deliverer, opt.all, watch.Token());
    }
    if (deliverer.Command().RelayProblem().size()) {
        std::cerr << "zelvapost-cli: " << deliverer.Command().RelayProblem() << '\n';
    }
    zp::cli::PrintRunResult(result);
    if (result.Stopped || zp::cli::interrupted) return zp::cli::kExitFailed;
    return queue.Empty() ? zp::cli::kExitOk : zp::cli::kExitDeferred;
}

zp::cli::Registration reg{
    "queue", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("queue", "List or remove deferred recipients");
        sub->require_subcommand(1);
        auto* list = sub->add_subcommand("list", "One line per queued recipient");
        auto* drop = sub->add_subcommand("drop", "Remove a recipient, a message or all");
        auto id = std::make_shared<std::string>();
        drop->add_option("ID", *id, "ENTRY.NUMBER, ENTRY, or all")->required();
        auto* run = sub->add_subcommand("run", "Retry the recipients due now (or all)");
        auto ro = std::make_shared<RunOptions>();
        run->add_flag("--all", ro->all, "Retry every queued recipient now, due or not");
        run->add_option("--ns1", ro->ns1, "Name server 1 (host name or dotted address)");
        run->add_option("--ns2", ro->ns2, "Name server 2 (host name or dotted address)");
        run->add_option("--dns-port", ro->dnsPort, "UDP port of the name servers")
            ->check(CLI::Range(1, 65535));
        run->add_option("--helo", ro->helo, "Name given in the SMTP greeting");
        run->add_option("--relay", ro->relay,
                        "Send through this relay server (HOST or HOST:PORT; no login) instead "
                        "of the exchangers");
        run->add_option("--relay-security", ro->relaySecurity,
                        "Security towards the relay: starttls, tls or none")
            ->check(CLI::IsMember({"starttls", "tls", "none"}));
        return [list, drop, run, ro, id]() -> int {
            zp::TDeferredQueue queue(zp::TDeferredQueue::DefaultFolder());
            zp::TQueueLock lock(queue.Folder());
            if (!lock.TryLock()) {
                std::cerr << "zelvapost-cli: " << zp::kQueueBusyText << '\n';
                return zp::cli::kExitFailed;
            }
            try {
                queue.Load();
            } catch (const zp::Exception& e) {
                std::cerr << "zelvapost-cli: " << e.what() << '\n';
                return zp::cli::kExitFailed;
            }
            if (run->parsed()) {
                try {
                    return RunQueue(queue, *ro, *run);
                } catch (const zp::Exception& e) {
                    std::cerr << "zelvapost-cli: " << e.what() << '\n';
                    return zp::cli::kExitFailed;
                }
            }
            if (list->parsed()) {
                if (queue.Empty()) std::cerr << "The deferred queue is empty.\n";
                for (const auto& l : queue.List())
                    std::cout << l.Id << ' ' << AddressOf(l.Recipient->Row) << ' '
                              << l.Recipient->Attempts << ' '
                              << LocalTime(l.Recipient->NextAttempt) << ' '
                              << OneLine(l.Recipient->LastReason) << '\n';
                return zp::cli::kExitOk;
            }
            if (drop->parsed()) {
                const std::size_t n = queue.Drop(*id);
                if (n == 0 && *id != "all") {
                    std::cerr << "zelvapost-cli: no queued message or recipient " << *id << '\n';
                    return zp::cli::kExitFailed;
                }
                std::cout << "Removed " << n << (n == 1 ? " recipient" : " recipients")
                          << " from the queue.\n";
                return zp::cli::kExitOk;
            }
            return zp::cli::kExitUsage;
        };
    }};

}  // namespace
