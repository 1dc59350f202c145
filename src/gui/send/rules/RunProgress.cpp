/*
 * Combines the transfers of several sessions into one percentage. Report keeps one running
 * transfer per session, and End moves its sent bytes into the done totals, so a transfer is
 * counted in one place at a time. BytesToSend estimates the domains not yet started from the
 * average size so far, and Percent sets BytesSent against it.
 */
#include "send/rules/RunProgress.h"

#include <algorithm>
#include <cmath>

namespace zp::gui {

void TRunProgress::Reset() {
    *this = TRunProgress();
}

void TRunProgress::SetDomains(std::int64_t total, std::int64_t processed) {
    domainsTotal_ = std::max<std::int64_t>(total, 0);
    domainsProcessed_ = std::clamp<std::int64_t>(processed, 0, domainsTotal_);
}

void TRunProgress::End(int session) {
    const auto it = running_.find(session);
    // A transfer that ended at 100 percent is already gone when its (0, 0) report follows, so it
    // is not counted twice.
    if (it == running_.end()) return;
    // A transfer that broke off has nothing more to send: what it sent is its size.
    doneBytes_ += it->second.sent;
    ++doneTransfers_;
    running_.erase(it);
}

void TRunProgress::Report(int session, int percent, std::int64_t transferred) {
    if (percent < 0 || transferred < 0) return;
    if (percent == 0 && transferred == 0) {
        End(session);
        return;
    }
    auto it = running_.find(session);
    if (it != running_.end() && transferred < it->second.sent) {
        End(session);  // the session went on to its next transfer
        it = running_.end();
    }
    if (it == running_.end()) it = running_.emplace(session, TTransfer{}).first;
    TTransfer& t = it->second;
    t.sent = transferred;
    // The size as the report gives it: exact at 100 percent, rounded before.
    const std::int64_t size =
        percent > 0 ? static_cast<std::int64_t>(std::llround(static_cast<double>(transferred) *
                                                             100.0 / percent))
                    : transferred;
    // 300 bytes at 30 percent give a size of 1000. The maximum keeps the size from falling below
    // what was already sent.
    t.size = std::max(size, transferred);
    if (percent >= 100) End(session);
}

std::int64_t TRunProgress::BytesSent() const {
    std::int64_t sent = doneBytes_;
    for (const auto& [session, t] : running_) sent += t.sent;
    return sent;
}

std::int64_t TRunProgress::BytesToSend() const {
    std::int64_t known = doneBytes_;
    for (const auto& [session, t] : running_) known += t.size;
    const std::int64_t transfers = doneTransfers_ + static_cast<std::int64_t>(running_.size());
    // Also keeps the average below from dividing by zero.
    if (transfers == 0) return 0;
    // With 10 domains, 4 processed and 2 running, 4 are waiting; if the 6 known transfers total
    // 6000 bytes, the average of 1000 adds 4000.
    const std::int64_t waiting = std::max<std::int64_t>(
        0, domainsTotal_ - domainsProcessed_ - static_cast<std::int64_t>(running_.size()));
    return known + waiting * (known / transfers);
}

int TRunProgress::Percent() const {
    const std::int64_t toSend = BytesToSend();
    if (toSend <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(100, BytesSent() * 100 / toSend));
}

}  // namespace zp::gui
