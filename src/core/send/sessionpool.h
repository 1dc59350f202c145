// The session pool of a run: the sessions that deliver the run's domains, one domain each,
// and the queue through which they report to the engine's thread.
//
// A pool of one slot runs its session inline, on the engine's thread: its reports are applied
// at once, and the no-contact prompt is asked there. A pool of several slots runs each session
// on a thread of its own, with its own resolver and deliverer (made by the session factory on
// the engine's thread); their reports wait in the queue until the engine takes them. Either
// way a session is a TDomainRun behind a TOutlet, and the engine sees the same reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "send/domainrun.h"
#include "send/sendjob.h"
#include "send/sendroles.h"

namespace zp {

class TSession;

// What a session reports.
struct TSessionEvent {
    enum class Kind : std::uint8_t {
        Counter, Log, Mode, Domain, Recipient, ClearProgress, Unsent, Settled, ResolveEnded,
        Ask, Done
    };
    TSession* session = nullptr;
    Kind kind = Kind::Log;
    TSendCounter counter = TSendCounter::RecipientsTotal;
    std::int64_t delta = 0;
    TLogKind logKind = lkMsg;
    TFailClass failClass = TFailClass::Deferred;
    std::string text;
    std::string reason;
    std::vector<TSendJob::TRowRef> refs;
};

// One session: one domain's delivery, inline or on its own thread.
class TSession : public TOutlet {
  public:
    using TRows = TSendJob::TRows;
    using TRowRef = TSendJob::TRowRef;

    TSession(class TSessionPool& pool, std::uint32_t domainId, std::string domain,
             std::vector<std::pair<std::string, TRowRef>> rows);

    void Add(TSendCounter counter, std::int64_t delta) override;
    void Log(TLogKind kind, const std::string& text) override;
    void Mode(const std::string& text) override { Text(TSessionEvent::Kind::Mode, text); }
    void Domain(const std::string& text) override { Text(TSessionEvent::Kind::Domain, text); }
    void Recipient(const std::string& text) override {
        Text(TSessionEvent::Kind::Recipient, text);
    }
    void ClearProgress() override { Emit(Make(TSessionEvent::Kind::ClearProgress)); }
    void ProcessMessages() override;
    void Unsent(const std::string& row, TFailClass failClass, const std::string& reason) override;
    bool Cancelled() override;
    TNoContactAnswer AskNoContact() override;
    bool Collect(std::size_t limit, TRows& bucket, std::vector<TRowRef>& refs) override;
    void Settled(const std::vector<TRowRef>& settled) override;
    void ResolveEnded() override { Emit(Make(TSessionEvent::Kind::ResolveEnded)); }
    bool Prefetched(const std::string& server, TMXAnswer& answer) override;

    // Engine side: the answer of the no-contact prompt.
    void Answer(TNoContactAnswer answer);
    // Delivers the domain (on the session's thread, or inline).
    void Main();

    const std::uint32_t DomainId;
    TDomainRun run;
    std::unique_ptr<TSessionRoles> roles;  // a threaded session's own
    std::atomic<bool> cancel{false};       // this session only (the pool being emptied)
    std::thread thread;
    // Engine side only.
    bool resolving = true;  // in its lookup passes
    bool waiting = false;   // waiting for the no-contact answer

  private:
    static constexpr int kNoVerdict = -1;
    TSessionEvent Make(TSessionEvent::Kind kind) {
        TSessionEvent e;
        e.session = this;
        e.kind = kind;
        return e;
    }
    void Text(TSessionEvent::Kind kind, const std::string& text) {
        TSessionEvent e = Make(kind);
        e.text = text;
        Emit(std::move(e));
    }
    void Emit(TSessionEvent event);

    TSessionPool& pool_;
    std::vector<std::pair<std::string, TRowRef>> rows_;  // the domain's rows, in bucket order
    std::size_t next_ = 0;
    std::mutex verdictMutex_;
    std::condition_variable_any verdictReady_;
    int verdict_ = kNoVerdict;
};

// The sessions of one run (see the top of this file).
class TSessionPool {
  public:
    TSessionPool(TSessionHost& host, const TSendParams& params, TPortWatch& portWatch)
        : host_(host), params_(params), portWatch_(portWatch) {}
    ~TSessionPool() { StopAll(); }
    TSessionPool(const TSessionPool&) = delete;
    TSessionPool& operator=(const TSessionPool&) = delete;

    // A run's start: `slots` sessions at once (1: inline), watching `stop`. An inline session
    // uses `resolver` and `deliverer`, whose notifications the owner passes to Inline().run.
    void Reset(int slots, std::stop_token stop, TResolverRole* resolver,
               TDelivererRole* deliverer);
    int Slots() const { return slots_; }
    bool Threaded() const { return slots_ > 1; }
    // The sessions under way (threaded), or 0.
    std::size_t Busy() const { return sessions_.size(); }
    bool AnyWaiting() const;
    // Every session under way has made contact or is waiting for the no-contact answer, and
    // one is waiting.
    bool ReadyToAsk() const;
    // Passes the answer to every session waiting for it.
    void AnswerWaiting(TNoContactAnswer answer);

    // Delivers domain `domainId` with its rows: inline, to its end, or on a new thread with
    // roles from `factory` (may throw: no thread, no roles).
    void Start(std::uint32_t domainId, std::string domain,
               std::vector<std::pair<std::string, TSendJob::TRowRef>> rows,
               const TSessionFactory& factory);
    // Takes the queued reports (waiting up to `wait` for the first) and applies them.
    void TakeEvents(std::chrono::milliseconds wait);
    // The stop was seen: sessions waiting for the no-contact answer get Cancel.
    void CancelAll();
    // Cancels and joins every session, applying what they reported before they ended (a run
    // left by an exception, or the engine destroyed).
    void StopAll();

    // The inline session (the last one run), for the engine's notification handlers and
    // accessors; null before the first.
    TSession* Inline() const { return inline_.get(); }

  private:
    friend class TSession;
    void Post(TSessionEvent event);
    void Dispatch(TSessionEvent& event);

    TSessionHost& host_;
    const TSendParams& params_;
    TPortWatch& portWatch_;
    int slots_ = 1;
    std::stop_token stop_;
    TResolverRole* resolver_ = nullptr;
    TDelivererRole* deliverer_ = nullptr;
    std::unique_ptr<TSession> inline_;
    std::vector<std::unique_ptr<TSession>> sessions_;
    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::vector<TSessionEvent> queue_;
};

}  // namespace zp
