// TSendJob: direct delivery of one message to the recipients of the To, Cc and
// Bcc lists, without a relay.
//
// The engine is made of three parts: this facade, which indexes the lists, hands the
// domains out (inline for one session, to session threads for several), keeps the row
// states, counters and the unsent list and passes the sessions' reports on; the per-domain
// delivery policy (send/domainrun.h: TDomainRun and its TOutlet); and the lookups ahead
// (send/lookahead.h: TLookahead).
//
// Recipients are grouped by the domain of their addresses, in order of first
// appearance (To, then Cc, then Bcc). For each domain the MX records are asked
// of name server 1 and, when it does not answer, of name server 2, in passes
// that are retried and finally put to the user. The domain's rows are then cut
// into buckets of at most BucketSize rows; each bucket is one SMTP session,
// offered to the exchangers in preference order until one accepts. Whatever is
// not delivered ends in UnsentList. Everything is logged and counted.
//
// A row is "display name|address"; the address is the text after the first
// "|", its domain the text after the first "@" (at most 300 characters, empty
// without "@"). Domains are compared ignoring ASCII letter case.
//
// Every row that is not delivered appears once in UnsentList, with its display
// name, and UnsentDetails says why: deferred (4xx, no answer: may succeed later),
// rejected (5xx, no such domain, null MX), delivery uncertain (no reply after the
// data went out; such a bucket is not offered to the next exchanger, so it is never
// delivered twice) or not sent (the run was cancelled before it came to the row).
// The log carries the reason of every failed lookup and session. A row whose name
// or address holds CR, LF or NUL is refused before any session. With DnsWarn off
// a domain that no name server answers fails after 1 + DnsRetry passes.
//
// Run runs on its caller's thread (a worker thread of the window, or the command line's
// main thread). Each run has one stop source; RequestCancel (from any thread) and a stop of
// the owner's token (SetStopToken) stop it, and every wait of the run watches it: the
// roles' waits (through their SetStopToken), the sessions, the lookups ahead and the
// engine's own loop. Run consumes the lists: rows
// taken into a bucket leave their list. The lists are brought up to date when
// Run returns. After a cancel, rows of a bucket whose delivery had not completed
// go back to the front of their own list, in their original order.
//
// Several sessions at once (TSendParams::Sessions above 1, with a session factory, and more
// than one domain in the run):
// that many domains are resolved and delivered at the same time, each on its own
// thread with its own resolver and deliverer (made by the factory on the engine's
// thread), and with no pump of its own but the run's stop token, which its roles watch
// (and which its pump hook turns into the roles' Cancel for roles that do not). Domains are handed
// out in order of first appearance. The engine stays on the calling thread: it takes the sessions'
// events (log entries, counter changes, view texts, unsent rows) from a queue and passes them to
// the log and the view while it pumps, so no other thread touches them. Per domain every rule above
// holds. Log entries of a session start with its domain ("example.org: SMTP TO: mx1.example.org."),
// except the lookup entry, which is the domain. The no-contact prompt is one for the run: while
// sessions wait for it no further domain is handed out, and it is shown once every session still
// looking up has either made contact or is waiting too; its answer goes to all of them. The unsent
// list is in the order a single session would give: domain by domain in order of first appearance,
// then (after a cancel) every row not delivered or failed, in list order, as not sent; those rows
// also stay in their lists, in their original order. RequestCancel stops every session at once.
//
// With a lookahead factory as well, the MX queries of the domains waiting next (up to twice
// the sessions ahead, in order of first appearance) are made on lookahead threads while the
// sessions run, with their exchangers' addresses; a domain whose turn comes takes the answer
// as its first query when the name server answered it or when the domain waited for it (a
// lookup under way), and otherwise asks as it always does. No lookahead is made while
// sessions wait for the no-contact answer; the run's stop ends the lookups under way too,
// and a lookup thread that does not end within a short grace is left to finish on its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "send/sendlog_kinds.h"
#include "send/sendroles.h"

namespace zp {

struct TSendParams {
    int BucketSize = 99;  // most rows per SMTP session; values below 1 count as 1
    int DnsRetry = 1;     // extra query passes before the user is asked; below 0 counts as 0
    bool DnsWarn = true;  // ask the user when neither name server answers
    std::string NameServer1Address;  // dotted IPv4; empty: not used
    std::string NameServer2Address;
    // Domains resolved and delivered at the same time (1..kMaxSessions; out of range values
    // are pulled in). Above 1 it needs a session factory; without one the run is sequential.
    int Sessions = 1;
    // Every domain goes to a relay server (the resolver names it): nothing is looked up, and
    // port 25 is not watched.
    bool Relay = false;
};

enum class TSendOutcome : std::uint8_t { Completed, Cancelled };

// A row of the unsent list with its class and reason.
struct TUnsentRow {
    std::string Row;  // "display name|address"
    TFailClass Class = TFailClass::Deferred;
    std::string Reason;
};

// The address of a name-and-address row: the text after its first "|" (empty without one).
std::string_view RowAddress(std::string_view row);
// The domain of an address: the text after its first "@", at most 300
// characters (UTF-8 sequences are not split); empty without "@".
std::string_view AddressDomain(std::string_view address);

class TOutlet;     // what one domain's delivery reports and asks (send/domainrun.h)
class TDomainRun;  // one domain's delivery: lookup passes, then buckets (send/domainrun.h)
class TPortWatch;  // whether port 25 is blocked, for a direct run (send/domainrun.h)
class TLookahead;  // the lookups ahead of a run with several sessions (send/lookahead.h)

// Makes one session's resolver and deliverer (called on the engine's thread); the deliverer
// reports to `events`.
using TSessionFactory = std::function<std::unique_ptr<TSessionRoles>(TDeliveryEvents& events)>;

// Makes one lookahead thread's resolver (called on the engine's thread).
using TLookaheadFactory = std::function<std::unique_ptr<TLookaheadResolver>()>;

class TSendJob : public TDeliveryEvents {
  public:
    using TRows = std::vector<std::string>;
    static constexpr int kMaxSessions = 100;  // kMaxSendSessions (settings/RegUnit.h)

    TSendJob();
    explicit TSendJob(const TSendRoles& roles);
    ~TSendJob() override;
    TSendJob(const TSendJob&) = delete;
    TSendJob& operator=(const TSendJob&) = delete;

    void SetRoles(const TSendRoles& roles) { roles_ = roles; }
    const TSendRoles& Roles() const { return roles_; }
    // The maker of each session's roles when Sessions is above 1 (Resolver and Deliverer of
    // the roles then serve only a single-session run).
    void SetSessionFactory(TSessionFactory factory) { factory_ = std::move(factory); }
    // The maker of the lookahead resolvers of a run with several sessions (none: no lookahead).
    void SetLookaheadFactory(TLookaheadFactory factory) { lookaheadFactory_ = std::move(factory); }

    // Delivers to every row of the three lists. Throws std::logic_error only when
    // the resolver or the deliverer role is missing; role errors never leave it.
    TSendOutcome Run(TRows& to, TRows& cc, TRows& bcc, const TSendParams& params);

    // Asks the running send to stop. Thread-safe: it may be called from any thread (the
    // window's, while Run runs on a worker thread), from inside the pump of a wait on the
    // run's own thread, repeatedly, and when no run is under way (it then does nothing for
    // a later Run). It only requests the run's stop; every session and lookup sees it within
    // one wait slice and ends on its own thread. On the run's own thread it also aborts a
    // single session's deliverer at once.
    void RequestCancel();
    // A stop token of the owner's (the send command's): a stop requested there stops the
    // runs as RequestCancel does. Set it between runs.
    void SetStopToken(std::stop_token token) { outer_ = std::move(token); }

    // Deliverer notifications of a single-session run, connected by the owner to the SMTP
    // client's events.
    void HandleSending() override;
    void HandleAddressRejected(const std::string& TheAddress, const std::string& ServerReply,
                               bool& Proceed) override;
    void HandleMailSent() override;
    void HandleError(std::string& Msg) override;
    void HandleTlsStatus(const std::string& Text) override;
    void HandleLog(TLogKind Kind, const std::string& Text) override;

    // The current (or last) run was asked to stop. Thread-safe.
    bool CancelRequested() const;
    // The state of a single-session run's domain.
    bool SmtpBusy() const;
    const std::string& CurrentDomain() const;
    bool DomainFound() const;
    const TRows& Bucket() const;
    const TRows& UnsentList() const { return unsent_; }
    // The rows of UnsentList, in the same order, with class and reason.
    const std::vector<TUnsentRow>& UnsentDetails() const { return unsentDetails_; }

    std::int64_t Counter(TSendCounter counter) const {
        return counters_[static_cast<std::size_t>(counter)];
    }
    std::int64_t RecipientsTotal() const { return Counter(TSendCounter::RecipientsTotal); }
    std::int64_t RecipientsProcessed() const { return Counter(TSendCounter::RecipientsProcessed); }
    std::int64_t RecipientsErrors() const { return Counter(TSendCounter::RecipientsErrors); }
    std::int64_t DomainsTotal() const { return Counter(TSendCounter::DomainsTotal); }
    std::int64_t DomainsProcessed() const { return Counter(TSendCounter::DomainsProcessed); }
    std::int64_t DomainsErrors() const { return Counter(TSendCounter::DomainsErrors); }

    static constexpr const char* kErrorNotice = "An Error has accured while sending this message.";
    // Said once (in the log, and by the owner at the end) when a direct run found port 25
    // blocked: its remaining rows are deferred with the reason "port 25 blocked".
    static constexpr const char* kPortBlockedNotice =
        "Outgoing connections to port 25 seem blocked on this network: ZelvaPost could not "
        "reach 3 mail exchangers. Set up a relay server for this account in Send Accounts.";
    // The current (or last) run found port 25 blocked. Thread-safe.
    bool PortBlocked() const;

    // Where a row of the run lives: its list and its index there.
    struct TRowRef {
        std::uint32_t list;
        std::uint32_t index;
    };

  private:
    static constexpr std::size_t kLists = 3;  // To, Cc, Bcc
    class TLocalOutlet;  // a single session's outlet: straight to the roles
    class TWorker;       // one session of several, on its own thread
    struct TEvent;       // what a session reports, queued for the engine's thread

    void IndexLists();
    void RestoreLists();
    bool NextDomain();
    void ReportNotSent();
    void RunParallel();
    // The unsent rows of a run with several sessions, in a single session's order.
    void ListParallelUnsent();
    std::string DomainName(std::uint32_t domain) const;
    void StartWorker(std::uint32_t domain);
    // Takes the queued events (waiting up to `wait` for the first) and passes them on.
    void TakeEvents(std::chrono::milliseconds wait);
    void Apply(TEvent& event);
    void AskForWaitingSessions();
    void StopWorkers();
    // The run's stop, requested (thread-safe) and seen (on the run's threads).
    void RequestStop();
    bool Stopped() const { return runToken_.stop_requested(); }
    void ApplyCancel();
    void Post(TEvent event);

    void AddCounter(TSendCounter counter, std::int64_t delta);
    void Log(TLogKind kind, const std::string& text);
    void ViewMode(const std::string& text);
    void ViewDomain(const std::string& text);
    void ViewRecipient(const std::string& text);
    void ViewClearProgress();
    void ViewProcessMessages();
    void AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason);

    TSendRoles roles_;
    TSessionFactory factory_;
    TLookaheadFactory lookaheadFactory_;
    TSendParams params_;

    mutable std::mutex stopMutex_;  // guards stop_ against its replacement at a run's start
    std::stop_source stop_;         // this run's
    std::stop_token runToken_;      // stop_'s token, read on the run's threads
    std::stop_token outer_;         // the owner's
    std::atomic<std::thread::id> runThread_{};
    bool cancelApplied_ = false;    // the engine's thread has passed the stop on
    TRows unsent_;
    std::vector<TUnsentRow> unsentDetails_;
    std::array<std::int64_t, 6> counters_{};

    // Run state.
    std::array<TRows*, kLists> lists_{};
    std::array<std::vector<bool>, kLists> taken_;
    std::array<std::size_t, kLists> head_{};  // first row of each list not yet taken
    std::size_t remaining_ = 0;               // rows not yet taken, all lists
    std::array<std::vector<std::uint32_t>, kLists> rowDomain_;  // domain of each row
    // Every row grouped by domain (case-insensitive); within a domain the To rows,
    // then Cc, then Bcc, each in list order: the order in which buckets take them.
    std::vector<TRowRef> byDomain_;
    std::vector<std::size_t> domainStart_;  // per domain, its range in byDomain_ (+1 end)
    std::vector<std::size_t> domainNext_;   // per domain, its first row not yet collected

    // The single-session run's domain delivery (also answers the accessors above).
    std::unique_ptr<TLocalOutlet> local_;
    std::unique_ptr<TPortWatch> portWatch_;  // shared by the run's sessions
    std::unique_ptr<TDomainRun> run_;

    // Several sessions at once.
    std::vector<std::unique_ptr<TWorker>> workers_;
    std::unique_ptr<TLookahead> lookahead_;  // outlives the workers, which take its answers
    std::array<std::vector<bool>, kLists> settled_;  // delivered or failed, for good
    std::vector<std::vector<TUnsentRow>> unsentByDomain_;
    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::vector<TEvent> queue_;
};

}  // namespace zp
