// The deferred queue: recipients whose delivery failed for a while (a 4xx reply, no answer,
// connection trouble), kept on disk and retried on a schedule until they are delivered,
// refused or out of attempts.
//
// Layout, in the queue folder (0700, files 0600):
//
//   <id>.msg      the encoded message, byte for byte as the first attempt sent it; written
//                 once, so every retry sends the same bytes (Date, Message-ID, attachments)
//   <id>.state    the entry: sender, creation time, generation and one line per recipient
//                 still queued (number, attempts, next attempt, domain, row, last reason);
//                 replaced as a whole (temporary file, fsync, rename, folder fsync)
//   <id>.journal  changes since that state, appended one batch per write with an fdatasync:
//                 "<generation> <number> D <attempts> <next> <reason>" (still deferred) or
//                 "<generation> <number> X" (delivered, refused, dropped or given up)
//
// Crash safety. An entry exists once its state file has its name: the message file is made
// durable under its name first, so a crash leaves either a whole entry or a message file
// without a state, which Load removes. A change to a recipient is durable when Record, Drop or
// MakeDue returns: one journal append that was synced. A write interrupted by a kill leaves
// at most a last line without its line end, which Load ignores, so a recipient is queued in
// its old or its new state, never in a mix. When the journal grows past the recipients still
// queued, the state is rewritten with the next generation and the journal removed; journal
// lines of an older generation are ignored, so a crash between the two changes nothing. An
// entry whose last recipient left is removed: state first, then message and journal.
//
// So a recipient marked delivered is never retried because of the queue's bookkeeping; only a
// crash between the server's acceptance and Record's return can send it twice (as with any
// queue that cannot make both happen at once).
//
// Times are calendar seconds (WallNow, replaceable in tests). One process at a time works a
// queue folder (reads it, writes it, retries it): it holds the folder's TQueueLock meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/RegUnit.h"
#include "util/errors.h"

namespace zp {

// ---- retry schedule ------------------------------------------------------------------------

// The waits between attempts: the first retry comes Waits[0] after the first attempt, the
// next Waits[1] after that one, ...; a recipient still deferred after the attempt that
// follows the last wait gives up.
using TRetryWaits = std::vector<std::chrono::seconds>;

inline constexpr const char* kDefaultRetrySchedule = kDefaultRetryScheduleText;
// The longest single wait accepted (a year).
inline constexpr std::chrono::seconds kMaxRetryWait{std::int64_t{365} * 24 * 3600};

// A retry schedule text that is not a list of waits; the message says what is wrong.
class ERetryScheduleError : public Exception {
  public:
    using Exception::Exception;
};

// Parses "1m, 5m, 15m": waits separated by commas, each a whole number of at least 1 followed
// at once by its unit, s, m, h or d (blanks around the items are allowed, none inside). Throws
// ERetryScheduleError naming the offending item.
TRetryWaits ParseRetrySchedule(std::string_view text);
// The schedule's text form, each wait in its largest whole unit ("1m, 90m, 2h").
std::string RetryScheduleText(const TRetryWaits& waits);
// One wait in its largest whole unit: "45s", "5m", "2h", "1d".
std::string WaitText(std::chrono::seconds wait);

// ---- the queue -----------------------------------------------------------------------------

// A recipient to queue after its first attempt failed for a while.
struct TDeferredRow {
    std::string Row;     // "display name|address"
    std::string Reason;  // the server's reply or the connection failure
};

struct TQueuedRecipient {
    std::uint32_t Number = 0;  // its number within the entry, kept for the entry's life
    std::string Row;
    std::string Domain;  // of the row's address, in lower case
    int Attempts = 0;    // attempts made so far (the first send counts)
    std::int64_t NextAttempt = 0;  // calendar seconds (Unix time)
    std::string LastReason;
};

struct TQueueEntry {
    std::string Id;
    std::string Sender;  // envelope sender (MAIL FROM); may be empty
    std::int64_t Created = 0;
    std::uint64_t Generation = 0;
    std::vector<TQueuedRecipient> Recipients;  // still queued, by number
    std::size_t JournalLines = 0;              // lines in the journal of this generation
};

// What one retry attempt did for a recipient.
enum class TRetryResult : std::uint8_t {
    Delivered,  // accepted by an exchanger: leaves the queue
    Rejected,   // refused for good (5xx): leaves the queue
    Uncertain,  // the data went out but no reply came: leaves the queue, never retried alone
    Deferred,   // failed for a while again: next attempt by the schedule, or gives up
};

struct TRetryOutcome {
    std::uint32_t Number = 0;
    TRetryResult Result = TRetryResult::Deferred;
    std::string Reason;
};

// A recipient out of attempts: it becomes unsent with its last reason.
struct TGivenUp {
    std::string EntryId;
    std::string Row;
    int Attempts = 0;
    std::string Reason;
};

// The recipients of one message due at one domain.
struct TDueMessage {
    std::string EntryId;
    std::vector<std::uint32_t> Numbers;
};
// Everything due at one domain: one retry contacts the domain once for all of it.
struct TDueDomain {
    std::string Domain;
    std::int64_t Earliest = 0;  // the earliest next attempt among them
    std::vector<TDueMessage> Messages;
};

// One line of a listing: a queued recipient with its entry.
struct TQueueListing {
    std::string Id;  // "<entry id>.<number>"
    const TQueueEntry* Entry = nullptr;
    const TQueuedRecipient* Recipient = nullptr;
};

// What a program tells its user when another program works the queue.
inline constexpr const char* kQueueBusyText =
    "The deferred queue is in use by another ZelvaPost program (the desktop program or "
    "zelvapost-cli). Try again when it has finished.";

// Keeps two programs (the desktop program and the command line, or two of either) from working
// one queue folder at once: an exclusive lock (flock) on the file "lock" in the folder, held
// while the object holds it. The kernel lets go of it when the process ends, however it ends,
// so a killed program never leaves the queue locked. Two objects of one process exclude each
// other too. The file's name has no dot, so TDeferredQueue::Load leaves it alone.
class TQueueLock {
  public:
    explicit TQueueLock(std::filesystem::path folder);
    ~TQueueLock();
    TQueueLock(const TQueueLock&) = delete;
    TQueueLock& operator=(const TQueueLock&) = delete;

    // Takes the lock without waiting: true when it is held now (also when this object held it
    // already), false when another holder has it. Makes the folder (0700) and the file (0600)
    // when missing. Throws EFileError when they cannot be made or opened.
    bool TryLock();
    bool Held() const { return fd_ >= 0; }
    void Unlock();

  private:
    std::filesystem::path folder_;
    int fd_ = -1;
};

class TDeferredQueue {
  public:
    // The queue folder under the data folder.
    static std::filesystem::path DefaultFolder();

    explicit TDeferredQueue(std::filesystem::path folder);
    TDeferredQueue(const TDeferredQueue&) = delete;
    TDeferredQueue& operator=(const TDeferredQueue&) = delete;

    // The schedule used by Add and Record (by default kDefaultRetrySchedule).
    TRetryWaits Waits;

    const std::filesystem::path& Folder() const { return folder_; }

    // Reads every entry of the folder (a missing folder is an empty queue) and removes what a
    // crash left: message files without a state, temporary files, journals without a state,
    // state files without their message. Throws EFileError when the folder cannot be read.
    void Load();

    // Queues `rows` of `message` after their first attempt: attempts 1, next attempt now +
    // Waits[0] (an empty schedule gives them up at once: nothing is queued and they come back
    // in `gaveUp`). Returns the new entry's id (empty when nothing was queued). The entry is
    // durable when this returns. Throws EFileError.
    std::string Add(std::string_view message, const std::string& sender,
                    const std::vector<TDeferredRow>& rows, std::vector<TGivenUp>* gaveUp = nullptr);

    // Records what a retry did for some recipients of an entry, durably, in one journal write.
    // Deferred ones count an attempt and wait by the schedule, or give up (returned). Unknown
    // numbers are ignored. Throws EFileError (the in-memory state is then unchanged).
    std::vector<TGivenUp> Record(const std::string& entryId,
                                 const std::vector<TRetryOutcome>& outcomes);

    // Makes the recipients named by `ids` (as Drop takes them) due now. Returns how many.
    std::size_t MakeDue(const std::vector<std::string>& ids);

    // Removes recipients: "<entry id>.<number>" one, "<entry id>" a whole entry, "all"
    // everything. Returns how many recipients left the queue (0: no such id).
    std::size_t Drop(const std::string& id);

    // Recipients whose next attempt has come (all of them with `all`), grouped by domain:
    // domains in the order of their earliest next attempt (then by name), within a domain
    // the messages in the order of their entries' creation.
    std::vector<TDueDomain> Due(bool all = false) const;
    // The earliest next attempt of any recipient; 0 when the queue is empty.
    std::int64_t NextDue() const;

    // The encoded message of an entry. Throws EFileError.
    std::string MessageBytes(const std::string& entryId) const;

    const TQueueEntry* Find(const std::string& entryId) const;
    std::size_t RecipientCount() const { return recipients_; }
    bool Empty() const { return recipients_ == 0; }
    // Every queued recipient, by next attempt, then entry creation and number.
    std::vector<TQueueListing> List() const;
    // The entries, in no particular order.
    const std::unordered_map<std::string, TQueueEntry>& Entries() const { return entries_; }

  private:
    std::filesystem::path PathOf(const std::string& id, const char* ext) const;
    bool LoadEntry(const std::string& id);
    void AppendJournal(TQueueEntry& entry, const std::string& lines);
    void WriteState(const TQueueEntry& entry) const;
    void RemoveEntry(const std::string& id);
    void CompactIfLong(TQueueEntry& entry);
    std::int64_t NowSeconds() const;

    std::filesystem::path folder_;
    std::unordered_map<std::string, TQueueEntry> entries_;
    std::size_t recipients_ = 0;
};

}  // namespace zp
