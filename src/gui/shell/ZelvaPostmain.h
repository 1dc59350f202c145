// The main window "Tarnwex ZelvaPost": the two working areas "Zelva SEND" and "Zelva CHECK" on
// tabs, the main menu and the status bar.
//
// The windows of the two tabs fill `sendPage()` and `checkPage()` and plug into the menu:
// - the menus are public (`SysMnu`, `EditMnu`, `SearchMnu`, `SpellMnu`, `ViewMnu`,
//   `PriorityMnu`, `CheckMnu`, `HelpMnu`); a menu without items is hidden;
// - the commands that open other windows are public actions; the frame only creates them
//   (caption, shortcut, object name) and the window that owns the command connects to their
//   `triggered` signal: `SysMnu_Settings` (settings dialog), `ViewMnu_Accounts` (send
//   accounts), `ViewMnu_AddressBook` (address book), `ViewMnu_LogReport` (log file),
//   `ViewMnu_DeferredMail` (the deferred queue),
//   `CheckMnu_Accounts` (POP accounts), `SysMnu_StartNew`, `SysMnu_SendMail`,
//   `SysMnu_AttachFile` (composer and send command);
// - the frame handles `SysMnu_Exit`, `HelpMnu_Contents` (Shift+F1), `HelpMnu_HomePage`
//   (Shift+F3) and `HelpMnu_AboutBox` itself; the tabs' "EXIT" and "Help" buttons call
//   `SysMnu_ExitClick()` and `HelpBtnClick()`;
// - `busy()` holds whether a send or a check runs (the run holds its guard, the CHECK tab sets
//   `SetPopConnected`); closing and switching tabs follow it, and `endPopSession` is called
//   when the window closes with the POP session still open (the close then waits, without
//   blocking, for its end). `commands()` holds every command
//   of the window with its busy context: a change of the busy state (or `applyCommands()`)
//   sets all their enabled states in one place. While a run is busy, a close asks without
//   waiting whether to cancel it and close, a tab change is refused with a box, and mail links
//   wait in the busy state's queue until the run has ended;
// - each tab has its own status-bar text (`setTabStatusText`); the bar shows the shown tab's;
// - mail links (a "mailto:" given to this copy at start, or handed over by a second copy) reach
//   the composer through `mailtoReceived`; the composer sets `hasRecipients` so that a link
//   arriving while the message has recipients asks first (add, replace or cancel).
#pragma once

#include <QMainWindow>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/rules/BusyState.h"
#include "core/addresses/mailto.h"

class QAction;
class QLabel;
class QMenu;
class QTabWidget;

class TZelvaPostForm : public QMainWindow {
    Q_OBJECT
  public:
    explicit TZelvaPostForm(QWidget* parent = nullptr);

    // The pages of the two tabs; each tab's own windows fill them.
    QWidget* sendPage() const { return sendPage_; }
    QWidget* checkPage() const { return checkPage_; }
    QTabWidget* tabs() const { return tabs_; }
    zp::gui::TMainTab shownTab() const;
    // Shows `tab` as the user's click on it would (a reply asks for the SEND tab this way).
    void ShowTab(zp::gui::TMainTab tab);

    zp::gui::TBusyState& busy() { return busy_; }
    zp::gui::TCommandRegistry& commands() { return commands_; }
    // Sets every command's enabled state (after a command's own condition changed).
    void applyCommands();
    // Asks the run that holds the busy state to stop (set by the SEND and CHECK tabs).
    std::function<void()> cancelSend, cancelCheck;
    // Ends the POP session when the window closes from the CHECK tab while it is open: returns
    // at once and calls `ended` on this thread once the session has been closed.
    std::function<void(std::function<void()> ended)> endPopSession;

    // Whether the To, Cc or Bcc list holds a row (set by the composer).
    std::function<bool()> hasRecipients;
    // The hand-off "5120" from a second copy: come to the front and take LastParamStr.
    void HandOffMessage();
    // The same with the link taken already (nothing: the second copy had none).
    void HandOffLink(const std::optional<std::string>& text);
    // At start-up: a mail link given to this copy fills the lists.
    void TakeStartupMailto();

    // The status bar's text: of the shown tab (setStatusText), or of a given tab, shown when
    // that tab shows.
    void setStatusText(const QString& text);
    void setTabStatusText(zp::gui::TMainTab tab, const QString& text);
    QString statusText() const;
    QString tabStatusText(zp::gui::TMainTab tab) const;

    // Commands of the frame (also reached from the tabs' buttons).
    void SysMnu_ExitClick();
    void HelpBtnClick();
    void HelpMnu_AboutBoxClick();
    void HomePageClick();

    QMenu* SysMnu = nullptr;
    QMenu* EditMnu = nullptr;
    QMenu* SearchMnu = nullptr;
    QMenu* SpellMnu = nullptr;
    QMenu* ViewMnu = nullptr;
    QMenu* PriorityMnu = nullptr;
    QMenu* CheckMnu = nullptr;
    QMenu* HelpMnu = nullptr;

    QAction* SysMnu_StartNew = nullptr;
    QAction* SysMnu_SendMail = nullptr;
    QAction* SysMnu_AttachFile = nullptr;
    QAction* SysMnu_Settings = nullptr;
    QAction* SysMnu_Exit = nullptr;
    QAction* ViewMnu_Accounts = nullptr;
    QAction* ViewMnu_AddressBook = nullptr;
    QAction* ViewMnu_LogReport = nullptr;
    QAction* ViewMnu_DeferredMail = nullptr;
    QAction* CheckMnu_Accounts = nullptr;
    QAction* HelpMnu_Contents = nullptr;
    QAction* HelpMnu_HomePage = nullptr;
    QAction* HelpMnu_AboutBox = nullptr;

  signals:
    // The shown tab changed (after the menus were set for it).
    void tabShown(zp::gui::TMainTab tab);
    // The close was accepted; the window is about to go away.
    void closing();
    // A mail link for the composer: its To, Cc and Bcc addresses, subject and body. With
    // `replace` the three lists are emptied before the addresses are added.
    void mailtoReceived(const zp::TParamRequest& request, bool replace);
    // The window was shown for the first time (emitted from the event loop afterwards).
    void firstShown();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildMenus();
    void updateMenusForTab();
    void busyChanged();
    void askCancelAndClose();
    void refuseTabChange();
    void applyQueuedLinks();

    QTabWidget* tabs_ = nullptr;
    QWidget* sendPage_ = nullptr;
    QWidget* checkPage_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QAction* sysSendSeparator_ = nullptr;
    int shownIndex_ = 0;
    bool shownOnce_ = false;
    bool handingOff_ = false;
    bool handOffAgain_ = false;
    std::vector<std::optional<std::string>> pendingLinks_;
    zp::gui::TBusyState busy_;
    zp::gui::TCommandRegistry commands_;
    QString tabStatus_[2];
    bool refusing_ = false;
};
