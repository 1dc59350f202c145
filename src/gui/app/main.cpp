// Entry of the desktop program.
#include <QApplication>

#include "app/AppContext.h"
#include "app/ZelvaPostmain.h"
#include "send/InstallSendTab.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    zp::gui::TAppContext context;
    TZelvaPostForm window;
    // Each tab's windows plug into the frame here.
    zp::gui::installSendTab(window, context);
    window.show();
    return app.exec();
}
