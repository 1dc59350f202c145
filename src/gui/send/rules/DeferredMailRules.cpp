/*
 * Shows the deferred queue as a list of rows and applies the user's commands to it. Reload copies
 * the queue's listing into rows, and the selection holds indexes into those rows, so each rebuild
 * clears it. RetryNow and Remove turn the indexes into ids, change the queue, then reload so that
 * the rows follow what the queue now holds. An Exception from loading, making due or dropping is
 * shown through the prompts instead of reaching the caller.
 */
#include "send/rules/DeferredMailRules.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/util/clock.h"

namespace zp::gui {

namespace {

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// Each break or tab becomes one space, so the length stays the same and "\r\n" leaves two spaces.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return text;
}

}  // namespace

std::string NextAttemptText(std::int64_t nextAttempt, std::int64_t now) {
    if (nextAttempt <= now) return "due now";
    const std::time_t t = static_cast<std::time_t>(nextAttempt);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

TDeferredMailRules::TDeferredMailRules(TDeferredQueue& queue, TUserPrompts& prompts)
    : queue_(queue), prompts_(prompts) {}

void TDeferredMailRules::Reload() {
    rows_.clear();
    selection_.clear();
    try {
        queue_.Load();
    } catch (const Exception& e) {
        prompts_.Error(e.what());
        return;
    }
    const auto listing = queue_.List();
    rows_.reserve(listing.size());
    for (const auto& l : listing) {
        const TQueuedRecipient& r = *l.Recipient;
        // Only the part after the first bar is shown: "a|b|c" gives "b|c", and a row without a bar
        // is shown whole.
        const std::size_t bar = r.Row.find('|');
        rows_.push_back({l.Id, bar == std::string::npos ? r.Row : r.Row.substr(bar + 1), r.Domain,
                         r.Attempts, r.NextAttempt, OneLine(r.LastReason)});
    }
}

std::string TDeferredMailRules::Summary() const {
    if (rows_.empty()) return "No deferred mail.";
    const std::int64_t now = NowSeconds();
    std::string text = std::to_string(rows_.size()) +
                       (rows_.size() == 1 ? " recipient queued" : " recipients queued");
    const std::int64_t next = queue_.NextDue();
    if (next <= now)
        text += ", some due now";
    else
        text += ", next attempt " + NextAttemptText(next, now);
    return text;
}

void TDeferredMailRules::SetSelection(std::vector<int> rows) {
    const int count = static_cast<int>(rows_.size());
    // Out of range indexes must go here, because SelectedIds looks them up in the rows unchecked.
    // Duplicates go too, since Remove counts the selection in its question. With 3 rows, {2, 0, 2,
    // 5} ends as {0, 2}.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [count](int i) { return i < 0 || i >= count; }),
               rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    selection_ = std::move(rows);
}

std::vector<std::string> TDeferredMailRules::SelectedIds() const {
    std::vector<std::string> ids;
    for (int i : selection_) ids.push_back(rows_[static_cast<std::size_t>(i)].Id);
    return ids;
}

std::size_t TDeferredMailRules::RetryNow() {
    if (!RetryNowEnabled()) return 0;
    // The ids are copied before Reload, which clears the selection and the rows they come from.
    std::vector<std::string> ids = SelectedIds();
    if (ids.empty())
        for (const auto& r : rows_) ids.push_back(r.Id);
    std::size_t made = 0;
    try {
        made = queue_.MakeDue(ids);
    } catch (const Exception& e) {
        prompts_.Error(e.what());
    }
    // Runs after a failed MakeDue too, so the list shows the queue as it then stands.
    Reload();
    if (OnRetryRequested) OnRetryRequested();
    return made;
}

std::size_t TDeferredMailRules::Remove() {
    if (!RemoveEnabled()) return 0;
    const std::size_t n = selection_.size();
    if (!prompts_.Ask("Remove " + std::to_string(n) +
                      (n == 1 ? " queued recipient? It" : " queued recipients? They") +
                      " will not be delivered."))
        return 0;
    std::size_t removed = 0;
    try {
        // The count grows with each drop, so an exception midway still returns what was removed
        // before it.
        for (const auto& id : SelectedIds()) removed += queue_.Drop(id);
    } catch (const Exception& e) {
        prompts_.Error(e.what());
    }
    Reload();
    return removed;
}

}  // namespace zp::gui
