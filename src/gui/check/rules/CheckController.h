// The rules of the "Zelva CHECK" tab, without Qt: the POP3 client's two phases (Get Headers,
// Transfer Data), the rows shown for the listed messages, the six counters, the marks, the
// enabled command set and the status text. The window implements TCheckView and forwards the
// user's commands; tests drive the controller against a scripted POP3 peer.
//
// The rows are kept in the order the header phase listed them; a row's `Index` is the 0-based
// item of RemoteInfo (POP3 number - 1) and the only link back to it, so the window may sort
// its copy of the list freely and pass item indexes to the marking commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/rules/BusyState.h"
#include "core/check/PopAccounts.h"
#include "core/check/mspop3.h"
#include "core/store/msgstore.h"
#include "core/util/prompts.h"

namespace zp::gui {

// Which commands are enabled.
enum class TCheckCommands {
    Idle,    // Get Headers, Settings, List Settings, Saved Messages, Pop Accounts
    Busy,    // Cancel only (the "Account:" box is locked too)
    Listed,  // every command but Cancel
};

// The mark icon of a row.
enum TMarkIcon : int { kNoMark = -1, kMarkRetrieve = 0, kMarkCopy = 1, kMarkDelete = 2 };

struct TCheckRow {
    std::string Subject;
    std::string Sender;
    std::int32_t Size = 0;
    std::string Date;
    int Index = 0;  // item of RemoteInfo
    int Icon = kNoMark;
    bool AlreadySaved = false;  // the message is in the store already (by its UIDL)
};

struct TCheckCounters {
    int Total = 0;     // "Total Headers:"
    int Received = 0;  // "Headers Received:"
    int Largest = 0;   // "Largest Msg Size:"
    int Retrieve = 0;  // "Mark Retrieve:"
    int Copy = 0;      // "Mark Copy:"
    int Delete = 0;    // "Mark Delete:" (retrieve marks + delete marks)
    bool operator==(const TCheckCounters&) const = default;
};

// What the user chose in the transfer-done window.
enum class TTransferChoice { Exit, ReadMessages, CheckAgain };

inline constexpr const char* kReadyText = "  Ready...";
inline constexpr const char* kSetupAccountText =
    "In the next screen, setup your pop account info!";
inline constexpr const char* kNoMessagesText = "No messages found on server!";
inline constexpr const char* kNothingMarkedText =
    "Nothing marked for transfer. Check for email only?";

// Where the runs of the tab reach the window's thread.
class TCheckHost {
  public:
    virtual ~TCheckHost() = default;
    // Runs `event` on the window's thread, after the events posted before it. Called from the
    // run's thread (and from the window's own).
    virtual void Post(std::function<void()> event) = 0;
};

// The window of the tab, as the controller sees it.
class TCheckView {
  public:
    virtual ~TCheckView() = default;
    virtual void CountersChanged(const TCheckCounters& counters) = 0;
    // Rows() grew by one at its end.
    virtual void RowAdded(int row) = 0;
    // Rows() is about to be emptied (called while the rows are still there): the window
    // stops showing them.
    virtual void RowsCleared() = 0;
    // The icon of Rows()[row] changed.
    virtual void RowIconChanged(int row) = 0;
    virtual void CommandsChanged(TCheckCommands set) = 0;
    virtual void StatusTextChanged(const std::string& text) = 0;
    // The POP3 session opened or closed.
    virtual void SessionChanged(bool open) = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    // The account box shows `names` with `selected` chosen.
    virtual void FillAccountBox(const std::vector<std::string>& names, int selected) = 0;

    // Modal windows.
    virtual void ShowConnectionError() = 0;
    // `skipped`: marked messages left alone because they no longer matched the listing.
    virtual TTransferChoice ShowTransferDone(int saved, int skipped) = 0;
    // The password prompt; false when cancelled.
    virtual bool AskPassword(std::string& password) = 0;
    // The "Pop Accounts" window; returns whether the accounts changed.
    virtual bool OpenPopAccounts() = 0;
    // The "Saved Messages" window, opening the current account's folder at once when asked.
    virtual void OpenSavedMessages(bool openCurrent) = 0;
    // The error display for a failure the tab does not handle itself.
    virtual void ShowFailure(const std::string& text) = 0;
};

class TCheckController {
  public:
    TCheckController(TmsRemotePOP& pop, TPopAccounts& accounts, TMessageStore& store,
                     TCheckView& view, TUserPrompts& prompts, TCheckHost& host);
    ~TCheckController();
    TCheckController(const TCheckController&) = delete;
    TCheckController& operator=(const TCheckController&) = delete;

    // Start-up: the account box filled with the default account chosen, that account loaded,
    // command set idle, counters 0.
    void Start();

    // Commands. Get Headers and Transfer Data run the POP3 exchange on a thread of their own and
    // return at once; rows, counters, texts and the end of the run arrive through
    // TCheckHost::Post. `busy` (the window's busy state) is held until the end has been applied.
    void GetHeaders(TBusyState::TGuard busy = {});
    void TransferData(TBusyState::TGuard busy = {});
    void MarkRetrieve(const std::vector<int>& items);
    void MarkCopy(const std::vector<int>& items);
    void MarkDelete(const std::vector<int>& items);
    void ResetSelected(const std::vector<int>& items);
    void ResetAll();
    // While a run goes on: asks it to stop (its thread acts on it in its waits; the end of the
    // run follows as an event). Otherwise drops the session and the listing.
    void Cancel();
    // The user chose entry `index` of the account box.
    void AccountChanged(int index);
    // "Pop Accounts" / "&Accounts": the window, then the account box and the client follow.
    void PopAccounts();
    void SavedMessages() { view_.OpenSavedMessages(false); }
    // The window closes with the session still open. Returns at once: a run still going is
    // stopped (its events are dropped from here on), and QUIT goes out on a thread of the
    // controller's, which waits for the stopped run first and for QUIT's reply at most
    // QuitWait seconds; Cancel ends that wait at once. `ended` is posted when the session is
    // closed. While it is being closed no command starts; a second call does nothing.
    void EndSession(std::function<void()> ended = {});
    static constexpr int kQuitWait = 5;
    int QuitWait = kQuitWait;

    const std::vector<TCheckRow>& Rows() const { return rows_; }
    const TCheckCounters& Counters() const { return counters_; }
    TCheckCommands Commands() const { return commands_; }
    const std::string& StatusText() const { return status_; }
    const std::string& CurrentAccount() const { return currentAccount_; }
    int SelectedAccount() const { return selected_; }
    // Messages stored in the last transfer, and marked ones it skipped.
    int SavedCount() const { return savedCount_; }
    int SkippedCount() const { return skippedCount_; }
    // True from the start of Get Headers or Transfer Data until its end has been applied.
    bool Running() const { return running_; }
    // From EndSession until its end has been applied.
    bool EndingSession() const { return ending_; }

  private:
    void HookEvents();
    // Runs `event` on the window's thread (see TCheckHost).
    void Post(std::function<void(TCheckController&)> event);
    // Starts `work` on the run's thread with the run's stop token on the client; `end` is
    // posted when it returns.
    void StartRun(std::function<std::function<void(TCheckController&)>()> work);
    void JoinRun();
    void CheckEnded(bool failed, bool connected);
    void TransferEnded(const std::string& failure, bool connected);
    void SetStatus(const std::string& text);
    void SetCommands(TCheckCommands set);
    void CountersOut() { view_.CountersChanged(counters_); }
    void ClearRows();
    void AddRow(TCheckRow row);
    void LoadSelectedAccount();
    bool EnsurePassword();
    void RunCheck();
    void ApplyMark(const std::vector<int>& items, int icon);
    void FillBox(const TPopAccounts::TAccountBox& box);

    TmsRemotePOP& pop_;
    TPopAccounts& accounts_;
    TMessageStore& store_;
    TCheckView& view_;
    TUserPrompts& prompts_;
    TCheckHost& host_;

    std::vector<TCheckRow> rows_;
    std::vector<int> rowOfItem_;  // item index -> row, -1 when not shown
    TCheckCounters counters_;
    TCheckCommands commands_ = TCheckCommands::Idle;
    std::string status_ = kReadyText;
    std::string currentAccount_;
    std::vector<std::string> boxNames_;
    int selected_ = -1;
    bool errorFlag_ = false;
    bool running_ = false;
    bool ending_ = false;  // EndSession's QUIT under way
    int savedCount_ = 0;
    int skippedCount_ = 0;
    // The message being retrieved, written to its folder as it arrives (see HookEvents).
    std::unique_ptr<TSpoolFile> spool_;
    int spooled_ = -1;
    // The run: its thread, its stop request, and the busy state it holds.
    std::thread thread_;
    std::stop_source stop_;
    TBusyState::TGuard busy_;
    std::atomic<unsigned> generation_{0};  // counts runs dropped by EndSession
};

// The list settings window ("Display:"): the rules that tie the activation and underline
// boxes together, applied after each click and once more when the options are written.
struct TListOptions {
    bool GridLines = true, TrackSelect = true, HeaderDragDrop = true, FullRowSelect = true,
         OneClickActivate = true, TwoClickActivate = false, FlatScrollBars = true,
         UnderlineCold = false, UnderlineHot = false, ShowSortArrows = true;
    int HoverTime = -1;
    bool operator==(const TListOptions&) const = default;
};
enum class TListOptionBox { OneClick, TwoClick, UnderlineCold, UnderlineHot, Other };
// `changed` was just clicked (its new value is in `o`).
void ApplyListOptionRules(TListOptions& o, TListOptionBox changed);
// The rules applied once more before the options are written to the list.
void NormalizeListOptions(TListOptions& o);

}  // namespace zp::gui
