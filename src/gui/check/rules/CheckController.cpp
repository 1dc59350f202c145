#include "check/rules/CheckController.h"

#include <algorithm>
#include <exception>

#include "core/mail/msmsgcls.h"
#include "core/util/errors.h"

namespace zp::gui {

namespace {
// On a thread of the controller's: the generation its events carry (that of the run it
// serves), so that a run EndSession has dropped stays dropped whenever its events come.
thread_local unsigned tRunGeneration = 0;
thread_local bool tOnRunThread = false;

// Marks the calling thread as serving `generation` while it lives.
struct TRunThreadMark {
    explicit TRunThreadMark(unsigned generation) {
        tRunGeneration = generation;
        tOnRunThread = true;
    }
    ~TRunThreadMark() { tOnRunThread = false; }
};
}  // namespace

TCheckController::TCheckController(TmsRemotePOP& pop, TPopAccounts& accounts,
                                   TMessageStore& store, TCheckView& view, TUserPrompts& prompts,
                                   TCheckHost& host)
    : pop_(pop),
      accounts_(accounts),
      store_(store),
      view_(view),
      prompts_(prompts),
      host_(host) {
    HookEvents();
}

TCheckController::~TCheckController() {
    // A run still going is stopped; its events posted but not applied are dropped by the host.
    stop_.request_stop();
    JoinRun();
    // The client may outlive the controller; its events must not reach a dead one.
    pop_.OnOpen = nullptr;
    pop_.OnClosing = nullptr;
    pop_.OnClosed = nullptr;
    pop_.OnCancel = nullptr;
    pop_.OnError = nullptr;
    pop_.OnUpdatingInfo = nullptr;
    pop_.OnNextInfoUpdated = nullptr;
    pop_.OnInfoUpdated = nullptr;
    pop_.OnTransferringData = nullptr;
    pop_.OnUserMessageSave = nullptr;
    pop_.OnMessageData = nullptr;
    pop_.OnFlushSaved = nullptr;
    pop_.OnDataTransfered = nullptr;
    pop_.OnMessageSkipped = nullptr;
    pop_.IsAlreadySaved = nullptr;
}

void TCheckController::Post(std::function<void(TCheckController&)> event) {
    // Events of a run that EndSession stopped are not applied.
    const unsigned generation = tOnRunThread ? tRunGeneration : generation_.load();
    host_.Post([this, generation, event = std::move(event)] {
        if (generation == generation_.load()) event(*this);
    });
}

// The client's events come from the run's thread while a run goes on: what they read of the
// client is copied there, and what they change of the tab is posted to the window's thread.
// The message store is written on the run's thread (the window leaves it alone while busy).
void TCheckController::HookEvents() {
    const auto status = [this](std::string text) {
        Post([text = std::move(text)](TCheckController& c) { c.SetStatus(text); });
    };
    pop_.OnOpen = [status](TagSocket&) { status("Opening Connection..."); };
    pop_.OnUpdatingInfo = [this, status](TagSocket&) {
        Post([](TCheckController& c) { c.view_.SessionChanged(true); });
        status("Updating headers");
    };
    pop_.OnNextInfoUpdated = [this](TagSocket&, int num) {
        const TmsRemoteInfoItem& info = pop_.RemoteInfo.Items(num);
        TCheckRow row;
        row.Subject = GetHeaderValue(info.Headers, "Subject");
        row.Sender = DisplaySender(GetHeaderValue(info.Headers, "From"));
        row.Size = info.Size;
        row.Date = DisplayDate(GetHeaderValue(info.Headers, "Date"));
        row.Index = num;
        row.AlreadySaved = info.AlreadySaved;
        const int total = pop_.MessageCount;
        Post([row = std::move(row), num, total](TCheckController& c) mutable {
            c.AddRow(std::move(row));
            c.SetStatus(std::to_string(num + 1) + "/" + std::to_string(total));
            c.counters_.Total = total;
            c.counters_.Received = num + 1;
            c.CountersOut();
        });
    };
    pop_.OnInfoUpdated = [this, status](TagSocket&) {
        status(std::to_string(pop_.RemoteInfo.Count()) + " message(s)");
    };
    pop_.OnTransferringData = [this, status](TagSocket&) {
        Post([](TCheckController& c) { c.view_.SessionChanged(true); });
        status("Transferring data");
    };
    // Each message goes to a file in its folder while it arrives, and that file becomes the
    // stored one (the disk writes overlap the network).
    pop_.OnMessageData = [this](TagSocket&, int num, std::string_view piece) {
        if (spooled_ != num) {
            spool_ = store_.BeginRetrieved(currentAccount_);
            spooled_ = num;
        }
        spool_->Append(piece);
    };
    pop_.OnUserMessageSave = [this](TagSocket&, int num, TMemoryStream& contents) {
        store_.SaveRetrievedMessage(currentAccount_, pop_.RemoteInfo.Items(num), contents.Data(),
                                    TStoreSync::Batch, spooled_ == num ? spool_.get() : nullptr);
        spool_.reset();
        spooled_ = -1;
        ++savedCount_;
    };
    // Several stored messages share one flush; the client asks for it before any DELE.
    pop_.OnFlushSaved = [this](TagSocket&) { store_.FlushSaved(); };
    pop_.OnMessageSkipped = [this, status](TagSocket&, int num, const std::string& reason) {
        ++skippedCount_;
        status("Message " + std::to_string(num + 1) + " skipped: " + reason);
    };
    pop_.OnDataTransfered = [status](TagSocket&) { status("Ready... (Data Transfered)"); };
    pop_.OnClosing = [status](TagSocket&) { status("Closing Connection..."); };
    pop_.OnClosed = [this](TagSocket&) {
        Post([](TCheckController& c) {
            c.view_.SessionChanged(false);
            c.SetStatus("Ready... (Last Connection Closed)");
        });
    };
    pop_.OnCancel = [this](TagSocket&) {
        Post([](TCheckController& c) {
            if (!c.errorFlag_) c.SetStatus("Ready... (Last Action Canceled)");
        });
    };
    // The socket is the run's: it is cancelled here; the tab drops its listing on the window's
    // thread, in the order the events came.
    pop_.OnError = [this](TagSocket&, std::string& msg) {
        Post([msg](TCheckController& c) {
            c.errorFlag_ = true;
            c.SetStatus(msg);
        });
        pop_.Cancel();
        Post([](TCheckController& c) {
            c.ClearRows();
            c.SetCommands(TCheckCommands::Idle);
            c.view_.SetBusyCursor(false);
            c.errorFlag_ = false;
        });
    };
}

void TCheckController::StartRun(std::function<std::function<void(TCheckController&)>()> work) {
    JoinRun();
    stop_ = std::stop_source();
    running_ = true;
    thread_ = std::thread([this, work = std::move(work), token = stop_.get_token(),
                           generation = generation_.load()] {
        const TRunThreadMark mark(generation);
        pop_.SetStopToken(token);
        std::function<void(TCheckController&)> end = work();
        pop_.SetStopToken({});
        Post(std::move(end));
    });
}

void TCheckController::JoinRun() {
    if (thread_.joinable()) thread_.join();
}

void TCheckController::SetStatus(const std::string& text) {
    status_ = text;
    view_.StatusTextChanged(status_);
}

void TCheckController::SetCommands(TCheckCommands set) {
    commands_ = set;
    view_.CommandsChanged(set);
}

void TCheckController::ClearRows() {
    // The window is told first, while the rows it shows are still there to read.
    view_.RowsCleared();
    rows_.clear();
    rowOfItem_.clear();
}

void TCheckController::AddRow(TCheckRow row) {
    const int item = row.Index;
    if (row.Size > counters_.Largest) counters_.Largest = row.Size;
    rows_.push_back(std::move(row));
    if (rowOfItem_.size() <= static_cast<std::size_t>(item))
        rowOfItem_.resize(static_cast<std::size_t>(item) + 1, -1);
    rowOfItem_[static_cast<std::size_t>(item)] = static_cast<int>(rows_.size()) - 1;
    view_.RowAdded(static_cast<int>(rows_.size()) - 1);
}

void TCheckController::FillBox(const TPopAccounts::TAccountBox& box) {
    boxNames_ = box.Names;
    selected_ = box.Selected;
    currentAccount_ =
        selected_ >= 0 && selected_ < static_cast<int>(boxNames_.size()) ? boxNames_[selected_] : "";
    view_.FillAccountBox(boxNames_, selected_);
}

void TCheckController::Start() {
    if (auto box = accounts_.FillAccountBox()) FillBox(*box);
    counters_ = {};
    CountersOut();
    SetCommands(TCheckCommands::Idle);
    SetStatus(kReadyText);
    LoadSelectedAccount();
}

void TCheckController::LoadSelectedAccount() {
    pop_.Server.clear();
    pop_.UserName.clear();
    pop_.Password.clear();
    if (selected_ >= 0 && selected_ < accounts_.Count()) {
        const TPopAccount& a = accounts_.At(selected_);
        pop_.Server = a.Server;
        pop_.UserName = a.UserName;
        pop_.Password = a.Password;
        ApplyAccountSecurity(a, pop_);
    }
}

bool TCheckController::EnsurePassword() {
    if (!pop_.Password.empty()) return true;
    std::string typed;
    if (!view_.AskPassword(typed) || typed.empty()) return false;
    pop_.Password = typed;
    return true;
}

void TCheckController::GetHeaders(TBusyState::TGuard busy) {
    if (running_ || ending_) return;
    if (accounts_.Count() == 0 || boxNames_.empty()) {
        prompts_.Information(kSetupAccountText);
        PopAccounts();
        return;
    }
    LoadSelectedAccount();
    if (!EnsurePassword()) return;
    busy_ = std::move(busy);
    view_.SetBusyCursor(true);
    errorFlag_ = false;
    counters_ = {};
    CountersOut();
    ClearRows();
    SetCommands(TCheckCommands::Busy);
    RunCheck();
}

void TCheckController::RunCheck() {
    // Rows of messages the store holds already are shown as such.
    try {
        pop_.IsAlreadySaved = store_.AlreadySavedTest(currentAccount_);
    } catch (const std::exception&) {
        pop_.IsAlreadySaved = nullptr;
    }
    StartRun([this]() -> std::function<void(TCheckController&)> {
        bool failed = false;
        try {
            pop_.UpdateInfo();
        } catch (const std::exception&) {
            failed = true;
            // The session ends here, on the thread that owns the socket.
            Post([](TCheckController& c) { c.errorFlag_ = true; });
            pop_.Cancel();
        }
        const bool connected = pop_.Connected();
        return [failed, connected](TCheckController& c) { c.CheckEnded(failed, connected); };
    });
}

void TCheckController::CheckEnded(bool failed, bool connected) {
    JoinRun();  // the thread has posted its end and returns
    running_ = false;
    view_.SessionChanged(connected);
    view_.SetBusyCursor(false);
    if (failed) {
        ClearRows();
        view_.ShowConnectionError();
        SetCommands(TCheckCommands::Idle);
        errorFlag_ = true;
        SetStatus(kReadyText);
    } else if (rows_.empty()) {
        prompts_.Information(kNoMessagesText);
        SetCommands(TCheckCommands::Idle);
    } else {
        SetCommands(TCheckCommands::Listed);
    }
    // A password typed at the prompt is not kept.
    LoadSelectedAccount();
    busy_.Release();
}

void TCheckController::TransferData(TBusyState::TGuard busy) {
    if (running_ || ending_ || rows_.empty()) return;
    view_.SetBusyCursor(true);
    const bool marked = std::any_of(rows_.begin(), rows_.end(),
                                    [](const TCheckRow& r) { return r.Icon != kNoMark; });
    if (!marked) {
        view_.SetBusyCursor(false);
        if (prompts_.Ask(kNothingMarkedText)) {
            GetHeaders(std::move(busy));
            return;
        }
        view_.SetBusyCursor(true);
    }
    LoadSelectedAccount();
    if (!EnsurePassword()) {
        view_.SetBusyCursor(false);
        return;
    }
    busy_ = std::move(busy);
    errorFlag_ = false;
    counters_.Total = counters_.Received = counters_.Largest = 0;
    CountersOut();
    ClearRows();
    SetCommands(TCheckCommands::Busy);
    savedCount_ = 0;
    skippedCount_ = 0;
    store_.BeginTransfer();

    StartRun([this]() -> std::function<void(TCheckController&)> {
        std::string failure;
        try {
            pop_.TransferData();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "Transfer failed";
        }
        spool_.reset();  // a message cut short leaves no temporary file
        spooled_ = -1;
        const bool connected = pop_.Connected();
        return [failure, connected](TCheckController& c) { c.TransferEnded(failure, connected); };
    });
}

void TCheckController::TransferEnded(const std::string& failure, bool connected) {
    JoinRun();
    running_ = false;
    view_.SessionChanged(connected);
    view_.SetBusyCursor(false);
    if (!failure.empty()) {
        // Socket errors, time-outs and cancels went through OnError, which cancelled already
        // (idle); after a negative reply the tab stays busy with the session open until the
        // user cancels. No QUIT went out, so the server deletes nothing.
        busy_.Release();
        view_.ShowFailure(failure);
        return;
    }
    counters_ = {};
    CountersOut();

    switch (view_.ShowTransferDone(savedCount_, skippedCount_)) {
        case TTransferChoice::CheckAgain:
            // The busy state goes on into the new listing.
            view_.SetBusyCursor(true);
            RunCheck();
            return;
        case TTransferChoice::ReadMessages:
            // The run is over before the saved messages open: a reply from there may take
            // the window to the SEND tab.
            SetCommands(TCheckCommands::Idle);
            LoadSelectedAccount();
            busy_.Release();
            view_.OpenSavedMessages(true);
            return;
        case TTransferChoice::Exit:
            SetCommands(TCheckCommands::Idle);
            break;
    }
    LoadSelectedAccount();
    busy_.Release();
}

void TCheckController::ApplyMark(const std::vector<int>& items, int icon) {
    if (running_ || ending_ || rows_.empty() || items.empty()) return;
    for (int item : items) {
        if (item < 0 || item >= static_cast<int>(rowOfItem_.size())) continue;
        const int row = rowOfItem_[static_cast<std::size_t>(item)];
        if (row < 0) continue;
        TCheckRow& r = rows_[static_cast<std::size_t>(row)];
        switch (r.Icon) {
            case kMarkRetrieve:
                --counters_.Retrieve;
                --counters_.Delete;
                break;
            case kMarkCopy: --counters_.Copy; break;
            case kMarkDelete: --counters_.Delete; break;
            default: break;
        }
        pop_.ClearMarks(item);
        switch (icon) {
            case kMarkRetrieve:
                pop_.MarkForRetrieve(item);
                pop_.MarkForDelete(item);
                ++counters_.Retrieve;
                ++counters_.Delete;
                break;
            case kMarkCopy:
                pop_.MarkForRetrieve(item);
                ++counters_.Copy;
                break;
            case kMarkDelete:
                pop_.MarkForDelete(item);
                ++counters_.Delete;
                break;
            default: break;
        }
        r.Icon = icon;
        view_.RowIconChanged(row);
    }
    CountersOut();
}

void TCheckController::MarkRetrieve(const std::vector<int>& items) {
    ApplyMark(items, kMarkRetrieve);
}
void TCheckController::MarkCopy(const std::vector<int>& items) {
    ApplyMark(items, kMarkCopy);
}
void TCheckController::MarkDelete(const std::vector<int>& items) {
    ApplyMark(items, kMarkDelete);
}

void TCheckController::ResetSelected(const std::vector<int>& items) {
    if (running_ || ending_ || rows_.empty() || items.empty()) return;
    view_.SetBusyCursor(true);
    ApplyMark(items, kNoMark);
    view_.SetBusyCursor(false);
}

void TCheckController::ResetAll() {
    if (running_ || ending_ || rows_.empty()) return;
    view_.SetBusyCursor(true);
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        pop_.ClearMarks(rows_[row].Index);
        if (rows_[row].Icon != kNoMark) {
            rows_[row].Icon = kNoMark;
            view_.RowIconChanged(static_cast<int>(row));
        }
    }
    counters_.Retrieve = counters_.Copy = counters_.Delete = 0;
    CountersOut();
    view_.SetBusyCursor(false);
}

void TCheckController::Cancel() {
    if (running_) {
        // The run's thread stops in its next wait; OnError and the end event do the rest.
        stop_.request_stop();
        return;
    }
    if (ending_) {
        // The client is EndSession's: its wait for QUIT's reply ends now.
        stop_.request_stop();
        return;
    }
    pop_.Cancel();
    ClearRows();
    SetCommands(TCheckCommands::Idle);
    view_.SetBusyCursor(false);
    errorFlag_ = false;
}

void TCheckController::AccountChanged(int index) {
    if (running_ || ending_ || commands_ == TCheckCommands::Busy) return;
    if (index < 0 || index >= static_cast<int>(boxNames_.size())) return;
    // The marks went with the list, so their counters go too.
    counters_ = {};
    CountersOut();
    ClearRows();
    pop_.RemoteInfo.Clear();
    SetCommands(TCheckCommands::Idle);
    selected_ = index;
    LoadSelectedAccount();
    currentAccount_ = boxNames_[static_cast<std::size_t>(index)];
}

void TCheckController::PopAccounts() {
    if (running_ || ending_) return;
    const bool changed = view_.OpenPopAccounts();
    if (changed) {
        if (auto box = accounts_.RefillAccountBox(currentAccount_)) FillBox(*box);
    }
    LoadSelectedAccount();
}

void TCheckController::EndSession(std::function<void()> ended) {
    if (ending_) return;
    if (running_) {
        // Stopped, not waited for: what it still reports is dropped.
        stop_.request_stop();
        ++generation_;
        running_ = false;
        busy_.Release();
    }
    ending_ = true;
    // The stopped run (or the last one, ended) is joined on the new thread, not here.
    std::thread previous = std::move(thread_);
    stop_ = std::stop_source();
    const int wait = std::max(1, QuitWait);
    thread_ = std::thread([this, previous = std::move(previous), token = stop_.get_token(), wait,
                           generation = generation_.load(), ended = std::move(ended)]() mutable {
        const TRunThreadMark mark(generation);
        if (previous.joinable()) previous.join();
        pop_.SetStopToken(token);
        const int timeOut = pop_.TimeOut();
        pop_.SetTimeOut(std::min(timeOut, wait));
        try {
            pop_.CloseSession();
        } catch (const std::exception&) {
            // The session is closed in any case; a refused or unanswered QUIT is of no
            // interest when leaving.
        }
        pop_.SetTimeOut(timeOut);
        pop_.SetStopToken({});
        const bool connected = pop_.Connected();
        Post([connected, ended = std::move(ended)](TCheckController& c) {
            c.JoinRun();  // the thread has posted its end and returns
            c.ending_ = false;
            c.view_.SessionChanged(connected);
            if (ended) ended();
        });
    });
}

void ApplyListOptionRules(TListOptions& o, TListOptionBox changed) {
    switch (changed) {
        case TListOptionBox::OneClick:
            if (o.OneClickActivate)
                o.TwoClickActivate = false;
            else if (o.UnderlineCold || o.UnderlineHot)
                o.OneClickActivate = true;
            break;
        case TListOptionBox::TwoClick:
            if (o.TwoClickActivate) o.OneClickActivate = false;
            break;
        case TListOptionBox::UnderlineCold:
        case TListOptionBox::UnderlineHot:
            if (o.UnderlineCold || o.UnderlineHot) {
                o.OneClickActivate = true;
                o.TwoClickActivate = false;
            }
            break;
        case TListOptionBox::Other: break;
    }
}

void NormalizeListOptions(TListOptions& o) {
    ApplyListOptionRules(o, TListOptionBox::OneClick);
    ApplyListOptionRules(o, TListOptionBox::TwoClick);
    ApplyListOptionRules(o, TListOptionBox::UnderlineCold);
}

}  // namespace zp::gui
