// Entry of the desktop program.
#include <QApplication>

#include "app/AppContext.h"
#include "app/ZelvaPostmain.h"
#include "settings/NewSetupFrm.h"
#include "settings/SettingsFrm.h"
#include "check/InstallCheckTab.h"
#include "send/InstallSendTab.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    zp::gui::TAppContext context;
    if (!runFirstRunSetup(context)) return 0;  // the user left the first-run setup
    TZelvaPostForm window;
    // Each tab's windows plug into the frame here.
    installSettings(window, context);
    zp::gui::installCheckTab(window, context);
    zp::gui::installSendTab(window, context);
    window.show();
    return app.exec();
}
