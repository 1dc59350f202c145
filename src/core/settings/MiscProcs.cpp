/*
 * Supplies the ASCII and UTF-8 text helpers and finds the program's folders from environment
 * variables. Requests for the data directory go through ProgramDir, which prepares the folder
 * before returning its path, so the header and signature functions can read or write there at
 * once. The set of prepared folders and the notes about tightened ones are shared by the whole
 * process and guarded by one mutex.
 */
#include "settings/MiscProcs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "send/sendlog.h"

#include "util/atomic_file.h"

namespace zp {

bool IsDomainName(std::string_view s) {
    return s.find('.') != std::string_view::npos && s.find('@') == std::string_view::npos;
}

bool LooksLikeEmail(std::string_view s) {
    return s.find('.') != std::string_view::npos && s.find('@') != std::string_view::npos;
}

namespace {
std::string Without(std::string_view s, char c) {
    std::string out;
    for (char ch : s)
        if (ch != c) out += ch;
    return out;
}
// Works on ASCII only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string RemoveSpaces(std::string_view s) {
    return Without(s, ' ');
}
std::string RemovePipes(std::string_view s) {
    return Without(s, '|');
}

std::string StripLeadingSpaces(std::string_view s) {
    std::size_t i = s.find_first_not_of(' ');
    return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

std::string StripTrailingSpaces(std::string_view s) {
    std::size_t i = s.find_last_not_of(' ');
    return i == std::string_view::npos ? std::string() : std::string(s.substr(0, i + 1));
}

std::string StripOuterSpaces(std::string_view s) {
    return StripTrailingSpaces(StripLeadingSpaces(s));
}

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

// Bytes are compared as unsigned, so non-ASCII text sorts after ASCII whether or not char is
// signed. When one text is a prefix of the other, the shorter comes first.
int CompareText(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(Lower(a[i]));
        auto cb = static_cast<unsigned char>(Lower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareRows(std::string_view a, std::string_view b) {
    auto key = [](char c) -> unsigned {
        // The + 1 keeps 0 for "|" alone, so even a zero byte sorts after it. For "ab|x" and
        // "abc|y" the third characters give 0 and 100, so "ab" comes first; by plain character
        // codes "|" (124) would sort after "c" (99).
        return c == '|' ? 0u : static_cast<unsigned char>(Lower(c)) + 1u;
    };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;  // equal bytes have equal keys
        unsigned ka = key(a[i]), kb = key(b[i]);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) {
    return CompareText(a, b) == 0;
}

std::string CutText(std::string_view s, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        // The cut falls on the first byte of the character after the last one kept, so its
        // predecessor keeps all its continuation bytes. "aéb" with a limit of 2 is cut at byte 3
        // and gives "aé".
        if (chars == maxChars) return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

// Skips k - 1 separators, then takes the text up to the next one or the end: for "a|b|c" and k = 2
// the field starts at 2 and ends at 3, giving "b". A `k` of 0 reads the first field, as 1 does.
std::string PipeField(std::string_view row, std::size_t k) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < k; ++i) {
        std::size_t p = row.find('|', start);
        if (p == std::string_view::npos) return {};
        start = p + 1;
    }
    std::size_t end = row.find('|', start);
    return std::string(row.substr(start, end == std::string_view::npos ? end : end - start));
}

namespace {

// $HOME; without it there is no private place for the data, and a shared folder such as /tmp
// would show the mail to every user of the machine.
std::filesystem::path HomeDir(const char* instead) {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    throw EFileError(std::string("Neither HOME nor ") + instead +
                     " is set, so there is no private folder for the program's data. Set HOME "
                     "and start again.");
}

// Guards both containers below. It is not recursive, so code that runs while it is held must not
// call ProgramDir or DataDirNotes.
std::mutex dataDirMutex;
std::set<std::string> preparedDirs;  // data directories made private in this process
std::vector<std::string> dataDirNotes;

// Called with dataDirMutex held. The note is kept in memory before the log is tried, so
// DataDirNotes has it whatever happens to the log.
void NoteDataDir(const std::filesystem::path& dataDir, const std::string& note) {
    dataDirNotes.push_back(note);
    // The program's log on disk; a log that cannot be written must not stop the start.
    TSendLogFile((dataDir / kLogFileName).string()).AppendToLogFile(0, note);
}

// Creates the data directory and its "Messages/" folder 0700, or tightens them when other
// users can read them, once per process.
void PrepareDataDir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(dataDirMutex);
    if (preparedDirs.count(dir.string())) return;
    // The data directory comes before "Messages" because it is the parent, and because the log
    // that takes the notes lies in it.
    for (const auto& d : {dir, dir / "Messages"}) {
        if (CreatePrivateDirectory(d)) continue;
        int old = TightenDirectory(d);
        if (old >= 0) {
            char mode[16];
            // The mask keeps the permission bits with setuid, setgid and sticky, printed in octal
            // such as "0755".
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(old) & 07777u);
            NoteDataDir(dir, "The folder " + d.string() + " could be read by other users (mode " +
                                 mode + "); it is now readable by its owner only (0700).");
        }
    }
    // Recorded only after both folders are done, so a call that threw is tried again by the next
    // ProgramDir. The key is the path text, so two spellings of one folder are prepared
    // separately.
    preparedDirs.insert(dir.string());
}

}  // namespace

std::vector<std::string> DataDirNotes() {
    std::lock_guard<std::mutex> lock(dataDirMutex);
    return dataDirNotes;
}

// The environment is read on every call, and a variable set to an empty text counts as unset. The
// error from HomeDir arises outside the try block and so reaches the caller without the "Cannot
// prepare" prefix.
std::string ProgramDir() {
    std::filesystem::path dir;
    if (const char* z = std::getenv("ZELVAPOST_HOME"); z && *z) {
        dir = z;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        dir = std::filesystem::path(x) / "ZelvaPost";
    } else {
        dir = HomeDir("XDG_DATA_HOME") / ".local" / "share" / "ZelvaPost";
    }
    try {
        PrepareDataDir(dir);
    } catch (const EFileError& e) {
        throw EFileError("Cannot prepare the data directory " + dir.string() + ": " + e.what());
    }
    std::string s = dir.string();
    // Callers such as MessagesDir append names by plain concatenation and rely on this slash.
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

std::string MessagesDir() {
    return ProgramDir() + "Messages/";
}

std::filesystem::path ConfigDir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::filesystem::path(x) / "Tarnwex";
    return HomeDir("XDG_CONFIG_HOME") / ".config" / "Tarnwex";
}

namespace {
// Only a missing file reads as no lines; an exception from ProgramDir or ReadTextLines passes to
// the caller.
std::vector<std::string> ReadOptionalLines(const char* name) {
    std::filesystem::path p = std::filesystem::path(ProgramDir()) / name;
    if (!std::filesystem::exists(p)) return {};
    return ReadTextLines(p);
}
}  // namespace

std::vector<std::string> ReadHeaderText() {
    return ReadOptionalLines(kHeaderTextFile);
}
std::vector<std::string> ReadSignatureText() {
    return ReadOptionalLines(kSignatureTextFile);
}
void WriteHeaderText(const std::vector<std::string>& lines) {
    WriteTextLines(std::filesystem::path(ProgramDir()) / kHeaderTextFile, lines);
}
void WriteSignatureText(const std::vector<std::string>& lines) {
    WriteTextLines(std::filesystem::path(ProgramDir()) / kSignatureTextFile, lines);
}

}  // namespace zp
