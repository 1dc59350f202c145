#include "send/rules/SendController.h"

#include "util/errors.h"

namespace zp::gui {

TSendController::TSendController(TSendHost& host, TSendStatus& status, TUserPrompts& prompts,
                                 TNoContactPrompt& noContact, std::filesystem::path logPath)
    : host_(host),
      status_(status),
      prompts_(prompts),
      noContact_(noContact),
      logFile_(std::move(logPath)) {}

void TSendController::AddLogEntry(TLogKind kind, const std::string& text) {
    host_.AddLogEntry(kind, text);
    if (logToDisk_) {
        logFile_.AppendToLogFile(kind, text);
    }
}

void TSendController::ConnectStatusBar(TSendCommand& cmd) {
    TmsSMTP& smtp = cmd.Smtp();
    const auto say = [this](const char* text) {
        return [this, text](TagSocket&) { host_.SetStatusBar(text); };
    };
    // The engine's own handlers stay connected: each of these runs before them.
    const auto chain = [](TNotifyEvent& event, TNotifyEvent first) {
        event = [first = std::move(first), then = event](TagSocket& s) {
            first(s);
            if (then) then(s);
        };
    };
    chain(smtp.OnOpen, say("  OPENING CONNECTION..."));
    chain(smtp.OnPrepare, say("  PREPAIRING MESSAGE..."));
    chain(smtp.OnSending, say("  SENDING MESSAGE..."));
    chain(smtp.OnClosing, say("  CLOSING CONNECTION..."));
    chain(smtp.OnClosed, say("  CONNECTION CLOSED..."));
    smtp.OnProgress = [this, then = smtp.OnProgress](TagSocket& s, int perc,
                                                     std::int64_t transferred) {
        status_.SetPercent(perc);
        if (then) then(s, perc, transferred);
    };
}

void TSendController::BackToComposer() {
    host_.RefreshRecipientFields();
    host_.SetStatusBar(kReady);
    host_.ShowStatusPage(false);
    host_.SetControlsEnabled(true);
}

bool TSendController::SendButtonClick(const TSendRunSettings& settings) {
    if (command_) {
        return false;
    }
    host_.FocusBody();
    switch (ValidateBeforeSend(host_.Rows(slTo).empty(), host_.SubjectEntered(), host_.Subject(),
                               prompts_)) {
        case TSendValidation::OpenToEditor:
            host_.OpenToEditor();
            return false;
        case TSendValidation::EditSubject:
            host_.FocusSubject();
            return false;
        case TSendValidation::SendEmptySubject:
            host_.ClearSubject();
            break;
        case TSendValidation::Send:
            break;
    }

    host_.SetControlsEnabled(false);
    status_.Reset();
    host_.ClearLog();
    logToDisk_ = settings.LogToDisk;
    if (logToDisk_) {
        logFile_.StartSend(settings.LogAppend);
        logFile_.MailText.clear();
        if (settings.LogIncludeMailText) {
            logFile_.MailText = host_.BodyLines();
        }
        logFile_.WriteSessionHeader(host_.SummaryText(slTo), settings.LogIncludeMailText,
                                    host_.SummaryText(slBcc), host_.SummaryText(slCc));
    }
    host_.ShowStatusPage(true);

    TSendRequest request = host_.Request();
    request.Subject = host_.Subject();
    request.CharSet = settings.CharSet == 0 ? csUSASCII : csISO8859;
    request.Encoding = settings.Encode == 0 ? meMIME : meUU;
    TSendSettings send = settings.Send;

    command_ = std::make_unique<TSendCommand>();
    TSendCommand& cmd = *command_;
    cmd.Log = this;
    cmd.View = &status_;
    cmd.Prompt = &noContact_;
    if (HostLookup) cmd.HostLookup = HostLookup;
    cmd.OnNameServersFound = OnNameServersFound;
    ConnectStatusBar(cmd);
    if (OnPrepareCommand) OnPrepareCommand(cmd);

    TSendCommandResult result = TSendCommandResult::Cancelled;
    std::string failure;
    try {
        result = cmd.Execute(request, send, host_.Rows(slTo), host_.Rows(slCc),
                             host_.Rows(slBcc));
    } catch (const std::exception& e) {
        // An attachment that cannot be read (gone, a folder, no permission): nothing was sent.
        failure = e.what();
    }
    lastUnsent_ = cmd.Job().UnsentDetails();
    // The command stays alive until the end, so a late Cancel from the pump finds it.
    struct Release {
        std::unique_ptr<TSendCommand>& c;
        ~Release() { c.reset(); }
    } release{command_};

    if (!failure.empty()) {
        AddLogEntry(lkSendError, failure);
        prompts_.Error(failure);
        BackToComposer();
        return true;
    }
    switch (result) {
        case TSendCommandResult::NoNameServers:
            prompts_.Error(kCannotResolveNameServers);
            host_.ShowStatusPage(false);
            host_.SetControlsEnabled(true);
            return true;
        case TSendCommandResult::RelayRefused:
            AddLogEntry(lkSendError, cmd.RelayProblem());
            prompts_.Error(cmd.RelayProblem());
            BackToComposer();
            return true;
        case TSendCommandResult::Cancelled:
            prompts_.Information(kSendCanceled);
            BackToComposer();
            return true;
        case TSendCommandResult::Completed:
            break;
    }
    const TFinishActions actions = FinishActions(settings.Finish, lastUnsent_.empty());
    host_.ApplyFinish(actions);
    if (!actions.Mode.empty()) {
        status_.SetMode(actions.Mode);
    }
    if (actions.Window == TResultWindow::SendErrors) {
        host_.ShowSendErrors(lastUnsent_);
    } else if (actions.Window == TResultWindow::SentNotice) {
        host_.ShowSentNotice();
    }
    BackToComposer();
    if (actions.CloseMainWindow) {
        host_.CloseMainWindow();
    }
    return true;
}

void TSendController::CancelSendBtnClick() {
    if (command_) {
        command_->RequestCancel();
    }
}

}  // namespace zp::gui
