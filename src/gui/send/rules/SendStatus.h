// The rules of the send status page and of the end of a send, without a window:
// - `TSendProgress`: the seven-cell progress display, which only grows during one transfer;
// - `TSendStatus`: what the status page shows (the six counters, the mode, domain and
//   recipient texts, the progress), filled by the delivery engine as its view and by the
//   SMTP clients' progress reports;
// - `ValidateBeforeSend`: the checks and questions before a send starts;
// - `FinishActions`: what a completed send clears, inserts and shows, from the settings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/send/sendroles.h"
#include "core/util/prompts.h"
#include "send/rules/ComposerRules.h"
#include "send/rules/RunProgress.h"

namespace zp::gui {

class TSendProgress {
  public:
    static constexpr int kCells = 7;
    void Clear() { cells_ = percent_ = 0; }
    // A value above 13 lights value div 14 cells (at most seven), when that is more than are
    // lit now; smaller values change nothing. Returns whether the display changed.
    bool SetPercent(int percent);
    int Cells() const { return cells_; }
    // The display's text: the first Cells() letters of "abcdefg" (the LED font draws them
    // as cells).
    std::string Text() const;
    // What a screen reader says of the display: the highest percentage of this transfer,
    // "40 percent sent". SetPercent also reports a change of it.
    std::string Spoken() const;
    int Percent() const { return percent_; }

  private:
    int cells_ = 0;
    int percent_ = 0;
};

inline constexpr const char* kNotAvailable = "N/A";

// The status page's state. It is the delivery engine's view; every change calls `Changed`
// and the engine's pump calls `Pump`.
class TSendStatus : public TSendView {
  public:
    std::function<void()> Changed;
    std::function<void()> Pump;

    // At the start of a send: counters at zero, the three texts "N/A", no progress.
    void Reset();
    // Reset, for a run with `sessions` sessions at once. With one session the progress display
    // follows each transfer (cleared by the engine at the next); with more it follows the run
    // as a whole (TRunProgress) and the engine's clearing leaves it.
    void StartRun(int sessions);
    bool WholeRun() const { return wholeRun_; }
    // A progress report of a session's SMTP client (see TRunProgress::Report).
    void Transfer(int session, int percent, std::int64_t transferred);
    void SetPercent(int percent);
    const TRunProgress& Run() const { return run_; }

    std::int64_t Counter(TSendCounter counter) const {
        return counters_[static_cast<std::size_t>(counter)];
    }
    const std::string& Mode() const { return mode_; }
    const std::string& Domain() const { return domain_; }
    const std::string& Recipient() const { return recipient_; }
    const TSendProgress& Progress() const { return progress_; }

    // TSendView
    void ShowCounter(TSendCounter counter, std::int64_t value) override;
    void SetMode(const std::string& text) override;
    void SetDomain(const std::string& text) override;
    void SetRecipient(const std::string& text) override;
    void ClearProgress() override;
    void ProcessMessages() override;

  private:
    void Notify();
    void ShowRunPercent();

    std::array<std::int64_t, 6> counters_{};
    std::string mode_ = kNotAvailable, domain_ = kNotAvailable, recipient_ = kNotAvailable;
    TSendProgress progress_;
    TRunProgress run_;
    bool wholeRun_ = false;
};

inline constexpr const char* kNoToAddress = "You have not entered a 'TO' address.";
inline constexpr const char* kNoSubjectQuestion =
    "This message has no subject. Still want to send it?";

enum class TSendValidation {
    Send,              // go on with the subject as it is
    SendEmptySubject,  // go on with an empty subject (the user said Yes)
    OpenToEditor,      // no To row: the To editor of the address book opens
    EditSubject,       // no subject and the user said No: the focus goes to the subject
};

// The checks before a send. The subject counts as present when the subject-entered mark is
// set and the text does not hold the placeholder.
TSendValidation ValidateBeforeSend(bool toListEmpty, bool subjectEntered,
                                   const std::string& subject, TUserPrompts& prompts);

// The settings that decide what happens after a completed send.
struct TFinishSettings {
    bool ClearText = true;
    bool ClearSends = true;
    bool ClearAttachments = true;
    bool AutoInsertHeader = false;
    bool AutoInsertSig = false;
    bool AutoClose = false;
    bool Notify = true;
};

enum class TResultWindow { None, SentNotice, SendErrors };

inline constexpr const char* kModeSent = "MAIL SUCCESSFULLY SENT";
inline constexpr const char* kModeErrors = "MAIL SEND ERRORS FOUND";

struct TFinishActions {
    bool ClearRecipients = false;   // the three lists and their summary fields
    bool ResetSubject = false;      // back to the grey placeholder
    bool ClearBody = false;         // and the inserted marks
    bool InsertSignature = false;   // after clearing the body, signature first
    bool InsertHeader = false;      // then the header
    bool ClearAttachments = false;  // the list is cleared and hidden
    TResultWindow Window = TResultWindow::None;
    std::string Mode;  // the new mode text; empty leaves it
    bool CloseMainWindow = false;
};

// What a completed send does. Nothing is cleared when a row stayed unsent.
TFinishActions FinishActions(const TFinishSettings& settings, bool unsentEmpty);

}  // namespace zp::gui
