/*
 * Puts a send's deferred recipients into the queue and works them off in retry passes. A pass
 * walks the due domains, gathers each domain's messages, hands the readable ones to the deliverer
 * in one call and records the outcomes before moving on. The waiting loop repeats such passes for
 * a single entry, looking it up again each time because recording can change or remove it. The
 * number still waiting is read from the queue rather than added up from outcomes.
 */
#include "send/queuerun.h"

#include <algorithm>
#include <exception>

namespace zp {

std::vector<TDeferredRow> DeferredRows(const std::vector<TUnsentRow>& unsent) {
    std::vector<TDeferredRow> rows;
    for (const TUnsentRow& u : unsent)
        if (u.Class == TFailClass::Deferred) rows.push_back({u.Row, u.Reason});
    return rows;
}

std::string QueueDeferred(TDeferredQueue& queue, std::string_view bytes, const std::string& sender,
                          const std::vector<TUnsentRow>& unsent, std::vector<TGivenUp>* gaveUp) {
    const std::vector<TDeferredRow> rows = DeferredRows(unsent);
    // With nothing deferred the queue is not touched and gaveUp stays as the caller passed it.
    if (rows.empty()) return {};
    return queue.Add(bytes, sender, rows, gaveUp);
}

namespace {

// Counts add up, but Deferred and Stopped describe a state and take the last pass's value: passes
// that leave 3 and then 1 recipients give 1, not 4.
void Count(TQueueRunResult& sum, const TQueueRunResult& pass) {
    sum.Domains += pass.Domains;
    sum.Delivered += pass.Delivered;
    sum.Rejected += pass.Rejected;
    sum.Uncertain += pass.Uncertain;
    sum.Deferred = pass.Deferred;  // what is still queued after the last pass
    sum.Failed.insert(sum.Failed.end(), pass.Failed.begin(), pass.Failed.end());
    sum.Stopped = pass.Stopped;
}

}  // namespace

TQueueRunResult RunQueue(TDeferredQueue& queue, TQueueDeliverer& deliverer, bool all,
                         std::stop_token stop, const std::string& onlyEntry) {
    TQueueRunResult result;
    for (const TDueDomain& due : queue.Due(all)) {
        if (stop.stop_requested()) {
            result.Stopped = true;
            break;
        }
        // The messages of this domain, with their bytes and rows.
        std::vector<TQueueDeliverer::TMessage> messages;
        // Runs parallel to messages: slot i holds the outcomes of messages[i], and an empty slot
        // marks a message still to be sent.
        std::vector<std::vector<TRetryOutcome>> outcomes;
        for (const TDueMessage& m : due.Messages) {
            if (!onlyEntry.empty() && m.EntryId != onlyEntry) continue;
            const TQueueEntry* entry = queue.Find(m.EntryId);
            if (!entry) continue;
            TQueueDeliverer::TMessage message;
            message.EntryId = m.EntryId;
            message.Sender = entry->Sender;
            message.Numbers = m.Numbers;
            for (std::uint32_t n : m.Numbers) {
                auto r = std::find_if(entry->Recipients.begin(), entry->Recipients.end(),
                                      [n](const TQueuedRecipient& q) { return q.Number == n; });
                // A number not found in the entry gets an empty row, which keeps Rows and Numbers
                // aligned by index.
                message.Rows.push_back(r == entry->Recipients.end() ? std::string() : r->Row);
            }
            try {
                message.Bytes = queue.MessageBytes(m.EntryId);
            } catch (const Exception& e) {
                // Not to be sent this time; its recipients wait by the schedule.
                std::vector<TRetryOutcome> deferred;
                for (std::uint32_t n : m.Numbers)
                    deferred.push_back({n, TRetryResult::Deferred, e.what()});
                outcomes.push_back(std::move(deferred));
                messages.push_back(std::move(message));
                continue;
            }
            outcomes.emplace_back();  // filled by the deliverer below
            messages.push_back(std::move(message));
        }
        // Reached when onlyEntry has nothing at this domain or the entries are gone; the domain
        // then does not count as contacted.
        if (messages.empty()) continue;

        // The messages that can be sent go to the domain in one contact.
        std::vector<TQueueDeliverer::TMessage> toSend;
        // Maps a position in toSend back to messages. With three messages and the middle one
        // unreadable it holds {0, 2}, so got[1] lands in outcomes[2].
        std::vector<std::size_t> sentIndex;
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (outcomes[i].empty()) {
                toSend.push_back(messages[i]);
                sentIndex.push_back(i);
            }
        if (!toSend.empty()) {
            ++result.Domains;
            std::vector<std::vector<TRetryOutcome>> got;
            std::string failure;
            try {
                got = deliverer.Deliver(due.Domain, toSend);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // Driven by the numbers asked for, not by the reply: a missing number becomes
            // Deferred, an unknown one is ignored, and the last outcome wins if a number comes
            // twice.
            for (std::size_t k = 0; k < toSend.size(); ++k) {
                std::vector<TRetryOutcome>& out = outcomes[sentIndex[k]];
                for (std::uint32_t n : toSend[k].Numbers) {
                    const TRetryOutcome* o = nullptr;
                    if (failure.empty() && k < got.size())
                        for (const TRetryOutcome& g : got[k])
                            if (g.Number == n) o = &g;
                    out.push_back(o ? *o
                                    : TRetryOutcome{n, TRetryResult::Deferred,
                                                    failure.empty() ? "no outcome" : failure});
                }
            }
        }

        // Recorded before the next domain: a crash now never delivers these twice.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Looked up before Record, because a finished recipient may be gone afterwards and the
            // failure report needs its row. The attempt just made is included: a stored count of 2
            // is reported as 3.
            const TQueueEntry* entry = queue.Find(messages[i].EntryId);
            for (const TRetryOutcome& o : outcomes[i]) {
                std::string row;
                int attempts = 0;
                if (entry)
                    for (const TQueuedRecipient& r : entry->Recipients)
                        if (r.Number == o.Number) {
                            row = r.Row;
                            attempts = r.Attempts + 1;
                        }
                switch (o.Result) {
                    case TRetryResult::Delivered: ++result.Delivered; break;
                    case TRetryResult::Rejected:
                        ++result.Rejected;
                        result.Failed.push_back({messages[i].EntryId, row, attempts, o.Reason});
                        break;
                    case TRetryResult::Uncertain:
                        ++result.Uncertain;
                        result.Failed.push_back({messages[i].EntryId, row, attempts,
                                                 "delivery uncertain: " + o.Reason});
                        break;
                    case TRetryResult::Deferred: break;
                }
            }
            // Rows given up here join Failed without raising Rejected or Uncertain, so Failed can
            // be longer than those two counts together.
            const std::vector<TGivenUp> gaveUp = queue.Record(messages[i].EntryId, outcomes[i]);
            result.Failed.insert(result.Failed.end(), gaveUp.begin(), gaveUp.end());
        }
    }
    // What stays queued afterwards (of the entry asked for, when one was).
    if (onlyEntry.empty()) {
        result.Deferred = queue.RecipientCount();
    } else {
        const TQueueEntry* entry = queue.Find(onlyEntry);
        result.Deferred = entry ? entry->Recipients.size() : 0;
    }
    return result;
}

TQueueRunResult RunUntilLeft(TDeferredQueue& queue, TQueueDeliverer& deliverer,
                             const std::string& entryId,
                             const std::function<bool(std::int64_t)>& sleepUntil,
                             std::stop_token stop) {
    TQueueRunResult sum;
    for (;;) {
        const TQueueEntry* entry = queue.Find(entryId);
        if (!entry || entry->Recipients.empty()) {
            sum.Deferred = 0;
            sum.Stopped = false;
            return sum;
        }
        // The earliest attempt decides the wait: 500, 300 and 900 give 300. Calling front() relies
        // on the emptiness check above.
        std::int64_t next = entry->Recipients.front().NextAttempt;
        for (const TQueuedRecipient& r : entry->Recipients) next = std::min(next, r.NextAttempt);
        if (stop.stop_requested() || !sleepUntil(next)) {
            sum.Deferred = entry->Recipients.size();
            sum.Stopped = true;
            return sum;
        }
        Count(sum, RunQueue(queue, deliverer, false, stop, entryId));
        // Count has just taken Stopped and Deferred from this pass. A stop that came too late for
        // the pass to notice is caught before the next wait, unless the entry is already finished.
        if (sum.Stopped) return sum;
    }
}

}  // namespace zp
