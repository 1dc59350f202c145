/*
 * Keeps two labels at the current date and time through a one-second timer that runs update(). The
 * panel owns the labels and this object, which owns the timer, so they are all destroyed with the
 * panel.
 */
#include "common/DateClock.h"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QWidget>

namespace zp::gui {

TDateClock::TDateClock(QWidget* panel, const QString& prefix)
    : QObject(panel),
      date_(new QLabel(panel)),
      clock_(new QLabel(panel)),
      timer_(new QTimer(this)) {
    date_->setObjectName(prefix + "DateLabel");
    date_->setAccessibleName("Date");
    clock_->setObjectName(prefix + "ClockLabel");
    clock_->setAccessibleName("Time");
    connect(timer_, &QTimer::timeout, this, &TDateClock::update);
    timer_->start(1000);
    // Without this call the labels would stay empty until the first tick.
    update();
}

void TDateClock::update() {
    const QDateTime now = QDateTime::currentDateTime();
    // The C locale keeps the day and month names English whatever the system's language.
    const QString date = QLocale::c().toString(now.date(), "ddd, MMM d, yyyy");
    const QString time = QLocale::c().toString(now.time(), "h:mm:ss AP");
    if (date_->text() != date) {
        date_->setText(date);
        date_->setAccessibleDescription(date);
    }
    clock_->setText(time);
    clock_->setAccessibleDescription(time);
}

}  // namespace zp::gui
