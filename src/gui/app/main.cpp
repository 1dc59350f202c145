// Entry of the desktop program: the start-up (app/Startup.h) runs the guard, the hand-off to
// a running copy, the first-run setup and the splash, then the event loop runs.
#include <QApplication>
#include <QIcon>

#include "app/AppContext.h"
#include "app/Startup.h"
#include "app/ZelvaPostmain.h"
#include "check/InstallCheckTab.h"
#include "send/InstallSendTab.h"
#include "send/SendTab.h"
#include "settings/NewSetupFrm.h"
#include "settings/SettingsFrm.h"
#include "util/pump.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    QApplication::setWindowIcon(QIcon(":/icons/zelvapost.svg"));
    // Network waits keep the windows alive (and let Cancel buttons act) through this pump.
    zp::SetPumpHook([] { QCoreApplication::processEvents(); });
    zp::gui::TAppContext context;
    zp::gui::TStartup startup(context, QApplication::arguments().mid(1));

    // Runs only when the name server or the e-mail setting is empty; false when the user
    // abandoned it (the program then ends).
    startup.firstRunSetup = [](zp::gui::TAppContext& context) {
        return runFirstRunSetup(context);
    };
    startup.plugIntoMainWindow = [](TZelvaPostForm& window, zp::gui::TAppContext& context) {
        zp::gui::installSendRun(window, context, *zp::gui::installSendTab(window, context));
        zp::gui::installCheckTab(window, context);
        installSettings(window, context);
    };

    if (startup.Run() != zp::gui::TStartupOutcome::Run) return 0;
    return app.exec();
}
