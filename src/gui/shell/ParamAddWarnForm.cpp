/*
 * Builds a modal-style warning with three choices and a heading that a timer blinks. The
 * constructor wires everything but leaves the timer stopped; showing the form beeps and starts it.
 * Each way out ends in done() with a code the caller reads from exec().
 */
#include "shell/ParamAddWarnForm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const char* kWarning = "WARNING";
}

TParamAddWarnFrm::TParamAddWarnFrm(QWidget* parent) : QDialog(parent) {
    setObjectName("ParamAddWarnFrm");
    setWindowTitle("Address Add Warning:");
    auto* layout = new QVBoxLayout(this);

    // Created with its text in place because the height reserved below comes from sizeHint(),
    // which must measure the full text in the enlarged font.
    StatBar = new QLabel(kWarning, this);
    StatBar->setObjectName("StatBar");
    StatBar->setAccessibleName("Warning");
    StatBar->setAlignment(Qt::AlignCenter);
    QFont f = StatBar->font();
    f.setPointSize(f.pointSize() + 8);
    f.setBold(true);
    StatBar->setFont(f);
    StatBar->setStyleSheet("QLabel { color: #c00000; }");
    // The blinking text leaves its room when empty.
    StatBar->setMinimumHeight(StatBar->sizeHint().height());
    layout->addWidget(StatBar);

    auto* text = new QLabel(
        "  ZelvaPost has been called by another program to send an email. However, you "
        "currently have recipients scheduled in the current email message.",
        this);
    text->setWordWrap(true);
    auto* question = new QLabel("  What would you like to do?", this);
    layout->addWidget(text);
    layout->addWidget(question);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    AddBtn = new QPushButton("&Add With Current Addresses", this);
    AddBtn->setObjectName("AddBtn");
    ReplaceBtn = new QPushButton("&Replace Current Addresses", this);
    ReplaceBtn->setObjectName("ReplaceBtn");
    CancelBtn = new QPushButton("&Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    buttons->addWidget(AddBtn);
    buttons->addWidget(ReplaceBtn);
    buttons->addWidget(CancelBtn);
    layout->addLayout(buttons);
    AddBtn->setDefault(true);
    connect(AddBtn, &QPushButton::clicked, this, [this] { done(6); });
    connect(ReplaceBtn, &QPushButton::clicked, this, [this] { done(7); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    BlinkTimer = new QTimer(this);
    BlinkTimer->setObjectName("BlinkTimer");
    BlinkTimer->setInterval(500);
    // Each tick swaps the text, so it shows for 500 ms and is gone for 500 ms, a full cycle of one
    // second.
    connect(BlinkTimer, &QTimer::timeout, this,
            [this] { StatBar->setText(StatBar->text().isEmpty() ? kWarning : ""); });
    setMinimumWidth(520);
}

// QDialog would end with 0 here, a code that none of the buttons gives.
void TParamAddWarnFrm::reject() {
    done(2);  // Escape and the close button mean Cancel
}

// Starting the timer here rather than in the constructor means a form that is built but not yet
// shown does not blink.
void TParamAddWarnFrm::showEvent(QShowEvent* event) {
    QApplication::beep();
    BlinkTimer->start();
    QDialog::showEvent(event);
}
