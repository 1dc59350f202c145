// zelvapost-cli check --server HOST[:PORT] --user NAME [--password-file FILE] --account NAME
//                    [--list] [--retrieve LIST] [--copy LIST] [--delete LIST] [--timeout S]
//                    [--security none|starttls|tls] [--pin SHA256]
//
// --security (default tls): tls connects with TLS at once (POP3S, port 995 unless given);
// starttls sends STLS first (port 110); none speaks in the clear. Under tls and starttls the
// server's certificate must verify against the system's CA store and carry the host name, or
// be the one whose SHA-256 fingerprint --pin names (hex, colons optional, as the refusal prints
// it); otherwise the check stops before the user name is sent.
//
// Checks a POP3 mailbox. The header phase always runs; --list prints one line per
// message: number, size, date, sender, subject (tab-separated). The marks then run
// in one transfer: --retrieve downloads and deletes, --copy downloads and keeps,
// --delete deletes; LIST is message numbers from 1 ("1,3,5-7") or "all"; --copy also takes
// "new": every message whose UIDL is not among those already stored for --account. Retrieved
// messages go to the saved-message store of the data directory, in the folder of
// --account; each one stored is printed. A message that cannot be stored stops the
// transfer before QUIT, so the server deletes nothing. A marked message that changed on the
// server since the listing is left alone: "skipped N: <reason>" for each, and a count at the
// end. --list marks messages already stored with "saved" in a sixth column.
//
// Without --password-file the password is asked on the terminal with echo off. It is
// never printed or logged.
//
// --wait-before-transfer is a scripting aid: between the two sessions (the listing and the
// transfer) the command prints "waiting before the transfer" and reads one line from standard
// input (or its end) before it goes on, so that a script can act on the mailbox in between, as
// another mail program may do at any time.
// Exit status: 0 done, 1 failure (server, network, storage), 2 bad usage.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "check/mspop3.h"
#include "net/agtls.h"
#include "registry.h"
#include "settings/MiscProcs.h"
#include "store/msgstore.h"
#include "util/errors.h"

namespace {

struct Options {
    std::string server, user, passwordFile, account;
    std::string retrieve, copy, remove;
    bool list = false;
    bool waitBeforeTransfer = false;
    int timeout = 60;
    std::string security = "tls", pin;
};

// Reads a password from the terminal without echo.
bool AskPassword(std::string& password) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const char prompt[] = "Password: ";
    (void)!::write(fd, prompt, sizeof prompt - 1);
    termios old{};
    bool restore = ::tcgetattr(fd, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    password.clear();
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') password += c;
    if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// "all", or numbers and ranges from 1 separated by commas, as 0-based indexes.
bool ParseList(const std::string& text, int count, std::set<int>& out, std::string& error,
               bool allowNew = false) {
    if (text.empty() || (allowNew && text == "new")) return true;
    if (text == "all") {
        for (int i = 0; i < count; ++i) out.insert(i);
        return true;
    }
    std::stringstream ss(text);
    std::string piece;
    while (std::getline(ss, piece, ',')) {
        int from = 0, to = 0;
        char dash = 0;
        std::istringstream p(piece);
        if (!(p >> from)) return error = "bad message number \"" + piece + "\"", false;
        to = from;
        if (p >> dash) {
            if (dash != '-' || !(p >> to))
                return error = "bad message range \"" + piece + "\"", false;
        }
        if (from < 1 || to > count || from > to)
            return error =
                       "no message " + piece + " (the mailbox has " + std::to_string(count) + ")",
                   false;
        for (int n = from; n <= to; ++n) out.insert(n - 1);
    }
    return true;
}

int Run(const Options& opt) {
    if (!opt.list && opt.retrieve.empty() && opt.copy.empty() && opt.remove.empty()) {
        std::cerr << "zelvapost-cli: check needs --list or marks (--retrieve, --copy, --delete)\n";
        return zp::cli::kExitUsage;
    }
    zp::TMessageStore store;
    store.AccountFolder(opt.account);  // a bad folder name fails before any connection
    for (const auto& note : zp::DataDirNotes()) std::cerr << "zelvapost-cli: " << note << '\n';

    zp::TmsRemotePOP pop;
    pop.Server = opt.server;
    pop.UserName = opt.user;
    pop.SetTimeOut(opt.timeout);
    pop.Security = opt.security == "none"       ? zp::TPopSecurity::None
                   : opt.security == "starttls" ? zp::TPopSecurity::StartTls
                                                : zp::TPopSecurity::Tls;
    if (!opt.pin.empty()) {
        pop.Tls.Pin = zp::NormalizeFingerprint(opt.pin);
        if (pop.Tls.Pin.empty()) {
            std::cerr << "zelvapost-cli: --pin takes a SHA-256 fingerprint: 64 hex digits\n";
            return zp::cli::kExitUsage;
        }
    }
    if (!opt.passwordFile.empty()) {
        if (!ReadPasswordFile(opt.passwordFile, pop.Password)) {
            std::cerr << "zelvapost-cli: cannot read " << opt.passwordFile << '\n';
            return zp::cli::kExitFailed;
        }
    } else if (!AskPassword(pop.Password)) {
        std::cerr << "zelvapost-cli: no terminal to ask the password on; use --password-file\n";
        return zp::cli::kExitUsage;
    }

    pop.IsAlreadySaved = store.AlreadySavedTest(opt.account);
    pop.OnMessageSkipped = [&](zp::TagSocket&, int num, const std::string& reason) {
        std::cout << "skipped " << num + 1 << ": " << reason << std::endl;
    };
    int stored = 0;
    // Messages are stored as a batch; each is printed once it is durable (under the name the
    // store reserved for it).
    std::string unflushed;
    // Each message goes to a file in its folder while it arrives (the disk writes overlap the
    // network), and that file becomes the stored one.
    std::unique_ptr<zp::TSpoolFile> spool;
    int spooled = -1;
    pop.OnMessageData = [&](zp::TagSocket&, int num, std::string_view piece) {
        if (spooled != num) {
            spool = store.BeginRetrieved(opt.account);
            spooled = num;
        }
        spool->Append(piece);
    };
    pop.OnUserMessageSave = [&](zp::TagSocket&, int num, zp::TMemoryStream& contents) {
        const auto& item = pop.RemoteInfo.Items(num);
        std::string name = store.SaveRetrievedMessage(opt.account, item, contents.Data(),
                                                      zp::TStoreSync::Batch,
                                                      spooled == num ? spool.get() : nullptr);
        spool.reset();
        spooled = -1;
        ++stored;
        unflushed += "stored " + std::to_string(num + 1) + ' ' +
                     store.MessageFile(opt.account, name).string() + '\n';
    };
    pop.OnFlushSaved = [&](zp::TagSocket&) {
        store.FlushSaved();
        std::cout << unflushed << std::flush;
        unflushed.clear();
    };

    try {
        pop.UpdateInfo();
        const int count = pop.RemoteInfo.Count();
        if (opt.list) {
            for (int i = 0; i < count; ++i) {
                const auto& item = pop.RemoteInfo.Items(i);
                std::cout << i + 1 << '\t' << item.Size << '\t'
                          << zp::DisplayDate(zp::GetHeaderValue(item.Headers, "Date")) << '\t'
                          << zp::DisplaySender(zp::GetHeaderValue(item.Headers, "From")) << '\t'
                          << zp::GetHeaderValue(item.Headers, "Subject")
                          << (item.AlreadySaved ? "\tsaved" : "") << '\n';
            }
            std::cout << count << " message(s)" << std::endl;
        }
        std::set<int> retrieve, copy, remove;
        std::string error;
        if (!ParseList(opt.retrieve, count, retrieve, error) ||
            !ParseList(opt.copy, count, copy, error, true) ||
            !ParseList(opt.remove, count, remove, error)) {
            std::cerr << "zelvapost-cli: " << error << '\n';
            return zp::cli::kExitUsage;
        }
        const bool copyNew = opt.copy == "new";
        if (retrieve.empty() && copy.empty() && remove.empty() && !copyNew)
            return zp::cli::kExitOk;
        if (opt.waitBeforeTransfer) {
            std::cout << "waiting before the transfer" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        if (copyNew) pop.MarkAllNewForCopy();
        // A number in several lists gets every action named: retrieve = copy + delete.
        for (int i : retrieve) {
            pop.MarkForRetrieve(i);
            pop.MarkForDelete(i);
        }
        for (int i : copy) pop.MarkForRetrieve(i);
        for (int i : remove) pop.MarkForDelete(i);
        pop.TransferData();
    } catch (const zp::Exception&) {
        pop.Cancel();  // no QUIT: the server deletes nothing
        throw;
    }
    std::cout << stored << " message(s) stored" << std::endl;
    if (pop.SkippedCount() > 0)
        std::cout << pop.SkippedCount()
                  << " marked message(s) skipped: changed or gone on the server since the listing"
                  << std::endl;
    return zp::cli::kExitOk;
}

zp::cli::Registration reg{
    "check", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("check", "List, retrieve, copy and delete POP3 messages");
        auto opt = std::make_shared<Options>();
        sub->add_option("--server", opt->server, "POP3 server, HOST or HOST:PORT")->required();
        sub->add_option("--user", opt->user, "User name")->required();
        sub->add_option("--password-file", opt->passwordFile,
                        "File whose first line is the password (else asked on the terminal)");
        sub->add_option("--account", opt->account, "Account folder of the saved messages")
            ->required();
        sub->add_flag("--list", opt->list, "Print one line per message");
        sub->add_option("--retrieve", opt->retrieve, "Download and delete: numbers or \"all\"");
        sub->add_option("--copy", opt->copy,
                        "Download and keep: numbers, \"all\" or \"new\" (not stored yet)");
        sub->add_option("--delete", opt->remove, "Delete on the server: numbers or \"all\"");
        sub->add_option("--timeout", opt->timeout, "Seconds to wait for each reply")
            ->check(CLI::Range(1, 3600));
        sub->add_option("--security", opt->security,
                        "tls (POP3S, the default), starttls (STLS) or none (in the clear)")
            ->check(CLI::IsMember({"none", "starttls", "tls"}));
        sub->add_option("--pin", opt->pin,
                        "Trust the server certificate with this SHA-256 fingerprint");
        sub->add_flag("--wait-before-transfer", opt->waitBeforeTransfer,
                      "Scripting aid: after the listing, wait for a line on standard input");
        return [opt]() -> int { return Run(*opt); };
    }};

}  // namespace
