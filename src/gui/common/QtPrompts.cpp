/*
 * Shows errors, information and questions as modal message boxes, each after a beep, and returns
 * once the user has answered. Ask is true for Yes alone, so closing the box without choosing
 * counts as No.
 */
#include "common/QtPrompts.h"

#include <QApplication>
#include <QMessageBox>

namespace zp::gui {

namespace {
QString Caption() {
    return QApplication::applicationDisplayName();
}
}  // namespace

void TQtPrompts::Error(const std::string& text) {
    QApplication::beep();
    QMessageBox::critical(parent_, Caption(), QString::fromStdString(text));
}

void TQtPrompts::Information(const std::string& text) {
    QApplication::beep();
    QMessageBox::information(parent_, Caption(), QString::fromStdString(text));
}

bool TQtPrompts::Ask(const std::string& text) {
    QApplication::beep();
    return QMessageBox::question(parent_, Caption(), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace zp::gui
