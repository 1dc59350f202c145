// The "Send Message" command of the main window without the window: the checks before a send,
// locking the window's other commands, the disk log's session header, the send itself over
// the core's send command (name servers, MX resolver, delivery engine, SMTP client) with the
// status page as its view, and the end of the send: what the completion settings clear, which
// result window shows, and the return to the composer.
//
// The window plugs in through `TSendHost`: the composer's state and the window operations the
// send calls. The checks, the questions and the end of the send run on the window's thread;
// the send itself (name servers, MX queries, SMTP sessions) runs on a thread of its own, which
// reaches the window only through `TSendHost::Post`: log entries, counters and texts, the
// DNS no-contact question (the send waits for its answer on its own thread) and the end of
// the run. "Cancel Send" requests the stop of the run's stop source; the send command watches
// its token in every wait, so the run's thread needs no pump hook.
// The busy state is held from the press of "Send Message" until the end has been applied.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rules/BusyState.h"
#include "core/send/sendcommand.h"
#include "core/send/sendlog.h"
#include "core/util/prompts.h"
#include "send/rules/SendStatus.h"

namespace zp::gui {

enum TSendList { slTo = 0, slCc = 1, slBcc = 2 };

class TSendHost {
  public:
    virtual ~TSendHost() = default;
    // The rows ("name|address") the To, Cc or Bcc list holds now.
    virtual TSendJob::TRows Rows(TSendList list) = 0;
    // Replaces the rows of a list (the summary fields follow with RefreshRecipientFields).
    virtual void SetRows(TSendList list, TSendJob::TRows rows) = 0;
    // The window's busy state, held by the send from its press to its end.
    virtual TBusyState& Busy() = 0;
    // Runs `event` on the window's thread, after the events posted before it. Called from the
    // send's thread.
    virtual void Post(std::function<void()> event) = 0;
    // The summary field of a list (a text beginning with "(" counts as empty).
    virtual std::string SummaryText(TSendList list) = 0;
    virtual bool SubjectEntered() = 0;
    virtual std::string Subject() = 0;
    virtual void ClearSubject() = 0;
    // What was composed, with the sender of the account in use; the subject is taken from
    // Subject() and the character set and encoding from the settings.
    virtual TSendRequest Request() = 0;
    // The body's lines as typed (for the disk log's header).
    virtual std::vector<std::string> BodyLines() = 0;

    virtual void FocusBody() = 0;
    virtual void FocusSubject() = 0;
    virtual void OpenToEditor() = 0;
    // Every command that could start other work, off during a send.
    virtual void SetControlsEnabled(bool enabled) = 0;
    // The status page (and the progress display) instead of the composer, or back.
    virtual void ShowStatusPage(bool show) = 0;
    virtual void SetStatusBar(const std::string& text) = 0;
    virtual void ClearLog() = 0;
    virtual void AddLogEntry(TLogKind kind, const std::string& text) = 0;

    virtual void ApplyFinish(const TFinishActions& actions) = 0;
    virtual void ShowSentNotice() = 0;
    // The send-errors window with the unsent rows and, above them, `notice`: what the run
    // found about the whole send (port 25 blocked), empty when nothing.
    virtual void ShowSendErrors(const std::vector<TUnsentRow>& unsent,
                                const std::string& notice) = 0;
    // The summary fields rebuilt from what is left in the lists.
    virtual void RefreshRecipientFields() = 0;
    virtual void CloseMainWindow() = 0;
};

// The settings a send reads (the main window's working copies).
struct TSendRunSettings {
    TSendSettings Send;
    TFinishSettings Finish;
    int CharSet = 0;  // 0 US-ASCII, else ISO-8859
    int Encode = 0;   // 0 MIME, else UU
    bool LogToDisk = false;
    bool LogAppend = false;
    bool LogIncludeMailText = false;
};

inline constexpr const char* kSendCanceled = "Send has been canceled";
inline constexpr const char* kReady = "  Ready...";

// Removes from `live` the rows the engine consumed: those of `taken` (the rows the run started
// with) that are not in `left` (what the run gave back), each once. Rows added to `live` after
// the run took its copy stay.
void RemoveConsumedRows(TSendJob::TRows& live, const TSendJob::TRows& taken,
                        const TSendJob::TRows& left);

class TSendController : private TLogSink {
  public:
    TSendController(TSendHost& host, TSendStatus& status, TUserPrompts& prompts,
                    TNoContactPrompt& noContact, std::filesystem::path logPath);
    // Stops a send that still runs and waits for its thread.
    ~TSendController() override;

    // Host name to address for the name servers and the host fallback (the system's lookup
    // unless replaced). Called on the send's thread.
    std::function<bool(const std::string&, std::string&)> HostLookup;
    // Called when a name server's address was found, to store the last found addresses.
    std::function<void(const TSendSettings&)> OnNameServersFound;
    // Prepares each send's command before it runs (tests connect the SMTP client here); called
    // on the window's thread before the send's thread starts.
    std::function<void(TSendCommand&)> OnPrepareCommand;

    // The checks and the start of the send; returns false when the checks stopped it before
    // anything was sent. The send goes on on its own thread; its end arrives through Post.
    bool SendButtonClick(const TSendRunSettings& settings);
    // Asks the running send to stop (its stop source's stop); returns at once, and the run's
    // end arrives through Post.
    void CancelSendBtnClick();
    // From the press of "Send Message" until the end of the send has been applied.
    bool Running() const { return running_; }
    const std::vector<TUnsentRow>& LastUnsent() const { return lastUnsent_; }

    class TRun;  // one send on its thread

  private:
    struct TEnd;
    void AddLogEntry(TLogKind kind, const std::string& text) override;
    void BackToComposer();
    void Finish(TEnd end);
    void StopRun();

    TSendHost& host_;
    TSendStatus& status_;
    TUserPrompts& prompts_;
    TNoContactPrompt& noContact_;
    TSendLogFile logFile_;
    bool logToDisk_ = false;
    bool running_ = false;
    TBusyState::TGuard busy_;
    TSendRunSettings settings_;
    TSendJob::TRows taken_[3];
    std::unique_ptr<TRun> run_;
    std::vector<TUnsentRow> lastUnsent_;
};

}  // namespace zp::gui
