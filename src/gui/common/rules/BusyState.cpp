/*
 * Tracks the one operation that may run at a time, decides what a close request leads to, and
 * works out which commands are enabled. Hold gives out a guard whose release ends the busy state,
 * and both ends call Changed. A close agreed to during a run or a session is remembered in
 * closeAfterRun_, so a later OnCloseRequest needs no second question. TCommandRegistry keeps no
 * busy state of its own; callers pass it in.
 */
#include "common/rules/BusyState.h"

#include <algorithm>

namespace zp::gui {

void TBusyState::TGuard::Release() {
    if (!state_) return;
    // The pointer is cleared before Released() runs, so a second release, even one made from
    // within Changed, does nothing.
    TBusyState* state = std::exchange(state_, nullptr);
    state->Released();
}

TBusyState::TGuard TBusyState::Hold(TRunKind kind) {
    // A second caller gets a default-made guard, and the running operation's kind_ stays as it
    // was.
    if (held_) return {};
    held_ = true;
    kind_ = kind;
    if (Changed) Changed();
    return TGuard(this, kind);
}

void TBusyState::Released() {
    // Cleared before Changed, so a handler can already take a new Hold.
    held_ = false;
    if (Changed) Changed();
}

bool TBusyState::CloseQuery(TUserPrompts& prompts) const {
    // Either operation refuses the close, whichever tab shows: the tabs cannot be switched
    // while one runs, so the running one is the one shown.
    if (Busy()) {
        prompts.Error(kTransferInProgress);
        return false;
    }
    return prompts.Ask(kCloseQuestion);
}

bool TBusyState::EndSessionBeforeClose(TMainTab shown) {
    if (shown != TMainTab::Check || !popConnected_ || endingSession_) return false;
    endingSession_ = true;
    closeAfterRun_ = true;  // agreed already: no second question
    return true;
}

void TBusyState::SessionEnded() {
    endingSession_ = false;
    popConnected_ = false;
}

TCloseStep TBusyState::OnCloseRequest() {
    if (endingSession_) return TCloseStep::Ignore;
    if (closeAfterRun_) return Busy() ? TCloseStep::Ignore : TCloseStep::Close;
    if (!Busy()) return TCloseStep::AskClose;
    if (asking_) return TCloseStep::Ignore;
    // Stays set until CancelAndCloseAnswered, so further close requests during the run do not open
    // a second question.
    asking_ = true;
    return TCloseStep::AskCancelAndClose;
}

bool TBusyState::CancelAndCloseAnswered(bool yes) {
    asking_ = false;
    // The run may have ended while the question was open: the window then closes all the same.
    closeAfterRun_ = yes;
    // True only while there is still a run to cancel.
    return yes && Busy();
}

void TCommandRegistry::Add(const std::string& name, TCommandRule rule, TSetEnabled target) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const TEntry& e) { return e.name == name; });
    // A name added again keeps its first rule and only gains the new target.
    if (it == entries_.end()) {
        entries_.push_back({name, std::move(rule), {}});
        // push_back may have moved the entries, so the iterator is taken anew.
        it = entries_.end() - 1;
    }
    if (target) it->targets.push_back(std::move(target));
}

bool TCommandRegistry::Enabled(const std::string& name, bool busy) const {
    for (const TEntry& e : entries_) {
        if (e.name != name) continue;
        if (busy && !e.rule.WhileBusy) return false;
        return !e.rule.Own || e.rule.Own();
    }
    return false;
}

bool TCommandRegistry::Has(const std::string& name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const TEntry& e) { return e.name == name; });
}

void TCommandRegistry::Apply(bool busy) const {
    for (const TEntry& e : entries_) {
        // The same test as in Enabled: while busy, a command without WhileBusy is off and its Own
        // is not called.
        const bool on = (!busy || e.rule.WhileBusy) && (!e.rule.Own || e.rule.Own());
        for (const TSetEnabled& set : e.targets) set(on);
    }
}

}  // namespace zp::gui
