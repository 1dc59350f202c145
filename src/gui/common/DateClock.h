// The date and clock of a display panel (the CHECK tab's and the composer's): two labels named
// "Date" and "Time" that show today's date ("Fri, Dec 18, 2026") and the time ("6:20:05 AM"),
// updated every second. The texts also go to the labels' descriptions, where a screen reader
// reads a named label's content.
#pragma once

#include <QObject>

class QLabel;
class QTimer;
class QWidget;

namespace zp::gui {

class TDateClock : public QObject {
    Q_OBJECT
  public:
    // The labels are children of `panel`, with the object names `<prefix>DateLabel` and
    // `<prefix>ClockLabel`; the caller places them in its layout.
    TDateClock(QWidget* panel, const QString& prefix);

    QLabel* dateLabel() const { return date_; }
    QLabel* clockLabel() const { return clock_; }

    // Shows the current date and time now (the timer does it every second).
    void update();

  private:
    QLabel* date_;
    QLabel* clock_;
    QTimer* timer_;
};

}  // namespace zp::gui
