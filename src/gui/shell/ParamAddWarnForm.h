// "Address Add Warning:": a mail link arrived while the message already has recipients. The
// heading `StatBar` "WARNING" blinks (every 500 ms); the result is 6 for Add, 7 for Replace
// and 2 for Cancel or Escape.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

class TParamAddWarnFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TParamAddWarnFrm(QWidget* parent = nullptr);

    QLabel* StatBar = nullptr;
    QTimer* BlinkTimer = nullptr;
    QPushButton* AddBtn = nullptr;
    QPushButton* ReplaceBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

    void reject() override;

  protected:
    void showEvent(QShowEvent* event) override;
};
