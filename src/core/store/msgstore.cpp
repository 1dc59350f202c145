#include "store/msgstore.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>

#include "mail/msmsgcls.h"
#include "settings/MiscProcs.h"
#include "util/atomic_file.h"
#include "util/charset.h"
#include "util/delimited_line.h"
#include "util/errors.h"
#include "util/text.h"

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

namespace {

constexpr const char* kUidlName = "UidlIdx.Idx";

// A UIDL as the UIDL file holds it (bytes that are not UTF-8 read as ISO-8859-1, as in the
// index); empty when it cannot be kept on one line.
std::string UidlKey(const std::string& uidl) {
    if (uidl.find_first_of("\r\n") != std::string::npos) return {};
    return IsValidUtf8(uidl) ? uidl : Latin1ToUtf8(uidl);
}

std::uintmax_t SizeOf(const fs::path& path) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

bool SameBytes(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (fs::file_size(path, ec) != bytes.size() || ec) return false;
    try {
        return ReadWholeFile(path) == bytes;
    } catch (const EFileError&) {
        return false;
    }
}

// A temporary file of AtomicWriteFile or CreateNewFile left by a crash: "." + name + ".XXXXXX".
bool IsLeftoverTemporary(const std::string& file) {
    return file.size() > 8 && file[0] == '.' && file[file.size() - 7] == '.' &&
           (file.find(".eml.") != std::string::npos || file.find(".Idx.") != std::string::npos);
}

std::string IndexLineFor(const TmsHeaders& headers, long long size, const std::string& name) {
    return JoinIndexLine({GetHeaderValue(headers, "Subject"),
                          DisplaySender(GetHeaderValue(headers, "From")), std::to_string(size),
                          DisplayDate(GetHeaderValue(headers, "Date")), name});
}

}  // namespace

void TMessageStore::LoadFolder(const fs::path& folder, TFolderState& state) const {
    state = TFolderState{};
    state.loaded = true;
    for (const auto& l : ReadLines(folder / kIndexName)) state.indexed.insert(FileField(l));
    state.indexSize = SizeOf(folder / kIndexName);
    for (const auto& l : ReadLines(folder / kUidlName)) {
        auto f = SplitDelimitedLine(l);
        if (f.size() < 2 || f[0].empty()) continue;
        state.uidlOf[f[1]] = f[0];
        state.uidls.insert(f[0]);
    }
}

int TMessageStore::Recover(const fs::path& folder, TFolderState& state) const {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    const fs::path index = folder / kIndexName;
    // A torn last line (no line end): the append of its message did not finish. Its message
    // file is indexed again below.
    if (state.indexSize > 0) {
        std::string text = ReadWholeFile(index);
        if (!text.empty() && text.back() != '\n') {
            text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
            if (text.empty())
                fs::remove(index, ec);
            else
                AtomicWriteFile(index, text);
            LoadFolder(folder, state);
        }
    }
    std::vector<std::pair<fs::file_time_type, std::string>> missing;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec)) continue;
        const std::string file = it->path().filename().string();
        if (IsLeftoverTemporary(file)) {
            // Old enough not to be another program's write in progress.
            auto written = it->last_write_time(sec);
            if (!sec && fs::file_time_type::clock::now() - written > std::chrono::minutes(10))
                fs::remove(it->path(), sec);
            continue;
        }
        if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".eml") != 0 || file[0] == '.')
            continue;
        std::string name = file.substr(0, file.size() - 4);
        if (!state.indexed.count(name)) missing.emplace_back(it->last_write_time(sec), name);
    }
    std::sort(missing.begin(), missing.end());
    for (const auto& [when, name] : missing) {
        std::string bytes;
        try {
            bytes = ReadWholeFile(folder / (name + ".eml"));
        } catch (const EFileError&) {
            continue;
        }
        TmsHeaders headers;
        SplitLinesAnyEnd(bytes, headers);
        TrimHeaderBlock(headers);
        AppendIndexLine(folder, state,
                        IndexLineFor(headers, static_cast<long long>(bytes.size()), name));
    }
    return static_cast<int>(missing.size());
}

TMessageStore::TFolderState& TMessageStore::Folder(std::string_view account) const {
    const fs::path folder = AccountFolder(account);
    TFolderState& state = folders_[std::string(account)];
    if (!state.loaded) {
        LoadFolder(folder, state);
        Recover(folder, state);
    } else if (SizeOf(folder / kIndexName) != state.indexSize) {
        LoadFolder(folder, state);  // changed by another program
    }
    return state;
}

int TMessageStore::RecoverAccount(std::string_view account) const {
    FlushAccount(std::string(account));
    const fs::path folder = AccountFolder(account);
    TFolderState& state = folders_[std::string(account)];
    LoadFolder(folder, state);
    return Recover(folder, state);
}

void TMessageStore::AppendIndexLine(const fs::path& folder, TFolderState& state,
                                    const std::string& line) const {
    AppendDurably(folder / kIndexName, line + "\r\n");
    state.indexed.insert(FileField(line));
    state.indexSize = SizeOf(folder / kIndexName);
}

void TMessageStore::RememberUidl(const fs::path& folder, TFolderState& state,
                                 const std::string& uidl, const std::string& name) const {
    const std::string key = UidlKey(uidl);
    if (key.empty()) return;
    auto it = state.uidlOf.find(name);
    if (it != state.uidlOf.end() && it->second == key) return;
    // Not synced on its own: a line lost in a crash only makes the message look new again,
    // and storing it again is recognised as the same message.
    AppendDurably(folder / kUidlName, JoinDelimitedLine({key, name}) + "\r\n", false);
    state.uidlOf[name] = key;
    state.uidls.insert(key);
}

TMessageStore::~TMessageStore() {
    try {
        FlushSaved();
    } catch (const std::exception&) {
        // The files are on disk; the next use of their folder indexes them.
    }
}

void TMessageStore::FlushAccount(const std::string& account) const {
    auto it = pending_.find(account);
    if (it == pending_.end()) return;
    const fs::path folder = AccountFolder(account);
    TFolderState& state = folders_[account];
    // The bytes first (the first sync commits the whole batch, the others find it done), then
    // the names, then the folder: no name ever stands for bytes a crash could lose, and no
    // index line for a name a crash could lose.
    for (const TPending& m : it->second)
        if (!m.temp.empty()) SyncFile(m.temp);
    for (TPending& m : it->second) {
        if (m.temp.empty()) continue;
        // The reserved name is taken only when another program took it meanwhile.
        for (int n = 2; !LinkNewFile(m.temp, folder / (m.name + ".eml")); ++n) {
            const std::string suffix = "_" + std::to_string(n);
            m.name = m.base.substr(0, kMaxName - suffix.size()) + suffix;
            if (m.indexLine) state.indexed.insert(m.name);
        }
        m.temp.clear();
    }
    SyncDirectory(folder);
    std::string index, uidls;
    for (const TPending& m : it->second) {
        if (m.indexLine) index += IndexLineFor(m.headers, m.size, m.name) + "\r\n";
        if (!m.uidlKey.empty()) uidls += JoinDelimitedLine({m.uidlKey, m.name}) + "\r\n";
    }
    // Each append is done once: a flush that fails after it and is tried again must not
    // write the same lines a second time.
    if (!index.empty()) AppendDurably(folder / kIndexName, index);
    for (TPending& m : it->second) m.indexLine = false;
    state.indexSize = SizeOf(folder / kIndexName);
    // As in RememberUidl: not synced on its own.
    if (!uidls.empty()) AppendDurably(folder / kUidlName, uidls, false);
    for (TPending& m : it->second) m.uidlKey.clear();
    pending_.erase(it);
}

void TMessageStore::FlushSaved() {
    while (!pending_.empty()) FlushAccount(pending_.begin()->first);
}

std::string TMessageStore::SaveRetrievedMessage(std::string_view account,
                                                const TmsRemoteInfoItem& item,
                                                std::string_view bytes, TStoreSync sync,
                                                TSpoolFile* spool) {
    const fs::path folder = AccountFolder(account);
    CreatePrivateDirectory(folder);
    // A folder read with lines still pending would index the batch's files a second time.
    if (sync == TStoreSync::Now) FlushAccount(std::string(account));
    TFolderState& state = Folder(account);
    if (sync == TStoreSync::Batch)
        return SaveBatchMessage(std::string(account), folder, state, item, bytes, spool);
    const std::string key = UidlKey(item.UIDL);

    const std::string base = StoredFileName(item, Now());
    std::string name = base;
    for (int n = 2;; ++n) {
        const fs::path file = folder / (name + ".eml");
        std::error_code ec;
        if (fs::exists(file, ec)) {
            auto recorded = state.uidlOf.find(name);
            const bool sameUidl = key.empty() || recorded == state.uidlOf.end() ||
                                  recorded->second == key;
            if (sameUidl && SameBytes(file, bytes)) break;  // this very message, stored before
        } else if (!state.indexed.count(name) && CreateNewFile(file, bytes)) {
            if (BetweenFileAndIndex) BetweenFileAndIndex(name);
            break;
        }
        const std::string suffix = "_" + std::to_string(n);
        name = base.substr(0, kMaxName - suffix.size()) + suffix;
    }

    if (!state.indexed.count(name))
        AppendIndexLine(folder, state, IndexLineFor(item.Headers, item.Size, name));
    RememberUidl(folder, state, item.UIDL, name);
    return name;
}

std::string TMessageStore::SaveBatchMessage(const std::string& account, const fs::path& folder,
                                            TFolderState& state, const TmsRemoteInfoItem& item,
                                            std::string_view bytes, TSpoolFile* spool) {
    const std::string key = UidlKey(item.UIDL);
    TPendingLines& batch = pending_[account];
    auto pendingNamed = [&](const std::string& name) -> TPending* {
        for (TPending& m : batch)
            if (m.name == name) return &m;
        return nullptr;
    };
    TPending m;
    m.base = StoredFileName(item, Now());
    m.name = m.base;
    for (int n = 2;; ++n) {
        const fs::path file = folder / (m.name + ".eml");
        std::error_code ec;
        if (TPending* other = pendingNamed(m.name)) {
            // This very message again in the batch: nothing more to store.
            const bool sameUidl = key.empty() || other->uidlKey.empty() || other->uidlKey == key;
            if (sameUidl && !other->temp.empty() && SameBytes(other->temp, bytes)) return m.name;
        } else if (fs::exists(file, ec)) {
            auto recorded = state.uidlOf.find(m.name);
            const bool sameUidl =
                key.empty() || recorded == state.uidlOf.end() || recorded->second == key;
            if (sameUidl && SameBytes(file, bytes)) break;  // stored before
        } else if (!state.indexed.count(m.name)) {
            // The bytes written while they arrived, or a new copy of them.
            m.temp = spool && spool->Size() == bytes.size() ? spool->Release()
                                                            : WriteTemporaryFile(file, bytes);
            break;
        }
        const std::string suffix = "_" + std::to_string(n);
        m.name = m.base.substr(0, kMaxName - suffix.size()) + suffix;
    }
    // The folder state knows the message at once, so that its name is not handed out again.
    m.indexLine = state.indexed.insert(m.name).second;
    auto recorded = state.uidlOf.find(m.name);
    if (!key.empty() && (recorded == state.uidlOf.end() || recorded->second != key)) {
        m.uidlKey = key;
        state.uidlOf[m.name] = key;
        state.uidls.insert(key);
    }
    m.headers = item.Headers;
    m.size = item.Size;
    const std::string name = m.name;
    if (!m.temp.empty() || m.indexLine || !m.uidlKey.empty()) batch.push_back(std::move(m));
    if (batch.empty()) pending_.erase(account);
    return name;
}

std::unique_ptr<TSpoolFile> TMessageStore::BeginRetrieved(std::string_view account) {
    const fs::path folder = AccountFolder(account);
    CreatePrivateDirectory(folder);
    // ".retrieved.eml.XXXXXX": a crash leaves a temporary file the folder's clean-up knows.
    return std::make_unique<TSpoolFile>(folder / "retrieved.eml");
}

std::set<std::string> TMessageStore::StoredUidls(std::string_view account) const {
    FlushAccount(std::string(account));
    return Folder(account).uidls;
}

std::function<bool(const TmsRemoteInfoItem&)> TMessageStore::AlreadySavedTest(
    std::string_view account) const {
    auto uidls = std::make_shared<const std::set<std::string>>(StoredUidls(account));
    return [uidls](const TmsRemoteInfoItem& item) {
        const std::string key = UidlKey(item.UIDL);
        return !key.empty() && uidls->count(key) > 0;
    };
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
    FlushAccount(std::string(account));
    Folder(account);  // a message file a crash left without its line is indexed first
    std::vector<TSavedMessage> out;
    for (const auto& l : ReadLines(AccountFolder(account) / kIndexName))
        out.push_back(FromFields(SplitDelimitedLine(l)));
    return out;
}

void TMessageStore::DeleteMessage(std::string_view account, std::string_view name) {
    FlushAccount(std::string(account));
    const fs::path folder = AccountFolder(account);
    std::error_code ec;
    // An index line is data read from disk: a name that would lead out of the folder removes
    // only its line, never a file elsewhere.
    const bool plainName = !name.empty() && name != "." && name != ".." &&
                           name.find('/') == std::string_view::npos;
    if (plainName) fs::remove(folder / (std::string(name) + ".eml"), ec);
    const fs::path index = folder / kIndexName;
    std::vector<std::string> lines = ReadLines(index);
    for (auto it = lines.begin(); it != lines.end(); ++it) {
        if (FileField(*it) == name) {
            lines.erase(it);
            break;
        }
    }
    if (lines.empty()) {
        fs::remove(index, ec);
        SyncDirectory(folder);
    } else {
        WriteTextLines(index, lines);
    }
    folders_.erase(std::string(account));  // reloaded at the next use
}

void TMessageStore::DeleteAccount(std::string_view account) {
    const fs::path folder = AccountFolder(account);
    pending_.erase(std::string(account));  // their temporary files go with the folder's files
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_directory(sec)) files.push_back(it->path());
    }
    for (const auto& f : files) fs::remove(f, ec);
    fs::remove(folder, ec);  // stays when it is not empty
    folders_.erase(std::string(account));
}

}  // namespace zp
