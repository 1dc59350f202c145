// The send status page `SendStatusSheet`, shown in place of the composer while a send runs:
// six LED counters (recipients and domains: total, processed, errors), the mode, domain and
// recipient of the moment, the send log and "Cancel Send". The progress display `SendPercLED`
// is a seven-cell LED label that the main window puts in its status bar.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <array>

#include "send/rules/SendStatus.h"

class QPushButton;

namespace zp::gui {

class TLedLabel;
class TZPLogListBox;

// The progress display: seven LED cells, lit as many as its text has letters.
class TProgressCells : public QLabel {
    Q_OBJECT
  public:
    explicit TProgressCells(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {7 * 12 + 8, 18}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Lights `cells` cells; screen readers read `spoken` ("40 percent sent") as the display's
    // text (the label holds no text of its own).
    void setProgress(int cells, const QString& spoken);
    int cells() const { return cells_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int cells_ = 0;
};

class TSendStatusPage : public QWidget {
    Q_OBJECT
  public:
    explicit TSendStatusPage(QWidget* parent = nullptr);

    // The page's state; the delivery engine fills it as its view.
    TSendStatus& status() { return status_; }
    TZPLogListBox* LogListBox = nullptr;
    QPushButton* CancelSendBtn = nullptr;
    TProgressCells* SendPercLED = nullptr;  // hidden; the main window shows it in its status bar

    TLedLabel* counter(TSendCounter c) const { return counters_[static_cast<std::size_t>(c)]; }
    QLabel* Stat_Mode = nullptr;
    QLabel* Stat_Domain_Name = nullptr;
    QLabel* Stat_Recipient_Name = nullptr;

    // Shows the state and the waiting log entries now (at the end of a send).
    void ShowNow();
    // The shortest time between two showings during a send: about 20 a second keeps the
    // counters and the newest log line current to the eye, while painting the page after
    // every event would cost more than the send itself.
    static constexpr int kRefreshMs = 50;

  signals:
    void cancelRequested();

  private:
    // Shows the state at the next turn of the event loop, at least kRefreshMs after the
    // last showing.
    void RequestShow();
    void ShowState();

    TSendStatus status_;
    QTimer refresh_;
    QElapsedTimer shownAt_;
    std::array<TLedLabel*, 6> counters_{};
    std::array<std::int64_t, 6> shown_{};  // the figures the counters show
};

}  // namespace zp::gui
