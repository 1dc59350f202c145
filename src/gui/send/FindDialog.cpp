/*
 * Builds one window that serves as both Find and Replace, and reports button presses as signals
 * without searching itself. The constructor creates the widgets of both layouts, and
 * setReplaceMode then shows or hides the ones that differ. A receiver of findRequested or
 * replaceRequested reads the search through findText, replaceText and options, which take the
 * current widget state at each call.
 */
#include "send/FindDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zp::gui {

TFindDialog::TFindDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("FindDialog");
    auto* grid = new QGridLayout(this);
    auto* findLabel = new QLabel("Fi&nd what:", this);
    FindEdit = new QLineEdit(this);
    FindEdit->setObjectName("FindEdit");
    findLabel->setBuddy(FindEdit);
    replaceLabel_ = new QLabel("Re&place with:", this);
    ReplaceEdit = new QLineEdit(this);
    ReplaceEdit->setObjectName("ReplaceEdit");
    replaceLabel_->setBuddy(ReplaceEdit);
    matchCase_ = new QCheckBox("Match &case", this);
    wholeWord_ = new QCheckBox("Match &whole word only", this);
    auto* dir = new QGroupBox("Direction", this);
    up_ = new QRadioButton("&Up", dir);
    down_ = new QRadioButton("&Down", dir);
    down_->setChecked(true);
    auto* dl = new QHBoxLayout(dir);
    dl->addWidget(up_);
    dl->addWidget(down_);
    findBtn_ = new QPushButton("&Find Next", this);
    findBtn_->setDefault(true);
    replaceBtn_ = new QPushButton("&Replace", this);
    replaceAllBtn_ = new QPushButton("Replace &All", this);
    auto* cancel = new QPushButton("Cancel", this);
    grid->addWidget(findLabel, 0, 0);
    grid->addWidget(FindEdit, 0, 1);
    grid->addWidget(replaceLabel_, 1, 0);
    grid->addWidget(ReplaceEdit, 1, 1);
    grid->addWidget(wholeWord_, 2, 0, 1, 2);
    grid->addWidget(matchCase_, 3, 0, 1, 2);
    grid->addWidget(dir, 4, 0, 1, 2);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(findBtn_);
    buttons->addWidget(replaceBtn_);
    buttons->addWidget(replaceAllBtn_);
    buttons->addWidget(cancel);
    buttons->addStretch();
    // The button column spans grid rows 0 to 4, beside both edit rows, the two check boxes and the
    // direction box.
    grid->addLayout(buttons, 0, 2, 5, 1);
    connect(findBtn_, &QPushButton::clicked, this, &TFindDialog::findRequested);
    connect(replaceBtn_, &QPushButton::clicked, this, [this] { emit replaceRequested(false); });
    connect(replaceAllBtn_, &QPushButton::clicked, this, [this] { emit replaceRequested(true); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    // Must come after the widgets are made, because it dereferences the replace widgets and both
    // radio buttons.
    setReplaceMode(false);
}

void TFindDialog::setReplaceMode(bool on) {
    replaceMode_ = on;
    setWindowTitle(on ? "Replace" : "Find");
    replaceLabel_->setVisible(on);
    ReplaceEdit->setVisible(on);
    replaceBtn_->setVisible(on);
    replaceAllBtn_->setVisible(on);
    // The parent of up_ is the Direction group box, so this hides the frame and both radio buttons
    // together.
    up_->parentWidget()->setVisible(!on);
    // With the direction hidden the user could not undo an earlier Up, so Down is forced and
    // options() reports a downward search. Going back to Find leaves Down checked.
    if (on) down_->setChecked(true);
}

QString TFindDialog::findText() const {
    return FindEdit->text();
}
QString TFindDialog::replaceText() const {
    return ReplaceEdit->text();
}

TFindOptions TFindDialog::options() const {
    // The values fill TFindOptions by position, so their order must match its fields: down, match
    // case, whole word.
    return {down_->isChecked(), matchCase_->isChecked(), wholeWord_->isChecked()};
}

}  // namespace zp::gui
