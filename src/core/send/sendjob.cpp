#include "send/sendjob.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

constexpr const char* kNotSentReason = "the send was cancelled before this recipient";
constexpr const char* kCannotResolve = "cannot resolve the domain";
constexpr const char* kUnsafeRow = "the name or address holds a line break or NUL byte";
constexpr const char* kNoNameServer = "no name server answered";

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

// ---- role calls: every error a role raises stops here ----

void TSendJob::Add(TSendCounter counter, std::int64_t delta) {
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

void TSendJob::SetEnvelope(const std::vector<std::string>& addresses) {
    try {
        roles_.Deliverer->SetEnvelopeRecipients(addresses);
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

    // 1. Start.
    cancelRequested_ = false;
    smtpBusy_ = false;
    currentDomain_.clear();
    domainFound_ = false;
    bucket_.clear();
    unsent_.clear();
    unsentDetails_.clear();
    rejectedInSession_.clear();
    sessionRejects_.clear();
    envelope_.clear();
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        counters_[i] = 0;
        Add(static_cast<TSendCounter>(i), 0);
    }
    lists_ = {&to, &cc, &bcc};
    try {
        IndexLists();
        Add(TSendCounter::RecipientsTotal, static_cast<std::int64_t>(remaining_));
        // Known at the start, like the recipients: a run that ends early still says how
        // many domains it had.
        Add(TSendCounter::DomainsTotal, static_cast<std::int64_t>(domainStart_.size() - 1));

        // 2. Domain loop.
        while (remaining_ > 0 && !cancelRequested_) {
            NextDomain();
            Log(lkMXResolve, currentDomain_);
            ViewDomain(currentDomain_);
            ViewMode("RESOLVING: " + currentDomain_);
            ResolveDomainMX();
            BucketLoop();
        }
        if (cancelRequested_) ReportNotSent();
    } catch (...) {
        // Only resource exhaustion gets here; leave the lists whole.
        RestoreLists();
        throw;
    }
    RestoreLists();

    if (!cancelRequested_) return TSendOutcome::Completed;
    // 7. Cancelled.
    if (smtpBusy_) {
        try {
            roles_.Deliverer->Cancel();
        } catch (...) {
        }
    }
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
    const bool giveBack = bucketPending_ && !bucketMailSent_;
    for (std::size_t l = 0; l < kLists; ++l) {
        TRows& rows = *lists_[l];
        if (taken_[l].size() != rows.size()) continue;  // indexing never reached it
        TRows left;
        left.reserve(rows.size());
        if (giveBack)
            for (std::size_t k = 0; k < bucketRefs_.size(); ++k)
                if (bucketRefs_[k].list == l) left.push_back(std::move(bucket_[k]));
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!taken_[l][i]) left.push_back(std::move(rows[i]));
        rows.swap(left);
        taken_[l].clear();
        rowDomain_[l].clear();
    }
    if (giveBack) bucket_.clear();
    byDomain_.clear();
    domainStart_.clear();
    domainNext_.clear();
    bucketRefs_.clear();
    bucketPending_ = false;
    lists_ = {};
}

bool TSendJob::NextDomain() {
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        while (head_[l] < rows.size() && taken_[l][head_[l]]) ++head_[l];
        if (head_[l] == rows.size()) continue;
        currentDomain_ = std::string(AddressDomain(RowAddress(rows[head_[l]])));
        currentDomainId_ = rowDomain_[l][head_[l]];
        return true;
    }
    return false;
}

// 3. Passes of MX queries over the two name servers.
void TSendJob::ResolveDomainMX() {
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
            TNoContactAnswer answer = TNoContactAnswer::Cancel;
            if (roles_.Prompt) {
                try {
                    answer = roles_.Prompt->AskNoContact();
                } catch (...) {
                    answer = TNoContactAnswer::Cancel;  // the user could not be asked
                }
            }
            if (answer == TNoContactAnswer::Cancel) {
                cancelRequested_ = true;
                return;
            }
        } else {
            // No one is asked: after its passes the domain fails as not answered,
            // so a run without any answering name server ends by itself.
            if (failedPasses > params_.DnsRetry) {
                domainFound_ = false;
                resolveClass_ = TFailClass::Deferred;
                resolveReason_ = kNoNameServer;
                return;
            }
            ViewProcessMessages();
            if (cancelRequested_) return;
        }
    }
}

bool TSendJob::ResolveAt(const std::string& server, bool& noContact) {
    try {
        const bool found = roles_.Resolver->ResolveMX(currentDomain_, server);
        noContact = roles_.Resolver->NoContact();
        if (!found && !noContact) {
            resolveReason_ = roles_.Resolver->NotFoundReason();
            nullMX_ = roles_.Resolver->NullMX();
        }
        return found;
    } catch (...) {
        noContact = true;
        return false;
    }
}

// 4. Buckets of the current domain.
void TSendJob::BucketLoop() {
    bool errorShown = false;
    while (CollectBucket()) {
        RefuseUnsafeRows();
        if (bucket_.empty()) continue;
        if (!domainFound_) {
            if (!errorShown) {
                errorShown = true;
                ViewMode("RESOLVE ERROR: " + currentDomain_);
                // RFC 7505: a null MX is the domain's own word that it takes no mail.
                Log(lkMXError, nullMX_ ? "Accepts No Mail: " + currentDomain_ + " (null MX)"
                                       : WithReason("Cannot Resolve: " + currentDomain_,
                                                    resolveReason_));
            }
            FailBucket(resolveClass_, resolveReason_.empty() ? kCannotResolve : resolveReason_);
            continue;
        }
        ViewMode("SENDING MAIL");
        ViewClearProgress();
        envelope_.clear();
        envelope_.reserve(bucket_.size());
        for (const std::string& row : bucket_) envelope_.emplace_back(RowAddress(row));
        bool envelopeSet = true;
        try {
            roles_.Deliverer->SetEnvelopeRecipients(envelope_);
        } catch (...) {
            envelopeSet = false;  // never send with a stale envelope
        }
        ViewRecipient(envelope_.size() == 1
                          ? envelope_.front()
                          : std::to_string(envelope_.size()) + " TOTAL RECIPIENTS");
        failClass_ = TFailClass::Deferred;
        failReason_.clear();
        sessionRejects_.clear();
        if (envelopeSet && DeliverBucket()) {
            bucketPending_ = false;
        } else {
            if (cancelRequested_) return;
            Add(TSendCounter::DomainsErrors, 1);
            if (failClass_ == TFailClass::Uncertain)
                Log(lkSendError, WithReason("Delivery uncertain: " + currentDomain_, failReason_));
            else
                Log(lkSendError, "Could not send to Domain: " + currentDomain_);
            FailBucket(failClass_, failReason_);
        }
        Add(TSendCounter::DomainsProcessed, 1);
    }
}

bool TSendJob::CollectBucket() {
    bucket_.clear();
    bucketRefs_.clear();
    bucketPending_ = false;
    bucketMailSent_ = false;
    envelope_.clear();
    SetEnvelope(envelope_);
    if (remaining_ == 0) return false;
    const auto limit = static_cast<std::size_t>(params_.BucketSize);
    std::size_t& next = domainNext_[currentDomainId_];
    const std::size_t end = domainStart_[currentDomainId_ + 1];
    while (bucket_.size() < limit && next < end) {
        const TRowRef ref = byDomain_[next++];
        taken_[ref.list][ref.index] = true;
        bucket_.push_back(std::move((*lists_[ref.list])[ref.index]));
        bucketRefs_.push_back(ref);
        --remaining_;
    }
    if (bucket_.empty()) return false;
    bucketPending_ = true;
    return !cancelRequested_;
}

// 5. One bucket to the host fallback or to the exchangers in preference order.
bool TSendJob::DeliverBucket() {
    bool fallback = false;
    std::string fallbackAddress;
    std::vector<std::string> exchangers;
    try {
        fallback = roles_.Resolver->HostFallback();
        if (fallback)
            fallbackAddress = roles_.Resolver->FallbackAddress();
        else
            exchangers = roles_.Resolver->MXList();
    } catch (...) {
        return false;
    }
    if (fallback)
        return TryExchanger(currentDomain_,
                            "SMTP TO: " + currentDomain_ + " (" + fallbackAddress + ")");
    for (const std::string& exchange : exchangers) {
        if (TryExchanger(exchange, "SMTP TO: " + exchange)) return !cancelRequested_;
        if (cancelRequested_) return false;
        // The data went out and no reply came: the exchanger may have the message, and
        // offering it to the next one could deliver it twice (RFC 5321 6.1).
        if (failClass_ == TFailClass::Uncertain) return false;
        ViewProcessMessages();
        if (cancelRequested_) return false;
    }
    return false;
}

bool TSendJob::TryExchanger(const std::string& server, const std::string& logText) {
    bool serverSet = true;
    try {
        roles_.Deliverer->SetServer(server);
    } catch (...) {
        serverSet = false;
    }
    Log(lkConnecting, logText);
    rejectedInSession_.clear();
    sessionRejects_.clear();
    if (!serverSet) {
        failClass_ = TFailClass::Deferred;
        failReason_ = "the server name was not taken";
        return false;
    }
    smtpBusy_ = true;
    bool sent = true;
    try {
        roles_.Deliverer->Send();
    } catch (const EDeliveryFailed& e) {
        failClass_ = e.Class;
        failReason_ = e.what();
        sent = false;
    } catch (const std::exception& e) {
        failClass_ = TFailClass::Deferred;
        failReason_ = e.what();
        sent = false;
    } catch (...) {
        failClass_ = TFailClass::Deferred;
        failReason_ = "unknown error";
        sent = false;
    }
    smtpBusy_ = false;
    // A failure after the server accepted the message (at QUIT, say) does not undo the
    // delivery: trying the next exchanger would send it twice.
    if (bucketMailSent_) return true;
    if (!sent && !cancelRequested_)
        Log(lkSendError, WithReason("Session failed: " + server, failReason_));
    return sent;
}

// 6. The bucket's rows become unsent, each once: a row the last session refused
// keeps that refusal as its reason.
void TSendJob::FailBucket(TFailClass failClass, const std::string& reason) {
    if (!bucket_.empty()) {
        Add(TSendCounter::DomainsErrors, 1);
        for (const std::string& row : bucket_) {
            Add(TSendCounter::RecipientsErrors, 1);
            const std::string address(RowAddress(row));
            auto refused = sessionRejects_.find(address);
            if (refused != sessionRejects_.end()) {
                AddUnsent(row, refused->second.first, refused->second.second);
                Log(lkSendError, WithReason("Unable to send to: " + address, refused->second.second));
            } else {
                AddUnsent(row, failClass, reason);
                Log(lkSendError, WithReason("Unable to send to: " + address, reason));
            }
        }
    }
    bucket_.clear();
    bucketRefs_.clear();
    bucketPending_ = false;
}

void TSendJob::AddUnsent(const std::string& row, TFailClass failClass, const std::string& reason) {
    unsent_.push_back(row);
    unsentDetails_.push_back({row, failClass, reason});
}

// Rows whose name or address could end an SMTP command line never reach a session.
void TSendJob::RefuseUnsafeRows() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < bucket_.size(); ++i) {
        if (LineSafe(bucket_[i])) {
            if (kept != i) {
                bucket_[kept] = std::move(bucket_[i]);
                bucketRefs_[kept] = bucketRefs_[i];
            }
            ++kept;
            continue;
        }
        Add(TSendCounter::RecipientsErrors, 1);
        AddUnsent(bucket_[i], TFailClass::Rejected, kUnsafeRow);
        Log(lkSendError,
            WithReason("Unable to send to: " + Printable(RowAddress(bucket_[i])), kUnsafeRow));
    }
    bucket_.resize(kept);
    bucketRefs_.resize(kept);
    if (bucket_.empty()) bucketPending_ = false;
}

// A cancelled run lists every row it did not deliver: the bucket under way and every row
// never taken. They also go back to their lists.
void TSendJob::ReportNotSent() {
    if (bucketPending_ && !bucketMailSent_)
        for (const std::string& row : bucket_) AddUnsent(row, TFailClass::NotSent, kNotSentReason);
    for (std::size_t l = 0; l < kLists; ++l) {
        const TRows& rows = *lists_[l];
        if (taken_[l].size() != rows.size()) continue;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!taken_[l][i]) AddUnsent(rows[i], TFailClass::NotSent, kNotSentReason);
    }
}

void TSendJob::RequestCancel() {
    cancelRequested_ = true;
    if (!smtpBusy_ || !roles_.Deliverer) return;
    try {
        roles_.Deliverer->Cancel();
    } catch (...) {
    }
}

// ---- deliverer notifications ----

void TSendJob::HandleSending() {
    Log(lkSendingMail, envelope_.size() == 1
                           ? "To: " + envelope_.front()
                           : "To: " + std::to_string(envelope_.size()) + " Total Recipients...");
}

void TSendJob::HandleAddressRejected(const std::string& TheAddress,
                                     const std::string& ServerReply, bool& Proceed) {
    // Counted and listed when the session's outcome is known, once per row.
    rejectedInSession_.insert(TheAddress);
    sessionRejects_[TheAddress] = {ReplyClass(ServerReply), ServerReply};
    Log(lkSendError, WithReason("Address Rejected: " + TheAddress, ServerReply));
    Proceed = true;
}

void TSendJob::HandleMailSent() {
    bucketMailSent_ = true;
    ViewClearProgress();
    Add(TSendCounter::RecipientsProcessed, static_cast<std::int64_t>(envelope_.size()));
    for (const std::string& row : bucket_) {
        auto refused = sessionRejects_.find(std::string(RowAddress(row)));
        if (refused == sessionRejects_.end()) continue;
        Add(TSendCounter::RecipientsErrors, 1);
        AddUnsent(row, refused->second.first, refused->second.second);
    }
    for (const std::string& address : envelope_) {
        if (rejectedInSession_.count(address)) continue;
        text_.assign("Delivered to: ").append(address);
        Log(lkMailSent, text_);
    }
}

void TSendJob::HandleTlsStatus(const std::string& Text) {
    Log(lkMsg, Text);
}

void TSendJob::HandleError(std::string& Msg) {
    Add(TSendCounter::DomainsErrors, 1);
    // The notice stands before the real error, never instead of it.
    Msg = Msg.empty() ? std::string(kErrorNotice) : std::string(kErrorNotice) + " " + Msg;
}

}  // namespace zp
