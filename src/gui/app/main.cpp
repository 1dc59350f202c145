// Entry of the desktop program: the start-up (app/Startup.h) runs the guard, the hand-off to
// a running copy, the first-run setup and the splash, then the event loop runs.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <string_view>

#include "app/AppContext.h"
#include "app/PumpEvents.h"
#include "app/Startup.h"
#include "app/StartupTrace.h"
#include "app/ZelvaPostmain.h"
#include "check/InstallCheckTab.h"
#include "send/InstallSendTab.h"
#include "send/SendTab.h"
#include "settings/NewSetupFrm.h"
#include "settings/MiscProcs.h"
#include "settings/SettingsFrm.h"
#include "util/pump.h"

namespace {

// What the start-up cannot go on without (no home folder to keep the mail in, a settings file
// that cannot be opened): said in a message box, then the program ends.
int StartUpFailed(const std::exception& e) {
    std::fprintf(stderr, "zelvapost: %s\n", e.what());
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          QString::fromUtf8(e.what()));
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        // Answered before any display is opened, so it works on a machine without one.
        if (std::string_view(argv[i]) == "--version") {
            std::printf("zelvapost %s\n", ZP_VERSION);
            return 0;
        }
        if (std::string_view(argv[i]) == "--startup-timing") zp::gui::EnableStartupTrace();
    }
    zp::gui::StartupStep("main");
    QApplication app(argc, argv);
    zp::gui::StartupStep("application made");
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    QApplication::setWindowIcon(QIcon(":/icons/zelvapost.svg"));
    // Network waits keep the windows alive (and let Cancel buttons act) through this pump.
    zp::SetPumpHook(zp::gui::PumpEvents);
    std::unique_ptr<zp::gui::TAppContext> owned;
    try {
        owned = std::make_unique<zp::gui::TAppContext>();
        zp::ProgramDir();  // the data folder must exist (and be private) before any window
    } catch (const std::exception& e) {
        return StartUpFailed(e);
    }
    zp::gui::StartupStep("settings read");
    zp::gui::TAppContext& context = *owned;
    zp::gui::TStartup startup(context, QApplication::arguments().mid(1));

    // Runs only when the name server or the e-mail setting is empty; false when the user
    // abandoned it (the program then ends).
    startup.firstRunSetup = [](zp::gui::TAppContext& context) { return runFirstRunSetup(context); };
    startup.plugIntoMainWindow = [](TZelvaPostForm& window, zp::gui::TAppContext& context) {
        zp::gui::TComposerPage* composer = zp::gui::installSendTab(window, context);
        zp::gui::StartupStep("send tab");
        zp::gui::installSendRun(window, context, *composer);
        zp::gui::StartupStep("send run");
    };
    startup.plugInAfterShown = [](TZelvaPostForm& window, zp::gui::TAppContext& context) {
        zp::gui::installCheckTab(window, context);
        zp::gui::StartupStep("check tab");
        installSettings(window, context);
        zp::gui::StartupStep("settings");
    };

    try {
        if (startup.Run() != zp::gui::TStartupOutcome::Run) return 0;
    } catch (const std::exception& e) {
        return StartUpFailed(e);
    }
    return app.exec();
}
