// The rules of the "Deferred Mail" window without a display: the rows it lists (one per queued
// recipient: address, domain, attempts, next attempt, last reason), what its commands do and
// when they are enabled.
//
//   TDeferredMailRules rules(queue, prompts);
//   rules.Reload();                 // rows from the queue folder
//   rules.SetSelection({0, 3});     // rows selected in the list
//   rules.RetryNow();               // selected (or, with none selected, all) rows due now
//   rules.Remove();                 // asks, then drops the selected rows from the queue
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/send/deferredqueue.h"
#include "core/util/prompts.h"

namespace zp::gui {

struct TDeferredMailRow {
    std::string Id;  // "<entry>.<number>", as `zelvapost-cli queue` shows it
    std::string Address;
    std::string Domain;
    int Attempts = 0;
    std::int64_t NextAttempt = 0;  // calendar seconds
    std::string LastReason;        // on one line
};

// Column captions, in order.
inline constexpr const char* kDeferredMailColumns[] = {"Address", "Domain", "Attempts",
                                                        "Next Attempt", "Last Reason"};

// The next attempt as the list shows it: "due now" when it has come, else the local time,
// "2026-12-18 14:05".
std::string NextAttemptText(std::int64_t nextAttempt, std::int64_t now);

class TDeferredMailRules {
  public:
    TDeferredMailRules(TDeferredQueue& queue, TUserPrompts& prompts);

    // Called after Retry Now made rows due: the host starts a retry of what is due.
    std::function<void()> OnRetryRequested;

    // Reads the queue folder again and rebuilds the rows; the selection is cleared. A folder
    // that cannot be read shows its error and leaves the list empty.
    void Reload();

    const std::vector<TDeferredMailRow>& Rows() const { return rows_; }
    // The status line under the list: "No deferred mail." or "N recipients queued, next
    // attempt <time>" (or "..., some due now").
    std::string Summary() const;

    // The rows selected in the list (indexes into Rows()); out of range ones are ignored.
    void SetSelection(std::vector<int> rows);
    const std::vector<int>& Selection() const { return selection_; }

    bool RetryNowEnabled() const { return !rows_.empty(); }
    bool RemoveEnabled() const { return !selection_.empty(); }

    // The selected rows (all rows when none is selected) become due now and the host is asked
    // to retry; the rows are read again. Returns how many were made due.
    std::size_t RetryNow();
    // Asks "Remove N queued recipients? They will not be delivered." and, on Yes, drops the
    // selected rows from the queue and reads the rows again. Returns how many were removed.
    std::size_t Remove();

  private:
    std::vector<std::string> SelectedIds() const;

    TDeferredQueue& queue_;
    TUserPrompts& prompts_;
    std::vector<TDeferredMailRow> rows_;
    std::vector<int> selection_;
};

}  // namespace zp::gui
