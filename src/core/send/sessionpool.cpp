/*
 * Carries each session's reports to the engine and the engine's answers back. A session wraps each
 * outlet call in an event, and Emit either dispatches it on the spot or queues it under
 * queueMutex_. The engine drains the queue with TakeEvents, and Dispatch keeps the session flags
 * up to date or hands the event to the host. The no-contact question is the one round trip: the
 * session thread sleeps on verdictReady_ until Answer stores a verdict. Reset comes before the
 * Start calls of a run, and StopAll must run before anything the sessions use goes away.
 */
#include "send/sessionpool.h"

#include <algorithm>
#include <stdexcept>

#include "util/pump.h"

namespace zp {

// ---- one session ----

TSession::TSession(TSessionPool& pool, std::uint32_t domainId, std::string domain,
                   std::vector<std::pair<std::string, TRowRef>> rows)
    : DomainId(domainId), run(*this, pool.params_), pool_(pool), rows_(std::move(rows)) {
    // The run is started in the body because the member run is built before pool_ and rows_, so
    // the outlet functions cannot be used until now.
    run.Start(std::move(domain));
}

void TSession::Emit(TSessionEvent event) {
    if (pool_.Threaded())
        pool_.Post(std::move(event));
    else
        pool_.Dispatch(event);
}

void TSession::Add(TSendCounter counter, std::int64_t delta) {
    TSessionEvent e = Make(TSessionEvent::Kind::Counter);
    e.counter = counter;
    e.delta = delta;
    Emit(std::move(e));
}

void TSession::Log(TLogKind kind, const std::string& text) {
    TSessionEvent e = Make(TSessionEvent::Kind::Log);
    e.logKind = kind;
    // Entries of several sessions mix in one log: each names its domain (the lookup entry is
    // the domain).
    e.text = pool_.Threaded() && kind != lkMXResolve ? run.domain_ + ": " + text : text;
    Emit(std::move(e));
}

void TSession::ProcessMessages() {
    if (pool_.Threaded())
        Pump();  // this thread's pump: it passes the stop on to the roles
    else
        pool_.host_.ProcessMessages();
}

void TSession::Unsent(const std::string& row, TFailClass failClass, const std::string& reason) {
    TSessionEvent e = Make(TSessionEvent::Kind::Unsent);
    e.text = row;
    e.failClass = failClass;
    e.reason = reason;
    Emit(std::move(e));
}

// True for two reasons: this session's own flag, which stays set once raised, or the stop of the
// whole run.
bool TSession::Cancelled() {
    return cancel.load() || pool_.stop_.stop_requested();
}

TNoContactAnswer TSession::AskNoContact() {
    if (!pool_.Threaded()) return pool_.host_.AskNoContact();
    {
        // The old verdict is cleared before Ask is posted. Clearing it afterwards could wipe out
        // an answer that had already arrived, and the session would keep waiting.
        std::lock_guard<std::mutex> lock(verdictMutex_);
        verdict_ = kNoVerdict;
    }
    pool_.Post(Make(TSessionEvent::Kind::Ask));
    std::unique_lock<std::mutex> lock(verdictMutex_);
    // The run's stop wakes the wait by itself, whichever thread asked for it.
    verdictReady_.wait(lock, pool_.stop_,
                       [this] { return verdict_ != kNoVerdict || cancel.load(); });
    // The wait also ends on a stop or a cancel, with the verdict possibly still kNoVerdict, so
    // anything but a clear SendAgain counts as Cancel.
    if (!Cancelled() && verdict_ == static_cast<int>(TNoContactAnswer::SendAgain))
        return TNoContactAnswer::SendAgain;
    // Raising the flag makes later Cancelled() calls agree with the answer given here.
    cancel = true;
    return TNoContactAnswer::Cancel;
}

// Tops the bucket up to the limit, moving the row texts out of rows_, so a row is handed out once.
// With 5 rows, limit 2 and an empty bucket each time, the calls yield 2, 2 and 1 rows, then false.
// Rows already in the bucket count towards the limit.
bool TSession::Collect(std::size_t limit, TRows& bucket, std::vector<TRowRef>& refs) {
    while (bucket.size() < limit && next_ < rows_.size()) {
        bucket.push_back(std::move(rows_[next_].first));
        refs.push_back(rows_[next_].second);
        ++next_;
    }
    return !bucket.empty();
}

void TSession::Settled(const std::vector<TRowRef>& settled) {
    TSessionEvent e = Make(TSessionEvent::Kind::Settled);
    e.refs = settled;
    Emit(std::move(e));
}

// An inline session gets false without the host being asked.
bool TSession::Prefetched(const std::string& server, TMXAnswer& answer) {
    return pool_.Threaded() && pool_.host_.Prefetched(DomainId, server, answer, pool_.stop_);
}

void TSession::Answer(TNoContactAnswer answer) {
    {
        std::lock_guard<std::mutex> lock(verdictMutex_);
        verdict_ = static_cast<int>(answer);
    }
    verdictReady_.notify_one();
}

void TSession::Main() {
    if (!pool_.Threaded()) {
        run.Deliver();
        return;
    }
    // This thread's pump: nothing to keep alive, only the stop to pass on to roles that do
    // not watch the stop token themselves.
    SetPumpHook([this] {
        if (!Cancelled()) return;
        // An exception from Cancel is dropped so that it does not break into the code that called
        // the pump.
        try {
            roles->Cancel();
        } catch (...) {
        }
    });
    // An exception leaving a thread's function would end the whole program, so none may pass this
    // point.
    try {
        run.Deliver();
    } catch (...) {
        // Only resource exhaustion gets here: the rows not settled count as not sent.
    }
    SetPumpHook({});
    // Done must be the last thing posted: on it the engine joins this thread and frees the
    // session.
    pool_.Post(Make(TSessionEvent::Kind::Done));
}

// ---- the pool ----

void TSessionPool::Reset(int slots, std::stop_token stop, TResolverRole* resolver,
                         TDelivererRole* deliverer) {
    // The old sessions are joined first, since their threads read stop_ without a lock and use the
    // roles of their run.
    StopAll();
    // Zero or a negative count becomes 1, an inline pool.
    slots_ = std::max(slots, 1);
    stop_ = std::move(stop);
    resolver_ = resolver;
    deliverer_ = deliverer;
    inline_.reset();
}

bool TSessionPool::AnyWaiting() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& s) { return s->waiting; });
}

// One session still resolving is enough for false, even if others wait, so that one prompt can
// serve them together. An empty pool also gives false.
bool TSessionPool::ReadyToAsk() const {
    bool waiting = false;
    for (const auto& s : sessions_) {
        if (s->resolving) return false;
        waiting = waiting || s->waiting;
    }
    return waiting;
}

void TSessionPool::AnswerWaiting(TNoContactAnswer answer) {
    for (const auto& s : sessions_) {
        if (!s->waiting) continue;
        s->waiting = false;
        // A session told to send again goes back to its lookups, so ReadyToAsk holds off the next
        // prompt until it reports once more.
        if (answer == TNoContactAnswer::SendAgain) s->resolving = true;
        s->Answer(answer);
    }
}

void TSessionPool::Start(std::uint32_t domainId, std::string domain,
                         std::vector<std::pair<std::string, TSendJob::TRowRef>> rows,
                         const TSessionFactory& factory) {
    if (!Threaded()) {
        inline_ = std::make_unique<TSession>(*this, domainId, std::move(domain), std::move(rows));
        inline_->run.SetRoles(resolver_, deliverer_, &portWatch_);
        inline_->Main();
        return;
    }
    auto session = std::make_unique<TSession>(*this, domainId, std::move(domain), std::move(rows));
    // Roles are made and wired before the thread exists, so a factory that throws leaves no
    // half-started session in the list.
    session->roles = factory(session->run);
    if (!session->roles) throw std::logic_error("TSendJob: the session factory made no roles");
    session->roles->SetStopToken(stop_);
    session->run.SetRoles(&session->roles->Resolver(), &session->roles->Deliverer(),
                          &portWatch_);
    TSession* s = session.get();
    // The session is listed before its thread starts: if the list cannot grow, no running thread
    // is left without an owner. If the thread cannot start, the entry is taken out again.
    sessions_.push_back(std::move(session));
    try {
        s->thread = std::thread([s] { s->Main(); });
    } catch (...) {
        sessions_.pop_back();
        throw;
    }
}

void TSessionPool::Post(TSessionEvent event) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(event));
    }
    queueReady_.notify_one();
}

void TSessionPool::TakeEvents(std::chrono::milliseconds wait) {
    std::vector<TSessionEvent> events;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (queue_.empty()) queueReady_.wait_for(lock, wait, [this] { return !queue_.empty(); });
        // The swap empties the queue in one step, and the events are applied after the lock is
        // released, so sessions can go on posting meanwhile.
        events.swap(queue_);
    }
    for (TSessionEvent& e : events) Dispatch(e);
}

void TSessionPool::Dispatch(TSessionEvent& e) {
    TSession& s = *e.session;
    switch (e.kind) {
        case TSessionEvent::Kind::ResolveEnded:
            s.resolving = false;
            break;
        case TSessionEvent::Kind::Ask:
            s.resolving = false;
            s.waiting = true;
            // A question that arrives after the stop is answered here at once, without waiting for
            // a prompt.
            if (stop_.stop_requested()) {
                s.waiting = false;
                s.Answer(TNoContactAnswer::Cancel);
            }
            break;
        case TSessionEvent::Kind::Done: {
            if (s.thread.joinable()) s.thread.join();
            auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                   [&s](const auto& p) { return p.get() == &s; });
            // Reports of this session may still wait in the list being applied: it is freed
            // only after them, as Done is its last report.
            sessions_.erase(it);
            break;
        }
        default:
            host_.Apply(e);
            break;
    }
}

// Does not join: the sessions wind down by themselves and leave the list through their Done
// events.
void TSessionPool::CancelAll() {
    for (const auto& s : sessions_) {
        s->cancel = true;
        if (s->waiting) {
            s->waiting = false;
            s->Answer(TNoContactAnswer::Cancel);
        }
    }
}

void TSessionPool::StopAll() {
    // Every session is cancelled before the first join, so they wind down side by side. The flag
    // is set before Answer, so a session that asks later, and clears its verdict, still does not
    // sleep.
    for (const auto& s : sessions_) {
        s->cancel = true;
        s->Answer(TNoContactAnswer::Cancel);
    }
    for (const auto& s : sessions_)
        if (s->thread.joinable()) s->thread.join();
    // What the sessions reported before they ended still counts: a delivered row must never
    // go back to its list, or the next send delivers it twice.
    std::vector<TSessionEvent> events;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        events.swap(queue_);
    }
    // Done and Ask are passed over, as the threads are already joined and nobody waits for a
    // reply.
    for (TSessionEvent& e : events)
        if (e.kind != TSessionEvent::Kind::Done && e.kind != TSessionEvent::Kind::Ask)
            host_.Apply(e);
    // The sessions are freed last because the events just applied still point to them.
    sessions_.clear();
}

}  // namespace zp
