// The splash window shown while the program starts: borderless, on top, centred, the title,
// version and build, and an LED status line `StatBar` that names the step running. Its timer
// `SplashTimer` fires once a second; the start-up keeps the splash until it has fired.
#pragma once

#include <QTimer>
#include <QWidget>

namespace zp::gui {
class TLedLabel;
}

class TSplashFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TSplashFrm(QWidget* parent = nullptr);
    void SetStatus(const QString& text);
    QString Status() const;
    bool TimerFired() const { return fired_; }
    // Processes events until the timer has fired at least once.
    void WaitForTimer();

    QTimer* SplashTimer = nullptr;
    zp::gui::TLedLabel* StatBar = nullptr;

  private:
    bool fired_ = false;
    QString status_;
};
