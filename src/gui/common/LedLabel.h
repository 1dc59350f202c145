// The program's LED display: a text shown as a 14-segment LED display (the DSEG14 font of
// Debian's fonts-dseg, bright green on black), a fixed number of characters wide. The counters
// of the CHECK tab and of the send status page, the splash screen's and the send result
// windows' status lines and the settings' name server addresses all use it.
#pragma once

#include <QLabel>

namespace zp::gui {

class TLedLabel : public QLabel {
    Q_OBJECT
  public:
    TLedLabel(int characters, QWidget* parent = nullptr);
};

}  // namespace zp::gui
