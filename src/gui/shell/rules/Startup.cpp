#include "shell/rules/Startup.h"

#include "core/addresses/mailto.h"

namespace zp::gui {

TStartupOutcome RunStartup(const std::vector<std::string>& args, TStartupHost& host) {
    // The text is stored before the running copy is looked for: it reads the setting when the
    // message arrives, and when no copy runs this one takes it itself below.
    const std::string text = HandOffText(args);
    if (!host.AcquireGuard()) {
        // The copy that holds the guard is starting and already listens.
        if (text.empty()) return TStartupOutcome::OtherStarting;
        host.StoreHandOff(text);
        return host.NotifyRunningCopy(true) == THandOffReply::Taken
                   ? TStartupOutcome::HandedOff
                   : TStartupOutcome::HandOffFailed;
    }
    if (!text.empty()) host.StoreHandOff(text);
    switch (host.NotifyRunningCopy(false)) {
        case THandOffReply::Taken:
            host.ReleaseGuard();
            return TStartupOutcome::HandedOff;
        case THandOffReply::NotTaken:
            host.ReleaseGuard();
            return TStartupOutcome::HandOffFailed;
        case THandOffReply::NoCopy:
            break;
    }
    host.ListenForHandOffs();

    // ---- First-run setup (the wizard of the settings windows) ----
    if (host.SetupNeeded() && !host.RunFirstRunSetup()) {
        host.ReleaseGuard();
        return TStartupOutcome::SetupAbandoned;
    }

    host.ShowSplash();
    host.SetSplashStatus(kSplashSendAccounts);
    host.CreateSendAccounts();
    host.SetSplashStatus(kSplashPopAccounts);
    host.CreatePopAccounts();
    host.SetSplashStatus(kSplashPreparing);
    host.SetSplashStatus(kSplashEnginePrepare);
    host.CreateMainWindow();
    host.SetSplashStatus(kSplashEngineStart);
    host.PrepareMainWindow();
    host.SetSplashStatus(kSplashAddressBook);
    host.CreateAddressBook();
    host.TakePendingHandOff();
    host.SetSplashStatus(kSplashInitializing);
    host.CreateSendErrors();
    host.WaitForSplashSecond();
    host.ReleaseGuard();
    host.CloseSplash();
    return TStartupOutcome::Run;
}

}  // namespace zp::gui
