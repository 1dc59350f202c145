// Entry of the desktop program: the start-up (app/Startup.h) runs the guard, the hand-off to
// a running copy, the first-run setup and the splash, then the event loop runs.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "check/InstallCheckTab.h"
#include "common/AccessibleCombo.h"
#include "common/AppContext.h"
#include "core/settings/MiscProcs.h"
#include "send/InstallSendTab.h"
#include "send/SendTab.h"
#include "settings/NewSetupFrm.h"
#include "settings/SettingsFrm.h"
#include "shell/Startup.h"
#include "shell/StartupTrace.h"
#include "shell/ZelvaPostmain.h"

namespace {

// What the start-up cannot go on without (no home folder to keep the mail in, a settings file
// that cannot be opened): said in a message box, then the program ends.
int StartUpFailed(const std::exception& e) {
    std::fprintf(stderr, "zelvapost: %s\n", e.what());
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          QString::fromUtf8(e.what()));
    return 1;
}

// Whether a graphical session can be reached: a platform chosen by name, or an X11 or Wayland
// display.
bool HasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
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
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "zelvapost: needs a desktop session (no graphical display found); "
                     "zelvapost-cli works without one.\n");
        return 1;
    }
    QApplication app(argc, argv);
    zp::gui::StartupStep("application made");
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    QApplication::setWindowIcon(QIcon(":/icons/zelvapost.svg"));
    // Combo boxes named by their captions for screen readers.
    zp::gui::InstallAccessibleCombo();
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
    zp::gui::TComposerPage* composer = nullptr;  // the reply reaches it from the CHECK tab
    startup.plugIntoMainWindow = [&composer](TZelvaPostForm& window,
                                             zp::gui::TAppContext& context) {
        composer = zp::gui::installSendTab(window, context);
        zp::gui::StartupStep("send tab");
        zp::gui::installSendRun(window, context, *composer);
        zp::gui::StartupStep("send run");
    };
    startup.plugInAfterShown = [&composer](TZelvaPostForm& window,
                                           zp::gui::TAppContext& context) {
        zp::gui::TCheckWindows* checkWindows = zp::gui::installCheckTab(window, context);
        if (composer) zp::gui::installReply(window, *composer, *checkWindows);
        zp::gui::StartupStep("check tab");
        installSettings(window, context);
        zp::gui::StartupStep("settings");
    };

    try {
        switch (startup.Run()) {
            case zp::gui::TStartupOutcome::Run: break;
            case zp::gui::TStartupOutcome::HandOffFailed:
                std::fprintf(stderr,
                             "zelvapost: the running copy of ZelvaPost did not take the mail "
                             "link; it was not handed over.\n");
                return 2;
            default: return 0;
        }
    } catch (const std::exception& e) {
        return StartUpFailed(e);
    }
    return app.exec();
}
