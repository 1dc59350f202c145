// Pictures of the start-up's windows for the help and docs/screenshots/. Taken only when
// ZP_SCREENSHOT_DIR names a folder (run under Xvfb with QT_QPA_PLATFORM=xcb); skipped otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>

#include "app/AboutBox.h"
#include "app/NotDefaultForm.h"
#include "app/ParamAddWarnForm.h"
#include "app/SplashForm.h"
#include "app/ZelvaPostmain.h"

namespace {

// Runs the event loop for the given time so that layout, painting and timers take effect; the 20
// caps each pass in milliseconds, so the elapsed time is checked often.
void Settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The ASSERT leaves only this function, so one picture that cannot be written fails the test but
// the later ones are still taken.
void Save(QWidget& w, const char* name) {
    w.show();
    Settle(300);
    const QString path = qEnvironmentVariable("ZP_SCREENSHOT_DIR") + "/" + name;
    ASSERT_TRUE(w.grab().save(path)) << path.toStdString();
}

TEST(Screenshots, StartupWindows) {
    if (qEnvironmentVariableIsEmpty("ZP_SCREENSHOT_DIR")) GTEST_SKIP() << "ZP_SCREENSHOT_DIR not set";
    QDir().mkpath(qEnvironmentVariable("ZP_SCREENSHOT_DIR"));
    {
        // Each window has its own block, so it is gone before the next one is shown.
        TZelvaPostForm form;
        Save(form, "main-window.png");
        form.tabs()->setCurrentIndex(1);
        Save(form, "main-window-check.png");
    }
    {
        TSplashFrm splash;
        splash.SetStatus("READING ADDRESS BOOK");
        Save(splash, "splash.png");
    }
    {
        TParamAddWarnFrm warning;
        // With the timer stopped the picture does not depend on the moment of the blink.
        warning.BlinkTimer->stop();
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
