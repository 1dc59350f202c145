// TSendJob: direct delivery of one message to the recipients of the To, Cc and
// Bcc lists, without a relay.
//
// The engine is made of four parts: this facade, which indexes the lists, schedules the
// domains over the session pool, keeps the record of row states, the counters and the unsent
// list; the session pool with its report queue (send/sessionpool.h: TSessionPool, TSession);
// the per-domain delivery policy (send/domainrun.h: TDomainRun and its TOutlet); and the
// lookups ahead (send/lookahead.h: TLookahead).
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
// engine's own loop. Run consumes the lists: every row settled for good (delivered,
// refused, failed) leaves its list when Run returns, also when it is stopped or left by an
// exception; every other row stays in its list, in its place.
//
// Counters: RecipientsTotal and DomainsTotal are set at the start; DomainsProcessed counts
// the domains whose rows are all settled (a domain cut into several buckets counts once),
// so a completed run ends with DomainsProcessed equal to DomainsTotal.
//
// One scheduler serves every run: the domains are handed out in order of first appearance
// to as many sessions at once as TSendParams::Sessions (with a session factory, and more than
// one domain in the run; else one). One session runs inline on the calling thread with the
// roles' resolver and deliverer, whose notifications the owner connects to this object.
// Several: that many domains are resolved and delivered at the same time, each on its own
// thread with its own resolver and deliverer (made by the factory on the engine's
// thread), and with no pump of its own but the run's stop token, which its roles watch
// (and which its pump hook turns into the roles' Cancel for roles that do not). Domains are handed
// out in order of first appearance. The engine stays on the calling thread: it takes the sessions'
// events (log entries, counter changes, view texts, unsent rows) from a queue and passes them to
// the log and the view while it pumps, so no other thread touches them. Per domain every rule above
// holds. Log entries of several sessions start with their domain ("example.org: SMTP TO: mx1.example.org."),
// except the lookup entry, which is the domain. The no-contact prompt is one for the run: while
// sessions wait for it no further domain is handed out, and it is shown once every session still
// looking up has either made contact or is waiting too; its answer goes to all of them.
// RequestCancel stops every session at once.
//
// The unsent list is the same whatever the number of sessions: the failed rows domain by
// domain in order of first appearance, then (after a stop) every row not settled, in list
// order, as not sent.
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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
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
class TSessionPool;  // the sessions of a run and their reports (send/sessionpool.h)
struct TSessionEvent;

// Makes one session's resolver and deliverer (called on the engine's thread); the deliverer
// reports to `events`.
using TSessionFactory = std::function<std::unique_ptr<TSessionRoles>(TDeliveryEvents& events)>;

// Makes one lookahead thread's resolver (called on the engine's thread).
using TLookaheadFactory = std::function<std::unique_ptr<TLookaheadResolver>()>;

// The engine as its sessions see it (send/sessionpool.h). Called on the engine's thread only,
// except Prefetched.
class TSessionHost {
  public:
    virtual ~TSessionHost() = default;
    // A report of a session: a counter, a log entry, a view text, an unsent row, settled rows.
    virtual void Apply(TSessionEvent& event) = 0;
    // The no-contact prompt for an inline session; its Cancel stops the run.
    virtual TNoContactAnswer AskNoContact() = 0;
    // The view's pump, for an inline session.
    virtual void ProcessMessages() = 0;
    // The answer of domain `domain` from `server` looked up ahead (called on the session's
    // thread); false when there is none.
    virtual bool Prefetched(std::uint32_t domain, const std::string& server, TMXAnswer& answer,
                            const std::stop_token& stop) = 0;
};

class TSendJob : public TDeliveryEvents, private TSessionHost {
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
    // the roles then serve only a run with one session at once).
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
    // session's deliverer at once when one session runs inline.
    void RequestCancel();
    // A stop token of the owner's (the send command's): a stop requested there stops the
    // runs as RequestCancel does. Set it between runs.
    void SetStopToken(std::stop_token token) { outer_ = std::move(token); }

    // Deliverer notifications of the inline session (one session at once), connected by the
    // owner to the SMTP client's events.
    void HandleSending() override;
    void HandleAddressRejected(const std::string& TheAddress, const std::string& ServerReply,
                               bool& Proceed) override;
    void HandleMailSent() override;
    void HandleError(std::string& Msg) override;
    void HandleTlsStatus(const std::string& Text) override;
    void HandleLog(TLogKind Kind, const std::string& Text) override;

    // The current (or last) run was asked to stop. Thread-safe.
    bool CancelRequested() const;
    // The state of the inline session's domain (one session at once).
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
    // A row's state in the run: not yet handed out, handed to a session, or settled for good
    // (delivered, refused or failed: it leaves its list).
    enum class TRowState : std::uint8_t { Waiting, InFlight, Settled };

    // TSessionHost: the sessions' reports and questions, on the engine's thread.
    void Apply(TSessionEvent& event) override;
    TNoContactAnswer AskNoContact() override;
    void ProcessMessages() override { ViewProcessMessages(); }
    bool Prefetched(std::uint32_t domain, const std::string& server, TMXAnswer& answer,
                    const std::stop_token& stop) override;

    void IndexLists();
    // The run's scheduler: hands the domains out, in order of first appearance, to as many
    // sessions at once as the pool has slots, until none is left or the run is stopped.
    void Schedule();
    // The end of a run (returned, stopped or left by an exception): the unsent list, and the
    // lists keep every row not settled, in their original order.
    void Finish();
    std::string DomainName(std::uint32_t domain) const;
    std::vector<std::pair<std::string, TRowRef>> DomainRows(std::uint32_t domain);
    void Settle(const TRowRef& ref);
    void AskForWaitingSessions();
    // The run's stop, requested (thread-safe) and seen (on the run's threads).
    void RequestStop();
    bool Stopped() const { return runToken_.stop_requested(); }
    void ApplyCancel();

    void AddCounter(TSendCounter counter, std::int64_t delta);
    void Log(TLogKind kind, const std::string& text);
    void ViewMode(const std::string& text);
    void ViewDomain(const std::string& text);
    void ViewRecipient(const std::string& text);
    void ViewClearProgress();
    void ViewProcessMessages();
    void AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason);
    TDomainRun* InlineRun() const;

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

    // The run's record of its rows.
    std::array<TRows*, kLists> lists_{};
    std::array<std::vector<TRowState>, kLists> state_;
    std::array<std::vector<std::uint32_t>, kLists> rowDomain_;  // domain of each row
    // Every row grouped by domain (case-insensitive); within a domain the To rows,
    // then Cc, then Bcc, each in list order: the order in which buckets take them.
    std::vector<TRowRef> byDomain_;
    std::vector<std::size_t> domainStart_;  // per domain, its range in byDomain_ (+1 end)
    std::vector<std::size_t> domainOpen_;   // per domain, its rows not yet settled
    std::vector<std::vector<TUnsentRow>> unsentByDomain_;  // failed rows, as reported

    std::unique_ptr<TPortWatch> portWatch_;  // shared by the run's sessions
    std::unique_ptr<TLookahead> lookahead_;  // outlives the sessions, which take its answers
    std::unique_ptr<TSessionPool> pool_;
};

}  // namespace zp
