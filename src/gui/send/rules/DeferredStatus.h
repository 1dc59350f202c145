// What the window shows of the deferred queue outside the "Deferred Mail" window, without a
// display: the LED counter beside the status page's counters, the status bar while any
// recipient is queued, the status bar line when a retry pass ends, and the question when the
// program is closed with recipients queued.
//
//   TDeferredStatus status(prompts);
//   status.SetQueued(queue.RecipientCount());   // after every change of the queue
//   led->setValue(status.LedValue());  statusBar->showMessage(status.StatusText());
//   if (!status.ConfirmClose()) event->ignore();
#pragma once

#include <cstddef>
#include <string>

#include "core/send/queuerun.h"
#include "core/util/prompts.h"

namespace zp::gui {

class TDeferredStatus {
  public:
    explicit TDeferredStatus(TUserPrompts& prompts) : prompts_(prompts) {}

    void SetQueued(std::size_t recipients) { queued_ = recipients; }
    std::size_t Queued() const { return queued_; }

    // The LED counter's value: the recipients queued.
    std::size_t LedValue() const { return queued_; }
    // The status bar's lasting text: "3 recipients deferred" ("1 recipient deferred"); empty
    // when none is queued.
    std::string StatusText() const;
    // The status bar's line when a retry pass ends with something to tell (a delivery, a
    // recipient that left the queue undelivered): "Retry: 2 delivered, 1 not delivered (given
    // up or refused), 3 still deferred"; empty when the pass changed nothing.
    static std::string RetryEndedText(const TQueueRunResult& result);
    // Asked when the program is about to close: with recipients queued, "N deferred
    // recipients remain in the queue. They are retried at the next start. Close ZelvaPost?"
    // ("1 deferred recipient remains in the queue. It is retried ...")
    // Returns whether to close (always true with an empty queue, without asking).
    bool ConfirmClose();

  private:
    TUserPrompts& prompts_;
    std::size_t queued_ = 0;
};

}  // namespace zp::gui
