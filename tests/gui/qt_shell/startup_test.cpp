// The start-up's Qt half: the guard's lock file, the hand-off over the local socket reaching a
// receiver of `mailtoReceived`, the hand-off warning, the splash and the close guard of the
// real window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <future>

#include "common/LedLabel.h"
#include "qtsettings_backend.h"
#include "shell/ParamAddWarnForm.h"
#include "shell/SingleInstance.h"
#include "shell/SplashForm.h"
#include "shell/ZelvaPostmain.h"

namespace {

// Settings of this test process in a folder of their own (set before any QSettings exists).
QTemporaryDir& ConfigHome() {
    // A function-local static is built on the first call, so the folder exists whenever the
    // initializer below asks for its path. It is removed again when the process exits.
    static QTemporaryDir dir;
    return dir;
}
// Only the side effect matters: the variable is set during static initialization, ahead of the
// test bodies.
const bool kConfigSet = [] {
    qputenv("XDG_CONFIG_HOME", ConfigHome().path().toUtf8());
    return true;
}();

// Runs the event loop until `done()` holds, at most `ms` milliseconds; returns `done()`.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more because the loop can also end by the clock, and the last pass of events may
    // have made the condition true. The predicate therefore has to bear repeated calls.
    return done();
}
void Pause(int ms) {
    // A condition that never holds uses up the whole time while events are still delivered. The
    // tests call this before checking that something did not happen.
    WaitFor([] { return false; }, ms);
}

void SetLastParamStr(const std::string& text) {
    // The backend is declared before the TRegIni built on it, so it is destroyed after it.
    // LastParamStr reads through a new pair, so the text has to pass through the stored settings.
    zp::TQtSettingsBackend backend;
    zp::TRegIni ini(backend);
    ini.SetLastParamStr(text);
}
std::string LastParamStr() {
    zp::TQtSettingsBackend backend;
    zp::TRegIni ini(backend);
    return ini.LastParamStr();
}

// Acts on the next modal window as soon as it shows (from the event loop it runs).
void OnNextModal(std::function<void(QWidget*)> act) {
    // Lives on the heap because this function returns before the window exists. Call it ahead of
    // the code that opens the window, since a modal call does not return until it is answered. The
    // timer is stopped before act runs: act may run events itself, as the blink check does, and
    // another tick would then act twice. If no modal window appears, the timer goes on polling
    // every 20 ms.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start(20);
}

// The second copy's side of a hand-off, on a thread of its own (it waits for the answer,
// which this thread's event loop gives).
bool HandOff(const QString& name) {
    auto reply = std::async(std::launch::async, [name] { return zp::gui::NotifyRunningCopy(name); });
    // Polls with a zero wait so that events keep running here. Blocking in get() straight away
    // would stop the server on this thread from answering the request the other thread waits for.
    WaitFor([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000);
    return reply.get();
}

// Takes the composer's place: links are kept in arrival order, and the bool is the request to
// empty the lists first. The connection captures this, so the object has to stay where it is while
// links can arrive.
struct TReceived {
    std::vector<std::pair<zp::TParamRequest, bool>> links;
    void Connect(TZelvaPostForm& form) {
        QObject::connect(
            &form, &TZelvaPostForm::mailtoReceived, &form,
            [this](const zp::TParamRequest& r, bool replace) { links.emplace_back(r, replace); });
    }
};

TEST(StartupGuard, OneHolderAndADeadHoldersGuardIsTakenOver) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/KesterluneStartUP.lock";
    // Two guard objects on one path stand for two starting copies, so the refusal can be checked
    // inside a single process.
    zp::gui::TStartupGuard first(path), second(path);
    ASSERT_TRUE(first.TryAcquire());
    EXPECT_FALSE(second.TryAcquire()) << "a second copy started while the first is starting";
    first.Release();
    EXPECT_TRUE(second.TryAcquire());
    second.Release();

    // A guard whose copy died (its process is gone) does not block the next start.
    const pid_t dead = fork();
    // _exit skips the static destructors. With a normal exit the child would remove the settings
    // folder it shares with this process.
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    // Until it is reaped, the ended child still occupies its process id and would look like an
    // existing process.
    waitpid(dead, &status, 0);
    QFile stale(path);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // The hand-made lock file holds the dead process id, this program's file name and this host's
    // name, one per line. The missing process is then the ground for taking the guard over.
    stale.write(QByteArray::number(dead) + "\n" +
                QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8() + "\n" +
                QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();
    zp::gui::TStartupGuard third(path);
    EXPECT_TRUE(third.TryAcquire());
}

// Follows a link from the stored setting through the socket to mailtoReceived in four situations:
// empty lists, Replace, Escape, and a send in progress. They share one form, so the size of
// received.links runs on from step to step, and hasRecipients decides whether the warning opens.
TEST(HandOffSocket, LinkReachesTheComposerAndTheWarningDecides) {
    TZelvaPostForm form;
    TReceived received;
    received.Connect(form);
    zp::gui::THandOffServer server;
    QObject::connect(&server, &zp::gui::THandOffServer::handOff, &form,
                     &TZelvaPostForm::HandOffMessage);
    const QString name = zp::gui::HandOffServerName();
    ASSERT_TRUE(server.Listen(name)) << server.errorString().toStdString();

    // Empty lists: taken without a question.
    SetLastParamStr("Bob@X.test,carol@x.test?subject=Meeting%20Notes&cc=dave@x.test");
    // The link itself travels through the settings while HandOff is given just the server name, so
    // the text has to be stored before the notice is sent. The answer may arrive before the link
    // has been handled, hence the separate wait on the next line.
    ASSERT_TRUE(HandOff(name));
    ASSERT_TRUE(WaitFor([&] { return received.links.size() == 1u; }, 10000));
    EXPECT_EQ(received.links[0].first.To, (std::vector<std::string>{"Bob@X.test", "carol@x.test"}));
    EXPECT_EQ(received.links[0].first.Cc, (std::vector<std::string>{"dave@x.test"}));
    EXPECT_EQ(received.links[0].first.Subject, "Meeting Notes");
    EXPECT_FALSE(received.links[0].second);
    // The count covers both lists: two addresses in To and one in Cc make 3. The %20 in the
    // subject has become a space.
    EXPECT_EQ(form.statusText(), "Mail link taken: 3 recipients; subject: Meeting Notes");
    EXPECT_EQ(LastParamStr(), "") << "the running copy clears the pending link";

    // Recipients present: the warning blinks and Replace is passed on.
    form.hasRecipients = [] { return true; };
    QString heading;
    bool blinked = false;
    OnNextModal([&](QWidget* w) {
        auto* warning = qobject_cast<TParamAddWarnFrm*>(w);
        ASSERT_NE(warning, nullptr);
        heading = warning->windowTitle();
        EXPECT_EQ(warning->BlinkTimer->interval(), 500);
        // Waits for the empty text first and for WARNING second. Seeing them in this order proves
        // that the heading went away and came back, which a single look at either state would not.
        blinked = WaitFor([&] { return warning->StatBar->text().isEmpty(); }, 5000) &&
                  WaitFor([&] { return warning->StatBar->text() == "WARNING"; }, 5000);
        warning->ReplaceBtn->click();
    });
    SetLastParamStr("eve@x.test");
    ASSERT_TRUE(HandOff(name));
    ASSERT_TRUE(WaitFor([&] { return received.links.size() == 2u; }, 10000));
    EXPECT_EQ(heading, "Address Add Warning:");
    EXPECT_TRUE(blinked) << "the WARNING heading does not blink";
    EXPECT_EQ(received.links[1].first.To, (std::vector<std::string>{"eve@x.test"}));
    EXPECT_TRUE(received.links[1].second) << "Replace did not ask to empty the lists";

    // Escape in the warning is Cancel: nothing reaches the composer, the link is gone.
    bool asked = false;
    OnNextModal([&](QWidget* w) {
        asked = true;
        // sendEvent delivers the key to the window directly and at once, so the step does not
        // depend on which widget has the keyboard focus.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(w, &press);
    });
    SetLastParamStr("frank@x.test");
    ASSERT_TRUE(HandOff(name));
    ASSERT_TRUE(WaitFor([&] { return asked && LastParamStr().empty(); }, 10000));
    // The size was already 2 before this link was sent, so the check proves something only after a
    // late signal has had time to arrive.
    Pause(100);
    EXPECT_EQ(received.links.size(), 2u);

    // During a send: kept without a question, taken when the send has ended.
    form.hasRecipients = [] { return false; };
    zp::gui::TBusyState::TGuard run = form.busy().Hold(zp::gui::TRunKind::Send);
    SetLastParamStr("gina@x.test");
    ASSERT_TRUE(HandOff(name));
    // The setting is emptied although the link has not been delivered: from here until the send
    // ends, the form alone holds it. Releasing the guard must bring it out as the third entry.
    ASSERT_TRUE(WaitFor([&] { return LastParamStr().empty(); }, 10000));
    Pause(100);
    EXPECT_EQ(received.links.size(), 2u);
    run.Release();
    ASSERT_TRUE(WaitFor([&] { return received.links.size() == 3u; }, 10000));
    EXPECT_EQ(received.links[2].first.To, std::vector<std::string>{"gina@x.test"});
}

TEST(HandOffSocket, AnythingButTheMessageIsIgnored) {
    TZelvaPostForm form;
    zp::gui::THandOffServer server;
    int handOffs = 0;
    QObject::connect(&server, &zp::gui::THandOffServer::handOff, [&] { ++handOffs; });
    const QString name = zp::gui::HandOffServerName() + "-noise";
    ASSERT_TRUE(server.Listen(name));
    QLocalSocket noise;
    noise.connectToServer(name);
    ASSERT_TRUE(noise.waitForConnected(2000));
    // The text ends in the same four characters that count as a hand-off further down. After
    // foreign bytes they must not be honoured, and the server has to drop the connection.
    noise.write("GET / HTTP/1.0\r\n\r\n5120");
    noise.waitForBytesWritten(2000);
    ASSERT_TRUE(WaitFor([&] { return noise.state() == QLocalSocket::UnconnectedState; }, 5000));
    EXPECT_EQ(handOffs, 0);
    // Two messages on one connection are two hand-offs.
    QLocalSocket two;
    two.connectToServer(name);
    ASSERT_TRUE(two.waitForConnected(2000));
    // Eight bytes with nothing between the two messages, and possibly a single read. The server
    // has to cut the stream into fours to count 2.
    two.write("51205120");
    two.waitForBytesWritten(2000);
    ASSERT_TRUE(WaitFor([&] { return handOffs == 2; }, 5000));
}

TEST(HandOffSocket, NoRunningCopy) {
    EXPECT_FALSE(zp::gui::NotifyRunningCopy(zp::gui::HandOffServerName() + "-nobody", 500));
}

TEST(Splash, StatusAndOneSecond) {
    TSplashFrm splash;
    EXPECT_EQ(splash.Status(), "PREPARING PROGRAM");
    EXPECT_EQ(splash.windowTitle(), "Tarnwex ZelvaPost");
    EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_GE(splash.width(), 308);
    EXPECT_GE(splash.height(), 144);
    EXPECT_EQ(splash.SplashTimer->interval(), 1000);
    splash.SetStatus("READING ADDRESS BOOK");
    EXPECT_EQ(splash.Status(), "READING ADDRESS BOOK");
    EXPECT_EQ(splash.StatBar->accessibleDescription(), "READING ADDRESS BOOK");
    // Read on both sides of the wait: WaitForTimer may return only once the flag is set.
    EXPECT_FALSE(splash.TimerFired());
    splash.WaitForTimer();
    EXPECT_TRUE(splash.TimerFired());
}

TEST(CloseGuard, RealWindow) {
    struct Case {
        const char* name;
        bool sending, checking;
        QMessageBox::StandardButton answer;
        bool closes;
        QString text;
    };
    const Case cases[] = {
        {"composer, No", false, false, QMessageBox::No, false, "Sure you want to close ZelvaPost?"},
        {"composer, Yes", false, false, QMessageBox::Yes, true,
         "Sure you want to close ZelvaPost?"},
        {"send running, No", true, false, QMessageBox::No, false,
         "Transfer in Progress. Cancel it and close ZelvaPost?"},
        {"check running, No", false, true, QMessageBox::No, false,
         "Transfer in Progress. Cancel it and close ZelvaPost?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TZelvaPostForm form;
        form.show();
        // A default guard holds nothing, so the idle rows leave the form free. It is declared
        // after the form and thus destroyed first, which ends the run while the form still exists.
        zp::gui::TBusyState::TGuard run;
        if (c.sending) run = form.busy().Hold(zp::gui::TRunKind::Send);
        if (c.checking) run = form.busy().Hold(zp::gui::TRunKind::Check);
        QString shown;
        if (c.sending || c.checking) {
            // The question opens without a nested loop: the close is refused at once, and the
            // answer arrives later through the event loop.
            EXPECT_FALSE(form.close());
            const auto boxes = form.findChildren<QMessageBox*>("CancelAndCloseBox");
            ASSERT_EQ(boxes.size(), 1);
            shown = boxes[0]->text();
            boxes[0]->button(c.answer)->click();
            QCoreApplication::processEvents();
        } else {
            // With no run, close() itself waits in the modal question, so the answer has to be
            // armed beforehand. Its return value then carries the answer, unlike the branch above,
            // where close() returns false before the button is pressed.
            OnNextModal([&](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                ASSERT_NE(box, nullptr);
                shown = box->text();
                box->button(c.answer)->click();
            });
            EXPECT_EQ(form.close(), c.closes);
        }
        EXPECT_EQ(shown, c.text);
        EXPECT_EQ(form.isVisible(), !c.closes);
    }
}

TEST(CloseGuard, YesDuringASendCancelsItAndClosesAfterItsEnd) {
    TZelvaPostForm form;
    form.show();
    zp::gui::TBusyState::TGuard run = form.busy().Hold(zp::gui::TRunKind::Send);
    int cancels = 0;
    // The hook just counts and leaves the guard held. That keeps the form in the state between the
    // cancel request and the end of the run, where the next checks look at it.
    form.cancelSend = [&] { ++cancels; };
    EXPECT_FALSE(form.close());
    const auto boxes = form.findChildren<QMessageBox*>("CancelAndCloseBox");
    ASSERT_EQ(boxes.size(), 1);
    boxes[0]->button(QMessageBox::Yes)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(form.isVisible()) << "the run still ends first";
    EXPECT_FALSE(form.close()) << "no second question while the run stops";
    EXPECT_TRUE(form.findChildren<QMessageBox*>("CancelAndCloseBox").isEmpty());
    // Releasing the guard is what lets the window close, with no further question. The closing may
    // come through the event loop, so it is waited for.
    run.Release();  // the run's end is applied
    EXPECT_TRUE(WaitFor([&] { return !form.isVisible(); }, 5000));
}

}  // namespace
