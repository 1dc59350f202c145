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
//   `CheckMnu_Accounts` (POP accounts), `SysMnu_StartNew`, `SysMnu_SendMail`,
//   `SysMnu_AttachFile` (composer and send command);
// - the frame handles `SysMnu_Exit`, `HelpMnu_Contents` (Shift+F1), `HelpMnu_HomePage`
//   (Shift+F3) and `HelpMnu_AboutBox` itself; the tabs' "EXIT" and "Help" buttons call
//   `SysMnu_ExitClick()` and `HelpBtnClick()`;
// - `busy()` holds whether a send or a check runs (the SEND tab sets `SetSending`, the CHECK
//   tab `SetChecking` and `SetPopConnected`); closing and switching tabs follow it, and
//   `endPopSession` is called when the window closes with the POP session still open.
#pragma once

#include <QMainWindow>
#include <functional>

#include "app/rules/BusyState.h"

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

    zp::gui::TBusyState& busy() { return busy_; }
    // Ends the POP session when the window closes from the CHECK tab while it is open.
    std::function<void()> endPopSession;

    // The status bar's text.
    void setStatusText(const QString& text);
    QString statusText() const;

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
    QAction* CheckMnu_Accounts = nullptr;
    QAction* HelpMnu_Contents = nullptr;
    QAction* HelpMnu_HomePage = nullptr;
    QAction* HelpMnu_AboutBox = nullptr;

  signals:
    // The shown tab changed (after the menus were set for it).
    void tabShown(zp::gui::TMainTab tab);
    // The close was accepted; the window is about to go away.
    void closing();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void buildMenus();
    void updateMenusForTab();

    QTabWidget* tabs_ = nullptr;
    QWidget* sendPage_ = nullptr;
    QWidget* checkPage_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QAction* sysSendSeparator_ = nullptr;
    int shownIndex_ = 0;
    zp::gui::TBusyState busy_;
};
