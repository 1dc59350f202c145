// Entry of the desktop program.
#include <QApplication>

#include "app/AppContext.h"
#include "app/ZelvaPostmain.h"
#include "send/InstallSendTab.h"
#include "send/SendTab.h"
#include "util/pump.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    // Network waits keep the windows alive (and let Cancel buttons act) through this pump.
    zp::SetPumpHook([] { QCoreApplication::processEvents(); });
    zp::gui::TAppContext context;
    TZelvaPostForm window;
    // Each tab's windows plug into the frame here.
    zp::gui::installSendRun(window, context, *zp::gui::installSendTab(window, context));
    window.show();
    return app.exec();
}
