#include "send/domainrun.h"

namespace zp {

namespace {

// A text for the log: control bytes shown as "\\r", "\\n", "\\0" or "?".
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

bool LineSafe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The class of a refusal by its reply code: 4xx may succeed later, the rest will not.
TFailClass ReplyClass(const std::string& reply) {
    return !reply.empty() && reply[0] == '4' ? TFailClass::Deferred : TFailClass::Rejected;
}

std::string WithReason(const std::string& text, const std::string& reason) {
    return reason.empty() ? text : text + " (" + Printable(reason) + ")";
}

constexpr const char* kCannotResolve = "cannot resolve the domain";
constexpr const char* kUnsafeRow = "the name or address holds a line break or NUL byte";
constexpr const char* kNoNameServer = "no name server answered";

}  // namespace

// 3. Passes of MX queries over the two name servers.
void TDomainRun::ResolveDomainMX() {
    const std::string& ns1 = params_.NameServer1Address;
    const std::string& ns2 = params_.NameServer2Address;
    int failedPasses = 0;
    resolveClass_ = TFailClass::Rejected;
    resolveReason_.clear();
    nullMX_ = false;
    for (;;) {
        bool ns1NoContact = false;
        bool ns2NoContact = false;
        bool askNs2 = false;
        if (ns1.empty()) {
            ns1NoContact = true;
            askNs2 = true;
        } else {
            domainFound_ = ResolveAt(ns1, ns1NoContact);
            askNs2 = ns1NoContact;
        }
        if (askNs2 && !ns2.empty())
            domainFound_ = ResolveAt(ns2, ns2NoContact);
        else
            ns2NoContact = true;
        if (!ns1NoContact || !ns2NoContact) return;

        ++failedPasses;
        if (params_.DnsWarn) {
            if (failedPasses <= params_.DnsRetry) continue;
            if (out_.AskNoContact() == TNoContactAnswer::Cancel) return;
        } else {
            // No one is asked: after its passes the domain fails as not answered,
            // so a run without any answering name server ends by itself.
            if (failedPasses > params_.DnsRetry) {
                domainFound_ = false;
                resolveClass_ = TFailClass::Deferred;
                resolveReason_ = kNoNameServer;
                return;
            }
            out_.ProcessMessages();
            if (out_.Cancelled()) return;
        }
    }
}

bool TDomainRun::ResolveAt(const std::string& server, bool& noContact) {
    const bool first = firstQuery_;
    firstQuery_ = false;
    try {
        TMXAnswer ahead;
        const bool found = first && out_.Prefetched(server, ahead) && resolver_->Adopt(ahead)
                               ? ahead.Found
                               : resolver_->ResolveMX(domain_, server);
        noContact = resolver_->NoContact();
        if (!found && !noContact) {
            resolveReason_ = resolver_->NotFoundReason();
            nullMX_ = resolver_->NullMX();
            // A lookup that timed out is no answer about the domain: its rows may go later.
            resolveClass_ =
                resolver_->NotFoundTemporary() ? TFailClass::Deferred : TFailClass::Rejected;
        }
        return found;
    } catch (...) {
        noContact = true;
        return false;
    }
}

// 4. Buckets of the domain.
void TDomainRun::BucketLoop() {
    bool errorShown = false;
    while (CollectBucket()) {
        RefuseUnsafeRows();
        if (bucket_.empty()) continue;
        if (!domainFound_) {
            // Rows left once port 25 counts as blocked: the domain was not looked up.
            if (!errorShown && resolveReason_ != kPortBlocked) {
                errorShown = true;
                out_.Mode("RESOLVE ERROR: " + domain_);
                // RFC 7505: a null MX is the domain's own word that it takes no mail.
                out_.Log(lkMXError, nullMX_ ? "Accepts No Mail: " + domain_ + " (null MX)"
                                            : WithReason("Cannot Resolve: " + domain_,
                                                         resolveReason_));
            }
            FailBucket(resolveClass_, resolveReason_.empty() ? kCannotResolve : resolveReason_,
                       {});
            continue;
        }
        out_.Mode("SENDING MAIL");
        out_.ClearProgress();
        envelope_.clear();
        envelope_.reserve(bucket_.size());
        for (const std::string& row : bucket_) envelope_.emplace_back(RowAddress(row));
        bool envelopeSet = true;
        try {
            deliverer_->SetEnvelopeRecipients(envelope_);
        } catch (...) {
            envelopeSet = false;  // never send with a stale envelope
        }
        out_.Recipient(envelope_.size() == 1
                           ? envelope_.front()
                           : std::to_string(envelope_.size()) + " TOTAL RECIPIENTS");
        // Never sent with a stale envelope: the bucket fails as deferred.
        const TBucketResult result = envelopeSet ? DeliverBucket() : TBucketResult{};
        if (result.End == TBucketResult::TEnd::Stopped) return;
        ApplyBucket(result);
    }
}

// The one place where a bucket's outcome is counted, listed and settled.
void TDomainRun::ApplyBucket(const TBucketResult& result) {
    const TSessionResult& last = result.Last;
    if (result.End == TBucketResult::TEnd::Failed) {
        out_.Add(TSendCounter::DomainsErrors, 1);
        if (last.Class == TFailClass::Uncertain)
            out_.Log(lkSendError, WithReason("Delivery uncertain: " + domain_, last.Reason));
        else
            out_.Log(lkSendError, "Could not send to Domain: " + domain_);
        FailBucket(last.Class, last.Reason, last.Refused);
        return;
    }
    // Delivered: the server took the message for every envelope recipient it did not refuse.
    if (!last.Accepted) LogDelivered(last);  // a deliverer that did not say so
    out_.Add(TSendCounter::RecipientsProcessed, static_cast<std::int64_t>(envelope_.size()));
    for (const std::string& row : bucket_) {
        auto refused = last.Refused.find(std::string(RowAddress(row)));
        if (refused == last.Refused.end()) continue;
        out_.Add(TSendCounter::RecipientsErrors, 1);
        out_.Unsent(row, refused->second.first, refused->second.second);
    }
    out_.Settled(bucketRefs_);
    bucket_.clear();
    bucketRefs_.clear();
}

bool TDomainRun::CollectBucket() {
    bucket_.clear();
    bucketRefs_.clear();
    envelope_.clear();
    SetEnvelope(envelope_);
    if (!out_.Collect(static_cast<std::size_t>(params_.BucketSize), bucket_, bucketRefs_))
        return false;
    return !out_.Cancelled();
}

// 5. One bucket to the host fallback or to the exchangers in preference order.
TDomainRun::TBucketResult TDomainRun::DeliverBucket() {
    using TEnd = TBucketResult::TEnd;
    TBucketResult result;
    bool fallback = false;
    std::string fallbackAddress;
    std::vector<std::string> exchangers;
    try {
        fallback = resolver_->HostFallback();
        if (fallback)
            fallbackAddress = resolver_->FallbackAddress();
        else
            exchangers = resolver_->MXList();
    } catch (...) {
        return result;
    }
    if (fallback) {
        result.Last = TryExchanger(domain_, "SMTP TO: " + domain_ + " (" + fallbackAddress + ")");
        result.End = result.Last.Delivered() ? TEnd::Delivered
                     : out_.Cancelled()      ? TEnd::Stopped
                                             : TEnd::Failed;
        return result;
    }
    std::vector<bool> skip(exchangers.size(), false);
    for (std::size_t i = 0; i < exchangers.size(); ++i) {
        if (skip[i]) continue;
        const std::string& exchange = exchangers[i];
        std::size_t next = i + 1;
        while (next < exchangers.size() && skip[next]) ++next;
        const std::string alternate = next < exchangers.size() ? exchangers[next] : std::string();
        result.Last = TryExchanger(exchange, "SMTP TO: " + exchange, alternate);
        // The next exchanger carried the session: it has had its turn.
        if (result.Last.Alternate) skip[next] = true;
        // A failure after the server took the message (at QUIT, say) does not undo the
        // delivery: trying the next exchanger would send it twice.
        if (result.Last.Delivered()) {
            result.End = TEnd::Delivered;
            return result;
        }
        if (out_.Cancelled()) {
            result.End = TEnd::Stopped;
            return result;
        }
        // The data went out and no reply came: the exchanger may have the message, and
        // offering it to the next one could deliver it twice (RFC 5321 6.1).
        if (result.Last.Class == TFailClass::Uncertain) return result;
        // The message itself cannot be sent: every exchanger would fail the same way.
        if (result.Last.MessageFault) return result;
        // Port 25 is blocked on this network: no further exchanger is contacted.
        if (PortBlocked()) return result;
        // The first exchanger could not be connected to, nor anything else in the run yet:
        // the others are probed together rather than waited for one after another.
        if (i == 0 && result.Last.NoConnection && !ProbeExchangers(exchangers, 1, skip))
            return result;
        out_.ProcessMessages();
        if (out_.Cancelled()) {
            result.End = TEnd::Stopped;
            return result;
        }
    }
    return result;
}

bool TDomainRun::ProbeExchangers(const std::vector<std::string>& exchangers, std::size_t from,
                                 std::vector<bool>& skip) {
    // One exchanger left costs the same tried as probed; a decided watch needs no probe.
    if (exchangers.size() < from + 2 || !portWatch_ || !portWatch_->Undecided() ||
        out_.Cancelled())
        return true;
    const std::vector<std::string> probed(exchangers.begin() + static_cast<std::ptrdiff_t>(from),
                                          exchangers.end());
    std::vector<std::string> reasons;
    try {
        reasons = deliverer_->Probe(probed);
    } catch (...) {
        reasons.clear();
    }
    if (reasons.size() != probed.size() || out_.Cancelled()) return true;  // no probe made
    bool any = false;
    for (std::size_t i = 0; i < probed.size(); ++i) {
        if (reasons[i].empty()) {
            any = true;
            continue;
        }
        skip[from + i] = true;
        out_.Log(lkConnecting, "SMTP TO: " + probed[i]);
        out_.Log(lkSendError, WithReason("Session failed: " + probed[i], reasons[i]));
    }
    if (any) {
        portWatch_->Connected();
        return true;  // those that took the connection are tried in turn
    }
    // The domain was counted with its first exchanger; the block may be found now.
    return false;
}

TDomainRun::TSessionResult TDomainRun::TryExchanger(const std::string& server,
                                                    const std::string& logText,
                                                    const std::string& alternate) {
    session_ = TSessionResult{};
    // A cancel from another thread may come between two checkpoints: no session starts then.
    if (out_.Cancelled()) return session_;
    if (PortBlocked()) {
        session_.Reason = kPortBlocked;
        return session_;
    }
    bool serverSet = true;
    try {
        deliverer_->SetServer(server);
        if (!alternate.empty()) deliverer_->SetAlternate(alternate);
    } catch (...) {
        serverSet = false;
    }
    out_.Log(lkConnecting, logText);
    if (!serverSet) {
        session_.Reason = "the server name was not taken";
        return session_;
    }
    smtpBusy_ = true;
    try {
        deliverer_->Send();
        session_.Sent = true;
    } catch (const EDeliveryFailed& e) {
        session_.Class = e.Class;
        session_.Reason = e.what();
        session_.MessageFault = e.MessageFault;
        session_.NoConnection = e.NoConnection;
    } catch (const std::exception& e) {
        session_.Reason = e.what();
    } catch (...) {
        session_.Reason = "unknown error";
    }
    smtpBusy_ = false;
    try {
        session_.Alternate = !alternate.empty() && deliverer_->AlternateUsed();
    } catch (...) {
        session_.Alternate = false;
    }
    if (session_.Alternate) out_.Log(lkConnecting, "SMTP TO: " + alternate);
    if (!session_.Delivered() && !out_.Cancelled())
        out_.Log(lkSendError, WithReason("Session failed: " + (session_.Alternate ? alternate : server),
                                         session_.Reason));
    if (portWatch_ && !out_.Cancelled()) {
        if (!session_.NoConnection)
            portWatch_->Connected();
        else if (portWatch_->ConnectFailed(domain_))
            out_.Log(lkSendError, TSendJob::kPortBlockedNotice);
    }
    return std::move(session_);
}

// 6. The bucket's rows become unsent, each once: a row the last session refused
// keeps that refusal as its reason.
void TDomainRun::FailBucket(TFailClass failClass, const std::string& reason,
                            const TRefusals& refusals) {
    if (!bucket_.empty()) {
        out_.Add(TSendCounter::DomainsErrors, 1);
        for (const std::string& row : bucket_) {
            out_.Add(TSendCounter::RecipientsErrors, 1);
            const std::string address(RowAddress(row));
            auto refused = refusals.find(address);
            if (refused != refusals.end()) {
                out_.Unsent(row, refused->second.first, refused->second.second);
                out_.Log(lkSendError,
                         WithReason("Unable to send to: " + address, refused->second.second));
            } else {
                out_.Unsent(row, failClass, reason);
                out_.Log(lkSendError, WithReason("Unable to send to: " + address, reason));
            }
        }
        out_.Settled(bucketRefs_);
    }
    bucket_.clear();
    bucketRefs_.clear();
}

// Rows whose name or address could end an SMTP command line never reach a session.
void TDomainRun::RefuseUnsafeRows() {
    std::size_t kept = 0;
    std::vector<TRowRef> refused;
    for (std::size_t i = 0; i < bucket_.size(); ++i) {
        if (LineSafe(bucket_[i])) {
            if (kept != i) {
                bucket_[kept] = std::move(bucket_[i]);
                bucketRefs_[kept] = bucketRefs_[i];
            }
            ++kept;
            continue;
        }
        out_.Add(TSendCounter::RecipientsErrors, 1);
        out_.Unsent(bucket_[i], TFailClass::Rejected, kUnsafeRow);
        out_.Log(lkSendError,
                 WithReason("Unable to send to: " + Printable(RowAddress(bucket_[i])), kUnsafeRow));
        refused.push_back(bucketRefs_[i]);
    }
    if (!refused.empty()) out_.Settled(refused);
    bucket_.resize(kept);
    bucketRefs_.resize(kept);
}

void TDomainRun::LogDelivered(const TSessionResult& session) {
    for (const std::string& address : envelope_) {
        if (session.Refused.count(address)) continue;
        text_.assign("Delivered to: ").append(address);
        out_.Log(lkMailSent, text_);
    }
}

// ---- the deliverer's notifications: they only note what happened in the session ----

void TDomainRun::HandleSending() {
    // The server greeted and took the session: port 25 is open here.
    if (portWatch_) portWatch_->Connected();
    out_.Log(lkSendingMail, envelope_.size() == 1 ? "To: " + envelope_.front()
                                                  : "To: " + std::to_string(envelope_.size()) +
                                                        " Total Recipients...");
}

void TDomainRun::HandleAddressRejected(const std::string& TheAddress,
                                       const std::string& ServerReply, bool& Proceed) {
    // Counted and listed when the bucket's outcome is known, once per row.
    session_.Refused[TheAddress] = {ReplyClass(ServerReply), ServerReply};
    out_.Log(lkSendError, WithReason("Address Rejected: " + TheAddress, ServerReply));
    Proceed = true;
}

void TDomainRun::HandleMailSent() {
    session_.Accepted = true;
    out_.ClearProgress();
    LogDelivered(session_);
}

void TDomainRun::HandleError(std::string& Msg) {
    out_.Add(TSendCounter::DomainsErrors, 1);
    AddErrorNotice(Msg);
}

void AddErrorNotice(std::string& msg) {
    // The notice stands before the real error, never instead of it.
    msg = msg.empty() ? std::string(TSendJob::kErrorNotice)
                      : std::string(TSendJob::kErrorNotice) + " " + msg;
}

}  // namespace zp
