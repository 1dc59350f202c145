#include "send/sendjob.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "send/domainrun.h"
#include "send/lookahead.h"
#include "send/sessionpool.h"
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

// ---- the engine ----

TSendJob::TSendJob()
    : portWatch_(std::make_unique<TPortWatch>()),
      pool_(std::make_unique<TSessionPool>(static_cast<TSessionHost&>(*this), params_,
                                           *portWatch_)) {}

TSendJob::TSendJob(const TSendRoles& roles) : TSendJob() {
    roles_ = roles;
}

TSendJob::~TSendJob() {
    if (lookahead_) lookahead_->Cancel();
    pool_->StopAll();
    lookahead_.reset();
}

bool TSendJob::PortBlocked() const {
    return portWatch_->Blocked();
}

TDomainRun* TSendJob::InlineRun() const {
    TSession* session = pool_->Inline();
    return session ? &session->run : nullptr;
}

bool TSendJob::SmtpBusy() const {
    const TDomainRun* run = InlineRun();
    return run && run->smtpBusy_;
}
const std::string& TSendJob::CurrentDomain() const {
    static const std::string none;
    const TDomainRun* run = InlineRun();
    return run ? run->domain_ : none;
}
bool TSendJob::DomainFound() const {
    const TDomainRun* run = InlineRun();
    return run && run->domainFound_;
}
const TSendJob::TRows& TSendJob::Bucket() const {
    static const TRows none;
    const TDomainRun* run = InlineRun();
    return run ? run->bucket_ : none;
}

// ---- role calls: every error a role raises stops here ----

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

TNoContactAnswer TSendJob::AskNoContact() {
    TNoContactAnswer answer = TNoContactAnswer::Cancel;
    if (roles_.Prompt) {
        try {
            answer = roles_.Prompt->AskNoContact();
        } catch (...) {
            answer = TNoContactAnswer::Cancel;  // the user could not be asked
        }
    }
    if (answer == TNoContactAnswer::Cancel) RequestStop();
    return answer;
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
    pool_->Reset(1, runToken_, roles_.Resolver, roles_.Deliverer);
    unsent_.clear();
    unsentDetails_.clear();
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        counters_[i] = 0;
        AddCounter(static_cast<TSendCounter>(i), 0);
    }
    lists_ = {&to, &cc, &bcc};
    try {
        IndexLists();
        AddCounter(TSendCounter::RecipientsTotal, static_cast<std::int64_t>(byDomain_.size()));
        // Known at the start, like the recipients: a run that ends early still says how
        // many domains it had.
        AddCounter(TSendCounter::DomainsTotal, static_cast<std::int64_t>(domainOpen_.size()));
        Schedule();
    } catch (...) {
        // Only resource exhaustion gets here (a session or thread that cannot be made): what
        // the sessions reported still counts, so delivered rows never go back to the lists.
        if (lookahead_) lookahead_->Cancel();
        pool_->StopAll();
        lookahead_.reset();
        Finish();
        throw;
    }
    Finish();

    if (!Stopped()) return TSendOutcome::Completed;
    // 7. Cancelled.
    if (TDomainRun* run = InlineRun()) run->Cancel();
    Log(lkMsg, "SEND CANCELED.");
    return TSendOutcome::Cancelled;
}

void TSendJob::IndexLists() {
    // The keys view into the rows, which stay in place until the index is built.
    std::unordered_map<std::string_view, std::uint32_t, DomainHash, DomainEqual> ids;
    std::vector<std::size_t> sizes;
    std::size_t rows = 0;
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& list = *lists_[l];
        state_[l].assign(list.size(), TRowState::Waiting);
        rowDomain_[l].resize(list.size());
        rows += list.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto [it, added] = ids.try_emplace(AddressDomain(RowAddress(list[i])),
                                               static_cast<std::uint32_t>(sizes.size()));
            if (added) sizes.push_back(0);
            ++sizes[it->second];
            rowDomain_[l][i] = it->second;
        }
    }
    // Counting sort by domain, stable: list order and row order are kept.
    domainStart_.assign(sizes.size() + 1, 0);
    for (std::size_t d = 0; d < sizes.size(); ++d) domainStart_[d + 1] = domainStart_[d] + sizes[d];
    std::vector<std::size_t> next(domainStart_.begin(), domainStart_.end() - 1);
    byDomain_.resize(rows);
    for (std::uint32_t l = 0; l < kLists; ++l)
        for (std::uint32_t i = 0; i < rowDomain_[l].size(); ++i)
            byDomain_[next[rowDomain_[l][i]]++] = {l, i};
    domainOpen_ = std::move(sizes);
    unsentByDomain_.assign(domainOpen_.size(), {});
}

std::string TSendJob::DomainName(std::uint32_t domain) const {
    const TRowRef head = byDomain_[domainStart_[domain]];
    return std::string(AddressDomain(RowAddress((*lists_[head.list])[head.index])));
}

std::vector<std::pair<std::string, TSendJob::TRowRef>> TSendJob::DomainRows(std::uint32_t domain) {
    std::vector<std::pair<std::string, TRowRef>> rows;
    rows.reserve(domainStart_[domain + 1] - domainStart_[domain]);
    for (std::size_t k = domainStart_[domain]; k < domainStart_[domain + 1]; ++k) {
        const TRowRef ref = byDomain_[k];
        state_[ref.list][ref.index] = TRowState::InFlight;
        rows.emplace_back((*lists_[ref.list])[ref.index], ref);
    }
    return rows;
}

// 2. The domain loop, for one session or several: a session of a single slot runs inline and
// has ended when Start returns; several run on threads of their own and report through the
// pool's queue.
void TSendJob::Schedule() {
    const auto domains = static_cast<std::uint32_t>(domainOpen_.size());
    // One domain has nothing to share its log with: it runs inline.
    const int slots = factory_ && domains > 1 ? params_.Sessions : 1;
    pool_->Reset(slots, runToken_, roles_.Resolver, roles_.Deliverer);
    // The domains after the first sessions' are looked up ahead, asking the name server
    // their first query goes to.
    const auto sessions = static_cast<std::uint32_t>(slots);
    const std::string& firstServer = params_.NameServer1Address.empty()
                                         ? params_.NameServer2Address
                                         : params_.NameServer1Address;
    if (slots > 1 && lookaheadFactory_ && !firstServer.empty() && domains > sessions)
        lookahead_ = std::make_unique<TLookahead>(
            lookaheadFactory_, firstServer,
            static_cast<int>(std::min(sessions, domains - sessions)), runToken_);
    std::uint32_t next = 0, wanted = 0;
    for (;;) {
        if (Stopped() && !cancelApplied_) ApplyCancel();
        // While sessions wait for the no-contact answer no further domain starts, nor a
        // lookup ahead: its lookup would only fail the same way.
        while (!Stopped() && next < domains && pool_->Busy() < sessions && !pool_->AnyWaiting()) {
            const std::uint32_t domain = next++;
            pool_->Start(domain, DomainName(domain), DomainRows(domain), factory_);
        }
        if (lookahead_ && !Stopped() && !pool_->AnyWaiting()) {
            wanted = std::max(wanted, next);
            const std::uint32_t end = std::min(domains, next + 2 * sessions);
            for (; wanted < end; ++wanted) lookahead_->Want(wanted, DomainName(wanted));
        }
        if (pool_->Busy() == 0) break;
        pool_->TakeEvents(std::chrono::milliseconds(10));
        if (!Stopped()) AskForWaitingSessions();
        Pump();  // the calling thread's pump: the window stays alive, Cancel may come
    }
    lookahead_.reset();
}

// The failed rows domain by domain, in order of first appearance; then, after a stop, every
// row not settled, in list order, as not sent. Settled rows leave their lists; the others
// stay in their places.
void TSendJob::Finish() {
    for (auto& rows : unsentByDomain_)
        for (auto& row : rows) {
            unsent_.push_back(row.Row);
            unsentDetails_.push_back(std::move(row));
        }
    unsentByDomain_.clear();
    for (std::size_t l = 0; l < kLists; ++l) {
        TRows& rows = *lists_[l];
        if (state_[l].size() != rows.size()) continue;  // indexing never reached it
        TRows left;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (state_[l][i] == TRowState::Settled) continue;
            AddUnsent(rows[i], TFailClass::NotSent, kNotSentReason);
            left.push_back(std::move(rows[i]));
        }
        rows.swap(left);
        state_[l].clear();
        rowDomain_[l].clear();
    }
    byDomain_.clear();
    domainStart_.clear();
    domainOpen_.clear();
    lists_ = {};
}

// A row settled for good; a domain whose rows are all settled is processed.
void TSendJob::Settle(const TRowRef& ref) {
    if (ref.list >= kLists || ref.index >= state_[ref.list].size()) return;
    TRowState& state = state_[ref.list][ref.index];
    if (state == TRowState::Settled) return;
    state = TRowState::Settled;
    if (--domainOpen_[rowDomain_[ref.list][ref.index]] == 0)
        AddCounter(TSendCounter::DomainsProcessed, 1);
}

void TSendJob::Apply(TSessionEvent& e) {
    switch (e.kind) {
        case TSessionEvent::Kind::Counter:
            AddCounter(e.counter, e.delta);
            break;
        case TSessionEvent::Kind::Log:
            Log(e.logKind, e.text);
            break;
        case TSessionEvent::Kind::Mode:
            ViewMode(e.text);
            break;
        case TSessionEvent::Kind::Domain:
            ViewDomain(e.text);
            break;
        case TSessionEvent::Kind::Recipient:
            ViewRecipient(e.text);
            break;
        case TSessionEvent::Kind::ClearProgress:
            ViewClearProgress();
            break;
        case TSessionEvent::Kind::Unsent:
            if (e.session->DomainId < unsentByDomain_.size())
                unsentByDomain_[e.session->DomainId].push_back(
                    {std::move(e.text), e.failClass, std::move(e.reason)});
            break;
        case TSessionEvent::Kind::Settled:
            for (const TRowRef& ref : e.refs) Settle(ref);
            break;
        default:
            break;
    }
}

bool TSendJob::Prefetched(std::uint32_t domain, const std::string& server, TMXAnswer& answer,
                          const std::stop_token& stop) {
    return lookahead_ && lookahead_->Take(domain, server, answer, stop);
}

// The prompt is shown once every session still looking up has either made contact or is
// waiting for it too; the answer goes to every waiting session.
void TSendJob::AskForWaitingSessions() {
    if (!pool_->ReadyToAsk()) return;
    if (AskNoContact() == TNoContactAnswer::Cancel) {
        ApplyCancel();
        return;
    }
    pool_->AnswerWaiting(TNoContactAnswer::SendAgain);
}

void TSendJob::AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason) {
    unsent_.push_back(row);
    unsentDetails_.push_back({row, failClass, reason});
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
    // Called from inside a wait of the run's own thread (the pump): an inline session's
    // deliverer that does not watch the token is aborted at once as well.
    if (runThread_.load() != std::this_thread::get_id()) return;
    if (TDomainRun* run = InlineRun()) run->Cancel();
}

// On the engine's thread, once a stop was seen: sessions waiting for the no-contact answer get
// Cancel, and the lookups ahead end.
void TSendJob::ApplyCancel() {
    cancelApplied_ = true;
    pool_->CancelAll();
    if (lookahead_) lookahead_->Cancel();
}

// ---- deliverer notifications of an inline session ----

void TSendJob::HandleSending() {
    if (TDomainRun* run = InlineRun()) run->HandleSending();
}

void TSendJob::HandleAddressRejected(const std::string& TheAddress,
                                     const std::string& ServerReply, bool& Proceed) {
    if (TDomainRun* run = InlineRun()) run->HandleAddressRejected(TheAddress, ServerReply, Proceed);
}

void TSendJob::HandleMailSent() {
    if (TDomainRun* run = InlineRun()) run->HandleMailSent();
}

void TSendJob::HandleTlsStatus(const std::string& Text) {
    if (TDomainRun* run = InlineRun()) run->HandleTlsStatus(Text);
}

void TSendJob::HandleLog(TLogKind Kind, const std::string& Text) {
    Log(Kind, Text);
}

void TSendJob::HandleError(std::string& Msg) {
    if (TDomainRun* run = InlineRun())
        run->HandleError(Msg);
    else
        AddErrorNotice(Msg);  // a deliverer used outside a run
}

}  // namespace zp
