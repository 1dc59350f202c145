// Working the deferred queue: what a send's unsent list puts in, and retry passes against a
// scripted deliverer on the fake clock.
#include "send/queuerun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_time.h"
#include "tempdir.h"
#include "util/clock.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Reads the program's own clock through WallNow, so the value follows the fake time while a test
// has one in place.
std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// Answers by address: a list of replies per address, one per attempt ("250 ok" delivered, "4xx"
// deferred, "5xx" refused, "uncertain"); the last reply repeats. A domain in `down` throws.
struct ScriptedDeliverer : TQueueDeliverer {
    // An address without an entry here is accepted with "250 ok", so a test lists only the
    // recipients that are to behave otherwise.
    std::map<std::string, Strings> replies;
    // Attempts so far by address; it picks the next reply and also shows whether an address was
    // tried at all.
    std::map<std::string, int> tries;
    std::string down;
    Strings calls;  // "domain: entry[rows] entry[rows]"

    // The result has one list per message, in the order given, and one outcome per recipient, tied
    // to it by its number. The message bytes serve as the entry's label in the call text, so the
    // tests store short words as messages.
    std::vector<std::vector<TRetryOutcome>> Deliver(const std::string& domain,
                                                    const std::vector<TMessage>& messages) override {
        std::string call = domain + ":";
        std::vector<std::vector<TRetryOutcome>> out;
        for (const TMessage& m : messages) {
            call += " " + m.Bytes + "[";
            std::vector<TRetryOutcome> outcomes;
            for (std::size_t i = 0; i < m.Numbers.size(); ++i) {
                const std::string address = m.Rows[i].substr(m.Rows[i].find('|') + 1);
                call += (i ? "," : "") + address;
                const Strings& r = replies[address];
                const int k = tries[address]++;
                // With the replies "451" and "250", attempts 0, 1 and 2 get 451, 250 and 250. The
                // empty list is tested first because size() - 1 would wrap round to a huge index.
                const std::string reply = r.empty() ? "250 ok" : r[std::min<std::size_t>(k, r.size() - 1)];
                // Only the first character decides, so any text that starts with neither 2, 4 nor
                // 5 counts as uncertain.
                const TRetryResult result = reply[0] == '2'   ? TRetryResult::Delivered
                                            : reply[0] == '4' ? TRetryResult::Deferred
                                            : reply[0] == '5' ? TRetryResult::Rejected
                                                              : TRetryResult::Uncertain;
                outcomes.push_back({m.Numbers[i], result, reply});
            }
            call += "]";
            out.push_back(std::move(outcomes));
        }
        calls.push_back(call);
        // Thrown after the call has been noted, so a failed contact still shows in calls. The
        // outcomes are lost with it, and the run has to work out a result for every recipient of
        // the domain by itself.
        if (domain == down) throw std::runtime_error("[10061] Connection refused");
        return out;
    }
};

TEST(QueueRouting, OnlyDeferredRowsOfASendAreQueuedWithTheMessage) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue queue(dir / "Queue");
    // One row for each class, and a second deferred one whose reason is no SMTP reply. The class
    // decides what is queued, not the wording of the reason.
    const std::vector<TUnsentRow> unsent{
        {"A|a@grey.test", TFailClass::Deferred, "451 4.7.1 greylisted"},
        {"B|b@gone.test", TFailClass::Rejected, "550 no such user"},
        {"C|c@cut.test", TFailClass::Uncertain, "no reply to the end of the data"},
        {"D|d@later.test", TFailClass::NotSent, "cancelled"},
        {"E|e@blocked.test", TFailClass::Deferred, "port 25 blocked"},
    };
    const std::string id = QueueDeferred(queue, "the bytes", "me@here.test", unsent);
    ASSERT_FALSE(id.empty());
    // Read through a second object, so the sender, the bytes and the reasons are those on disk.
    TDeferredQueue reread(dir / "Queue");
    reread.Load();
    const TQueueEntry* entry = reread.Find(id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Sender, "me@here.test");
    EXPECT_EQ(reread.MessageBytes(id), "the bytes");
    Strings rows;
    for (const auto& r : entry->Recipients) rows.push_back(r.Row + " " + r.LastReason);
    EXPECT_EQ(rows, (Strings{"A|a@grey.test 451 4.7.1 greylisted", "E|e@blocked.test port 25 blocked"}));
    // Nothing deferred: nothing queued.
    EXPECT_EQ(QueueDeferred(queue, "x", "me@here.test", {unsent[1], unsent[2]}), "");
    // The call with nothing to queue returned an empty id and must not leave an entry without
    // recipients behind.
    EXPECT_EQ(queue.Entries().size(), 1u);
}

TEST(QueueRun, OneContactPerDomainAndEveryOutcomeRecorded) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue queue(dir / "Queue");
    queue.Waits = ParseRetrySchedule("1m, 5m");
    // Each recipient of this entry is set up for a different fate, while the second entry shares
    // grey.test with it. Both messages must therefore travel in a single contact to that domain.
    const std::string one = queue.Add("one", "me@here.test",
                                      {{"A|a@grey.test", "451 greylisted"},
                                       {"B|b@bad.test", "421 busy"},
                                       {"C|c@cut.test", "421 busy"},
                                       {"D|d@down.test", "timed out"}});
    const std::string two = queue.Add("two", "me@here.test", {{"E|e@grey.test", "451 greylisted"}});
    ScriptedDeliverer d;
    d.replies["a@grey.test"] = {"451 still greylisted", "250 ok"};
    d.replies["b@bad.test"] = {"550 no such user"};
    d.replies["c@cut.test"] = {"uncertain"};
    d.down = "down.test";

    // Nothing is due before the first wait.
    TQueueRunResult r = RunQueue(queue, d, false);
    EXPECT_EQ(r.Domains, 0u);
    EXPECT_TRUE(d.calls.empty());

    time.Advance(60s);
    r = RunQueue(queue, d, false);
    // Sorted before comparing, so the test does not depend on the order in which the domains are
    // contacted.
    std::sort(d.calls.begin(), d.calls.end());
    EXPECT_EQ(d.calls, (Strings{"bad.test: one[b@bad.test]", "cut.test: one[c@cut.test]",
                                "down.test: one[d@down.test]",
                                "grey.test: one[a@grey.test] two[e@grey.test]"}));
    EXPECT_EQ(r.Domains, 4u);
    EXPECT_EQ(r.Delivered, 1u);  // e@grey.test
    EXPECT_EQ(r.Rejected, 1u);
    EXPECT_EQ(r.Uncertain, 1u);
    EXPECT_EQ(r.Deferred, 2u);  // a@grey.test, d@down.test
    Strings failed;
    for (const auto& f : r.Failed) failed.push_back(f.Row + " " + f.Reason);
    std::sort(failed.begin(), failed.end());
    // Refused and uncertain recipients both end up in Failed. The uncertain one gets a prefix
    // before the deliverer's text, so a reader can tell that the message may have arrived.
    EXPECT_EQ(failed, (Strings{"B|b@bad.test 550 no such user",
                               "C|c@cut.test delivery uncertain: uncertain"}));

    // Recorded on disk: the reasons, the attempts, the entry of "two" gone.
    TDeferredQueue reread(dir / "Queue");
    reread.Load();
    EXPECT_EQ(reread.Find(two), nullptr);
    Strings left;
    for (const auto& l : reread.List())
        left.push_back(l.Recipient->Row + " " + std::to_string(l.Recipient->Attempts) + " " +
                       l.Recipient->LastReason);
    std::sort(left.begin(), left.end());
    // Both have the original send and one retry behind them. The exception's text has become the
    // reason for the recipient at down.test, so a domain that cannot be reached counts as an
    // ordinary deferral and not as a failed run.
    EXPECT_EQ(left, (Strings{"A|a@grey.test 2 451 still greylisted",
                             "D|d@down.test 2 [10061] Connection refused"}));

    // --all retries at once; a stop before the first domain contacts none.
    std::stop_source stop;
    // Stop is requested before the run starts. With all set, both remaining recipients would
    // otherwise be tried at once, so zero domains shows that the token is looked at before the
    // first contact.
    stop.request_stop();
    r = RunQueue(queue, d, true, stop.get_token());
    EXPECT_TRUE(r.Stopped);
    EXPECT_EQ(r.Domains, 0u);
    // a@grey.test is taken now; d@down.test fails its third attempt, the last of the schedule.
    r = RunQueue(queue, d, true);
    EXPECT_EQ(r.Delivered, 1u);
    // A recipient that has used its last attempt counts as failed and no longer as deferred, so
    // the same recipient is not reported twice.
    EXPECT_EQ(r.Deferred, 0u);
    ASSERT_EQ(r.Failed.size(), 1u);
    EXPECT_EQ(r.Failed[0].Row, "D|d@down.test");
    EXPECT_EQ(r.Failed[0].Attempts, 3);
    EXPECT_EQ(r.Failed[0].Reason, "[10061] Connection refused");
    EXPECT_EQ(queue.Find(one), nullptr);
    EXPECT_TRUE(queue.Empty());
}

TEST(QueueRun, WaitingForAnEntryEndsDeliveredOrGivenUp) {
    struct Case {
        const char* name;
        Strings replies;  // of the one recipient, per retry
        std::size_t delivered;
        std::string failed;  // the reason it left with, when not delivered
        int passes;
    };
    // The last reply repeats, so the single "451 wait" answers every retry of the second case.
    // After three retries that makes four attempts against three waits, and the recipient is given
    // up.
    const Case cases[] = {
        {"greylisted twice, then accepted", {"451 wait", "451 wait", "250 ok"}, 1, "", 3},
        {"always greylisted: out of attempts", {"451 wait"}, 0, "451 wait", 3},
        {"refused on the first retry", {"550 no"}, 0, "550 no", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::FakeTime time(0ms);
        TDeferredQueue queue(dir / "Queue");
        queue.Waits = ParseRetrySchedule("3s, 1m, 1m");  // three retries after the first attempt
        // Another entry of the queue is not touched while waiting for this one.
        const std::string other = queue.Add("other", "me@here.test", {{"O|o@grey.test", "451"}});
        const std::string id = queue.Add("mine", "me@here.test", {{"A|a@grey.test", "451"}});
        ScriptedDeliverer d;
        d.replies["a@grey.test"] = c.replies;
        std::vector<std::int64_t> sleeps;
        const std::int64_t start = WallSeconds();
        // The callback gets the absolute second to wait for, and its return value says whether to
        // go on. Here the fake clock is moved forward instead of sleeping, so the minutes of the
        // schedule pass at once.
        TQueueRunResult r = RunUntilLeft(queue, d, id, [&](std::int64_t until) {
            sleeps.push_back(until - start);
            const std::int64_t now = WallSeconds();
            if (until > now) time.Advance(std::chrono::seconds(until - now));
            return true;
        });
        EXPECT_FALSE(r.Stopped);
        EXPECT_EQ(r.Deferred, 0u);
        EXPECT_EQ(r.Delivered, c.delivered);
        ASSERT_EQ(r.Failed.size(), c.failed.empty() ? 0u : 1u);
        if (!c.failed.empty()) {
            EXPECT_EQ(r.Failed[0].Reason, c.failed);
        }
        EXPECT_EQ(static_cast<int>(d.calls.size()), c.passes);
        // Each pass waits for the schedule: 3 s after the first attempt, then a minute each.
        const std::vector<std::int64_t> schedule{3, 63, 123};
        // The times are absolute, counted from the start: 3, then 3 + 60 = 63, then 63 + 60 = 123.
        // A case that ends after one pass must have slept only until 3, with no further wait once
        // the entry has left.
        EXPECT_EQ(sleeps, std::vector<std::int64_t>(schedule.begin(), schedule.begin() + c.passes));
        EXPECT_EQ(queue.Find(id), nullptr);
        ASSERT_NE(queue.Find(other), nullptr);
        EXPECT_EQ(queue.Find(other)->Recipients[0].Attempts, 1);
        // Asked with count, because indexing the map would itself create the entry being checked
        // for.
        EXPECT_EQ(d.tries.count("o@grey.test"), 0u);
    }
}

TEST(QueueRun, WaitingStopsWhenTheSleepIsCut) {
    test::TempDir dir;
    test::FakeTime time(0ms);
    TDeferredQueue queue(dir / "Queue");
    const std::string id = queue.Add("mine", "me@here.test", {{"A|a@grey.test", "451"}});
    ScriptedDeliverer d;
    // The callback returns false at the first wait, so the run ends before any contact. The
    // recipient is still in the queue and is counted as deferred, which tells the caller that it
    // has neither been delivered nor failed.
    TQueueRunResult r = RunUntilLeft(queue, d, id, [](std::int64_t) { return false; });
    EXPECT_TRUE(r.Stopped);
    EXPECT_EQ(r.Deferred, 1u);
    EXPECT_TRUE(d.calls.empty());
}

}  // namespace
}  // namespace zp
