/*
 * Keeps messages whose delivery was put off in files on disk, and decides when each remaining
 * recipient is tried again. Add writes a message file and a state file; Record and MakeDue append
 * their changes to a journal, which CompactIfLong now and then folds into a fresh state. Load
 * rebuilds the entries in memory from these files and clears away what a cut-short write or
 * removal left behind. Changes go to disk before they are made in memory, so a failed write leaves
 * the entries as they were.
 */
#include "send/deferredqueue.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "settings/MiscProcs.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/text.h"

namespace zp {

namespace fs = std::filesystem;

// ---- the lock ------------------------------------------------------------------------------

TQueueLock::TQueueLock(fs::path folder) : folder_(std::move(folder)) {}

TQueueLock::~TQueueLock() {
    Unlock();
}

// Returns true when this object holds the lock, also from an earlier call, and false when another
// holder has it; other failures throw. The lock belongs to the opened file, not to the process, so
// a second TQueueLock on the same folder is turned away even within one program.
bool TQueueLock::TryLock() {
    if (fd_ >= 0) return true;
    CreatePrivateDirectory(folder_);
    const fs::path path = folder_ / "lock";
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and with it a
    // lock that would outlive Unlock. O_NOFOLLOW makes the open fail when "lock" is a symbolic
    // link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw EFileError("Cannot open " + path.string() + ": " +
                         std::error_code(errno, std::generic_category()).message());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The close that follows may change errno, so the code is saved first.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        throw EFileError("Cannot lock " + path.string() + ": " +
                         std::error_code(err, std::generic_category()).message());
    }
    fd_ = fd;
    return true;
}

// The file "lock" itself stays. If it were deleted, one process could hold the old file and
// another a new one, each believing it has the lock.
void TQueueLock::Unlock() {
    if (fd_ < 0) return;
    ::close(fd_);  // closing the only descriptor lets go of the lock
    fd_ = -1;
}

// ---- retry schedule ------------------------------------------------------------------------

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// 0 marks an unknown unit, capitals included. ParseRetrySchedule tests for it before dividing by
// the result.
std::int64_t UnitSeconds(char unit) {
    switch (unit) {
        case 's': return 1;
        case 'm': return 60;
        case 'h': return 3600;
        case 'd': return 86400;
        default: return 0;
    }
}

}  // namespace

// Cuts the text at the commas and checks each piece: "1m, 5m, 15m" gives 60, 300 and 900 seconds.
// A comma at the end leaves an empty last piece, so "1m, 5m," fails at wait 3. The first bad piece
// throws, and no partial schedule is returned.
TRetryWaits ParseRetrySchedule(std::string_view text) {
    TRetryWaits waits;
    if (Trim(text).empty())
        throw ERetryScheduleError("The retry schedule is empty: give the waits between attempts, "
                                  "e.g. \"1m, 5m, 15m\"");
    std::size_t start = 0;
    for (int position = 1;; ++position) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item =
            Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - start));
        const std::string shown(item);
        if (item.empty())
            throw ERetryScheduleError("Wait " + std::to_string(position) +
                                      " of the retry schedule is empty");
        const char unit = item.back();
        const std::string_view digits = item.substr(0, item.size() - 1);
        std::int64_t number = 0;
        const auto [end, err] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // A run of digits too long for 64 bits passes this test, since `end` still reaches the
        // last digit, and gets the message about the longest wait below. The minus sign is tested
        // apart because from_chars would accept it.
        if (UnitSeconds(unit) == 0 || digits.empty() || err == std::errc::invalid_argument ||
            end != digits.data() + digits.size() || digits.front() == '-' ||
            digits.front() == '+')
            throw ERetryScheduleError("\"" + shown +
                                      "\" is not a wait: a whole number followed by s, m, h or d "
                                      "(e.g. 30s, 5m, 2h, 1d)");
        // Dividing the limit instead of multiplying the number avoids an overflow. With 365 days,
        // 8760h passes and 8761h is refused.
        if (err == std::errc::result_out_of_range ||
            number > kMaxRetryWait.count() / UnitSeconds(unit))
            throw ERetryScheduleError("\"" + shown + "\" is longer than the longest wait, 365d");
        if (number < 1)
            throw ERetryScheduleError("\"" + shown + "\" is no wait: a wait is at least 1s");
        waits.emplace_back(number * UnitSeconds(unit));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return waits;
}

// Picks the largest unit that divides the wait without a rest, so nothing is rounded: 86400 gives
// "1d", 5400 gives "90m" because it is no whole number of hours, and 90 gives "90s".
std::string WaitText(std::chrono::seconds wait) {
    const std::int64_t s = wait.count();
    for (char unit : {'d', 'h', 'm'})
        if (s != 0 && s % UnitSeconds(unit) == 0)
            return std::to_string(s / UnitSeconds(unit)) + unit;
    return std::to_string(s) + 's';
}

std::string RetryScheduleText(const TRetryWaits& waits) {
    std::string out;
    for (const auto& w : waits) {
        if (!out.empty()) out += ", ";
        out += WaitText(w);
    }
    return out;
}

// ---- file format ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kStateMagic = "ZelvaPost deferred queue 1";
constexpr const char* kMsg = ".msg";
constexpr const char* kState = ".state";
constexpr const char* kJournal = ".journal";

// Fields are separated by TAB and lines end in CR LF: those bytes and "%" are written as
// "%" and two hexadecimal digits.
std::string Escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // The "%" must be escaped too, or a literal "%09" in a text would come back as a tab; it
        // is written as "%2509".
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Returns false when a "%" is not followed by two hexadecimal digits. `out` then holds the part
// decoded so far, which callers must not use.
bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Gives at least one field, an empty one for an empty line, so callers may read f[0] without a
// test. Adjacent tabs give an empty field, so an empty reason keeps its place in the count. The
// views point into the line's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            f.push_back(line.substr(start));
            return f;
        }
        f.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

template <typename T>
bool Number(std::string_view s, T& value) {
    if (s.empty()) return false;
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
    return err == std::errc() && end == s.data() + s.size();
}

// Lines ending in CR LF; a last piece without its line end is not a line (a write cut short).
std::vector<std::string_view> WholeLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) return lines;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

std::string LowerDomainOf(std::string_view row) {
    const std::size_t bar = row.find('|');
    const std::string_view address = bar == std::string_view::npos ? std::string_view{} : row.substr(bar + 1);
    const std::size_t at = address.find('@');
    return at == std::string_view::npos ? std::string() : AsciiLower(std::string(address.substr(at + 1)));
}

// Eleven hexadecimal digits of milliseconds and five random ones, 16 characters for present-day
// times. Two messages queued in the same millisecond can still draw the same id, which Add settles
// by trying another.
std::string NewId() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%011llx%05llx", static_cast<unsigned long long>(now),
                  static_cast<unsigned long long>(random() & 0xFFFFF));
    return buf;
}

// PathOf joins the id to the folder, so nothing but small hexadecimal digits gets through: no
// slash, and no dot that would blur the one before a recipient's number.
bool ValidId(std::string_view id) {
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "<id>.<number>" → id and number; "<id>" alone → id, no number.
bool SplitRecipientId(const std::string& text, std::string& id, std::optional<std::uint32_t>& number) {
    // "18f.3" gives the id "18f" and number 3, while "18f." and "18f.x" fail. This checks the
    // form; whether the id is queued is for the caller to find out.
    const std::size_t dot = text.find('.');
    id = text.substr(0, dot);
    number.reset();
    if (!ValidId(id)) return false;
    if (dot == std::string::npos) return true;
    std::uint32_t n = 0;
    if (!Number(std::string_view(text).substr(dot + 1), n)) return false;
    number = n;
    return true;
}

}  // namespace

// ---- TDeferredQueue -------------------------------------------------------------------------

fs::path TDeferredQueue::DefaultFolder() {
    return fs::path(ProgramDir()) / "Queue";
}

TDeferredQueue::TDeferredQueue(fs::path folder)
    : Waits(ParseRetrySchedule(kDefaultRetrySchedule)), folder_(std::move(folder)) {}

fs::path TDeferredQueue::PathOf(const std::string& id, const char* ext) const {
    return folder_ / (id + ext);
}

// Wall-clock time, because due times are stored in the files and must keep their meaning after a
// restart.
std::int64_t TDeferredQueue::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// A missing folder is an empty queue. Load deletes files, and the queue's methods do not take
// TQueueLock themselves: callers sharing the folder must hold it from here on, or Load could
// remove a message that another process has written but not yet given its state.
void TDeferredQueue::Load() {
    entries_.clear();
    recipients_ = 0;
    std::error_code ec;
    if (!fs::exists(folder_, ec)) return;
    // Names are gathered first, so the folder is not changed while it is being walked. The states
    // are loaded before the other files are judged, since entries_ then tells which messages and
    // journals have an owner. The file "lock" has no dot and lands in neither list.
    std::vector<std::string> states, others;
    fs::directory_iterator it(folder_, ec);
    if (ec) throw EFileError("Cannot read the folder " + folder_.string() + ": " + ec.message());
    for (const auto& e : it) {
        const std::string name = e.path().filename().string();
        const std::size_t dot = name.rfind('.');
        if (name.size() > 6 && name.compare(name.size() - 6, 6, kState) == 0)
            states.push_back(name.substr(0, name.size() - 6));
        else if (!name.empty() && (name[0] == '.' || dot != std::string::npos))
            others.push_back(name);
    }
    bool removed = false;
    for (const auto& id : states)
        if (!LoadEntry(id)) {
            // A state without its message cannot be retried: it goes, state first.
            fs::remove(PathOf(id, kState), ec);
            removed = true;
        }
    for (const auto& name : others) {
        const std::size_t dot = name.rfind('.');
        const std::string id = name.substr(0, dot);
        const std::string ext = name.substr(dot);
        const bool leftover =
            name[0] == '.'  // a temporary file of a write cut short
            || ((ext == kMsg || ext == kJournal) && entries_.count(id) == 0);
        if (leftover) {
            fs::remove(folder_ / name, ec);
            removed = true;
        }
    }
    if (removed) SyncDirectory(folder_);
}

// Reads one state and replays its journal over it. After a false return Load deletes the state,
// and then the message and journal as leftovers. The entry is added to entries_ at the very end,
// so a failure halfway leaves nothing of it there.
bool TDeferredQueue::LoadEntry(const std::string& id) {
    if (!ValidId(id)) return false;
    std::error_code ec;
    if (!fs::is_regular_file(PathOf(id, kMsg), ec)) return false;
    std::string text;
    try {
        text = ReadWholeFile(PathOf(id, kState));
    } catch (const EFileError&) {
        return false;
    }
    const auto lines = WholeLines(text);
    // Five lines are the least a state can have: the magic line, sender, created, generation and
    // end.
    if (lines.size() < 5 || lines[0] != kStateMagic) return false;
    TQueueEntry entry;
    entry.Id = id;
    std::size_t expected = 0;
    bool ended = false;
    std::string field;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = Fields(lines[i]);
        if (f[0] == "sender" && f.size() == 2) {
            if (!Unescape(f[1], entry.Sender)) return false;
        } else if (f[0] == "created" && f.size() == 2) {
            if (!Number(f[1], entry.Created)) return false;
        } else if (f[0] == "generation" && f.size() == 2) {
            if (!Number(f[1], entry.Generation)) return false;
        } else if (f[0] == "rcpt" && f.size() == 7) {
            TQueuedRecipient r;
            if (!Number(f[1], r.Number) || !Number(f[2], r.Attempts) ||
                !Number(f[3], r.NextAttempt) || !Unescape(f[4], r.Domain) ||
                !Unescape(f[5], r.Row) || !Unescape(f[6], r.LastReason))
                return false;
            entry.Recipients.push_back(std::move(r));
        } else if (f[0] == "end" && f.size() == 2) {
            if (!Number(f[1], expected)) return false;
            ended = true;
            break;
        } else {
            return false;
        }
    }
    // A state is written whole by a rename; the end line guards against a foreign file.
    if (!ended || expected != entry.Recipients.size()) return false;
    // The searches by number here and in Record use lower_bound, which needs this order. Removing
    // recipients keeps it, and the others keep their numbers, so gaps are normal.
    std::sort(entry.Recipients.begin(), entry.Recipients.end(),
              [](const auto& a, const auto& b) { return a.Number < b.Number; });

    // The journal's lines of this generation, in order.
    std::string journal;
    if (fs::exists(PathOf(id, kJournal), ec)) {
        try {
            journal = ReadWholeFile(PathOf(id, kJournal));
        } catch (const EFileError&) {
            journal.clear();
        }
    }
    // A line with "X" takes the recipient out; one with "D" replaces the attempts, the next time
    // and the reason, so the last line for a recipient wins. Lines of another generation do not
    // apply to this state and are skipped.
    for (std::string_view line : WholeLines(journal)) {
        const auto f = Fields(line);
        std::uint64_t generation = 0;
        std::uint32_t number = 0;
        if (f.size() < 3 || !Number(f[0], generation) || generation != entry.Generation ||
            !Number(f[1], number))
            continue;
        auto r = std::lower_bound(entry.Recipients.begin(), entry.Recipients.end(), number,
                                  [](const auto& a, std::uint32_t n) { return a.Number < n; });
        if (r == entry.Recipients.end() || r->Number != number) continue;
        if (f[2] == "X" && f.size() == 3) {
            entry.Recipients.erase(r);
        } else if (f[2] == "D" && f.size() == 6) {
            int attempts = 0;
            std::int64_t next = 0;
            if (!Number(f[3], attempts) || !Number(f[4], next) || !Unescape(f[5], field)) continue;
            r->Attempts = attempts;
            r->NextAttempt = next;
            r->LastReason = field;
        } else {
            continue;
        }
        ++entry.JournalLines;
    }
    if (entry.Recipients.empty()) {
        // Every recipient left, the removal was cut short: finish it.
        RemoveEntry(id);
        // The files are gone already, so Load has no state to delete, and the entry is not added
        // to entries_.
        return true;
    }
    recipients_ += entry.Recipients.size();
    entries_.emplace(id, std::move(entry));
    return true;
}

// Writes the entry as it stands in memory, in the form LoadEntry reads. The count in the end line
// must equal the number of rcpt lines, or LoadEntry refuses the file.
void TDeferredQueue::WriteState(const TQueueEntry& entry) const {
    std::string out;
    out.reserve(128 + entry.Recipients.size() * 96);
    out += kStateMagic;
    out += "\r\nsender\t" + Escape(entry.Sender) + "\r\ncreated\t" +
           std::to_string(entry.Created) + "\r\ngeneration\t" +
           std::to_string(entry.Generation) + "\r\n";
    for (const auto& r : entry.Recipients) {
        out += "rcpt\t";
        out += std::to_string(r.Number);
        out += '\t';
        out += std::to_string(r.Attempts);
        out += '\t';
        out += std::to_string(r.NextAttempt);
        out += '\t';
        out += Escape(r.Domain);
        out += '\t';
        out += Escape(r.Row);
        out += '\t';
        out += Escape(r.LastReason);
        out += "\r\n";
    }
    out += "end\t" + std::to_string(entry.Recipients.size()) + "\r\n";
    AtomicWriteFile(PathOf(entry.Id, kState), out);
}

// The recipients have already had their first attempt, so they start with Attempts at 1 and wait
// Waits[0]. An empty id means nothing was queued: there were no rows, or the schedule is empty and
// each row goes to `gaveUp` at once.
std::string TDeferredQueue::Add(std::string_view message, const std::string& sender,
                                const std::vector<TDeferredRow>& rows,
                                std::vector<TGivenUp>* gaveUp) {
    if (rows.empty()) return {};
    const std::int64_t now = NowSeconds();
    if (Waits.empty()) {
        if (gaveUp)
            for (const auto& row : rows) gaveUp->push_back({"", row.Row, 1, row.Reason});
        return {};
    }
    CreatePrivateDirectory(folder_);
    TQueueEntry entry;
    entry.Sender = sender;
    entry.Created = now;
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        TQueuedRecipient r;
        r.Number = i;
        r.Row = rows[i].Row;
        r.Domain = LowerDomainOf(rows[i].Row);
        r.Attempts = 1;
        r.NextAttempt = now + Waits.front().count();
        r.LastReason = rows[i].Reason;
        entry.Recipients.push_back(std::move(r));
    }
    // The message under its own new name first (synced with the folder), then the state.
    for (int tries = 0;; ++tries) {
        // A name already in use leads to a new id. After 18 refusals in a row (tries 0 to 17) the
        // loop ends with an exception.
        entry.Id = NewId();
        if (CreateNewFile(PathOf(entry.Id, kMsg), message)) break;
        if (tries > 16) throw EFileError("Cannot find a free name in " + folder_.string());
    }
    try {
        WriteState(entry);
    } catch (const EFileError&) {
        std::error_code ec;
        // Without a state the message could not be retried, so it goes at once instead of at the
        // next Load. An error of this removal is ignored, so that the caller gets the first one.
        fs::remove(PathOf(entry.Id, kMsg), ec);
        throw;
    }
    const std::string id = entry.Id;
    recipients_ += entry.Recipients.size();
    entries_.emplace(id, std::move(entry));
    return id;
}

void TDeferredQueue::AppendJournal(TQueueEntry& entry, const std::string& lines) {
    AppendDurably(PathOf(entry.Id, kJournal), lines);
}

void TDeferredQueue::RemoveEntry(const std::string& id) {
    // The state goes first: without it the rest are leftovers that Load removes.
    std::error_code ec;
    // Deletes files only; callers correct entries_ and recipients_ after this has succeeded. The
    // sync puts the state's removal on disk before the message goes. Failures to remove the other
    // two are ignored, since Load clears them later.
    fs::remove(PathOf(id, kState), ec);
    if (ec) throw EFileError("Cannot remove " + PathOf(id, kState).string() + ": " + ec.message());
    SyncDirectory(folder_);
    fs::remove(PathOf(id, kMsg), ec);
    fs::remove(PathOf(id, kJournal), ec);
}

void TDeferredQueue::CompactIfLong(TQueueEntry& entry) {
    if (entry.JournalLines <= std::max<std::size_t>(64, entry.Recipients.size())) return;
    TQueueEntry next = entry;
    // The new generation covers a stop between the two files: if the old journal is still there,
    // LoadEntry skips its lines instead of replaying them over the newer state.
    ++next.Generation;
    next.JournalLines = 0;
    try {
        WriteState(next);  // from here on the old journal's lines are of an older generation
    } catch (const EFileError&) {
        return;  // the journal still holds every change; folding waits for the next one
    }
    std::error_code ec;
    fs::remove(PathOf(entry.Id, kJournal), ec);
    entry.Generation = next.Generation;
    entry.JournalLines = 0;
}

std::vector<TGivenUp> TDeferredQueue::Record(const std::string& entryId,
                                             const std::vector<TRetryOutcome>& outcomes) {
    // Holds just the recipients who ran out of waits. Results other than Deferred take a recipient
    // out without a report here. An unknown entry or number is ignored, and for a number named
    // twice the first outcome counts.
    std::vector<TGivenUp> gaveUp;
    auto found = entries_.find(entryId);
    if (found == entries_.end()) return gaveUp;
    TQueueEntry& entry = found->second;
    const std::int64_t now = NowSeconds();
    const std::string gen = std::to_string(entry.Generation) + '\t';

    // The new state of each recipient named, applied only once the journal write succeeded.
    struct Change {
        std::uint32_t number;
        bool remove;
        int attempts;
        std::int64_t next;
        std::string reason;
    };
    std::vector<Change> changes;
    std::string lines;
    for (const auto& o : outcomes) {
        auto r = std::lower_bound(entry.Recipients.begin(), entry.Recipients.end(), o.Number,
                                  [](const auto& a, std::uint32_t n) { return a.Number < n; });
        if (r == entry.Recipients.end() || r->Number != o.Number) continue;
        if (std::any_of(changes.begin(), changes.end(),
                        [&](const Change& c) { return c.number == o.Number; }))
            continue;
        Change c{o.Number, true, r->Attempts + 1, r->NextAttempt, o.Reason};
        if (o.Result == TRetryResult::Deferred) {
            // Attempt k (k >= 2) is followed by Waits[k - 1]; after the last one, it gives up.
            const std::size_t waitIndex = static_cast<std::size_t>(c.attempts - 1);
            if (waitIndex < Waits.size()) {
                c.remove = false;
                c.next = now + Waits[waitIndex].count();
            } else {
                gaveUp.push_back({entryId, r->Row, c.attempts, o.Reason});
            }
        }
        lines += gen + std::to_string(c.number);
        if (c.remove)
            lines += "\tX\r\n";
        else
            lines += "\tD\t" + std::to_string(c.attempts) + '\t' + std::to_string(c.next) + '\t' +
                     Escape(c.reason) + "\r\n";
        changes.push_back(std::move(c));
    }
    if (changes.empty()) return gaveUp;

    std::size_t left = entry.Recipients.size();
    for (const auto& c : changes)
        if (c.remove) --left;
    // With nobody left, the files go and no journal line is needed. RemoveEntry comes first in
    // case it throws, and recipients_ is corrected before the erase, which makes `entry` invalid.
    if (left == 0) {
        RemoveEntry(entryId);
        recipients_ -= entry.Recipients.size();
        entries_.erase(found);
        return gaveUp;
    }
    AppendJournal(entry, lines);
    entry.JournalLines += changes.size();
    for (const auto& c : changes) {
        // No test for end() is needed: each number was found above and is in `changes` once.
        auto r = std::lower_bound(entry.Recipients.begin(), entry.Recipients.end(), c.number,
                                  [](const auto& a, std::uint32_t n) { return a.Number < n; });
        if (c.remove) {
            entry.Recipients.erase(r);
            --recipients_;
        } else {
            r->Attempts = c.attempts;
            r->NextAttempt = c.next;
            r->LastReason = c.reason;
        }
    }
    CompactIfLong(entry);
    return gaveUp;
}

// Brings the next attempt forward to now and leaves Attempts alone, so no wait is used up. An id
// without a number means each recipient of that message. Recipients already due are not counted.
// If a journal write throws, entries handled before it stay changed.
std::size_t TDeferredQueue::MakeDue(const std::vector<std::string>& ids) {
    const std::int64_t now = NowSeconds();
    // Grouped by entry so that each entry gets one journal write.
    std::unordered_map<std::string, std::vector<std::uint32_t>> wanted;
    for (const auto& text : ids) {
        std::string id;
        std::optional<std::uint32_t> number;
        if (!SplitRecipientId(text, id, number)) continue;
        auto e = entries_.find(id);
        if (e == entries_.end()) continue;
        auto& list = wanted[id];
        for (const auto& r : e->second.Recipients)
            if (!number || r.Number == *number) list.push_back(r.Number);
    }
    std::size_t made = 0;
    for (auto& [id, numbers] : wanted) {
        TQueueEntry& entry = entries_.at(id);
        std::string lines;
        const std::string gen = std::to_string(entry.Generation) + '\t';
        // These pointers hold because Recipients does not change size before they are used.
        std::vector<TQueuedRecipient*> due;
        for (auto& r : entry.Recipients)
            if (std::find(numbers.begin(), numbers.end(), r.Number) != numbers.end() &&
                r.NextAttempt > now) {
                lines += gen + std::to_string(r.Number) + "\tD\t" + std::to_string(r.Attempts) +
                         '\t' + std::to_string(now) + '\t' + Escape(r.LastReason) + "\r\n";
                due.push_back(&r);
            }
        if (due.empty()) continue;
        AppendJournal(entry, lines);
        entry.JournalLines += due.size();
        for (auto* r : due) r->NextAttempt = now;
        made += due.size();
        CompactIfLong(entry);
    }
    return made;
}

std::size_t TDeferredQueue::Drop(const std::string& text) {
    if (text == "all") {
        std::size_t dropped = 0;
        // Drop erases from entries_, so the ids are copied before the loop. "all" cannot be
        // mistaken for an id, since "l" is no hexadecimal digit.
        std::vector<std::string> ids;
        for (const auto& [id, e] : entries_) ids.push_back(id);
        for (const auto& id : ids) dropped += Drop(id);
        return dropped;
    }
    std::string id;
    std::optional<std::uint32_t> number;
    if (!SplitRecipientId(text, id, number)) return 0;
    auto e = entries_.find(id);
    if (e == entries_.end()) return 0;
    if (!number) {
        const std::size_t n = e->second.Recipients.size();
        RemoveEntry(id);
        recipients_ -= n;
        entries_.erase(e);
        return n;
    }
    const auto& rs = e->second.Recipients;
    if (std::none_of(rs.begin(), rs.end(), [&](const auto& r) { return r.Number == *number; }))
        return 0;
    // Rejected makes Record take the recipient out, with one journal line or, for the last
    // recipient, by removing the whole entry. Record does not report an unknown number, hence the
    // test before it. `e` may be invalid afterwards.
    Record(id, {{*number, TRetryResult::Rejected, "dropped"}});
    return 1;
}

// Groups waiting recipients by domain; `all` takes in those not yet due. Domains come out by
// earliest attempt, and within a domain the messages run from oldest to newest.
std::vector<TDueDomain> TDeferredQueue::Due(bool all) const {
    const std::int64_t now = NowSeconds();
    std::vector<const TQueueEntry*> order;
    order.reserve(entries_.size());
    for (const auto& [id, e] : entries_) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const TQueueEntry* a, const TQueueEntry* b) {
        return a->Created != b->Created ? a->Created < b->Created : a->Id < b->Id;
    });
    // Positions rather than pointers, because `due` grows. The sort at the end makes them stale,
    // so it must come after the last lookup.
    std::unordered_map<std::string, std::size_t> index;  // domain → position in `due`
    std::vector<TDueDomain> due;
    for (const TQueueEntry* e : order) {
        for (const auto& r : e->Recipients) {
            if (!all && r.NextAttempt > now) continue;
            auto [it, added] = index.emplace(r.Domain, due.size());
            if (added) due.push_back({r.Domain, r.NextAttempt, {}});
            TDueDomain& d = due[it->second];
            d.Earliest = std::min(d.Earliest, r.NextAttempt);
            // Entries are walked one after another, so looking at the domain's last message is
            // enough: two recipients at example.com in one message give one item with two numbers.
            if (d.Messages.empty() || d.Messages.back().EntryId != e->Id)
                d.Messages.push_back({e->Id, {}});
            d.Messages.back().Numbers.push_back(r.Number);
        }
    }
    std::sort(due.begin(), due.end(), [](const TDueDomain& a, const TDueDomain& b) {
        return a.Earliest != b.Earliest ? a.Earliest < b.Earliest : a.Domain < b.Domain;
    });
    return due;
}

// 0 means an empty queue, not "due now"; an overdue attempt gives a time in the past.
std::int64_t TDeferredQueue::NextDue() const {
    std::int64_t next = 0;
    for (const auto& [id, e] : entries_)
        for (const auto& r : e.Recipients)
            if (next == 0 || r.NextAttempt < next) next = r.NextAttempt;
    return next;
}

std::string TDeferredQueue::MessageBytes(const std::string& entryId) const {
    if (!entries_.count(entryId)) throw EFileError("No queued message " + entryId);
    return ReadWholeFile(PathOf(entryId, kMsg));
}

// The pointer leads into the queue's own entries and is void once Load, Record or Drop removes the
// entry.
const TQueueEntry* TDeferredQueue::Find(const std::string& entryId) const {
    auto e = entries_.find(entryId);
    return e == entries_.end() ? nullptr : &e->second;
}

// The listings point into the queue, so they must be used before its next change: removing one
// recipient shifts those after it. The ids have the form that MakeDue and Drop take.
std::vector<TQueueListing> TDeferredQueue::List() const {
    std::vector<TQueueListing> out;
    out.reserve(recipients_);
    for (const auto& [id, e] : entries_)
        for (const auto& r : e.Recipients)
            out.push_back({id + "." + std::to_string(r.Number), &e, &r});
    std::sort(out.begin(), out.end(), [](const TQueueListing& a, const TQueueListing& b) {
        if (a.Recipient->NextAttempt != b.Recipient->NextAttempt)
            return a.Recipient->NextAttempt < b.Recipient->NextAttempt;
        if (a.Entry->Created != b.Entry->Created) return a.Entry->Created < b.Entry->Created;
        if (a.Entry != b.Entry) return a.Entry->Id < b.Entry->Id;
        return a.Recipient->Number < b.Recipient->Number;
    });
    return out;
}

}  // namespace zp
