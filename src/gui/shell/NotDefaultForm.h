// "ZelvaPost Not Default": offers to make ZelvaPost the desktop's mail program. YES gives 6,
// NO 7; closing it otherwise gives neither. `AlwaysCheckBox` starts ticked.
#pragma once

#include <QDialog>

class QCheckBox;
class QPushButton;

class TNotDefaultFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TNotDefaultFrm(QWidget* parent = nullptr);

    QCheckBox* AlwaysCheckBox = nullptr;
    QPushButton* YesBtn = nullptr;
    QPushButton* NoBtn = nullptr;
};
