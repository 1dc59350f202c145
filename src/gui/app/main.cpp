// Entry of the desktop program: the start-up (app/Startup.h) runs the guard, the hand-off to
// a running copy, the first-run setup and the splash, then the event loop runs.
#include <QApplication>
#include <QIcon>

#include "app/AppContext.h"
#include "app/Startup.h"
#include "app/ZelvaPostmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    QApplication::setWindowIcon(QIcon(":/icons/zelvapost.svg"));
    zp::gui::TAppContext context;
    zp::gui::TStartup startup(context, QApplication::arguments().mid(1));

    // ---- FIRST-RUN SETUP: the settings windows' wizard is called here ----
    // It runs only when the name server or the e-mail setting is empty, and returns false when
    // the user abandoned it (the program then ends).
    startup.firstRunSetup = [](zp::gui::TAppContext&) { return true; };

    startup.plugIntoMainWindow = [&](TZelvaPostForm& window, zp::gui::TAppContext& context) {
        (void)window;
        (void)context;
        // Each tab's windows plug into the frame here.
    };

    if (startup.Run() != zp::gui::TStartupOutcome::Run) return 0;
    return app.exec();
}
