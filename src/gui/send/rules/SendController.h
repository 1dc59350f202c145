// The "Send Message" command of the main window without the window: the checks before a send,
// locking the window's other commands, the disk log's session header, the send itself over
// the core's send command (name servers, MX resolver, delivery engine, SMTP client) with the
// status page as its view, and the end of the send: what the completion settings clear, which
// result window shows, and the return to the composer.
//
// The window plugs in through `TSendHost`: the composer's state and the window operations the
// send calls. Everything runs on the user-interface thread; the pump inside the network waits
// keeps the window alive, and "Cancel Send" calls `CancelSendBtnClick` from inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "send/rules/SendStatus.h"
#include "send/sendcommand.h"
#include "send/sendlog.h"
#include "util/prompts.h"

namespace zp::gui {

enum TSendList { slTo = 0, slCc = 1, slBcc = 2 };

class TSendHost {
  public:
    virtual ~TSendHost() = default;
    // The rows ("name|address") of the To, Cc or Bcc list; the send consumes them.
    virtual TSendJob::TRows& Rows(TSendList list) = 0;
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
    virtual void ShowSendErrors(const TSendJob::TRows& unsent) = 0;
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

class TSendController : private TLogSink {
  public:
    TSendController(TSendHost& host, TSendStatus& status, TUserPrompts& prompts,
                    TNoContactPrompt& noContact, std::filesystem::path logPath);

    // Host name to address for the name servers and the host fallback (the system's lookup
    // unless replaced).
    std::function<bool(const std::string&, std::string&)> HostLookup;
    // Called when a name server's address was found, to store the last found addresses.
    std::function<void(const TSendSettings&)> OnNameServersFound;
    // Prepares each send's command before it runs (tests connect the SMTP client here).
    std::function<void(TSendCommand&)> OnPrepareCommand;

    // The whole command; returns false when the checks stopped it before anything was sent.
    bool SendButtonClick(const TSendRunSettings& settings);
    void CancelSendBtnClick();
    bool Running() const { return command_ != nullptr; }
    // The command of the send that runs (null between sends).
    TSendCommand* Command() { return command_.get(); }
    const TSendJob::TRows& LastUnsent() const { return lastUnsent_; }

  private:
    void AddLogEntry(TLogKind kind, const std::string& text) override;
    void ConnectStatusBar(TSendCommand& cmd);
    void BackToComposer();

    TSendHost& host_;
    TSendStatus& status_;
    TUserPrompts& prompts_;
    TNoContactPrompt& noContact_;
    TSendLogFile logFile_;
    bool logToDisk_ = false;
    std::unique_ptr<TSendCommand> command_;
    TSendJob::TRows lastUnsent_;
};

}  // namespace zp::gui
