// The "Deferred Mail" window's rules over a real queue folder, on the fake clock.
#include "send/rules/DeferredMailRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "fake_time.h"
#include "recording_prompts.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

using namespace std::chrono_literals;

std::int64_t Seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each test starts with three queued recipients in two messages. The order of declaration matters:
// `queue` takes its folder from `dir`, and being declared later it is destroyed before it.
struct DeferredMailRules : ::testing::Test {
    test::TempDir dir;
    test::FakeTime time{0ms};
    test::RecordingPrompts prompts;
    TDeferredQueue queue{dir / "Queue"};
    std::string first, second;

    void SetUp() override {
        queue.Waits = ParseRetrySchedule("1m, 1h");
        first = queue.Add("one", "me@here.test",
                          {{"Ann|ann@grey.test", "451 4.7.1 greylisted\r\nsecond line"},
                           {"bob@b.test|bob@b.test", "421 busy"}});
        time.Advance(10s);
        second = queue.Add("two", "me@here.test", {{"c|c@c.test", "connection refused"}});
    }
};

TEST_F(DeferredMailRules, ListsOneRowPerQueuedRecipientWithItsColumns) {
    // A second queue object over the same folder, so the rows can only come from what Add wrote to
    // disk.
    TDeferredQueue view(dir / "Queue");
    TDeferredMailRules rules(view, prompts);
    rules.Reload();
    ASSERT_EQ(rules.Rows().size(), 3u);
    const TDeferredMailRow& ann = rules.Rows()[0];
    EXPECT_EQ(ann.Id, first + ".0");
    EXPECT_EQ(ann.Address, "ann@grey.test");
    EXPECT_EQ(ann.Domain, "grey.test");
    // A newly queued recipient already counts one attempt, the failed one whose reason came with
    // it.
    EXPECT_EQ(ann.Attempts, 1);
    EXPECT_EQ(ann.NextAttempt, Seconds(time.WallStart()) + 60);
    EXPECT_EQ(ann.LastReason, "451 4.7.1 greylisted  second line");  // on one line
    EXPECT_EQ(rules.Rows()[2].Id, second + ".0");
    // Only the beginning is compared, as the rest is a time; rfind from position 0 matches at the
    // start or not at all.
    EXPECT_EQ(rules.Summary().rfind("3 recipients queued, next attempt ", 0), 0u) << rules.Summary();
    // The clock now stands at 70 seconds, past Ann's 60. No Reload comes between, so Summary has
    // to check the rows against the clock when it is called.
    time.Advance(60s);
    EXPECT_EQ(rules.Summary(), "3 recipients queued, some due now");
    EXPECT_TRUE(prompts.Shown.empty());
}

TEST_F(DeferredMailRules, NextAttemptShowsDueNowOrTheLocalTime) {
    const std::int64_t t = 1800000000;
    // The expected text is built through localtime_r too, so the test holds in any time zone.
    std::time_t tt = t + 3600;
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(NextAttemptText(t + 3600, t), want);
    // The limit is inclusive: a time equal to now is already due.
    EXPECT_EQ(NextAttemptText(t, t), "due now");
    EXPECT_EQ(NextAttemptText(t - 5, t), "due now");
}

TEST_F(DeferredMailRules, CommandsFollowTheSelection) {
    TDeferredMailRules rules(queue, prompts);
    EXPECT_FALSE(rules.RetryNowEnabled());  // nothing read yet
    rules.Reload();
    // Retry is enabled without a selection because it then takes every row, while Remove needs
    // rows to be picked.
    EXPECT_TRUE(rules.RetryNowEnabled());
    EXPECT_FALSE(rules.RemoveEnabled());
    // With three rows the valid indices are 0 to 2, so -1 and 7 are dropped; the repeated 2 is
    // kept once and the result is in ascending order.
    rules.SetSelection({2, -1, 7, 2, 0});
    EXPECT_EQ(rules.Selection(), (std::vector<int>{0, 2}));
    EXPECT_TRUE(rules.RemoveEnabled());
    prompts.Answers = {false};
    EXPECT_EQ(rules.Remove(), 0u);  // asked, answered No: nothing removed
    EXPECT_EQ(rules.Rows().size(), 3u);
}

TEST_F(DeferredMailRules, RemoveAsksThenDropsTheSelectedRecipients) {
    TDeferredMailRules rules(queue, prompts);
    rules.Reload();
    rules.SetSelection({0});
    prompts.Answers = {false};
    EXPECT_EQ(rules.Remove(), 0u);
    EXPECT_EQ(rules.Rows().size(), 3u);
    rules.SetSelection({0, 2});
    prompts.Answers = {true};
    EXPECT_EQ(rules.Remove(), 2u);
    EXPECT_EQ(prompts.Shown,
              (std::vector<std::string>{
                  "Q:Remove 1 queued recipient? It will not be delivered.",
                  "Q:Remove 2 queued recipients? They will not be delivered."}));
    ASSERT_EQ(rules.Rows().size(), 1u);
    // Bob stays although he shares a message with Ann: removal works on recipients, not on whole
    // messages.
    EXPECT_EQ(rules.Rows()[0].Address, "bob@b.test");
    EXPECT_TRUE(rules.Selection().empty());
    EXPECT_FALSE(rules.RemoveEnabled());
    // Gone from the folder too.
    TDeferredQueue reread(dir / "Queue");
    reread.Load();
    EXPECT_EQ(reread.RecipientCount(), 1u);
    EXPECT_EQ(reread.Find(second), nullptr);
}

TEST_F(DeferredMailRules, RetryNowMakesTheSelectionOrEverythingDueAndAsksForARetry) {
    TDeferredMailRules rules(queue, prompts);
    int retries = 0;
    rules.OnRetryRequested = [&] { ++retries; };
    rules.Reload();
    rules.SetSelection({2});  // c@c.test
    EXPECT_EQ(rules.RetryNow(), 1u);
    EXPECT_EQ(retries, 1);
    ASSERT_EQ(rules.Rows().size(), 3u);
    // Its time became the present, 10 seconds after the start, against 60 for Ann and Bob, which
    // moves it from last to first.
    EXPECT_EQ(rules.Rows()[0].Address, "c@c.test");  // listed first: due now
    EXPECT_EQ(rules.Rows()[0].NextAttempt, Seconds(time.WallStart()) + 10);
    EXPECT_EQ(queue.Due().size(), 1u);
    // No selection: everything.
    EXPECT_EQ(rules.RetryNow(), 2u);
    EXPECT_EQ(retries, 2);
    EXPECT_EQ(queue.Due().size(), 3u);
}

// While another program (zelvapost-cli) holds the queue's lock, no command touches the queue:
// each says why, and works again once the lock is free.
TEST_F(DeferredMailRules, CommandsWaitForAnotherProgramWorkingTheQueue) {
    TDeferredMailRules rules(queue, prompts);
    rules.Reload();
    ASSERT_EQ(rules.Rows().size(), 3u);
    int retries = 0;
    rules.OnRetryRequested = [&] { ++retries; };
    // Held through a pointer so that reset() can free the lock in the middle of the test.
    auto other = std::make_unique<TQueueLock>(dir / "Queue");
    ASSERT_TRUE(other->TryLock());
    const std::string busy = std::string("E:") + kQueueBusyText;

    rules.SetSelection({0});
    prompts.Answers = {true};
    EXPECT_EQ(rules.Remove(), 0u);
    rules.SetSelection({2});
    EXPECT_EQ(rules.RetryNow(), 0u);
    EXPECT_EQ(retries, 0);
    // Remove asks before it tries the lock, so even a Yes can end in the busy message; RetryNow
    // asks nothing and shows that message alone.
    EXPECT_EQ(prompts.Shown,
              (std::vector<std::string>{"Q:Remove 1 queued recipient? It will not be delivered.",
                                        busy, busy}));
    TDeferredQueue reread(dir / "Queue");
    reread.Load();
    EXPECT_EQ(reread.RecipientCount(), 3u);
    // The clock is still at 10 seconds, so a due row here would mean that the refused retry had
    // reached the folder.
    EXPECT_TRUE(reread.Due().empty());

    other.reset();
    rules.Reload();
    rules.SetSelection({2});
    EXPECT_EQ(rules.RetryNow(), 1u);
    EXPECT_EQ(retries, 1);
    // The window lets go of the lock after each command.
    TQueueLock again(dir / "Queue");
    // This would fail if `rules`, still alive here, had kept the lock after RetryNow.
    EXPECT_TRUE(again.TryLock());
}

}  // namespace
}  // namespace zp::gui
