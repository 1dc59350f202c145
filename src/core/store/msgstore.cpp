#include "store/msgstore.h"

#include <ctime>
#include <system_error>

#include "mail/msmsgcls.h"
#include "settings/MiscProcs.h"
#include "util/atomic_file.h"
#include "util/charset.h"
#include "util/delimited_line.h"
#include "util/errors.h"

namespace zp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "MsgIdx.Idx";
// Room for ".eml" within the usual 255-byte limit of a file name.
constexpr std::size_t kMaxName = 250;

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

std::vector<std::string> ReadLines(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    return ReadTextLines(path);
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
    auto f = SplitDelimitedLine(line);
    return f.size() > 4 ? f[4] : std::string();
}

}  // namespace

std::string JoinIndexLine(const std::vector<std::string>& fields) {
    std::vector<std::string> text;
    text.reserve(fields.size());
    for (const auto& f : fields) text.push_back(IsValidUtf8(f) ? f : Latin1ToUtf8(f));
    return JoinDelimitedLine(text);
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

TMessageStore::TMessageStore() : base_(MessagesDir()) {}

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

    std::string name = StoredFileName(item, Now());
    if (written_.count(folder / (name + ".eml"))) {
        for (int n = 2;; ++n) {
            const std::string suffix = "_" + std::to_string(n);
            std::string candidate = name.substr(0, kMaxName - suffix.size()) + suffix;
            const fs::path file = folder / (candidate + ".eml");
            if (!written_.count(file) && !fs::exists(file, ec)) {
                name = std::move(candidate);
                break;
            }
        }
    }
    AtomicWriteFile(folder / (name + ".eml"), bytes);
    written_.insert(folder / (name + ".eml"));

    const fs::path index = folder / kIndexName;
    std::vector<std::string> lines = ReadLines(index);
    for (const auto& l : lines)
        if (FileField(l) == name) return name;  // the older line stays
    lines.push_back(JoinIndexLine({GetHeaderValue(item.Headers, "Subject"),
                                   DisplaySender(GetHeaderValue(item.Headers, "From")),
                                   std::to_string(item.Size),
                                   DisplayDate(GetHeaderValue(item.Headers, "Date")), name}));
    WriteTextLines(index, lines);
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
        out.push_back(FromFields(SplitDelimitedLine(l)));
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
        WriteTextLines(index, lines);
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
