/*
 * Words the deferred count and a retry pass's outcome, and asks before closing while recipients
 * are queued. The lasting text and the question rest on the count last given to SetQueued, not on
 * the queue itself, while the retry line comes from the pass's result alone.
 */
#include "send/rules/DeferredStatus.h"

namespace zp::gui {

namespace {

std::string Recipients(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " recipient" : " recipients");
}

}  // namespace

std::string TDeferredStatus::StatusText() const {
    if (queued_ == 0) return {};
    return Recipients(queued_) + " deferred";
}

std::string TDeferredStatus::RetryEndedText(const TQueueRunResult& result) {
    const std::size_t failed = result.Failed.size();
    // Deferrals alone are no news: 0 delivered, 0 failed and 3 deferred gives an empty text.
    if (result.Delivered == 0 && failed == 0) return {};
    std::string text = "Retry: " + std::to_string(result.Delivered) + " delivered";
    if (failed > 0)
        text += ", " + std::to_string(failed) + " not delivered (given up or refused)";
    if (result.Deferred > 0) text += ", " + std::to_string(result.Deferred) + " still deferred";
    return text;
}

bool TDeferredStatus::ConfirmClose() {
    if (queued_ == 0) return true;
    const std::string text =
        std::to_string(queued_) +
        (queued_ == 1 ? " deferred recipient remains in the queue. It is"
                      : " deferred recipients remain in the queue. They are") +
        " retried at the next start. Close ZelvaPost?";
    return prompts_.Ask(text);
}

}  // namespace zp::gui
