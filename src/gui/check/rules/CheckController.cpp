#include "check/rules/CheckController.h"

#include <algorithm>
#include <exception>

#include "mail/msmsgcls.h"
#include "util/errors.h"

namespace zp::gui {

TCheckController::TCheckController(TmsRemotePOP& pop, TPopAccounts& accounts,
                                   TMessageStore& store, TCheckView& view, TUserPrompts& prompts)
    : pop_(pop), accounts_(accounts), store_(store), view_(view), prompts_(prompts) {
    HookEvents();
}

TCheckController::~TCheckController() {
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

void TCheckController::HookEvents() {
    pop_.OnOpen = [this](TagSocket&) { SetStatus("Opening Connection..."); };
    pop_.OnUpdatingInfo = [this](TagSocket&) {
        view_.SessionChanged(true);
        SetStatus("Updating headers");
    };
    pop_.OnNextInfoUpdated = [this](TagSocket&, int num) {
        AddRow(num);
        SetStatus(std::to_string(num + 1) + "/" + std::to_string(pop_.MessageCount));
        counters_.Total = pop_.MessageCount;
        counters_.Received = num + 1;
        CountersOut();
    };
    pop_.OnInfoUpdated = [this](TagSocket&) {
        SetStatus(std::to_string(pop_.RemoteInfo.Count()) + " message(s)");
    };
    pop_.OnTransferringData = [this](TagSocket&) {
        view_.SessionChanged(true);
        SetStatus("Transferring data");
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
    pop_.OnMessageSkipped = [this](TagSocket&, int num, const std::string& reason) {
        ++skippedCount_;
        SetStatus("Message " + std::to_string(num + 1) + " skipped: " + reason);
    };
    pop_.OnDataTransfered = [this](TagSocket&) { SetStatus("Ready... (Data Transfered)"); };
    pop_.OnClosing = [this](TagSocket&) { SetStatus("Closing Connection..."); };
    pop_.OnClosed = [this](TagSocket&) {
        view_.SessionChanged(false);
        SetStatus("Ready... (Last Connection Closed)");
    };
    pop_.OnCancel = [this](TagSocket&) {
        if (!errorFlag_) SetStatus("Ready... (Last Action Canceled)");
    };
    pop_.OnError = [this](TagSocket&, std::string& msg) {
        errorFlag_ = true;
        SetStatus(msg);
        Cancel();
    };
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

void TCheckController::AddRow(int item) {
    const TmsRemoteInfoItem& info = pop_.RemoteInfo.Items(item);
    TCheckRow row;
    row.Subject = GetHeaderValue(info.Headers, "Subject");
    row.Sender = DisplaySender(GetHeaderValue(info.Headers, "From"));
    row.Size = info.Size;
    row.Date = DisplayDate(GetHeaderValue(info.Headers, "Date"));
    row.Index = item;
    row.AlreadySaved = info.AlreadySaved;
    if (info.Size > counters_.Largest) counters_.Largest = info.Size;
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

void TCheckController::GetHeaders() {
    if (running_) return;
    if (accounts_.Count() == 0 || boxNames_.empty()) {
        prompts_.Information(kSetupAccountText);
        PopAccounts();
        return;
    }
    LoadSelectedAccount();
    if (!EnsurePassword()) return;
    view_.SetBusyCursor(true);
    errorFlag_ = false;
    counters_ = {};
    CountersOut();
    ClearRows();
    SetCommands(TCheckCommands::Busy);
    RunCheck();
    view_.SetBusyCursor(false);
}

void TCheckController::RunCheck() {
    running_ = true;
    bool failed = false;
    try {
        // Rows of messages the store holds already are shown as such.
        try {
            pop_.IsAlreadySaved = store_.AlreadySavedTest(currentAccount_);
        } catch (const std::exception&) {
            pop_.IsAlreadySaved = nullptr;
        }
        pop_.UpdateInfo();
    } catch (const std::exception&) {
        failed = true;
    }
    running_ = false;
    view_.SessionChanged(pop_.Connected());
    if (failed) {
        view_.ShowConnectionError();
        SetCommands(TCheckCommands::Idle);
        errorFlag_ = true;
        pop_.Cancel();
        SetStatus(kReadyText);
    } else if (rows_.empty()) {
        prompts_.Information(kNoMessagesText);
        SetCommands(TCheckCommands::Idle);
    } else {
        SetCommands(TCheckCommands::Listed);
    }
    // A password typed at the prompt is not kept.
    LoadSelectedAccount();
}

void TCheckController::TransferData() {
    if (running_ || rows_.empty()) return;
    view_.SetBusyCursor(true);
    const bool marked = std::any_of(rows_.begin(), rows_.end(),
                                    [](const TCheckRow& r) { return r.Icon != kNoMark; });
    if (!marked) {
        view_.SetBusyCursor(false);
        if (prompts_.Ask(kNothingMarkedText)) {
            GetHeaders();
            return;
        }
        view_.SetBusyCursor(true);
    }
    LoadSelectedAccount();
    if (!EnsurePassword()) {
        view_.SetBusyCursor(false);
        return;
    }
    errorFlag_ = false;
    counters_.Total = counters_.Received = counters_.Largest = 0;
    CountersOut();
    ClearRows();
    SetCommands(TCheckCommands::Busy);
    savedCount_ = 0;
    skippedCount_ = 0;
    store_.BeginTransfer();

    running_ = true;
    try {
        pop_.TransferData();
        spool_.reset();  // a message cut short leaves no temporary file
        spooled_ = -1;
    } catch (const std::exception& e) {
        spool_.reset();
        spooled_ = -1;
        // Socket errors, time-outs and cancels went through OnError, which cancelled already
        // (idle); after a negative reply the tab stays busy with the session open until the
        // user cancels. No QUIT went out, so the server deletes nothing.
        running_ = false;
        view_.SessionChanged(pop_.Connected());
        view_.SetBusyCursor(false);
        view_.ShowFailure(e.what());
        return;
    }
    running_ = false;
    view_.SessionChanged(pop_.Connected());
    counters_ = {};
    CountersOut();
    view_.SetBusyCursor(false);

    switch (view_.ShowTransferDone(savedCount_, skippedCount_)) {
        case TTransferChoice::CheckAgain:
            view_.SetBusyCursor(true);
            RunCheck();
            view_.SetBusyCursor(false);
            return;
        case TTransferChoice::ReadMessages:
            view_.OpenSavedMessages(true);
            SetCommands(TCheckCommands::Idle);
            break;
        case TTransferChoice::Exit:
            SetCommands(TCheckCommands::Idle);
            break;
    }
    LoadSelectedAccount();
}

void TCheckController::ApplyMark(const std::vector<int>& items, int icon) {
    if (running_ || rows_.empty() || items.empty()) return;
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
    if (running_ || rows_.empty() || items.empty()) return;
    view_.SetBusyCursor(true);
    ApplyMark(items, kNoMark);
    view_.SetBusyCursor(false);
}

void TCheckController::ResetAll() {
    if (running_ || rows_.empty()) return;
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
    pop_.Cancel();
    ClearRows();
    SetCommands(TCheckCommands::Idle);
    view_.SetBusyCursor(false);
    errorFlag_ = false;
}

void TCheckController::AccountChanged(int index) {
    if (running_ || commands_ == TCheckCommands::Busy) return;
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
    if (running_) return;
    const bool changed = view_.OpenPopAccounts();
    if (changed) {
        if (auto box = accounts_.RefillAccountBox(currentAccount_)) FillBox(*box);
    }
    LoadSelectedAccount();
}

void TCheckController::EndSession() {
    try {
        pop_.CloseSession();
    } catch (const std::exception&) {
        // The session is closed in any case; a refused QUIT is of no interest when leaving.
    }
    view_.SessionChanged(pop_.Connected());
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
