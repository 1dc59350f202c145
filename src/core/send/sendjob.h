// TSendJob: direct delivery of one message to the recipients of the To, Cc and
// Bcc lists, without a relay.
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
// The engine runs on the user-interface thread; RequestCancel arrives through
// the event processing inside the roles' waits. Run consumes the lists: rows
// taken into a bucket leave their list. The lists are brought up to date when
// Run returns. After a cancel, rows of a bucket whose delivery had not completed
// go back to the front of their own list, in their original order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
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

class TSendJob {
  public:
    using TRows = std::vector<std::string>;

    TSendJob() = default;
    explicit TSendJob(const TSendRoles& roles) : roles_(roles) {}
    TSendJob(const TSendJob&) = delete;
    TSendJob& operator=(const TSendJob&) = delete;

    void SetRoles(const TSendRoles& roles) { roles_ = roles; }
    const TSendRoles& Roles() const { return roles_; }

    // Delivers to every row of the three lists. Throws std::logic_error only when
    // the resolver or the deliverer role is missing; role errors never leave it.
    TSendOutcome Run(TRows& to, TRows& cc, TRows& bcc, const TSendParams& params);

    // Asks the running send to stop at its next checkpoint; aborts a running SMTP session.
    void RequestCancel();

    // Deliverer notifications, connected by the owner to the SMTP client's events.
    void HandleSending();
    void HandleAddressRejected(const std::string& TheAddress, const std::string& ServerReply,
                               bool& Proceed);
    void HandleMailSent();
    void HandleError(std::string& Msg);
    // A session's TLS state ("TLS ..." or "no TLS ..."): a log entry.
    void HandleTlsStatus(const std::string& Text);

    bool CancelRequested() const { return cancelRequested_; }
    bool SmtpBusy() const { return smtpBusy_; }
    const std::string& CurrentDomain() const { return currentDomain_; }
    bool DomainFound() const { return domainFound_; }
    const TRows& Bucket() const { return bucket_; }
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

  private:
    static constexpr std::size_t kLists = 3;  // To, Cc, Bcc

    // Where a row of the run lives: its list and its index there.
    struct TRowRef {
        std::uint32_t list;
        std::uint32_t index;
    };

    void IndexLists();
    void RestoreLists();
    bool NextDomain();
    void ResolveDomainMX();
    bool ResolveAt(const std::string& server, bool& noContact);
    void BucketLoop();
    bool CollectBucket();
    bool DeliverBucket();
    bool TryExchanger(const std::string& server, const std::string& logText);
    void FailBucket(TFailClass failClass, const std::string& reason);
    void AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason);
    void RefuseUnsafeRows();
    void ReportNotSent();

    void Add(TSendCounter counter, std::int64_t delta);
    void Log(TLogKind kind, const std::string& text);
    void ViewMode(const std::string& text);
    void ViewDomain(const std::string& text);
    void ViewRecipient(const std::string& text);
    void ViewClearProgress();
    void ViewProcessMessages();
    void SetEnvelope(const std::vector<std::string>& addresses);

    TSendRoles roles_;
    TSendParams params_;

    bool cancelRequested_ = false;
    bool smtpBusy_ = false;
    std::string currentDomain_;
    bool domainFound_ = false;
    TRows bucket_;
    TRows unsent_;
    std::vector<TUnsentRow> unsentDetails_;
    std::unordered_set<std::string> rejectedInSession_;
    // Per address refused in the current session: its class and the server's reply.
    std::unordered_map<std::string, std::pair<TFailClass, std::string>> sessionRejects_;
    // Why the current domain was not found, and why the last session failed.
    TFailClass resolveClass_ = TFailClass::Rejected;
    std::string resolveReason_;
    bool nullMX_ = false;
    TFailClass failClass_ = TFailClass::Deferred;
    std::string failReason_;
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
    std::uint32_t currentDomainId_ = 0;
    std::vector<TRowRef> bucketRefs_;  // origin of each bucket row
    bool bucketPending_ = false;       // bucket collected, neither failed nor delivered
    bool bucketMailSent_ = false;      // mail-sent notification received for this bucket
    std::vector<std::string> envelope_;
    std::string text_;  // log text being built
};

}  // namespace zp
