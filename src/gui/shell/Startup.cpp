#include "shell/Startup.h"

#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <functional>

#include "common/BusyCursor.h"
#include "common/Help.h"
#include "common/QtPrompts.h"
#include "core/addresses/mailto.h"
#include "core/settings/MiscProcs.h"
#include "qtsettings_backend.h"
#include "shell/DefMailTo.h"
#include "shell/NotDefaultForm.h"
#include "shell/SplashForm.h"
#include "shell/StartupTrace.h"
#include "shell/ZelvaPostmain.h"
#include "shell/rules/DefaultMailTo.h"

namespace zp::gui {

namespace {

// Waits for the main window's first exposure: prints the start-up timing marker (when asked
// for) and then, from the next turn of the event loop, runs the work that need not hold up the
// first look at the window. When no exposure comes (a platform without one), that work runs
// after a second all the same.
class TFirstExpose : public QObject {
  public:
    TFirstExpose(QWindow* window, bool timing, qint64 splashWaitMs, std::function<void()> then)
        : QObject(window), timing_(timing), splashWaitMs_(splashWaitMs), then_(std::move(then)) {
        window->installEventFilter(this);
        QTimer::singleShot(1000, this, [this] { done(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            if (timing_) {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::printf("startup-timing: shown-at=%lld splash-wait-ms=%lld\n",
                            static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                            static_cast<long long>(splashWaitMs_));
                std::fflush(stdout);
            }
            watched->removeEventFilter(this);
            // After this exposure has been painted.
            QTimer::singleShot(0, this, [this] { done(); });
        }
        return false;
    }

  private:
    void done() {
        if (!then_) return;
        parent()->removeEventFilter(this);
        std::function<void()> then = std::move(then_);
        then_ = nullptr;
        deleteLater();
        then();
    }
    bool timing_;
    qint64 splashWaitMs_;
    std::function<void()> then_;
};

// The not-default question acted out with the program's windows and settings.
class TNotDefaultQt : public TNotDefaultHost {
  public:
    TNotDefaultQt(QWidget* parent, TAppContext& context) : parent_(parent), context_(context) {}
    bool MakeDefault() override { return context_.values.MakeDefault; }
    bool IsDefault() override {
        {
            TBusyCursor busy;
            mailto_ = std::make_unique<TDefaultMailTo>(RunCommand);
        }
        if (!mailto_->QueryError().empty()) qWarning("%s", mailto_->QueryError().c_str());
        return mailto_->IsDefault();
    }
    TNotDefaultReply AskNotDefault() override {
        TNotDefaultFrm form(parent_);
        TNotDefaultReply reply;
        const int result = form.exec();
        reply.Answer = result == 6   ? TNotDefaultAnswer::Yes
                       : result == 7 ? TNotDefaultAnswer::No
                                     : TNotDefaultAnswer::Closed;
        reply.AlwaysCheck = form.AlwaysCheckBox->isChecked();
        return reply;
    }
    void StopChecking() override {
        try {
            context_.ini.SetMakeDefault(false);
        } catch (const std::exception& e) {
            TQtPrompts(parent_).Error(e.what());
        }
        context_.values.MakeDefault = false;
    }
    std::string RegisterAsDefault() override {
        TBusyCursor busy;
        if (!mailto_) mailto_ = std::make_unique<TDefaultMailTo>(RunCommand);
        return mailto_->RegisterAsDefault();
    }
    void Error(const std::string& text) override { TQtPrompts(parent_).Error(text); }

  private:
    QWidget* parent_;
    TAppContext& context_;
    std::unique_ptr<TDefaultMailTo> mailto_;
};

}  // namespace

TStartup::TStartup(TAppContext& context, QStringList args)
    : context_(context), guard_(StartupGuardPath()) {
    InitResources();
    timing_ = args.removeAll("--startup-timing") > 0;
    for (const QString& a : args) args_.push_back(a.toStdString());
}

TStartup::~TStartup() = default;

TStartupOutcome TStartup::Run() {
    const TStartupOutcome outcome = RunStartup(args_, *this);
    if (outcome != TStartupOutcome::Run) return outcome;
    window_->winId();  // makes the native window to watch
    new TFirstExpose(window_->windowHandle(), timing_, splashWaitMs_, [this] { onFirstShown(); });
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window_->move(screen->availableGeometry().center() - window_->rect().center());
    StartupStep("show");
    window_->show();
    return outcome;
}

bool TStartup::AcquireGuard() {
    return guard_.TryAcquire();
}

void TStartup::ReleaseGuard() {
    guard_.Release();
}

void TStartup::StoreHandOff(const std::string& text) {
    try {
        context_.ini.SetLastParamStr(text);
    } catch (const std::exception& e) {
        // The link cannot travel; the rest of the start goes on.
        qWarning("The mail link could not be stored: %s", e.what());
    }
}

THandOffReply TStartup::NotifyRunningCopy(bool starting) {
    serverName_ = HandOffServerName();
    // A copy that holds the guard listens within moments; give it a few seconds.
    return HandOffToRunningCopy(serverName_, 5000, starting ? 10000 : 0);
}

bool TStartup::SetupNeeded() {
    return zp::SetupNeeded(context_.ini);
}

bool TStartup::RunFirstRunSetup() {
    if (!firstRunSetup) return true;
    const bool finished = firstRunSetup(context_);
    context_.reload();
    return finished;
}

void TStartup::ShowSplash() {
    StartupStep("ShowSplash");
    splash_ = std::make_unique<TSplashFrm>();
    splash_->show();
    splash_->repaint();
    QApplication::processEvents();
}

void TStartup::SetSplashStatus(const char* text) {
    StartupStep(text);
    splash_->SetStatus(QString::fromLatin1(text));
}

void TStartup::CreateSendAccounts() {
    if (createSendAccounts) createSendAccounts(context_);
}

void TStartup::CreatePopAccounts() {
    if (createPopAccounts) createPopAccounts(context_);
}

void TStartup::CreateMainWindow() {
    window_ = std::make_unique<TZelvaPostForm>();
}

void TStartup::PrepareMainWindow() {
    if (plugIntoMainWindow) plugIntoMainWindow(*window_, context_);
    try {
        zp::MessagesDir();  // makes the data folder and its "Messages/"
    } catch (const std::exception& e) {
        TQtPrompts(splash_.get()).Error(e.what());
    }
}

void TStartup::ListenForHandOffs() {
    server_ = std::make_unique<THandOffServer>();
    // Each link is taken from LastParamStr as its message arrives (before the answer that lets
    // the other copy end); the window applies it once it is ready, in order of arrival.
    server_->Take = [this] {
        zp::TQtSettingsBackend backend;  // a fresh one: the other copy has just written it
        zp::TRegIni ini(backend);
        std::optional<std::string> text = zp::TakeParamStr(ini);
        if (windowReady_ && window_) {
            TZelvaPostForm* window = window_.get();
            QMetaObject::invokeMethod(
                window, [window, text] { window->HandOffLink(text); }, Qt::QueuedConnection);
        } else {
            earlyLinks_.push_back(std::move(text));
        }
    };
    if (!server_->Listen(serverName_))
        qWarning("Mail links from other programs cannot reach this copy: %s",
                 qPrintable(server_->errorString()));
}

void TStartup::CreateAddressBook() {
    if (createAddressBook) createAddressBook(context_);
}

void TStartup::TakePendingHandOff() {
    window_->TakeStartupMailto();
    windowReady_ = true;
    // Links handed over while this copy was starting, in order, from the event loop.
    TZelvaPostForm* window = window_.get();
    for (std::optional<std::string>& text : earlyLinks_)
        QMetaObject::invokeMethod(
            window, [window, text = std::move(text)] { window->HandOffLink(text); },
            Qt::QueuedConnection);
    earlyLinks_.clear();
}

void TStartup::CreateSendErrors() {
    if (createSendErrors) createSendErrors(context_);
}

void TStartup::WaitForSplashSecond() {
    StartupStep("WaitForSplashSecond");
    QElapsedTimer waited;
    waited.start();
    splash_->WaitForTimer();
    splashWaitMs_ = waited.elapsed();
}

void TStartup::CloseSplash() {
    StartupStep("CloseSplash");
    splash_.reset();
}

void TStartup::onFirstShown() {
    StartupStep("first shown");
    if (plugInAfterShown) plugInAfterShown(*window_, context_);
    const QString error = InstallDesktopEntry(QCoreApplication::applicationFilePath());
    if (!error.isEmpty()) qWarning("The desktop entry could not be written: %s", qPrintable(error));
    TNotDefaultQt host(window_.get(), context_);
    CheckDefaultMailProgram(host);
}

}  // namespace zp::gui
