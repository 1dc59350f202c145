// zelvapost-cli queue: the deferred queue under the data folder.
//
//   zelvapost-cli queue list        one line per queued recipient:
//                                   ID ADDRESS ATTEMPTS NEXT-ATTEMPT LAST-REASON
//                                   (ID "<entry>.<number>", the next attempt in local time as
//                                   2026-12-18T14:05:00, the reason as the server gave it)
//   zelvapost-cli queue drop ID     removes one recipient ("<entry>.<number>"), a whole
//                                   message ("<entry>") or everything ("all")
//
// Exit status: 0 done (an empty queue lists nothing and says so on standard error); 1 no such
// ID, the queue cannot be read or written, or another program (the desktop program) is
// working it; 2 bad usage.
#include <ctime>
#include <iostream>

#include "registry.h"
#include "send/deferredqueue.h"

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

zp::cli::Registration reg{
    "queue", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("queue", "List or remove deferred recipients");
        sub->require_subcommand(1);
        auto* list = sub->add_subcommand("list", "One line per queued recipient");
        auto* drop = sub->add_subcommand("drop", "Remove a recipient, a message or all");
        auto id = std::make_shared<std::string>();
        drop->add_option("ID", *id, "ENTRY.NUMBER, ENTRY, or all")->required();
        return [list, drop, id]() -> int {
            zp::TDeferredQueue queue(zp::TDeferredQueue::DefaultFolder());
            zp::TQueueLock lock(queue.Folder());
            if (!lock.TryLock()) {
                std::cerr << "zelvapost-cli: " << zp::kQueueBusyText << '\n';
                return zp::cli::kExitFailed;
            }
            queue.Load();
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
