// Entry of the desktop program.
#include <QApplication>

#include "app/ZelvaPostmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName("Tarnwex ZelvaPost");
    TZelvaPostForm window;
    window.show();
    return app.exec();
}
