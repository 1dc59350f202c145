/*
 * Holds what the status page shows during a send and decides what happens before and after it.
 * Transfer reports go straight to the progress display with one session; with several they pass
 * through run_, which turns them into one percentage for the whole run. StartRun has to come
 * before the first report, since it chooses between these two paths.
 */
#include "send/rules/SendStatus.h"

#include <algorithm>

namespace zp::gui {

bool TSendProgress::SetPercent(int percent) {
    const int spoken = std::clamp(percent, 0, 100);
    // The spoken percentage and the cells advance separately, and a change of either returns true.
    // From zero, 10 changes the spoken value alone; 40 then lights 40 / 14 = 2 cells, and 41
    // changes the spoken value again but no cell.
    const bool spokenChanged = spoken > percent_;
    if (spokenChanged) percent_ = spoken;
    if (percent <= 13) {
        return spokenChanged;
    }
    // 98 already gives seven cells; the minimum keeps values from 112 up within the display.
    const int cells = std::min(percent / 14, kCells);
    if (cells <= cells_) {
        return spokenChanged;
    }
    cells_ = cells;
    return true;
}

std::string TSendProgress::Spoken() const {
    return std::to_string(percent_) + " percent sent";
}

std::string TSendProgress::Text() const { return std::string("abcdefg").substr(0, cells_); }

void TSendStatus::Reset() {
    counters_.fill(0);
    mode_ = domain_ = recipient_ = kNotAvailable;
    progress_.Clear();
    Notify();
}

void TSendStatus::StartRun(int sessions) {
    wholeRun_ = sessions > 1;
    // run_ is cleared before Reset, because Reset notifies and a handler may read Run().
    run_.Reset();
    Reset();
}

void TSendStatus::ShowRunPercent() {
    SetPercent(run_.Percent());
}

void TSendStatus::Transfer(int session, int percent, std::int64_t transferred) {
    if (!wholeRun_) {
        SetPercent(percent);
        return;
    }
    run_.Report(session, percent, transferred);
    ShowRunPercent();
}

void TSendStatus::SetPercent(int percent) {
    if (progress_.SetPercent(percent)) {
        Notify();
    }
}

void TSendStatus::ShowCounter(TSendCounter counter, std::int64_t value) {
    counters_[static_cast<std::size_t>(counter)] = value;
    Notify();
    if (counter == TSendCounter::DomainsTotal || counter == TSendCounter::DomainsProcessed) {
        // A domain that ends without its data shrinks what is left to send.
        run_.SetDomains(Counter(TSendCounter::DomainsTotal),
                        Counter(TSendCounter::DomainsProcessed));
        if (wholeRun_) ShowRunPercent();
    }
}

void TSendStatus::SetMode(const std::string& text) {
    mode_ = text;
    Notify();
}

void TSendStatus::SetDomain(const std::string& text) {
    domain_ = text;
    Notify();
}

void TSendStatus::SetRecipient(const std::string& text) {
    recipient_ = text;
    Notify();
}

void TSendStatus::ClearProgress() {
    if (wholeRun_) return;  // the display follows the whole run, not each transfer
    progress_.Clear();
    Notify();
}

void TSendStatus::ProcessMessages() {
    if (Pump) {
        Pump();
    }
}

void TSendStatus::Notify() {
    if (Changed) {
        Changed();
    }
}

TSendValidation ValidateBeforeSend(bool toListEmpty, bool subjectEntered,
                                   const std::string& subject, TUserPrompts& prompts) {
    if (toListEmpty) {
        prompts.Error(kNoToAddress);
        return TSendValidation::OpenToEditor;
    }
    // A subject that holds the placeholder anywhere in its text is treated as missing and leads to
    // the question.
    if (subjectEntered && subject.find(kSubjectPlaceholder) == std::string::npos) {
        return TSendValidation::Send;
    }
    return prompts.Ask(kNoSubjectQuestion) ? TSendValidation::SendEmptySubject
                                           : TSendValidation::EditSubject;
}

TFinishActions FinishActions(const TFinishSettings& settings, bool unsentEmpty) {
    TFinishActions a;
    if (unsentEmpty) {
        a.ClearRecipients = settings.ClearSends;
        // The subject is reset only when recipients and text are both cleared; keeping either one
        // keeps the subject.
        a.ResetSubject = settings.ClearSends && settings.ClearText;
        a.ClearBody = settings.ClearText;
        a.InsertSignature = settings.ClearText && settings.AutoInsertSig;
        a.InsertHeader = settings.ClearText && settings.AutoInsertHeader;
        a.ClearAttachments = settings.ClearAttachments;
    }
    // With Notify off, Window stays None and Mode stays empty, so the previous mode text remains.
    if (settings.Notify) {
        a.Window = unsentEmpty ? TResultWindow::SentNotice : TResultWindow::SendErrors;
        a.Mode = unsentEmpty ? kModeSent : kModeErrors;
    }
    a.CloseMainWindow = settings.AutoClose;
    return a;
}

}  // namespace zp::gui
