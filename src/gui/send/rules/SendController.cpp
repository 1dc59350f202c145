#include "send/rules/SendController.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/util/errors.h"

namespace zp::gui {

void RemoveConsumedRows(TSendJob::TRows& live, const TSendJob::TRows& taken,
                        const TSendJob::TRows& left) {
    // consumed = taken - left, counted: a row given back cancels one taken copy of it.
    TSendJob::TRows consumed = taken;
    for (const std::string& row : left) {
        auto it = std::find(consumed.begin(), consumed.end(), row);
        if (it != consumed.end()) consumed.erase(it);
    }
    for (const std::string& row : consumed) {
        auto it = std::find(live.begin(), live.end(), row);
        if (it != live.end()) live.erase(it);
    }
}

// ---- the send's end, as the run's thread hands it over ---------------------------------------

struct TSendController::TEnd {
    TSendCommandResult Result = TSendCommandResult::Cancelled;
    std::string Failure;  // an exception ended the send before the engine ran
    std::string RelayProblem;  // why the relay settings were refused (RelayRefused)
    std::vector<TUnsentRow> Unsent;
    bool PortBlocked = false;  // the run found outgoing connections to port 25 blocked
    TSendJob::TRows Left[3];  // what the run gave back of each list
};

// ---- one send on its own thread --------------------------------------------------------------
//
// The command and its engine live on the run's thread. What they report goes to the window's
// thread as posted events: the log (TLogSink), the status page (TSendView), the SMTP client's
// status-bar texts and the last found name servers. The no-contact question is posted too and
// the run waits for its answer here. The run's stop source is the only state both threads
// touch: "Cancel Send" requests its stop on the window's thread, and the command, whose every
// wait watches its token, ends the run. The run's thread has no pump hook.
class TSendController::TRun : public TLogSink, public TSendView, public TNoContactPrompt {
  public:
    explicit TRun(TSendController& owner) : owner_(owner) {}
    ~TRun() override { Stop(); }

    void Start(TSendRequest request, TSendSettings settings, TSendJob::TRows to,
               TSendJob::TRows cc, TSendJob::TRows bcc) {
        thread_ = std::thread([this, request = std::move(request), settings = std::move(settings),
                               to = std::move(to), cc = std::move(cc),
                               bcc = std::move(bcc)]() mutable {
            Main(request, settings, to, cc, bcc);
        });
    }
    // Thread-safe; the no-contact wait below ends at once, the network waits within a slice.
    void RequestCancel() { stop_.request_stop(); }
    // Ends the run's thread (after its end was posted, or with a stop request first).
    void Stop() {
        if (!thread_.joinable()) return;
        if (!ended_.load()) RequestCancel();
        thread_.join();
    }
    TSendCommand& Command() { return command_; }

    // TLogSink
    void AddLogEntry(TLogKind kind, const std::string& text) override {
        Post([kind, text](TSendController& o) { o.AddLogEntry(kind, text); });
    }
    // TSendView
    void ShowCounter(TSendCounter counter, std::int64_t value) override {
        Post([counter, value](TSendController& o) { o.status_.ShowCounter(counter, value); });
    }
    void SetMode(const std::string& text) override {
        Post([text](TSendController& o) { o.status_.SetMode(text); });
    }
    void SetDomain(const std::string& text) override {
        Post([text](TSendController& o) { o.status_.SetDomain(text); });
    }
    void SetRecipient(const std::string& text) override {
        Post([text](TSendController& o) { o.status_.SetRecipient(text); });
    }
    void ClearProgress() override {
        Post([](TSendController& o) { o.status_.ClearProgress(); });
    }
    // Nothing to keep alive here: the window has a thread of its own.
    void ProcessMessages() override {}
    // TNoContactPrompt: asked in the window, answered here.
    TNoContactAnswer AskNoContact() override {
        struct TAnswer {
            std::mutex m;
            std::optional<TNoContactAnswer> value;
        };
        auto answer = std::make_shared<TAnswer>();
        Post([answer, this](TSendController& o) {
            const TNoContactAnswer a = o.noContact_.AskNoContact();
            {
                std::lock_guard lock(answer->m);
                answer->value = a;
            }
            std::lock_guard lock(waitMutex_);
            answered_.notify_all();
        });
        const auto answered = [&answer] {
            std::lock_guard l(answer->m);
            return answer->value.has_value();
        };
        std::unique_lock lock(waitMutex_);
        // Woken by the answer or by the stop (condition_variable_any watches the token).
        if (!answered_.wait(lock, stop_.get_token(), answered)) return TNoContactAnswer::Cancel;
        std::lock_guard l(answer->m);
        return *answer->value;
    }

  private:
    void Post(std::function<void(TSendController&)> event) {
        TSendController* owner = &owner_;
        owner_.host_.Post([owner, event = std::move(event)] { event(*owner); });
    }

    void Main(const TSendRequest& request, TSendSettings& settings, TSendJob::TRows& to,
              TSendJob::TRows& cc, TSendJob::TRows& bcc) {
        TEnd end;
        try {
            end.Result = command_.Execute(request, settings, to, cc, bcc, stop_.get_token());
        } catch (const std::exception& e) {
            // An attachment that cannot be read (gone, a folder, no permission): nothing was
            // sent.
            end.Failure = e.what();
        }
        end.RelayProblem = command_.RelayProblem();
        end.Unsent = command_.Job().UnsentDetails();
        end.PortBlocked = command_.Job().PortBlocked();
        end.Left[slTo] = std::move(to);
        end.Left[slCc] = std::move(cc);
        end.Left[slBcc] = std::move(bcc);
        ended_.store(true);
        Post([end = std::move(end)](TSendController& o) mutable { o.Finish(std::move(end)); });
    }

    TSendController& owner_;
    TSendCommand command_;
    std::thread thread_;
    std::stop_source stop_;
    std::atomic<bool> ended_{false};
    std::mutex waitMutex_;
    std::condition_variable_any answered_;
};

// ---- the command -----------------------------------------------------------------------------

namespace {

// Connects an SMTP client's steps to the status bar and its progress to the status page, on
// the window's thread; the engine's own handlers stay connected and each of these runs before
// them. The texts follow the latest step of any session.
void ShowSmtpSteps(TSendHost& host, TSendStatus& status, TmsSMTP& smtp, int session) {
    const auto say = [&host](const char* text) {
        return [&host, text](TagSocket&) {
            host.Post([&host, text] { host.SetStatusBar(text); });
        };
    };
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
    smtp.OnProgress = [&host, &status, session, then = smtp.OnProgress](
                          TagSocket& s, int perc, std::int64_t transferred) {
        host.Post([&status, session, perc, transferred] {
            status.Transfer(session, perc, transferred);
        });
        if (then) then(s, perc, transferred);
    };
}

}  // namespace

TSendController::TSendController(TSendHost& host, TSendStatus& status, TUserPrompts& prompts,
                                 TNoContactPrompt& noContact, std::filesystem::path logPath)
    : host_(host),
      status_(status),
      prompts_(prompts),
      noContact_(noContact),
      logFile_(std::move(logPath)) {}

TSendController::~TSendController() { StopRun(); }

void TSendController::StopRun() {
    if (run_) run_->Stop();
    run_.reset();
}

void TSendController::AddLogEntry(TLogKind kind, const std::string& text) {
    host_.AddLogEntry(kind, text);
    if (logToDisk_) {
        logFile_.AppendToLogFile(kind, text);
    }
}

void TSendController::BackToComposer() {
    host_.RefreshRecipientFields();
    host_.SetStatusBar(kReady);
    host_.ShowStatusPage(false);
    host_.SetControlsEnabled(true);
}

bool TSendController::SendButtonClick(const TSendRunSettings& settings) {
    if (running_) return false;
    // The busy state from the press on: a mail link that arrives during the questions waits.
    busy_ = host_.Busy().Hold(TRunKind::Send);
    if (!busy_) return false;
    running_ = true;
    struct TStopped {
        TSendController& c;
        bool armed = true;
        ~TStopped() {
            if (!armed) return;
            c.running_ = false;
            c.busy_.Release();
        }
    } stopped{*this};

    host_.FocusBody();
    switch (ValidateBeforeSend(host_.Rows(slTo).empty(), host_.SubjectEntered(), host_.Subject(),
                               prompts_)) {
        case TSendValidation::OpenToEditor:
            // The editor changes the lists: the busy state ends first.
            running_ = false;
            busy_.Release();
            stopped.armed = false;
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
    // The recipients as they are now, after every question: the run works on this copy.
    for (TSendList l : {slTo, slCc, slBcc}) taken_[l] = host_.Rows(l);
    settings_ = settings;

    host_.SetControlsEnabled(false);
    status_.StartRun(settings.Send.Sessions);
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

    run_ = std::make_unique<TRun>(*this);
    TSendCommand& cmd = run_->Command();
    cmd.Log = run_.get();
    cmd.View = run_.get();
    cmd.Prompt = run_.get();
    if (HostLookup) cmd.HostLookup = HostLookup;
    cmd.OnNameServersFound = [this](const TSendSettings& found) {
        host_.Post([this, found] {
            if (OnNameServersFound) OnNameServersFound(found);
        });
    };
    // Every SMTP client of the run shows its steps in the status bar and its progress in the
    // progress display: the send's own (session 0) and, with several sessions at once, each
    // session's as the engine makes it.
    ShowSmtpSteps(host_, status_, cmd.Smtp(), 0);
    cmd.OnSessionSmtp = [this, next = 1](TmsSMTP& smtp) mutable {
        ShowSmtpSteps(host_, status_, smtp, next++);
    };
    if (OnPrepareCommand) OnPrepareCommand(cmd);

    stopped.armed = false;
    run_->Start(std::move(request), settings.Send, taken_[slTo], taken_[slCc], taken_[slBcc]);
    return true;
}

void TSendController::Finish(TEnd end) {
    StopRun();  // the thread has posted its end and returns
    lastUnsent_ = std::move(end.Unsent);
    // Only what the engine consumed leaves the lists.
    for (TSendList l : {slTo, slCc, slBcc}) {
        TSendJob::TRows live = host_.Rows(l);
        RemoveConsumedRows(live, taken_[l], end.Left[l]);
        host_.SetRows(l, std::move(live));
        taken_[l].clear();
    }
    struct TEnded {
        TSendController& c;
        ~TEnded() {
            c.running_ = false;
            c.busy_.Release();
        }
    };

    if (!end.Failure.empty()) {
        AddLogEntry(lkSendError, end.Failure);
        prompts_.Error(end.Failure);
        BackToComposer();
        TEnded ended{*this};
        return;
    }
    switch (end.Result) {
        case TSendCommandResult::NoNameServers: {
            prompts_.Error(kCannotResolveNameServers);
            host_.ShowStatusPage(false);
            host_.SetControlsEnabled(true);
            TEnded ended{*this};
            return;
        }
        case TSendCommandResult::RelayRefused: {
            AddLogEntry(lkSendError, end.RelayProblem);
            prompts_.Error(end.RelayProblem);
            BackToComposer();
            TEnded ended{*this};
            return;
        }
        case TSendCommandResult::Cancelled: {
            prompts_.Information(kSendCanceled);
            BackToComposer();
            TEnded ended{*this};
            return;
        }
        case TSendCommandResult::Completed:
            break;
    }
    const TFinishActions actions = FinishActions(settings_.Finish, lastUnsent_.empty());
    host_.ApplyFinish(actions);
    if (!actions.Mode.empty()) {
        status_.SetMode(actions.Mode);
    }
    if (actions.Window == TResultWindow::SendErrors) {
        // Each row says "port 25 blocked"; the notice says what to do about it.
        host_.ShowSendErrors(lastUnsent_,
                             end.PortBlocked ? TSendJob::kPortBlockedNotice : std::string());
    } else if (actions.Window == TResultWindow::SentNotice) {
        host_.ShowSentNotice();
    }
    BackToComposer();
    {
        TEnded ended{*this};
    }
    if (actions.CloseMainWindow) {
        host_.CloseMainWindow();
    }
}

void TSendController::CancelSendBtnClick() {
    if (run_) run_->RequestCancel();
}

}  // namespace zp::gui
