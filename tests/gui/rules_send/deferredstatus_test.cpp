// What the window shows of the deferred queue: the LED counter, the status bar, the end of a
// retry pass and the question at closing.
#include "send/rules/DeferredStatus.h"

#include <gtest/gtest.h>

#include "recording_prompts.h"

namespace zp::gui {
namespace {

TEST(DeferredStatus, CounterAndStatusBarFollowTheQueue) {
    test::RecordingPrompts prompts;
    TDeferredStatus status(prompts);
    struct Case {
        std::size_t queued;
        std::string text;
    };
    // One status object goes through all the cases in order, so the closing zero checks that the
    // counter and text are cleared again after 3, not just empty at the start.
    const Case cases[] = {{0, ""}, {1, "1 recipient deferred"}, {3, "3 recipients deferred"}, {0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        status.SetQueued(c.queued);
        EXPECT_EQ(status.LedValue(), c.queued);
        EXPECT_EQ(status.StatusText(), c.text);
    }
    EXPECT_TRUE(prompts.Shown.empty());
}

TEST(DeferredStatus, ARetryPassThatChangedSomethingIsTold) {
    struct Case {
        const char* name;
        std::size_t delivered, failed, deferred;
        std::string text;
    };
    // Recipients that merely keep waiting are no news, so 0 delivered, 0 failed and 4 deferred
    // gives an empty text. Once something was delivered or given up, the delivered count is stated
    // even when it is 0, and the other two parts appear only when they are not 0.
    const Case cases[] = {
        {"nothing changed", 0, 0, 4, ""},
        {"delivered, rest waits", 2, 0, 3, "Retry: 2 delivered, 3 still deferred"},
        {"given up", 0, 1, 0, "Retry: 0 delivered, 1 not delivered (given up or refused)"},
        {"all delivered", 5, 0, 0, "Retry: 5 delivered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQueueRunResult r;
        r.Delivered = c.delivered;
        // The text needs only the number of failures, so default entries are enough.
        r.Failed.resize(c.failed);
        r.Deferred = c.deferred;
        EXPECT_EQ(TDeferredStatus::RetryEndedText(r), c.text);
    }
}

TEST(DeferredStatus, ClosingWithRecipientsQueuedAsksAndSaysHowManyRemain) {
    test::RecordingPrompts prompts;
    TDeferredStatus status(prompts);
    // No answer is prepared for this call; the list of questions at the end has just two entries,
    // which proves that none was asked here.
    EXPECT_TRUE(status.ConfirmClose());  // empty queue: no question
    status.SetQueued(1);
    // A No has to keep the window open, so ConfirmClose returns the answer itself.
    prompts.Answers = {false};
    EXPECT_FALSE(status.ConfirmClose());
    status.SetQueued(4);
    prompts.Answers = {true};
    EXPECT_TRUE(status.ConfirmClose());
    EXPECT_EQ(prompts.Shown,
              (std::vector<std::string>{
                  "Q:1 deferred recipient remains in the queue. It is retried at the next "
                  "start. Close ZelvaPost?",
                  "Q:4 deferred recipients remain in the queue. They are retried at the next "
                  "start. Close ZelvaPost?"}));
}

}  // namespace
}  // namespace zp::gui
