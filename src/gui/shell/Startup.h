// The program's start-up on the desktop (the order is in rules/Startup.h): the start-up guard,
// the hand-off to a running copy, the first-run setup, the splash with the long-lived windows
// behind it, then the main window with its hand-off socket, the desktop entry and the
// not-default question.
//
// The other windows plug in through the hooks below, each set in main.cpp before `Run`; a hook
// left empty does nothing.
#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "common/AppContext.h"
#include "shell/SingleInstance.h"
#include "shell/rules/Startup.h"

class TSplashFrm;
class TZelvaPostForm;

namespace zp::gui {

class TStartup : public TStartupHost {
  public:
    // `args` without the program name. "--startup-timing" is taken out of them: the program
    // then prints "startup-timing: shown-at=<ns> splash-wait-ms=<ms>" on standard output once
    // the main window is on the screen (shown-at in CLOCK_REALTIME nanoseconds).
    TStartup(TAppContext& context, QStringList args);
    ~TStartup() override;

    // Runs the start-up; on Run the main window is shown and the caller runs the event loop.
    TStartupOutcome Run();
    TZelvaPostForm* mainWindow() const { return window_.get(); }

    // The first-run setup wizard; false when the user abandoned it. Runs only when the name
    // server or the e-mail setting is empty.
    std::function<bool(TAppContext&)> firstRunSetup;
    // The long-lived windows, in start-up order.
    std::function<void(TAppContext&)> createSendAccounts;
    std::function<void(TAppContext&)> createPopAccounts;
    std::function<void(TZelvaPostForm&, TAppContext&)> plugIntoMainWindow;
    std::function<void(TAppContext&)> createAddressBook;
    std::function<void(TAppContext&)> createSendErrors;
    // The windows the first look at the main window does not need (a hidden tab, dialogs):
    // plugged in once the main window is on the screen, before the desktop entry and the
    // not-default question.
    std::function<void(TZelvaPostForm&, TAppContext&)> plugInAfterShown;

    // TStartupHost
    bool AcquireGuard() override;
    void ReleaseGuard() override;
    void StoreHandOff(const std::string& text) override;
    THandOffReply NotifyRunningCopy(bool starting) override;
    bool SetupNeeded() override;
    bool RunFirstRunSetup() override;
    void ShowSplash() override;
    void SetSplashStatus(const char* text) override;
    void CreateSendAccounts() override;
    void CreatePopAccounts() override;
    void CreateMainWindow() override;
    void PrepareMainWindow() override;
    void ListenForHandOffs() override;
    void CreateAddressBook() override;
    void TakePendingHandOff() override;
    void CreateSendErrors() override;
    void WaitForSplashSecond() override;
    void CloseSplash() override;

  private:
    void onFirstShown();

    TAppContext& context_;
    std::vector<std::string> args_;
    bool timing_ = false;
    qint64 splashWaitMs_ = 0;
    QString serverName_;
    TStartupGuard guard_;
    std::unique_ptr<TSplashFrm> splash_;
    std::unique_ptr<TZelvaPostForm> window_;
    // Listens from the start; links that arrive before the main window is ready wait here.
    std::unique_ptr<THandOffServer> server_;
    bool windowReady_ = false;
    std::vector<std::optional<std::string>> earlyLinks_;
};

}  // namespace zp::gui
