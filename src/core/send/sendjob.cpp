#include "send/sendjob.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include "send/domainrun.h"
#include "send/lookahead.h"
#include "util/pump.h"

namespace zp {

namespace {

constexpr std::size_t kMaxDomainChars = 300;

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Domain keys compared ignoring ASCII letter case, without copying them.
struct DomainHash {
    std::size_t operator()(std::string_view s) const {
        std::uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (char c : s) {
            h ^= static_cast<unsigned char>(AsciiLower(c));
            h *= 1099511628211ull;
        }
        return static_cast<std::size_t>(h);
    }
};
struct DomainEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
        return true;
    }
};

constexpr const char* kNotSentReason = "the send was cancelled before this recipient";

}  // namespace

const char* FailClassText(TFailClass failClass) {
    switch (failClass) {
        case TFailClass::Deferred:
            return "deferred";
        case TFailClass::Rejected:
            return "rejected";
        case TFailClass::Uncertain:
            return "delivery uncertain";
        case TFailClass::NotSent:
            return "not sent";
    }
    return "";
}

std::string_view RowAddress(std::string_view row) {
    const auto bar = row.find('|');
    return bar == std::string_view::npos ? std::string_view() : row.substr(bar + 1);
}

std::string_view AddressDomain(std::string_view address) {
    const auto at = address.find('@');
    if (at == std::string_view::npos) return {};
    const std::string_view domain = address.substr(at + 1);
    // Count characters, not bytes: a UTF-8 continuation byte (10xxxxxx) belongs
    // to the character before it.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if ((static_cast<unsigned char>(domain[i]) & 0xC0) == 0x80) continue;
        if (++chars > kMaxDomainChars) return domain.substr(0, i);
    }
    return domain;
}

// ---- a single session: the domain's delivery reports straight to the roles ----

class TSendJob::TLocalOutlet : public TOutlet {
  public:
    explicit TLocalOutlet(TSendJob& job) : job_(job) {}
    void Add(TSendCounter counter, std::int64_t delta) override { job_.AddCounter(counter, delta); }
    void Log(TLogKind kind, const std::string& text) override { job_.Log(kind, text); }
    void Mode(const std::string& text) override { job_.ViewMode(text); }
    void Domain(const std::string& text) override { job_.ViewDomain(text); }
    void Recipient(const std::string& text) override { job_.ViewRecipient(text); }
    void ClearProgress() override { job_.ViewClearProgress(); }
    void ProcessMessages() override { job_.ViewProcessMessages(); }
    void Unsent(const std::string& row, TFailClass failClass, const std::string& reason) override {
        job_.AddUnsent(row, failClass, reason);
    }
    bool Cancelled() override { return job_.Stopped(); }
    TNoContactAnswer AskNoContact() override {
        TNoContactAnswer answer = TNoContactAnswer::Cancel;
        if (job_.roles_.Prompt) {
            try {
                answer = job_.roles_.Prompt->AskNoContact();
            } catch (...) {
                answer = TNoContactAnswer::Cancel;  // the user could not be asked
            }
        }
        if (answer == TNoContactAnswer::Cancel) job_.RequestStop();
        return answer;
    }
    bool Collect(std::size_t limit, TRows& bucket, std::vector<TRowRef>& refs) override {
        if (job_.remaining_ == 0) return false;
        const std::uint32_t id = domainId;
        std::size_t& next = job_.domainNext_[id];
        const std::size_t end = job_.domainStart_[id + 1];
        while (bucket.size() < limit && next < end) {
            const TRowRef ref = job_.byDomain_[next++];
            job_.taken_[ref.list][ref.index] = true;
            bucket.push_back(std::move((*job_.lists_[ref.list])[ref.index]));
            refs.push_back(ref);
            --job_.remaining_;
        }
        return !bucket.empty();
    }

    std::uint32_t domainId = 0;

  private:
    TSendJob& job_;
};

// ---- several sessions: one domain on its own thread ----

struct TSendJob::TEvent {
    enum class Kind : std::uint8_t {
        Counter, Log, Mode, Domain, Recipient, ClearProgress, Unsent, Settled, ResolveEnded,
        Ask, Done
    };
    TWorker* worker = nullptr;
    Kind kind = Kind::Log;
    TSendCounter counter = TSendCounter::RecipientsTotal;
    std::int64_t delta = 0;
    TLogKind logKind = lkMsg;
    TFailClass failClass = TFailClass::Deferred;
    std::string text;
    std::string reason;
    std::vector<TRowRef> refs;
};

class TSendJob::TWorker : public TOutlet {
  public:
    TWorker(TSendJob& job, std::uint32_t domainId, std::string domain)
        : DomainId(domainId), run(*this, job.params_), job_(job) {
        run.Start(std::move(domain));
    }

    void Add(TSendCounter counter, std::int64_t delta) override {
        TEvent e = Make(TEvent::Kind::Counter);
        e.counter = counter;
        e.delta = delta;
        job_.Post(std::move(e));
    }
    void Log(TLogKind kind, const std::string& text) override {
        TEvent e = Make(TEvent::Kind::Log);
        e.logKind = kind;
        // Entries of several sessions mix in one log: each names its domain.
        e.text = kind == lkMXResolve ? text : run.domain_ + ": " + text;
        job_.Post(std::move(e));
    }
    void Mode(const std::string& text) override { Text(TEvent::Kind::Mode, text); }
    void Domain(const std::string& text) override { Text(TEvent::Kind::Domain, text); }
    void Recipient(const std::string& text) override { Text(TEvent::Kind::Recipient, text); }
    void ClearProgress() override { job_.Post(Make(TEvent::Kind::ClearProgress)); }
    void ProcessMessages() override { Pump(); }
    void Unsent(const std::string& row, TFailClass failClass, const std::string& reason) override {
        TEvent e = Make(TEvent::Kind::Unsent);
        e.text = row;
        e.failClass = failClass;
        e.reason = reason;
        job_.Post(std::move(e));
    }
    bool Cancelled() override { return cancel.load() || stop.stop_requested(); }
    TNoContactAnswer AskNoContact() override {
        {
            std::lock_guard<std::mutex> lock(verdictMutex_);
            verdict_ = kNoVerdict;
        }
        job_.Post(Make(TEvent::Kind::Ask));
        std::unique_lock<std::mutex> lock(verdictMutex_);
        // The run's stop wakes the wait by itself, whichever thread asked for it.
        verdictReady_.wait(lock, stop, [this] { return verdict_ != kNoVerdict || cancel.load(); });
        if (!Cancelled() && verdict_ == static_cast<int>(TNoContactAnswer::SendAgain))
            return TNoContactAnswer::SendAgain;
        cancel = true;
        return TNoContactAnswer::Cancel;
    }
    bool Collect(std::size_t limit, TRows& bucket, std::vector<TRowRef>& refs) override {
        while (bucket.size() < limit && next_ < rows.size()) {
            bucket.push_back(std::move(rows[next_].first));
            refs.push_back(rows[next_].second);
            ++next_;
        }
        return !bucket.empty();
    }
    void Settled(const std::vector<TRowRef>& settled) override {
        TEvent e = Make(TEvent::Kind::Settled);
        e.refs = settled;
        job_.Post(std::move(e));
    }
    void ResolveEnded() override { job_.Post(Make(TEvent::Kind::ResolveEnded)); }
    bool Prefetched(const std::string& server, TMXAnswer& answer) override {
        return job_.lookahead_ && job_.lookahead_->Take(DomainId, server, answer, stop);
    }

    // Engine side: the answer of the no-contact prompt.
    void Answer(TNoContactAnswer answer) {
        {
            std::lock_guard<std::mutex> lock(verdictMutex_);
            verdict_ = static_cast<int>(answer);
        }
        verdictReady_.notify_one();
    }

    void Main() {
        // This thread's pump: nothing to keep alive, only the stop to pass on to roles that
        // do not watch the stop token themselves.
        SetPumpHook([this] {
            if (!Cancelled()) return;
            try {
                roles->Cancel();
            } catch (...) {
            }
        });
        try {
            run.Deliver();
        } catch (...) {
            // Only resource exhaustion gets here: the rows not settled count as not sent.
        }
        SetPumpHook({});
        job_.Post(Make(TEvent::Kind::Done));
    }

    const std::uint32_t DomainId;
    TDomainRun run;
    std::unique_ptr<TSessionRoles> roles;
    std::vector<std::pair<std::string, TRowRef>> rows;  // the domain's rows, in bucket order
    std::atomic<bool> cancel{false};  // this session only (the job being left by an exception)
    std::stop_token stop;             // the run's
    std::thread thread;
    // Engine side only.
    bool resolving = true;  // in its lookup passes
    bool waiting = false;   // waiting for the no-contact answer
    bool done = false;

  private:
    static constexpr int kNoVerdict = -1;
    TEvent Make(TEvent::Kind kind) {
        TEvent e;
        e.worker = this;
        e.kind = kind;
        return e;
    }
    void Text(TEvent::Kind kind, const std::string& text) {
        TEvent e = Make(kind);
        e.text = text;
        job_.Post(std::move(e));
    }

    TSendJob& job_;
    std::size_t next_ = 0;
    std::mutex verdictMutex_;
    std::condition_variable_any verdictReady_;
    int verdict_ = kNoVerdict;
};

// ---- role calls: every error a role raises stops here ----

TSendJob::TSendJob()
    : local_(std::make_unique<TLocalOutlet>(*this)),
      portWatch_(std::make_unique<TPortWatch>()),
      run_(std::make_unique<TDomainRun>(*local_, params_)) {}

bool TSendJob::PortBlocked() const {
    return portWatch_->Blocked();
}

TSendJob::TSendJob(const TSendRoles& roles) : TSendJob() {
    roles_ = roles;
}

TSendJob::~TSendJob() {
    StopWorkers();
}

bool TSendJob::SmtpBusy() const {
    return run_->smtpBusy_;
}
const std::string& TSendJob::CurrentDomain() const {
    return run_->domain_;
}
bool TSendJob::DomainFound() const {
    return run_->domainFound_;
}
const TSendJob::TRows& TSendJob::Bucket() const {
    return run_->bucket_;
}

void TSendJob::AddCounter(TSendCounter counter, std::int64_t delta) {
    auto& value = counters_[static_cast<std::size_t>(counter)];
    value += delta;
    if (!roles_.View) return;
    try {
        roles_.View->ShowCounter(counter, value);
    } catch (...) {
    }
}

void TSendJob::Log(TLogKind kind, const std::string& text) {
    if (!roles_.Log) return;
    try {
        roles_.Log->AddLogEntry(kind, text);
    } catch (...) {
    }
}

void TSendJob::ViewMode(const std::string& text) {
    if (!roles_.View) return;
    try {
        roles_.View->SetMode(text);
    } catch (...) {
    }
}

void TSendJob::ViewDomain(const std::string& text) {
    if (!roles_.View) return;
    try {
        roles_.View->SetDomain(text);
    } catch (...) {
    }
}

void TSendJob::ViewRecipient(const std::string& text) {
    if (!roles_.View) return;
    try {
        roles_.View->SetRecipient(text);
    } catch (...) {
    }
}

void TSendJob::ViewClearProgress() {
    if (!roles_.View) return;
    try {
        roles_.View->ClearProgress();
    } catch (...) {
    }
}

void TSendJob::ViewProcessMessages() {
    if (!roles_.View) return;
    try {
        roles_.View->ProcessMessages();
    } catch (...) {
    }
}

// ---- run ----

TSendOutcome TSendJob::Run(TRows& to, TRows& cc, TRows& bcc, const TSendParams& params) {
    if (!roles_.Resolver || !roles_.Deliverer)
        throw std::logic_error("TSendJob::Run needs a resolver and a deliverer");
    params_ = params;
    params_.BucketSize = std::max(params_.BucketSize, 1);
    params_.DnsRetry = std::max(params_.DnsRetry, 0);
    params_.Sessions = std::clamp(params_.Sessions, 1, kMaxSessions);

    // 1. Start: a stop source of this run's, stopped by RequestCancel or the owner's token.
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = std::stop_source();
        runToken_ = stop_.get_token();
    }
    std::stop_callback outerStop(outer_, [this] { RequestStop(); });
    runThread_ = std::this_thread::get_id();
    cancelApplied_ = false;
    struct RunThreadReset {
        std::atomic<std::thread::id>& id;
        ~RunThreadReset() { id = std::thread::id(); }
    } runThreadReset{runThread_};
    try {
        roles_.Resolver->SetStopToken(runToken_);
        roles_.Deliverer->SetStopToken(runToken_);
    } catch (...) {
    }
    portWatch_->Reset(!params_.Relay);
    run_->SetRoles(roles_.Resolver, roles_.Deliverer, portWatch_.get());
    run_->Start(std::string());
    unsent_.clear();
    unsentDetails_.clear();
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        counters_[i] = 0;
        AddCounter(static_cast<TSendCounter>(i), 0);
    }
    lists_ = {&to, &cc, &bcc};
    try {
        IndexLists();
        AddCounter(TSendCounter::RecipientsTotal, static_cast<std::int64_t>(remaining_));
        // Known at the start, like the recipients: a run that ends early still says how
        // many domains it had.
        AddCounter(TSendCounter::DomainsTotal, static_cast<std::int64_t>(domainStart_.size() - 1));

        // One domain has nothing to share its log with: it runs as a single session.
        if (params_.Sessions > 1 && factory_ && domainStart_.size() > 2) {
            RunParallel();
        } else {
            // 2. Domain loop.
            while (remaining_ > 0 && !Stopped()) {
                NextDomain();
                run_->Deliver();
            }
            if (Stopped()) ReportNotSent();
        }
    } catch (...) {
        // Only resource exhaustion gets here (a session or thread that cannot be made): the
        // rows delivered or failed for good stay out of the lists, the others go back.
        const bool parallel = !unsentByDomain_.empty();
        StopWorkers();
        if (parallel) ListParallelUnsent();
        RestoreLists();
        throw;
    }
    RestoreLists();

    if (!Stopped()) return TSendOutcome::Completed;
    // 7. Cancelled.
    run_->Cancel();
    Log(lkMsg, "SEND CANCELED.");
    return TSendOutcome::Cancelled;
}

void TSendJob::IndexLists() {
    // The keys view into the rows, which stay in place until the index is built.
    std::unordered_map<std::string_view, std::uint32_t, DomainHash, DomainEqual> ids;
    std::vector<std::size_t> sizes;
    remaining_ = 0;
    for (auto& taken : taken_) taken.clear();
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        taken_[l].assign(rows.size(), false);
        rowDomain_[l].resize(rows.size());
        head_[l] = 0;
        remaining_ += rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto [it, added] = ids.try_emplace(AddressDomain(RowAddress(rows[i])),
                                               static_cast<std::uint32_t>(sizes.size()));
            if (added) sizes.push_back(0);
            ++sizes[it->second];
            rowDomain_[l][i] = it->second;
        }
    }
    // Counting sort by domain, stable: list order and row order are kept.
    domainStart_.assign(sizes.size() + 1, 0);
    for (std::size_t d = 0; d < sizes.size(); ++d) domainStart_[d + 1] = domainStart_[d] + sizes[d];
    domainNext_.assign(domainStart_.begin(), domainStart_.end() - 1);
    byDomain_.resize(remaining_);
    for (std::uint32_t l = 0; l < kLists; ++l)
        for (std::uint32_t i = 0; i < rowDomain_[l].size(); ++i)
            byDomain_[domainNext_[rowDomain_[l][i]]++] = {l, i};
    domainNext_.assign(domainStart_.begin(), domainStart_.end() - 1);
}

void TSendJob::RestoreLists() {
    // A bucket that was collected but neither failed nor delivered (a cancel
    // stopped it) goes back to the front of the lists its rows came from.
    TDomainRun& run = *run_;
    const bool giveBack = run.bucketPending_ && !run.bucketMailSent_;
    for (std::size_t l = 0; l < kLists; ++l) {
        TRows& rows = *lists_[l];
        if (taken_[l].size() != rows.size()) continue;  // indexing never reached it
        TRows left;
        left.reserve(rows.size());
        if (giveBack)
            for (std::size_t k = 0; k < run.bucketRefs_.size(); ++k)
                if (run.bucketRefs_[k].list == l) left.push_back(std::move(run.bucket_[k]));
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!taken_[l][i]) left.push_back(std::move(rows[i]));
        rows.swap(left);
        taken_[l].clear();
        rowDomain_[l].clear();
        settled_[l].clear();
    }
    if (giveBack) run.bucket_.clear();
    byDomain_.clear();
    domainStart_.clear();
    domainNext_.clear();
    run.bucketRefs_.clear();
    run.bucketPending_ = false;
    lists_ = {};
}

bool TSendJob::NextDomain() {
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        while (head_[l] < rows.size() && taken_[l][head_[l]]) ++head_[l];
        if (head_[l] == rows.size()) continue;
        run_->Start(std::string(AddressDomain(RowAddress(rows[head_[l]]))));
        local_->domainId = rowDomain_[l][head_[l]];
        return true;
    }
    return false;
}

// ---- several sessions at once ----

void TSendJob::Post(TEvent event) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(event));
    }
    queueReady_.notify_one();
}

std::string TSendJob::DomainName(std::uint32_t domain) const {
    const TRowRef head = byDomain_[domainStart_[domain]];
    return std::string(AddressDomain(RowAddress((*lists_[head.list])[head.index])));
}

void TSendJob::StartWorker(std::uint32_t domain) {
    const std::size_t first = domainStart_[domain], end = domainStart_[domain + 1];
    auto worker = std::make_unique<TWorker>(*this, domain, DomainName(domain));
    worker->rows.reserve(end - first);
    for (std::size_t k = first; k < end; ++k) {
        const TRowRef ref = byDomain_[k];
        worker->rows.emplace_back((*lists_[ref.list])[ref.index], ref);
    }
    worker->stop = runToken_;
    worker->roles = factory_(worker->run);
    if (!worker->roles) throw std::logic_error("TSendJob: the session factory made no roles");
    worker->roles->SetStopToken(runToken_);
    worker->run.SetRoles(&worker->roles->Resolver(), &worker->roles->Deliverer(), portWatch_.get());
    TWorker* w = worker.get();
    workers_.push_back(std::move(worker));
    w->thread = std::thread([w] { w->Main(); });
}

void TSendJob::RunParallel() {
    const auto domains = static_cast<std::uint32_t>(domainStart_.size() - 1);
    for (std::size_t l = 0; l < kLists; ++l) settled_[l].assign(lists_[l]->size(), false);
    unsentByDomain_.assign(domains, {});
    std::uint32_t next = 0;
    auto anyWaiting = [this] {
        return std::any_of(workers_.begin(), workers_.end(),
                           [](const auto& w) { return w->waiting; });
    };
    // The domains after the first sessions' are looked up ahead, asking the name server
    // their first query goes to.
    const auto sessions = static_cast<std::uint32_t>(params_.Sessions);
    const std::string& firstServer = params_.NameServer1Address.empty()
                                         ? params_.NameServer2Address
                                         : params_.NameServer1Address;
    if (lookaheadFactory_ && !firstServer.empty() && domains > sessions)
        lookahead_ = std::make_unique<TLookahead>(lookaheadFactory_, firstServer,
                                                  static_cast<int>(std::min(sessions, domains - sessions)),
                                                  runToken_);
    std::uint32_t wanted = 0;
    for (;;) {
        // While sessions wait for the no-contact answer no further domain starts, nor a
        // lookup ahead: its lookup would only fail the same way.
        if (Stopped() && !cancelApplied_) ApplyCancel();
        while (!Stopped() && next < domains &&
               workers_.size() < static_cast<std::size_t>(params_.Sessions) && !anyWaiting())
            StartWorker(next++);
        if (lookahead_ && !Stopped() && !anyWaiting()) {
            wanted = std::max(wanted, next);
            const std::uint32_t end = std::min(domains, next + 2 * sessions);
            for (; wanted < end; ++wanted) lookahead_->Want(wanted, DomainName(wanted));
        }
        if (workers_.empty()) break;
        TakeEvents(std::chrono::milliseconds(10));
        if (!Stopped()) AskForWaitingSessions();
        Pump();  // the calling thread's pump: the window stays alive, Cancel may come
    }
    lookahead_.reset();
    ListParallelUnsent();
}

// Domain by domain, as a single session would list them; then what was never settled.
void TSendJob::ListParallelUnsent() {
    for (auto& rows : unsentByDomain_)
        for (auto& row : rows) {
            unsent_.push_back(row.Row);
            unsentDetails_.push_back(std::move(row));
        }
    unsentByDomain_.clear();
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Settled rows leave the list; the others stay in their places.
            taken_[l][i] = settled_[l][i];
            if (!taken_[l][i]) AddUnsent(rows[i], TFailClass::NotSent, kNotSentReason);
        }
    }
}

void TSendJob::TakeEvents(std::chrono::milliseconds wait) {
    std::vector<TEvent> events;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (queue_.empty()) queueReady_.wait_for(lock, wait, [this] { return !queue_.empty(); });
        events.swap(queue_);
    }
    for (TEvent& e : events) Apply(e);
}

void TSendJob::Apply(TEvent& e) {
    TWorker& w = *e.worker;
    switch (e.kind) {
        case TEvent::Kind::Counter:
            AddCounter(e.counter, e.delta);
            break;
        case TEvent::Kind::Log:
            Log(e.logKind, e.text);
            break;
        case TEvent::Kind::Mode:
            ViewMode(e.text);
            break;
        case TEvent::Kind::Domain:
            ViewDomain(e.text);
            break;
        case TEvent::Kind::Recipient:
            ViewRecipient(e.text);
            break;
        case TEvent::Kind::ClearProgress:
            ViewClearProgress();
            break;
        case TEvent::Kind::Unsent:
            unsentByDomain_[w.DomainId].push_back({std::move(e.text), e.failClass, e.reason});
            break;
        case TEvent::Kind::Settled:
            for (const TRowRef& ref : e.refs) settled_[ref.list][ref.index] = true;
            break;
        case TEvent::Kind::ResolveEnded:
            w.resolving = false;
            break;
        case TEvent::Kind::Ask:
            w.resolving = false;
            w.waiting = true;
            if (Stopped()) {
                w.waiting = false;
                w.Answer(TNoContactAnswer::Cancel);
            }
            break;
        case TEvent::Kind::Done: {
            if (w.thread.joinable()) w.thread.join();
            auto it = std::find_if(workers_.begin(), workers_.end(),
                                   [&w](const auto& p) { return p.get() == &w; });
            // Events of this worker may still wait in the list being applied: it is freed
            // only after them, as Done is its last event.
            workers_.erase(it);
            break;
        }
    }
}

// The prompt is shown once every session still looking up has either made contact or is
// waiting for it too; the answer goes to every waiting session.
void TSendJob::AskForWaitingSessions() {
    bool waiting = false;
    for (const auto& w : workers_) {
        if (w->resolving) return;
        waiting = waiting || w->waiting;
    }
    if (!waiting) return;
    TNoContactAnswer answer = TNoContactAnswer::Cancel;
    if (roles_.Prompt) {
        try {
            answer = roles_.Prompt->AskNoContact();
        } catch (...) {
            answer = TNoContactAnswer::Cancel;  // the user could not be asked
        }
    }
    if (answer == TNoContactAnswer::Cancel) {
        RequestStop();
        ApplyCancel();
        return;
    }
    for (const auto& w : workers_) {
        if (!w->waiting) continue;
        w->waiting = false;
        w->resolving = true;
        w->Answer(TNoContactAnswer::SendAgain);
    }
}

// Cancels and joins every session (a run left by an exception, or the job destroyed).
void TSendJob::StopWorkers() {
    for (const auto& w : workers_) {
        w->cancel = true;
        w->Answer(TNoContactAnswer::Cancel);
    }
    if (lookahead_) lookahead_->Cancel();
    for (const auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    lookahead_.reset();
    // What the sessions reported before they ended still counts: a delivered row must never
    // go back to its list, or the next send delivers it twice.
    std::vector<TEvent> events;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        events.swap(queue_);
    }
    for (TEvent& e : events) {
        if (e.kind == TEvent::Kind::Done || e.kind == TEvent::Kind::Ask) continue;
        if (e.kind == TEvent::Kind::Unsent && unsentByDomain_.size() <= e.worker->DomainId)
            continue;
        Apply(e);
    }
    workers_.clear();
    // Rows settled for good leave their lists; the others stay (RestoreLists).
    for (std::size_t l = 0; l < kLists; ++l)
        if (settled_[l].size() == taken_[l].size())
            for (std::size_t i = 0; i < settled_[l].size(); ++i)
                taken_[l][i] = taken_[l][i] || settled_[l][i];
}

void TSendJob::AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason) {
    unsent_.push_back(row);
    unsentDetails_.push_back({row, failClass, reason});
}

// A cancelled run lists every row it did not deliver: the bucket under way and every row
// never taken. They also go back to their lists.
void TSendJob::ReportNotSent() {
    const TDomainRun& run = *run_;
    if (run.bucketPending_ && !run.bucketMailSent_)
        for (const std::string& row : run.bucket_)
            AddUnsent(row, TFailClass::NotSent, kNotSentReason);
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        if (taken_[l].size() != rows.size()) continue;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!taken_[l][i]) AddUnsent(rows[i], TFailClass::NotSent, kNotSentReason);
    }
}

void TSendJob::RequestStop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stop_.request_stop();
}

bool TSendJob::CancelRequested() const {
    std::lock_guard<std::mutex> lock(stopMutex_);
    return stop_.stop_requested();
}

void TSendJob::RequestCancel() {
    // Every wait of the run watches the run's token: the sessions, the lookups ahead and the
    // engine's own loop see the stop within one wait slice.
    RequestStop();
    // Called from inside a wait of the run's own thread (the pump): a deliverer that does not
    // watch the token is aborted at once as well.
    if (runThread_.load() == std::this_thread::get_id()) run_->Cancel();
}

// On the engine's thread, once a stop was seen: sessions waiting for the no-contact answer get
// Cancel, and the lookups ahead end.
void TSendJob::ApplyCancel() {
    cancelApplied_ = true;
    for (const auto& w : workers_) {
        w->cancel = true;
        if (w->waiting) {
            w->waiting = false;
            w->Answer(TNoContactAnswer::Cancel);
        }
    }
    if (lookahead_) lookahead_->Cancel();
}

// ---- deliverer notifications of a single-session run ----

void TSendJob::HandleSending() {
    run_->HandleSending();
}

void TSendJob::HandleAddressRejected(const std::string& TheAddress,
                                     const std::string& ServerReply, bool& Proceed) {
    run_->HandleAddressRejected(TheAddress, ServerReply, Proceed);
}

void TSendJob::HandleMailSent() {
    run_->HandleMailSent();
}

void TSendJob::HandleTlsStatus(const std::string& Text) {
    run_->HandleTlsStatus(Text);
}

void TSendJob::HandleLog(TLogKind Kind, const std::string& Text) {
    Log(Kind, Text);
}

void TSendJob::HandleError(std::string& Msg) {
    run_->HandleError(Msg);
}

}  // namespace zp
