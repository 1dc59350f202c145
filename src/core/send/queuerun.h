// Working the deferred queue (send/deferredqueue.h): what a send leaves deferred goes in, and a
// retry pass takes out what is due, one contact per domain, recording every outcome as it comes.
//
//   TDeferredQueue queue(TDeferredQueue::DefaultFolder());
//   TQueueLock lock(queue.Folder());  if (!lock.TryLock()) ... busy ...
//   queue.Load();
//   std::string id = QueueDeferred(queue, bytes, sender, job.UnsentDetails(), &gaveUp);
//   TQueueRunResult r = RunQueue(queue, deliverer, /*all=*/false);
//
// The deliverer sends stored message bytes to the recipients of one domain; it knows nothing of
// the queue, and the queue nothing of SMTP.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "send/deferredqueue.h"
#include "send/sendjob.h"

namespace zp {

// The rows of a send's unsent list that may succeed later (class Deferred: a 4xx reply, no
// answer, connection trouble, port 25 blocked), with their reasons, in the list's order.
// Rejected, uncertain and never tried rows are not among them.
std::vector<TDeferredRow> DeferredRows(const std::vector<TUnsentRow>& unsent);

// Queues the deferred rows of `unsent` with the message's `bytes` (as the send sent them) and its
// envelope sender. Returns the new entry's id, empty when nothing was deferred (or everything
// gave up at once: an empty schedule; those come back in `gaveUp`). Throws EFileError.
std::string QueueDeferred(TDeferredQueue& queue, std::string_view bytes, const std::string& sender,
                          const std::vector<TUnsentRow>& unsent,
                          std::vector<TGivenUp>* gaveUp = nullptr);

// Delivers stored messages to recipients of one domain.
class TQueueDeliverer {
  public:
    struct TMessage {
        std::string EntryId;
        std::string Sender;                  // MAIL FROM
        std::string Bytes;                   // the stored message
        std::vector<std::uint32_t> Numbers;  // the recipients' numbers in the entry
        std::vector<std::string> Rows;       // their rows ("name|address"), in the same order
    };
    virtual ~TQueueDeliverer() = default;
    // Delivers every message to its rows, all at `domain`, contacting the domain once. Returns,
    // per message in order, an outcome per recipient number; a number without one counts as
    // deferred ("no outcome"). May throw: every recipient of the call is then deferred with the
    // error's text.
    virtual std::vector<std::vector<TRetryOutcome>> Deliver(
        const std::string& domain, const std::vector<TMessage>& messages) = 0;
};

// What one retry pass did.
struct TQueueRunResult {
    std::size_t Domains = 0;  // domains contacted
    std::size_t Delivered = 0;
    std::size_t Rejected = 0;
    std::size_t Uncertain = 0;
    std::size_t Deferred = 0;  // still queued, waiting by the schedule
    // Rows that left the queue without delivery: refused, uncertain or out of attempts, each
    // with its row and reason ("name|address: reason").
    std::vector<TGivenUp> Failed;
    bool Stopped = false;  // the stop came before every due domain was contacted
};

// One retry pass over the recipients due now (every recipient with `all`), or only those of
// entry `onlyEntry` when it is not empty: each due domain is handed to the deliverer once, in
// the queue's order of domains, and its outcomes are recorded in the queue before the next
// domain. A message whose file cannot be read defers its recipients with the reason. A stop
// requested through `stop` ends the pass between domains. Throws EFileError when the queue
// cannot be written.
TQueueRunResult RunQueue(TDeferredQueue& queue, TQueueDeliverer& deliverer, bool all,
                         std::stop_token stop = {}, const std::string& onlyEntry = {});

// Passes until entry `entryId` has left the queue (every recipient delivered, refused, uncertain
// or out of attempts): between passes `sleepUntil` is called with the entry's next attempt
// (calendar seconds) and returns false to give up waiting (a stop). Returns the passes' sums;
// Stopped when it gave up with recipients still queued.
TQueueRunResult RunUntilLeft(TDeferredQueue& queue, TQueueDeliverer& deliverer,
                             const std::string& entryId,
                             const std::function<bool(std::int64_t)>& sleepUntil,
                             std::stop_token stop = {});

}  // namespace zp
