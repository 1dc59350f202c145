#include "store/msgstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "mail/msmsgcls.h"
#include "util/charset.h"
#include "util/errors.h"

namespace zp {

namespace fs = std::filesystem;

namespace {

constexpr char kSeparator = static_cast<char>(0xB1);
constexpr const char* kIndexName = "MsgIdx.Idx";
// Room for ".eml" within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxName = 250;

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

std::string Latin1ToUtf8(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

[[noreturn]] void FileError(const std::string& what, const fs::path& path, int err) {
    throw Exception(what + " " + path.string() + ": " + std::strerror(err));
}

void SyncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Replaces `path` with `bytes`: a temporary file beside it, written, flushed
// to disk, then renamed over it; the folder entry is flushed too.
void WriteFileAtomic(const fs::path& path, std::string_view bytes) {
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) FileError("Cannot create", path, errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!err && ::fchmod(fd, 0644) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmpl.c_str());
        FileError("Cannot write", path, err);
    }
    SyncDirectory(path.parent_path());
}

std::string ReadFileBytes(const fs::path& path, bool& exists) {
    exists = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        FileError("Cannot read", path, errno);
    }
    exists = true;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            FileError("Cannot read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    bool exists;
    std::string text = ReadFileBytes(path, exists);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.emplace_back(text, start, stop - start);
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

void WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    WriteFileAtomic(path, text);
}

std::string Cleaned(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        bool keep =
            c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!keep) c = '_';
    }
    if (out.size() > kMaxName) out.resize(kMaxName);
    return out;
}

TSavedMessage FromFields(const std::vector<std::string>& f) {
    auto at = [&](std::size_t k) { return k < f.size() ? f[k] : std::string(); };
    return {at(0), at(1), at(2), at(3), at(4)};
}

std::string FileField(const std::string& line) {
    auto f = SplitIndexLine(line);
    return f.size() > 4 ? f[4] : std::string();
}

}  // namespace

std::vector<std::string> SplitIndexLine(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0, i = 0;
    while (i < line.size()) {
        std::size_t n = Utf8SequenceAt(line, i);
        if (n == 0 && line[i] == kSeparator) {
            fields.emplace_back(line.substr(start, i - start));
            start = ++i;
            continue;
        }
        i += n ? n : 1;
    }
    if (start < line.size()) fields.emplace_back(line.substr(start));
    return fields;
}

std::string JoinIndexLine(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) out += kSeparator;
        out += IsValidUtf8(fields[k]) ? fields[k] : Latin1ToUtf8(fields[k]);
    }
    return out;
}

std::string DisplayDate(std::string_view dateHeader) {
    std::chrono::sys_seconds when{};
    std::string zone;
    ParseMailDate(dateHeader, when, zone);
    if (when == std::chrono::sys_seconds{}) return std::string(dateHeader);
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string DisplaySender(std::string_view fromHeader) {
    std::string address, name;
    SplitMailAddress(fromHeader, address, name);
    return name.empty() ? address : name;
}

std::string StoredFileName(const TmsRemoteInfoItem& item,
                           std::chrono::system_clock::time_point now) {
    std::string name = Cleaned(item.UIDL);
    if (name.empty()) name = Cleaned(GetHeaderValue(item.Headers, "Message-ID"));
    if (!name.empty()) return name;
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    // 1970-01-01 is day 719163 when 0001-01-01 is day 1.
    const long long dayNumber = sys_days(date).time_since_epoch().count() + 719163;
    const long long sinceMidnight =
        ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms % 1000;
    return std::to_string(dayNumber) + "-" + std::to_string(sinceMidnight);
}

fs::path DataDirectory() {
    if (const char* home = std::getenv("ZELVAPOST_HOME"); home && *home) return home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return fs::path(xdg) / "ZelvaPost";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local/share/ZelvaPost";
}

TMessageStore::TMessageStore(fs::path base) : base_(std::move(base)) {}

fs::path TMessageStore::AccountFolder(std::string_view account) const {
    bool ok = !account.empty() && account != "." && account != "..";
    for (char c : account)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32 || c == 127) ok = false;
    if (!ok) throw Exception("Invalid account folder name: " + std::string(account));
    return base_ / std::string(account);
}

fs::path TMessageStore::MessageFile(std::string_view account, std::string_view name) const {
    return AccountFolder(account) / (std::string(name) + ".eml");
}

std::string TMessageStore::SaveRetrievedMessage(std::string_view account,
                                                const TmsRemoteInfoItem& item,
                                                std::string_view bytes) {
    const fs::path folder = AccountFolder(account);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Exception("Cannot create " + folder.string() + ": " + ec.message());

    const std::string name = StoredFileName(item, Now());
    WriteFileAtomic(folder / (name + ".eml"), bytes);

    const fs::path index = folder / kIndexName;
    std::vector<std::string> lines = ReadLines(index);
    for (const auto& l : lines)
        if (FileField(l) == name) return name;  // the older line stays
    lines.push_back(JoinIndexLine({GetHeaderValue(item.Headers, "Subject"),
                                   DisplaySender(GetHeaderValue(item.Headers, "From")),
                                   std::to_string(item.Size),
                                   DisplayDate(GetHeaderValue(item.Headers, "Date")), name}));
    WriteLines(index, lines);
    return name;
}

std::vector<std::string> TMessageStore::ListAccounts() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (it->is_directory(sec) && !it->is_symlink(sec))
            names.push_back(it->path().filename().string());
    }
    return names;
}

std::vector<TSavedMessage> TMessageStore::LoadIndex(std::string_view account) const {
    std::vector<TSavedMessage> out;
    for (const auto& l : ReadLines(AccountFolder(account) / kIndexName))
        out.push_back(FromFields(SplitIndexLine(l)));
    return out;
}

void TMessageStore::DeleteMessage(std::string_view account, std::string_view name) {
    const fs::path folder = AccountFolder(account);
    std::error_code ec;
    fs::remove(folder / (std::string(name) + ".eml"), ec);
    const fs::path index = folder / kIndexName;
    std::vector<std::string> lines = ReadLines(index);
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (FileField(*it) == name) {
            lines.erase(it);
            break;
        }
    }
    if (lines.empty())
        fs::remove(index, ec);
    else
        WriteLines(index, lines);
}

void TMessageStore::DeleteAccount(std::string_view account) {
    const fs::path folder = AccountFolder(account);
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_directory(sec)) files.push_back(it->path());
    }
    for (const auto& f : files) fs::remove(f, ec);
    fs::remove(folder, ec);  // stays when it is not empty
}

}  // namespace zp
