// One domain's delivery, the engine's per-domain policy: the MX lookup passes over the two
// name servers (with the no-contact prompt), then the domain's rows in buckets of at most
// BucketSize, each bucket offered to the exchangers in preference order (or to the domain's
// own address) until one takes it. Which rows are refused, deferred, rejected or uncertain,
// and why, is decided here; the engine (TSendJob) hands out the domains and keeps the books.
//
// A TDomainRun reports and asks through a TOutlet: its session's (send/sessionpool.h), which
// applies the reports at once when it runs inline, or queues them for the engine's thread. Its state is the current
// domain's and bucket's; it is used on one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "send/sendjob.h"
#include "send/sendroles.h"

namespace zp {

// What one domain's delivery reports and asks.
class TOutlet {
  public:
    using TRows = TSendJob::TRows;
    using TRowRef = TSendJob::TRowRef;
    virtual ~TOutlet() = default;
    virtual void Add(TSendCounter counter, std::int64_t delta) = 0;
    virtual void Log(TLogKind kind, const std::string& text) = 0;
    virtual void Mode(const std::string& text) = 0;
    virtual void Domain(const std::string& text) = 0;
    virtual void Recipient(const std::string& text) = 0;
    virtual void ClearProgress() = 0;
    virtual void ProcessMessages() = 0;
    virtual void Unsent(const std::string& row, TFailClass failClass,
                        const std::string& reason) = 0;
    virtual bool Cancelled() = 0;
    // The no-contact prompt; its Cancel has cancelled the run when it returns.
    virtual TNoContactAnswer AskNoContact() = 0;
    // Takes the domain's next rows, at most `limit`, into the bucket; false when none is left.
    virtual bool Collect(std::size_t limit, TRows& bucket, std::vector<TRowRef>& refs) = 0;
    // These rows were delivered or failed for good.
    virtual void Settled(const std::vector<TRowRef>&) {}
    // The lookup passes of the domain have ended.
    virtual void ResolveEnded() {}
    // The domain's answer from `server`, looked up ahead; false when there is none to take.
    virtual bool Prefetched(const std::string& /*server*/, TMXAnswer& /*answer*/) { return false; }
};

// Whether port 25 is blocked on this network, shared by the sessions of a direct run. Once the
// connections to the exchangers of kBlockedDomains domains (whose names resolved) have failed
// without any connection made in the run, the port counts as blocked: no further exchanger is
// contacted, and the rows left are deferred with the reason kPortBlocked.
//
// While the watch is undecided, a domain whose first exchanger could not be connected to has
// its other exchangers probed at once (TDelivererRole::Probe) instead of tried one after
// another: a domain whose exchangers cannot be reached then costs at most two connection
// time-outs however many it has. Only those that took the probe's connection are then tried.
class TPortWatch {
  public:
    static constexpr std::size_t kBlockedDomains = 3;

    void Reset(bool enabled) {
        std::lock_guard<std::mutex> lock(mutex_);
        enabled_ = enabled;
        connected_ = false;
        failed_.clear();
        blocked_.store(false);
    }
    bool Blocked() const { return blocked_.load(); }
    // Watching, and neither a connection made nor the port found blocked yet.
    bool Undecided() {
        std::lock_guard<std::mutex> lock(mutex_);
        return enabled_ && !connected_ && !blocked_.load();
    }
    // A connection was made: the port is open, whatever fails later.
    void Connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
    }
    // No connection could be made to an exchanger of `domain`. True for the call that found
    // the port blocked (the one that tells the user).
    bool ConnectFailed(const std::string& domain) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!enabled_ || connected_ || blocked_.load()) return false;
        failed_.insert(domain);
        if (failed_.size() < kBlockedDomains) return false;
        blocked_.store(true);
        return true;
    }

  private:
    std::mutex mutex_;
    bool enabled_ = false;
    bool connected_ = false;
    std::unordered_set<std::string> failed_;
    std::atomic<bool> blocked_{false};
};

// Puts the engine's error notice before a deliverer's error text.
void AddErrorNotice(std::string& msg);

// One domain's delivery (see the top of this file).
class TDomainRun : public TDeliveryEvents {
  public:
    using TRows = TSendJob::TRows;
    using TRowRef = TSendJob::TRowRef;

    TDomainRun(TOutlet& outlet, const TSendParams& params) : out_(outlet), params_(params) {}

    void SetRoles(TResolverRole* resolver, TDelivererRole* deliverer,
                  TPortWatch* portWatch = nullptr) {
        resolver_ = resolver;
        deliverer_ = deliverer;
        portWatch_ = portWatch;
    }
    void Start(std::string domain) {
        domain_ = std::move(domain);
        smtpBusy_ = false;
        domainFound_ = false;
        bucket_.clear();
        bucketRefs_.clear();
        session_ = TSessionResult{};
        envelope_.clear();
        firstQuery_ = true;
    }
    // Lookup passes, then the buckets of the domain.
    // Once port 25 counts as blocked, nothing is looked up: the rows are deferred. Through a
    // relay nothing is looked up either (the relay's resolver only names the relay).
    void Deliver() {
        out_.Domain(domain_);
        if (PortBlocked()) {
            domainFound_ = false;
            resolveClass_ = TFailClass::Deferred;
            resolveReason_ = kPortBlocked;
            nullMX_ = false;
            out_.ResolveEnded();
            BucketLoop();
            return;
        }
        if (!params_.Relay) {
            out_.Log(lkMXResolve, domain_);
            out_.Mode("RESOLVING: " + domain_);
        }
        ResolveDomainMX();
        out_.ResolveEnded();
        BucketLoop();
    }
    void Cancel() {
        if (!smtpBusy_ || !deliverer_) return;
        try {
            deliverer_->Cancel();
        } catch (...) {
        }
    }

    void HandleSending() override;
    void HandleAddressRejected(const std::string& TheAddress, const std::string& ServerReply,
                               bool& Proceed) override;
    void HandleMailSent() override;
    void HandleError(std::string& Msg) override;
    void HandleTlsStatus(const std::string& Text) override { out_.Log(lkMsg, Text); }
    void HandleLog(TLogKind Kind, const std::string& Text) override { out_.Log(Kind, Text); }

    // Per address refused in a session: its class and the server's reply.
    using TRefusals = std::unordered_map<std::string, std::pair<TFailClass, std::string>>;
    // What one session with one exchanger came to.
    struct TSessionResult {
        bool Sent = false;          // Send returned
        bool Accepted = false;      // the server took the message (the mail-sent notification)
        bool NoConnection = false;  // no connection was made
        bool MessageFault = false;  // the message itself could not be sent
        TFailClass Class = TFailClass::Deferred;  // why it failed, when it did
        std::string Reason;
        TRefusals Refused;
        // The session went to the alternate exchanger, which greeted first (TryExchanger).
        bool Alternate = false;
        // A failure after the server took the message (at QUIT, say) does not undo it.
        bool Delivered() const { return Sent || Accepted; }
    };
    // What a bucket came to: delivered, failed for good (with the last session's class,
    // reason and refusals), or stopped part way (its rows are not settled).
    struct TBucketResult {
        enum class TEnd : std::uint8_t { Delivered, Failed, Stopped };
        TEnd End = TEnd::Failed;
        TSessionResult Last;
    };

    TOutlet& out_;
    const TSendParams& params_;
    TResolverRole* resolver_ = nullptr;
    TDelivererRole* deliverer_ = nullptr;
    TPortWatch* portWatch_ = nullptr;
    std::string domain_;
    bool smtpBusy_ = false;
    bool domainFound_ = false;
    TRows bucket_;
    std::vector<TRowRef> bucketRefs_;  // origin of each bucket row
    TSessionResult session_;           // the session under way, as its notifications tell it
    // Why the domain was not found.
    TFailClass resolveClass_ = TFailClass::Rejected;
    std::string resolveReason_;
    bool nullMX_ = false;
    std::vector<std::string> envelope_;
    std::string text_;  // log text being built
    bool firstQuery_ = true;  // no query of the domain made yet: one made ahead may stand for it

    static constexpr const char* kPortBlocked = "port 25 blocked";

  private:
    bool PortBlocked() const { return portWatch_ && portWatch_->Blocked(); }
    void ResolveDomainMX();
    bool ResolveAt(const std::string& server, bool& noContact);
    void BucketLoop();
    bool CollectBucket();
    TBucketResult DeliverBucket();
    // While the port watch is undecided: probes exchangers[from...] at once and marks in
    // `skip` those that could not be connected to. False when none could (the bucket then
    // fails as the first one did).
    bool ProbeExchangers(const std::vector<std::string>& exchangers, std::size_t from,
                         std::vector<bool>& skip);
    // One session with `server`; with `alternate` (the domain's next exchanger) raced against
    // it when its greeting is late (TDelivererRole::SetAlternate).
    TSessionResult TryExchanger(const std::string& server, const std::string& logText,
                                const std::string& alternate = {});
    void ApplyBucket(const TBucketResult& result);
    void FailBucket(TFailClass failClass, const std::string& reason, const TRefusals& refusals);
    void RefuseUnsafeRows();
    void LogDelivered(const TSessionResult& session);
    void SetEnvelope(const std::vector<std::string>& addresses) {
        try {
            deliverer_->SetEnvelopeRecipients(addresses);
        } catch (...) {
        }
    }
};

}  // namespace zp
