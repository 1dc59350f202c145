/*
 * Turns send events into prefixed text, kept in a short in-memory list and, separately, appended
 * to a log file on disk. List and file share no state, only the prefix table behind EntryText. For
 * the disk log, StartSend comes first because it may delete the old file; the header block and the
 * entry lines then go through Append, which opens and closes the file on each call. File errors
 * come back as false or are dropped, not thrown.
 */
#include "send/sendlog.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/atomic_file.h"

namespace zp {

namespace {
// Indexed by the numeric value of TLogKind, so the order must follow that enum. No blank is added
// after a prefix: kind 3 with "x" gives "<MX Error>x".
constexpr std::array<const char*, 7> kPrefixes{
    "(ZelvaPost)",    "(Connecting)", "(MX Resolving)", "<MX Error>",
    "(Sending Mail)", "(Mail Sent)",  "<Send Error>",
};
}  // namespace

std::string EntryText(int kind, const std::string& message) {
    if (kind < 0 || kind >= static_cast<int>(kPrefixes.size())) return {};
    return kPrefixes[static_cast<std::size_t>(kind)] + message;
}

bool TSendLogList::AddEntry(int kind, const std::string& message) {
    if (kind < 0 || kind >= static_cast<int>(kPrefixes.size())) return false;
    entries_.push_back({static_cast<TLogKind>(kind), EntryText(kind, message)});
    while (entries_.size() > kMaxLogEntries) entries_.pop_front();
    return true;
}

std::string LogTimeStamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    std::size_t n = 0;
    // The empty name takes the date and time format from the user's environment without changing
    // the process-wide locale; the fallback below uses whatever locale the process has set.
    locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (loc) {
        n = strftime_l(buf, sizeof buf, "%x %X", &tm, loc);
        freelocale(loc);
    } else {
        n = std::strftime(buf, sizeof buf, "%x %X", &tm);
    }
    // n is 0 when the text did not fit, which gives an empty stamp instead of undefined buffer
    // contents.
    return std::string(buf, n);
}

void TSendLogFile::StartSend(bool logAppend) {
    if (logAppend) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

// The log grows line by line across a send, so it is appended to (O_APPEND) rather than
// rewritten; a failure can at worst cut the last line.
bool TSendLogFile::Append(const std::vector<std::string>& lines, const char* newFileFirstLine) {
    // Opened without O_CREAT first, so that ENOENT reveals a new file, which must begin with
    // newFileFirstLine.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::vector<std::string> all;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        all.emplace_back(newFileFirstLine);
    }
    if (fd < 0) return false;
    all.insert(all.end(), lines.begin(), lines.end());
    std::string bytes = JoinTextLines(all);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        // A signal before any byte was written is no failure; a short write just advances p and
        // goes round again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Bcc comes before Cc in the parameters, but the lines are written To, Cc, Bcc.
bool TSendLogFile::WriteSessionHeader(const std::string& toText, bool includeMailText,
                                      const std::string& bccText, const std::string& ccText) {
    auto filled = [](const std::string& s) { return !s.empty() && s[0] != '('; };
    std::vector<std::string> l{" ", "<------------------------------------>",
                               "Session Start: [" + Now() + "]",
                               "<------------------------------------>", " "};
    if (filled(toText)) l.push_back("TO: " + toText);
    if (filled(ccText)) l.push_back("CC: " + ccText);
    if (filled(bccText)) l.push_back("BCC: " + bccText);
    l.push_back(" ");
    if (includeMailText) {
        for (const char* s :
             {" ", "=====================", "MAIL TEXT AS FOLLOWS:", "=====================", " "})
            l.push_back(s);
        l.insert(l.end(), MailText.begin(), MailText.end());
        l.push_back(" ");
    }
    for (const char* s : {"=========================", "LOGGED EVENTS AS FOLLOWS:",
                          "=========================", " "})
        l.push_back(s);
    return Append(l, "(ZelvaPost Log File)");
}

bool TSendLogFile::AppendToLogFile(int kind, const std::string& message) {
    return Append({"[" + Now() + "]" + EntryText(kind, message)}, " ");
}

bool TSendLogFile::CheckViewLogFile(TUserPrompts& prompts) const {
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) return true;
    prompts.Error("No log file found!");
    return false;
}

bool TSendLogFile::ClearLogFile(TUserPrompts& prompts) const {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
        prompts.Error("No current log file found");
        return false;
    }
    if (!prompts.Ask("Are you sure you want to clear the Log File?")) return false;
    // Also false, with no message, when the file vanished while the question was open.
    if (!std::filesystem::remove(path_, ec)) return false;
    prompts.Information("Current Log File deleted");
    return true;
}

}  // namespace zp
