/*
 * Styles a label as a green-on-black LED display at least as wide as the given number of
 * characters, measured as the digit 8 in its font.
 */
#include "common/LedLabel.h"

#include <QFontDatabase>
#include <QFontMetrics>

namespace zp::gui {

TLedLabel::TLedLabel(int characters, QWidget* parent) : QLabel(parent) {
    QFont font("DSEG14 Classic");
    font.setPointSize(9);
    font.setStyleHint(QFont::Monospace);
    setFont(font);
    setAlignment(Qt::AlignCenter);
    setStyleSheet("QLabel { background: black; color: #30ff30; padding: 3px; }");
    const QFontMetrics fm(font);
    // The 8 extra pixels cover the style sheet's padding, 3 on each side, with 2 to spare.
    setMinimumWidth(fm.horizontalAdvance(QString(characters, QChar('8'))) + 8);
}

}  // namespace zp::gui
