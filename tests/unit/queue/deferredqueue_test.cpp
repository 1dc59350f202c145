// The deferred queue: the retry schedule's text, the schedule and state changes on the fake
// clock, what survives a restart, and what a kill in the middle of a write leaves.
#include "send/deferredqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_time.h"
#include "kill_points.h"
#include "tempdir.h"
#include "util/atomic_file.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- retry schedule ------------------------------------------------------------------------

TEST(RetrySchedule, ParsesWaitsWithUnits) {
    // The whole text must be valid as a list of number-and-unit items. Blanks and tabs around an
    // item are accepted, so "  2d ,\t1h  " gives 2 * 86400 = 172800 and 3600 seconds. 365d is the
    // longest wait tried here that is accepted; the refusal test below holds 366d.
    struct Case {
        const char* text;
        std::vector<std::int64_t> seconds;
    } cases[] = {
        {kDefaultRetrySchedule, {60, 300, 900, 1800, 3600, 7200, 14400, 28800}},
        {"3s", {3}},
        {"1m,5m,15m", {60, 300, 900}},
        {"  2d ,\t1h  ", {172800, 3600}},
        {"365d", {31536000}},
        {"90m", {5400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TRetryWaits waits = ParseRetrySchedule(c.text);
        // The waits are turned into plain counts first, so a mismatch prints as numbers of
        // seconds.
        std::vector<std::int64_t> got;
        for (auto w : waits) got.push_back(w.count());
        EXPECT_EQ(got, c.seconds);
        // The text form reads back as the same waits.
        EXPECT_EQ(ParseRetrySchedule(RetryScheduleText(waits)), waits);
    }
    // The text form uses the largest unit that divides the wait exactly: 120m becomes 2h and 24h
    // becomes 1d, while 61s stays in seconds because no larger unit fits. The text is therefore
    // normalised and need not equal what was typed, but it means the same waits.
    EXPECT_EQ(RetryScheduleText(ParseRetrySchedule("60s, 120m, 24h, 7d, 61s")),
              "1m, 2h, 1d, 7d, 61s");
}

TEST(RetrySchedule, RefusesWhatIsNotAListOfWaits) {
    // An item that has text must be quoted whole in the message. An empty item has nothing to
    // quote, so "1m,,5m" and "1m," must name its position instead, counted from 1. The long number
    // does not fit 64 bits and has to be refused, not wrapped into some valid wait.
    struct Case {
        const char* text;
        const char* named;  // what the message must quote
    } cases[] = {
        {"", "empty"},          {"   ", "empty"},     {"5", "\"5\""},
        {"5x", "\"5x\""},       {"m", "\"m\""},       {"-1m", "\"-1m\""},
        {"+1m", "\"+1m\""},     {"0s", "\"0s\""},     {"1m,,5m", "Wait 2"},
        {"1m,", "Wait 2"},      {"1 m", "\"1 m\""},   {"1.5h", "\"1.5h\""},
        {"366d", "\"366d\""},   {"1m;5m", "\"1m;5m\""}, {"5M", "\"5M\""},
        {"99999999999999999999999s", "\"99999999999999999999999s\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseRetrySchedule(c.text);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well, so the type is part of the check.
            ADD_FAILURE() << "accepted";
        } catch (const ERetryScheduleError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

// ---- the queue on the fake clock -----------------------------------------------------------

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
    // Whole seconds since the epoch, the unit NextAttempt and NextDue are compared in.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Renders the due groups as one line per domain, such as "grey.test: first[02] second[0]". The
// numbers in brackets are recipient numbers run together, so [02] means recipients 0 and 2; this
// stays readable only while a test uses single digits. The order of groups and messages is kept as
// Due gives it, which makes that order part of each comparison.
std::vector<std::string> DueText(const TDeferredQueue& q, bool all = false) {
    std::vector<std::string> out;
    for (const auto& d : q.Due(all)) {
        std::string line = d.Domain + ":";
        for (const auto& m : d.Messages) {
            const TQueueEntry* e = q.Find(m.EntryId);
            line += " " + e->Sender + "[";
            for (auto n : m.Numbers) line += std::to_string(n);
            line += "]";
        }
        out.push_back(line);
    }
    return out;
}

// Looks a recipient up by its Number, not by its place in the vector. Numbers stay with their
// recipients when others leave, so after recipient 0 is delivered number 1 sits at index 0. The
// entry itself must exist, since the result of Find is used directly; the reference points into
// the queue's own data, so fetch it again after a change.
const TQueuedRecipient& Recipient(const TDeferredQueue& q, const std::string& id,
                                  std::uint32_t number) {
    for (const auto& r : q.Find(id)->Recipients)
        if (r.Number == number) return r;
    throw std::runtime_error("no recipient " + std::to_string(number));
}

TEST(DeferredQueue, FollowsTheScheduleThenGivesUpWithTheLastReason) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue q(dir / "Queue");
    // Two waits allow three attempts in all: the original send, one retry after 1m and one after a
    // further 5m.
    q.Waits = ParseRetrySchedule("1m, 5m");
    const std::int64_t t0 = Seconds(time.WallStart());
    const std::string id =
        q.Add("message", "me@here.test",
              {{"Ann|ann@grey.test", "451 4.7.1 greylisted"}, {"Bob|bob@grey.test", "451 later"}});
    ASSERT_FALSE(id.empty());
    // The send that failed before Add already counts as the first attempt, so a new recipient
    // starts at 1 and waits the first wait.
    EXPECT_EQ(Recipient(q, id, 0).Attempts, 1);
    EXPECT_EQ(Recipient(q, id, 0).NextAttempt, t0 + 60);
    EXPECT_EQ(q.NextDue(), t0 + 60);

    // One second short of the wait nothing is due, yet Due(true) lists the recipient regardless of
    // its time. The next second brings the clock to exactly NextAttempt, which already counts as
    // due.
    time.Advance(59s);
    EXPECT_TRUE(q.Due().empty());
    EXPECT_EQ(DueText(q, true), std::vector<std::string>{"grey.test: me@here.test[01]"});
    time.Advance(1s);
    EXPECT_EQ(DueText(q), std::vector<std::string>{"grey.test: me@here.test[01]"});

    // Second attempt: Ann is delivered, Bob deferred again and waits the second wait.
    auto gaveUp = q.Record(id, {{0, TRetryResult::Delivered, "250 ok"},
                                {1, TRetryResult::Deferred, "421 busy"}});
    EXPECT_TRUE(gaveUp.empty());
    EXPECT_EQ(q.RecipientCount(), 1u);
    EXPECT_EQ(Recipient(q, id, 1).Attempts, 2);
    // The second wait runs from the moment the result is recorded, here 60 s after the start, so
    // the next attempt falls at t0 + 360.
    EXPECT_EQ(Recipient(q, id, 1).NextAttempt, t0 + 60 + 300);
    EXPECT_EQ(Recipient(q, id, 1).LastReason, "421 busy");
    time.Advance(299s);
    EXPECT_TRUE(q.Due().empty());
    time.Advance(1s);
    ASSERT_EQ(q.Due().size(), 1u);

    // Third attempt after the last wait: deferred again, so Bob gives up with its reason.
    gaveUp = q.Record(id, {{1, TRetryResult::Deferred, "450 mailbox busy"}});
    // Both waits are used up, so the recipient is handed back to the caller instead of being
    // scheduled again. The returned row carries the reason of this last attempt, not the earlier
    // "421 busy".
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0].Row, "Bob|bob@grey.test");
    EXPECT_EQ(gaveUp[0].Attempts, 3);
    EXPECT_EQ(gaveUp[0].Reason, "450 mailbox busy");
    EXPECT_TRUE(q.Empty());
    // The entry is gone from the disk too.
    EXPECT_TRUE(fs::is_empty(dir / "Queue"));
    // A second object on the same folder sees only what was written to disk, which shows that the
    // removal is not just a change in memory.
    TDeferredQueue again(dir / "Queue");
    again.Load();
    EXPECT_TRUE(again.Empty());
}

TEST(DeferredQueue, RefusedAndUncertainRecipientsLeaveWithoutRetry) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue q(dir / "Queue");
    const std::string id = q.Add("m", "", {{"a|a@x.test", "451"}, {"b|b@x.test", "451"},
                                          {"c|c@x.test", "451"}});
    time.Advance(60s);
    // Record returns only recipients whose schedule ran out. A refused or uncertain one leaves the
    // queue too but is not in that list, so the caller must report it from its own results. Number
    // 7 does not exist in the entry and must change nothing.
    EXPECT_TRUE(q.Record(id, {{0, TRetryResult::Rejected, "550 no such user"},
                              {1, TRetryResult::Uncertain, "connection lost after the dot"},
                              {7, TRetryResult::Deferred, "not queued: ignored"}})
                    .empty());
    ASSERT_EQ(q.RecipientCount(), 1u);
    EXPECT_EQ(q.Find(id)->Recipients[0].Row, "c|c@x.test");
}

TEST(DeferredQueue, OneRetryContactsEachDomainOnceForAllItsDueRecipients) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue q(dir / "Queue");
    q.Waits = ParseRetrySchedule("1m");
    // The three spellings of grey.test differ only in case and must end up in one group under the
    // lower-case name. Recipient 1 sits between the two at another domain, so the group's numbers
    // are 0 and 2, not a contiguous range.
    const std::string first = q.Add("one", "first", {{"a|a@Grey.Test", "451"},
                                                     {"b|b@other.test", "451"},
                                                     {"c|c@grey.test", "451"}});
    time.Advance(30s);
    // Added 30 s after the first message, this one is due at 90 s, while the first is due at 60 s.
    const std::string second = q.Add("two", "second", {{"d|d@GREY.test", "451"},
                                                       {"e|e@third.test", "451"}});
    EXPECT_TRUE(q.Due().empty());
    time.Advance(30s);
    // Only the first message's recipients are due: one group per domain.
    EXPECT_EQ(DueText(q), (std::vector<std::string>{"grey.test: first[02]", "other.test: first[1]"}));
    time.Advance(30s);
    // Both messages' recipients at grey.test in one group, the first message first.
    EXPECT_EQ(DueText(q), (std::vector<std::string>{"grey.test: first[02] second[0]",
                                                    "other.test: first[1]", "third.test: second[1]"}));

    // Retry Now on one recipient of a later message makes it due at once.
    time.Advance(-60s);
    // The clock is back at 30 s, before either message's time, so the only thing that can be due
    // is what MakeDue changes. It returns how many recipients it moved; asking again for one that
    // is already due gives 0.
    EXPECT_EQ(q.MakeDue({second + ".1"}), 1u);
    EXPECT_EQ(q.MakeDue({second + ".1"}), 0u);  // already due
    EXPECT_EQ(DueText(q), std::vector<std::string>{"third.test: second[1]"});
    // The moved time must be on disk, or a program that opens the queue afterwards would still
    // wait for the old one.
    TDeferredQueue reloaded(dir / "Queue");
    reloaded.Load();
    EXPECT_EQ(DueText(reloaded), std::vector<std::string>{"third.test: second[1]"});
    EXPECT_EQ(q.MakeDue({first}), 3u);  // a whole entry
}

TEST(DeferredQueue, SurvivesARestartByteForByte) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    // The encoded message as it went out: binary bytes, a dot line, no final line end.
    std::string message = "From: me\r\n\r\nline\r\n.\r\n";
    // The length is given explicitly because the literal starts with a NUL byte, which would
    // otherwise end it at once and append nothing.
    message += std::string("\0\x01\xff\r", 4);
    // The reason contains what could break a store made of lines and tab-separated fields: a tab,
    // a line break and non-ASCII bytes. The literal %41 must come back as those three characters;
    // percent-decoding it unescaped would give "A".
    const std::string awkward = "421\twith tab %41 and\r\nsecond line \xC3\xB1";
    TDeferredQueue q(dir / "Queue");
    q.Waits = ParseRetrySchedule("1m, 1h, 1d");
    // The awkward reason enters by both routes: for recipient 1 with Add, for recipient 0 with the
    // later Record. Each must read back unchanged after the reload.
    const std::string id = q.Add(message, "me@here.test",
                                 {{"Ann Smith|ann@a.test", "451 first"}, {"x|x@b.test", awkward}});
    time.Advance(61s);
    q.Record(id, {{0, TRetryResult::Deferred, awkward}});

    TDeferredQueue r(dir / "Queue");
    r.Load();
    ASSERT_NE(r.Find(id), nullptr);
    EXPECT_EQ(r.MessageBytes(id), message);
    EXPECT_EQ(r.Find(id)->Sender, "me@here.test");
    const auto& a = Recipient(r, id, 0);
    EXPECT_EQ(a.Row, "Ann Smith|ann@a.test");
    EXPECT_EQ(a.Domain, "a.test");
    EXPECT_EQ(a.Attempts, 2);
    EXPECT_EQ(a.LastReason, awkward);
    // The retry was recorded at 61 s, one second after it fell due. The 1h wait counts from the
    // recording, giving 61 + 3600 and not 60 + 3600.
    EXPECT_EQ(a.NextAttempt, Seconds(time.WallStart()) + 61 + 3600);
    EXPECT_EQ(Recipient(r, id, 1).LastReason, awkward);

    // Private: folder 0700, files 0600, whatever the umask.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Queue").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& e : fs::directory_iterator(dir / "Queue")) {
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    }
}

TEST(DeferredQueue, ALongJournalIsFoldedIntoTheState) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue q(dir / "Queue");
    // 500 waits are far more than the 200 deferrals below, so neither recipient can run out of
    // schedule and leave the queue.
    q.Waits = TRetryWaits(500, 1s);
    const std::string id = q.Add("m", "", {{"a|a@x.test", "451"}, {"b|b@y.test", "451"}});
    for (int i = 0; i < 200; ++i) {
        time.Advance(1s);
        // The two recipients take turns, so each is deferred 100 times. With the original send
        // that makes 101 attempts; the last even try is 198 and the last odd one 199.
        q.Record(id, {{static_cast<std::uint32_t>(i % 2), TRetryResult::Deferred,
                       "try " + std::to_string(i)}});
    }
    const fs::path journal = dir / "Queue" / (id + ".journal");
    // Folded at least once: the journal holds fewer lines than were written.
    const std::size_t lines =
        fs::exists(journal) ? SplitTextLines(ReadWholeFile(journal)).size() : 0;
    EXPECT_LT(lines, 100u);
    TDeferredQueue r(dir / "Queue");
    r.Load();
    EXPECT_EQ(Recipient(r, id, 0).Attempts, 101);
    EXPECT_EQ(Recipient(r, id, 0).LastReason, "try 198");
    EXPECT_EQ(Recipient(r, id, 1).Attempts, 101);
    EXPECT_EQ(Recipient(r, id, 1).LastReason, "try 199");
    // The generation is part of what is stored: the reloaded entry must carry the same one as the
    // live queue, and it must have risen above 0 over these 200 changes.
    EXPECT_EQ(r.Find(id)->Generation, q.Find(id)->Generation);
    EXPECT_GT(r.Find(id)->Generation, 0u);
}

TEST(DeferredQueue, LoadRemovesWhatACrashLeftAndIgnoresACutJournalLine) {
    test::TempDir dir;
    const fs::path folder = dir / "Queue";
    std::string id;
    {
        // The queue object is gone before the files are touched, so the leftovers are planted
        // behind a closed queue, as a crash would leave them.
        TDeferredQueue q(folder);
        id = q.Add("kept", "", {{"a|a@x.test", "451"}, {"b|b@x.test", "451"}});
        q.Record(id, {{0, TRetryResult::Deferred, "again"}});
    }
    // A cut last journal line (no line end) and a line of an older generation.
    AppendDurably(folder / (id + ".journal"), "0\t1\tX");
    // Leftovers of several kinds: a message without a state, a journal without a state, a
    // temporary file, a state with only its header line and no message, and an unreadable state
    // beside its message. None of them makes a complete entry.
    test::WriteFile(folder / "0123456789abcdef.msg", "message without a state");
    test::WriteFile(folder / "fedcba9876543210.journal", "0\t0\tX\r\n");
    test::WriteFile(folder / ".0123456789abcdee.state.Ab12Cd", "temporary");
    test::WriteFile(folder / "00000000000000aa.state", "ZelvaPost deferred queue 1\r\n");
    test::WriteFile(folder / "00000000000000bb.state", "not a state");
    test::WriteFile(folder / "00000000000000bb.msg", "x");

    TDeferredQueue q(folder);
    q.Load();
    ASSERT_EQ(q.Entries().size(), 1u);
    EXPECT_EQ(q.RecipientCount(), 2u);
    // The cut line is skipped, so the reason is still that of the last complete journal line.
    EXPECT_EQ(Recipient(q, id, 0).LastReason, "again");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    // Loading deletes the leftovers from the folder and keeps all three files of the real entry.
    // The journal has to stay, since the "again" deferral was added after the entry's creation.
    EXPECT_EQ(names, (std::set<std::string>{id + ".msg", id + ".state", id + ".journal"}));
}

TEST(DeferredQueue, DropsARecipientAnEntryOrEverything) {
    test::TempDir dir;
    TDeferredQueue q(dir / "Queue");
    const std::string a = q.Add("a", "", {{"1|1@x.test", "451"}, {"2|2@x.test", "451"}});
    const std::string b = q.Add("b", "", {{"3|3@y.test", "451"}, {"4|4@y.test", "451"}});
    const std::string c = q.Add("c", "", {{"5|5@z.test", "451"}});
    // A target is an entry's id, or the id with a dot and a recipient number. The result counts
    // the recipients removed, so a repeat, an unknown id and a suffix that is not a number all
    // give 0 without an error.
    EXPECT_EQ(q.Drop(a + ".1"), 1u);
    EXPECT_EQ(q.Drop(a + ".1"), 0u);
    EXPECT_EQ(q.Drop("nosuchid"), 0u);
    EXPECT_EQ(q.Drop(a + ".x"), 0u);
    EXPECT_EQ(q.Drop(b), 2u);
    EXPECT_EQ(q.RecipientCount(), 2u);
    TDeferredQueue r(dir / "Queue");
    r.Load();
    // One recipient of a and the one of c are left. The reload confirms that dropping a single
    // recipient and dropping a whole entry both reached the disk.
    EXPECT_EQ(r.RecipientCount(), 2u);
    EXPECT_EQ(r.Find(b), nullptr);
    EXPECT_EQ(r.Drop("all"), 2u);
    EXPECT_TRUE(r.Empty());
    EXPECT_TRUE(fs::is_empty(dir / "Queue"));
}

TEST(DeferredQueue, ListsByNextAttempt) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue q(dir / "Queue");
    q.Waits = ParseRetrySchedule("1m, 1h");
    const std::string a = q.Add("a", "", {{"1|1@x.test", "451"}, {"2|2@x.test", "451"}});
    time.Advance(10s);
    const std::string b = q.Add("b", "", {{"3|3@y.test", "451"}});
    time.Advance(60s);
    q.Record(a, {{0, TRetryResult::Deferred, "later"}});
    std::vector<std::string> ids;
    for (const auto& l : q.List()) ids.push_back(l.Id);
    // The list is sorted by recipient, not by entry. With times counted from the start, a.1 is due
    // at 60 s, b.0 at 10 + 60 = 70 s and a.0, deferred again at 70 s, at 70 + 3600 = 3670 s, so
    // the two recipients of a end up on either side of b.
    EXPECT_EQ(ids, (std::vector<std::string>{a + ".1", b + ".0", a + ".0"}));
}

// ---- a kill while the queue is written ---------------------------------------------------------

// Each entry goes through a script of steps; after step s it is in state s.
constexpr unsigned kSteps = 74;  // enough deferrals of one recipient to fold the journal

// The text depends on k alone, so the crash test can build it again after a kill and compare every
// byte. The padding takes it to at least 48 KiB.
std::string Message(int k) {
    std::string m = "Message-ID: <" + std::to_string(k) + "@test>\r\n\r\n";
    while (m.size() < 48 * 1024) m += "line of message " + std::to_string(k) + "\r\n";
    return m;
}

// Steps must run in order from 0, because step 0 sets the id that the later ones use. InState
// holds the matching expectation for each step, so the two functions have to be changed together.
void RunStep(TDeferredQueue& q, std::string& id, int k, unsigned s) {
    if (s == 0) {
        std::vector<TDeferredRow> rows;
        for (int n = 0; n < 6; ++n)
            rows.push_back({"R" + std::to_string(n) + "|r" + std::to_string(n) + "@d" +
                                std::to_string(n % 3) + ".test",
                            "451 first"});
        // The sender carries k, as in "s3002", which lets the checker find out which message
        // belongs to an entry it reads from disk.
        id = q.Add(Message(k), "s" + std::to_string(k), rows);
    } else if (s == 1) {
        q.Record(id, {{0, TRetryResult::Delivered, ""}});
    } else if (s == 2) {
        q.Record(id, {{1, TRetryResult::Deferred, "again"}});
    } else if (s == 3) {
        // Two recipients leave in one Record. InState knows no state with only one of them gone,
        // so a kill that left half of this change would be caught.
        q.Record(id, {{1, TRetryResult::Delivered, ""}, {2, TRetryResult::Rejected, "550"}});
    } else {
        // From step 4 on only recipient 4 changes, and the step number in the reason tells each of
        // these states from the next.
        q.Record(id, {{4, TRetryResult::Deferred, "again " + std::to_string(s)}});
    }
}

// Whether the entry is exactly in state s.
bool InState(const TQueueEntry& e, unsigned s) {
    std::set<std::uint32_t> numbers;
    for (const auto& r : e.Recipients) numbers.insert(r.Number);
    // Step 0 leaves all six recipients, steps 1 and 2 lack recipient 0, and from step 3 on
    // recipients 1 and 2 are gone as well.
    const std::set<std::uint32_t> want = s == 0   ? std::set<std::uint32_t>{0, 1, 2, 3, 4, 5}
                                         : s < 3 ? std::set<std::uint32_t>{1, 2, 3, 4, 5}
                                                 : std::set<std::uint32_t>{3, 4, 5};
    if (numbers != want) return false;
    for (const auto& r : e.Recipients) {
        int attempts = 1;
        std::string reason = "451 first";
        if (r.Number == 1 && s == 2) attempts = 2, reason = "again";
        // Step 4 is this recipient's second attempt, hence s - 2; the last step, 73, gives 71
        // attempts. Recipients no step has deferred must still show one attempt and the first
        // reason.
        if (r.Number == 4 && s >= 4) attempts = static_cast<int>(s) - 2, reason = "again " + std::to_string(s);
        if (r.Attempts != attempts || r.LastReason != reason) return false;
    }
    return true;
}

// ---- the lock between programs -------------------------------------------------------------

TEST(QueueLock, OneHolderAtATimeAcrossObjectsAndProcesses) {
    test::TempDir dir;
    const fs::path folder = dir / "Queue";
    {
        // Two objects in one process must exclude each other as well. A lock that belonged to the
        // process, as POSIX record locks do, would let b in while a holds it.
        TQueueLock a(folder), b(folder);
        ASSERT_TRUE(a.TryLock());
        EXPECT_TRUE(a.TryLock());  // held already
        EXPECT_FALSE(b.TryLock());
        EXPECT_FALSE(b.Held());
        a.Unlock();
        EXPECT_TRUE(b.TryLock());
        EXPECT_FALSE(a.TryLock());
    }
    // Made private, and left alone by Load.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The lock file lives in the queue's own folder, where Load deletes files that belong to no
    // entry, so it has to be spared.
    TDeferredQueue queue(folder);
    queue.Add("bytes", "me@here.test", {{"a|a@a.test", "451 later"}});
    queue.Load();
    EXPECT_TRUE(fs::exists(folder / "lock"));
    EXPECT_EQ(queue.RecipientCount(), 1u);

    // Another process holds it until it is killed: the kernel lets go of it then.
    int ready[2];
    // The pipe makes the parent wait until the child has tried the lock. Without it the parent
    // could take the lock first and the result would depend on timing.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child keeps this object alive while it pauses, so the lock ends only with the
        // process, without any Unlock or destructor.
        TQueueLock held(folder);
        const char c = held.TryLock() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that died before reporting makes this
    // read return 0 and fail instead of blocking for ever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    TQueueLock mine(folder);
    EXPECT_FALSE(mine.TryLock());
    ::kill(child, SIGKILL);
    // The child is waited for before the lock is tried again, because kill only sends the signal;
    // after waitpid the process has ended and its descriptors are closed.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(mine.TryLock());
}


// Each round runs a child that works through entries step by step until it is killed, then loads
// the folder and compares every entry with the log of finished steps. The folder and the log are
// kept from round to round, so entries written early are checked again after each later kill.
TEST(DeferredQueueCrash, AKilledWriterLeavesEachEntryWholeAndEveryRecordedChangeKept) {
    test::TempDir dir;
    const fs::path folder = dir / "Queue";
    const fs::path done = dir / "done.log";  // "<id> <step>" after each step returned
    test::KillPoints kills(20261218);

    auto child = [&](int round) {
        return [&, round](unsigned i) {
            // The calls of one run share the queue and the current id through these statics; call
            // 0 opens the folder as the earlier rounds left it.
            static std::optional<TDeferredQueue> q;
            static std::string id;
            if (i == 0) {
                q.emplace(folder);
                // 100 waits exceed the 71 attempts the script reaches, so no recipient gives up in
                // the middle of it.
                q->Waits = TRetryWaits(100, 1h);
                q->Load();
            }
            // Call i = 150 is step 150 % 74 = 2 of the round's entry number 150 / 74 = 2; in round
            // 3 that entry has k = 3002. Numbers of different rounds stay apart while a round
            // makes fewer than 1000 entries.
            const unsigned s = i % kSteps;
            RunStep(*q, id, round * 1000 + static_cast<int>(i / kSteps), s);
            // Logged only after the step has returned, so the log can lag behind the queue by one
            // step but never run ahead of it.
            AppendDurably(done, id + " " + std::to_string(s) + "\r\n");
        };
    };

    // Kills spread over about three entries' scripts: one undisturbed script is timed.
    std::chrono::microseconds spread{};
    {
        // The timed script works in its own folder, so it leaves no entry in the one being
        // checked.
        test::TempDir scratch;
        TDeferredQueue q(scratch / "Queue");
        q.Waits = TRetryWaits(100, 1h);
        std::string id;
        const auto t0 = std::chrono::steady_clock::now();
        for (unsigned s = 0; s < kSteps; ++s) RunStep(q, id, 0, s);
        spread = std::chrono::duration_cast<std::chrono::microseconds>(
            3 * (std::chrono::steady_clock::now() - t0));
    }

    int caughtMidway = 0;
    for (int round = 0; round < 15; ++round) {
        const auto delay = kills.KillDuring(child(round), spread);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                     std::to_string(delay.count()) + " us in step " + std::to_string(kills.Steps()));
        // Later lines overwrite earlier ones for the same id, and the steps are logged in rising
        // order, so the last value is the highest.
        std::map<std::string, unsigned> logged;  // highest step each entry finished
        if (fs::exists(done))
            for (const auto& line : SplitTextLines(ReadWholeFile(done))) {
                const auto sp = line.find(' ');
                logged[line.substr(0, sp)] = static_cast<unsigned>(std::stoul(line.substr(sp + 1)));
            }
        TDeferredQueue q(folder);
        ASSERT_NO_THROW(q.Load());
        for (const auto& [id, step] : logged) ASSERT_NE(q.Find(id), nullptr) << id << " was lost";
        for (const auto& [id, e] : q.Entries()) {
            SCOPED_TRACE(id);
            const auto it = logged.find(id);
            // A change is never lost once made, and at most the one under way is ahead of the log.
            const unsigned from = it == logged.end() ? 0 : it->second;
            // With step 2 logged last, the entry may be in state 2 or 3, depending on whether the
            // kill came before or after step 3 took effect. An entry that is not in the log at all
            // can only be in state 0, since step 1 starts after step 0 has been logged.
            const bool ok = InState(e, from) || (it != logged.end() && InState(e, from + 1));
            ASSERT_TRUE(ok) << "entry in neither its recorded state " << from << " nor the next";
            // The number after the "s" of the sender rebuilds the expected message, so a truncated
            // or mixed-up message file is noticed.
            ASSERT_EQ(q.MessageBytes(id), Message(std::stoi(e.Sender.substr(1))));
        }
        // Nothing but whole entries' files stays after the load (a writer killed before it
        // made the folder leaves none).
        if (fs::exists(folder))
            for (const auto& f : fs::directory_iterator(folder)) {
                const std::string name = f.path().filename();
                ASSERT_NE(q.Find(name.substr(0, name.find('.'))), nullptr)
                    << name << " left behind";
            }
        // The count is one-based, so 1 is taken off before it is reduced to a step of the script.
        // Kills in the first and the last step are not counted as midway.
        const unsigned step = (kills.Steps() - 1) % kSteps;
        if (step > 0 && step < kSteps - 1) ++caughtMidway;
    }
    RecordProperty("kills inside an entry's script", caughtMidway);
    // If no kill landed inside a script, the checks above would have shown nothing about
    // interrupted changes, so such a run must fail.
    EXPECT_GT(caughtMidway, 0);
}

}  // namespace
}  // namespace zp
