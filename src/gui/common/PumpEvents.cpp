/*
 * Processes pending Qt events unless the previous run ended less than 15 ms ago.
 */
#include "common/PumpEvents.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace zp::gui {

void PumpEvents() {
    static QElapsedTimer last;
    if (last.isValid() && last.elapsed() < 15) {
        return;
    }
    QCoreApplication::processEvents();
    last.restart();
}

}  // namespace zp::gui
