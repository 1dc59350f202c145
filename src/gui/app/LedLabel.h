// A text shown as a 14-segment LED display (the DSEG14 font of Debian's fonts-dseg, bright
// green on black), a fixed number of characters wide.
#pragma once

#include <QLabel>

namespace zp::gui {

class TLedLabel : public QLabel {
    Q_OBJECT
  public:
    TLedLabel(int characters, QWidget* parent = nullptr);
};

}  // namespace zp::gui
