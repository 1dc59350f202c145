// Pictures of the start-up's windows for the help and docs/screenshots/ (the main window is
// taken from the running program by atspi/test_single_instance.py). Taken only when
// ZP_SCREENSHOT_DIR names a folder (run under Xvfb with QT_QPA_PLATFORM=xcb); skipped otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>

#include "shell/AboutBox.h"
#include "shell/NotDefaultForm.h"
#include "shell/ParamAddWarnForm.h"
#include "shell/SplashForm.h"

namespace {

void Settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Save(QWidget& w, const char* name) {
    w.show();
    Settle(300);
    const QString path = qEnvironmentVariable("ZP_SCREENSHOT_DIR") + "/" + name;
    ASSERT_TRUE(w.grab().save(path)) << path.toStdString();
}

TEST(Screenshots, StartupWindows) {
    if (qEnvironmentVariableIsEmpty("ZP_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZP_SCREENSHOT_DIR not set";
    QDir().mkpath(qEnvironmentVariable("ZP_SCREENSHOT_DIR"));
    {
        TSplashFrm splash;
        splash.SetStatus("READING ADDRESS BOOK");
        Save(splash, "splash.png");
    }
    {
        TParamAddWarnFrm warning;
        warning.BlinkTimer->stop();  // caught with its heading shown
        Save(warning, "handoff-warning.png");
    }
    {
        TNotDefaultFrm question;
        Save(question, "not-default.png");
    }
    {
        TAboutBox about;
        Save(about, "about.png");
    }
}

}  // namespace
