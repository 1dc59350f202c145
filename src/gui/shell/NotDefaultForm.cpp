/*
 * Builds a question with a tick box and two buttons that end the dialog with their own result
 * codes. The caller runs exec(), compares the result, and can still read AlwaysCheckBox
 * afterwards, as the box lives as long as the form.
 */
#include "shell/NotDefaultForm.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/rules/DefaultMailTo.h"

TNotDefaultFrm::TNotDefaultFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("NotDefaultFrm");
    setWindowTitle("ZelvaPost Not Default");
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(zp::gui::kNotDefaultText, this);
    auto* question = new QLabel(zp::gui::kNotDefaultQuestion, this);
    QFont bold = question->font();
    bold.setBold(true);
    question->setFont(bold);
    layout->addWidget(text);
    layout->addWidget(question);
    layout->addSpacing(6);
    AlwaysCheckBox = new QCheckBox(zp::gui::kAlwaysCheckCaption, this);
    AlwaysCheckBox->setObjectName("AlwaysCheckBox");
    AlwaysCheckBox->setChecked(true);
    layout->addWidget(AlwaysCheckBox);
    layout->addSpacing(6);
    auto* buttons = new QHBoxLayout;
    YesBtn = new QPushButton("YES", this);
    YesBtn->setObjectName("YesBtn");
    NoBtn = new QPushButton("NO", this);
    NoBtn->setObjectName("NoBtn");
    buttons->addStretch(1);
    buttons->addWidget(YesBtn);
    buttons->addWidget(NoBtn);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    YesBtn->setDefault(true);
    // done() is used because accept() and reject() would give 1 and 0. Escape still ends in 0,
    // which the caller treats as closed without an answer.
    connect(YesBtn, &QPushButton::clicked, this, [this] { done(6); });
    connect(NoBtn, &QPushButton::clicked, this, [this] { done(7); });
}
