/*
 * Resolves two server names in turn and writes each step into a read-only text box. Showing the
 * window starts a short timer, which starts the look-up for server 1; its answer starts server 2,
 * and that answer ends the run. Whichever way an address is found, the answer arrives in done()
 * from the event loop, and done() is the one place that moves the run on. The flags started_ and
 * finished_ keep the application's wait cursor balanced on every way out.
 */
#include "settings/IPCheckForm.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/net/hostlookup.h"

namespace zp::gui {

namespace {
constexpr int kStartDelayMs = 350;
constexpr int kPollMs = 50;
constexpr qint64 kLookupLimitMs = 60 * 1000;
constexpr int kFinishedHeight = 190;
}  // namespace

std::function<bool(const std::string&, std::string&)> TIPCheckFrm::TestLookup;

TIPCheckFrm::TIPCheckFrm(const std::string& server1, const std::string& server2, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint), run_(server1, server2) {
    setObjectName("IPCheckFrm");
    setWindowTitle("DNS IP CHECK");
    setAccessibleName("DNS IP CHECK");
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    Memo = new QPlainTextEdit(this);
    Memo->setObjectName("Memo");
    Memo->setAccessibleName("Steps");
    Memo->setReadOnly(true);
    Memo->setPlainText("--> Initializing...");
    layout->addWidget(Memo, 1);
    NoticeLabel = new QLabel("Resolving may take a minute. Please Wait...", this);
    NoticeLabel->setObjectName("NoticeLabel");
    NoticeLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(NoticeLabel);
    OkBtn = new QPushButton("EXIT", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->hide();  // shows when the window grows at the end
    layout->addWidget(OkBtn, 0, Qt::AlignHCenter);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    resize(300, 150);

    startTimer_ = new QTimer(this);
    startTimer_->setSingleShot(true);
    startTimer_->setInterval(kStartDelayMs);
    connect(startTimer_, &QTimer::timeout, this, &TIPCheckFrm::startTimerFired);
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kPollMs);
    connect(pollTimer_, &QTimer::timeout, this, &TIPCheckFrm::poll);
}

TIPCheckFrm::~TIPCheckFrm() {
    // Override cursors form a stack for the whole application, so the one pushed by
    // startTimerFired must be popped if the window dies in the middle of a run.
    if (started_ && !finished_) QApplication::restoreOverrideCursor();
}

void TIPCheckFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window can be shown more than once; the two tests keep a second show from starting the run
    // again.
    if (!started_ && !startTimer_->isActive()) startTimer_->start();
}

void TIPCheckFrm::startTimerFired() {
    started_ = true;
    Memo->clear();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    startLookup(1);
}

void TIPCheckFrm::addLine(const std::string& line) {
    Memo->appendPlainText(QString::fromStdString(line));
}

void TIPCheckFrm::startLookup(int server) {
    server_ = server;
    addLine(run_.StartLine(server));
    const std::string& name = run_.Server(server);
    if (TestLookup) {
        std::string address;
        const bool ok = TestLookup(name, address);
        // Answer from the event loop, as a real look-up would.
        QTimer::singleShot(0, this, [this, server, ok, address] { done(server, ok, address); });
        return;
    }
    // A name already written as an address is its own answer and needs no look-up.
    if (IsDottedAddress(name)) {
        QTimer::singleShot(0, this, [this, server, name] { done(server, true, name); });
        return;
    }
    lookup_ = std::make_unique<THostLookup>();
    if (lookup_->Start(name) != 0) {
        lookup_.reset();
        QTimer::singleShot(0, this, [this, server] { done(server, false, {}); });
        return;
    }
    waited_.start();
    pollTimer_->start();
}

void TIPCheckFrm::poll() {
    if (!lookup_) return;
    if (lookup_->Done()) {
        pollTimer_->stop();
        const bool ok = lookup_->Error() == 0;
        const std::string address = ok ? lookup_->Address() : std::string();
        // Released before done(), because done() for server 1 calls startLookup(2), which puts a
        // new look-up into lookup_; a reset afterwards would destroy that one.
        lookup_.reset();
        done(server_, ok, address);
    } else if (waited_.elapsed() >= kLookupLimitMs) {
        pollTimer_->stop();
        lookup_->Abandon();
        lookup_.reset();
        done(server_, false, {});
    }
}

void TIPCheckFrm::done(int server, bool ok, const std::string& address) {
    // Drops a queued answer that arrives after the window was closed or that belongs to a server
    // no longer current.
    if (finished_ || server != server_) return;
    for (const auto& line : run_.Result(server, ok, address)) addLine(line);
    if (server == 1) {
        startLookup(2);
        return;
    }
    finished_ = true;
    QApplication::beep();
    NoticeLabel->setText("Finished");
    OkBtn->show();
    // The height only grows: from the initial 150 it becomes 190, while a window the user made
    // taller keeps its size.
    resize(width(), std::max(height(), kFinishedHeight));
    QApplication::restoreOverrideCursor();
    OkBtn->setFocus();
    emit lookupsFinished();
}

void TIPCheckFrm::reject() {
    // Closing before the end (Escape, the close box) leaves the servers still waiting
    // unresolved.
    pollTimer_->stop();
    startTimer_->stop();
    if (lookup_) lookup_->Abandon();
    if (started_ && !finished_) {
        // Set here so that the destructor does not pop the cursor a second time and a queued
        // answer is ignored by done(). lookupsFinished is not emitted on this way out.
        finished_ = true;
        QApplication::restoreOverrideCursor();
    }
    QDialog::reject();
}

}  // namespace zp::gui
