/*
 * Builds a borderless start-up window and keeps its status line current while the caller works.
 * The one-second timer runs from construction and its first tick sets a flag that stays set.
 * WaitForTimer uses that flag to return at once or to run a local event loop until the next tick.
 */
#include "shell/SplashForm.h"

#include <QApplication>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include "common/LedLabel.h"
#include "shell/Version.h"
#include "shell/rules/Startup.h"

TSplashFrm::TSplashFrm(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("SplashFrm");
    setWindowTitle(zp::gui::kProgramTitle);
    setAccessibleName("ZelvaPost is starting");
    setMinimumSize(308, 144);

    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(2);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 10, 12, 10);

    auto* title = new QLabel(zp::gui::kProgramTitle, frame);
    title->setObjectName("ProductName");
    QFont f = title->font();
    f.setPointSize(f.pointSize() + 6);
    f.setBold(true);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    auto* version = new QLabel(zp::gui::kVersionText, frame);
    version->setAlignment(Qt::AlignCenter);
    auto* build = new QLabel(zp::gui::kBuildText, frame);
    build->setAlignment(Qt::AlignCenter);
    StatBar = new zp::gui::TLedLabel(27, frame);
    StatBar->setObjectName("StatBar");
    StatBar->setAccessibleName("Start-up status");
    layout->addWidget(title);
    layout->addWidget(version);
    layout->addWidget(build);
    layout->addStretch(1);
    layout->addWidget(StatBar);
    // Needs StatBar to exist, so it comes after the label is created.
    SetStatus(zp::gui::kSplashPreparing);

    // The size must be settled before centring, since rect() is used there. A 308 by 144 window on
    // a free 1920 by 1080 area goes to 959 - 153 = 806 and 539 - 71 = 468.
    resize(sizeHint().expandedTo(minimumSize()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }

    SplashTimer = new QTimer(this);
    SplashTimer->setObjectName("SplashTimer");
    SplashTimer->setInterval(1000);
    connect(SplashTimer, &QTimer::timeout, this, [this] { fired_ = true; });
    SplashTimer->start();
}

void TSplashFrm::SetStatus(const QString& text) {
    // The caller's text is kept apart because the label holds an altered copy: "A B" is shown as
    // "A!B", while Status() still gives "A B".
    status_ = text;
    // The LED font's blank is narrower than a digit; its "!" is a digit-wide dark cell.
    StatBar->setText(QString(text).replace(' ', '!'));
    StatBar->setAccessibleDescription(text);
    // Shown at once: the steps between two texts run without the event loop.
    StatBar->repaint();
}

QString TSplashFrm::Status() const {
    return status_;
}

void TSplashFrm::WaitForTimer() {
    // Without this test a late caller would sit through another tick. The constructor's connection
    // was made first, so fired_ is already true when the loop quits.
    if (fired_) return;
    QEventLoop loop;
    connect(SplashTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    loop.exec();
}
