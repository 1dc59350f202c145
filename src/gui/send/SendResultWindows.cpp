/*
 * Implements the windows that report how a send ended: success, a list of unsent addresses, or no
 * reachable DNS server. Each builds its widgets in the constructor and runs a timer whose Tick
 * swaps pictures or blinks the title. The error window is filled through SetRows and SetNotice and
 * can save its rows to a file. The DNS window is a question, and TQtNoContactPrompt turns its
 * dialog result into the answer for the sender.
 */
#include "send/SendResultWindows.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "common/LedLabel.h"
#include "common/QtPrompts.h"
#include "send/SendLogIcons.h"
#include "send/UnsentRowModel.h"
#include "send/rules/SendResults.h"

namespace zp::gui {
namespace {

// The label belongs to its parent, which deletes it. Word wrap is on because several of these
// texts are longer than the windows are wide.
QLabel* Text(const QString& text, QWidget* parent, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    return label;
}

QPushButton* Button(const QString& caption, const char* name, QWidget* parent) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    // The accessible name is the caption without its shortcut marker. The copy is needed because
    // remove() changes the string it is called on.
    b->setAccessibleName(QString(caption).remove('&'));
    return b;
}

// An LED title that shows its text and nothing in turn.
void Blink(TLedLabel* title, const char* text, bool& shown) {
    // The flag belongs to the calling window, so each title keeps its own phase between ticks.
    shown = !shown;
    title->setText(shown ? text : "");
}

}  // namespace

TMsgSentForm::TMsgSentForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Mail Message Sent!");
    setObjectName("MsgSentForm");
    auto* led = new TLedLabel(14, this);
    led->setObjectName("StatBar");
    led->setText("MESSAGE SENT");
    led->setAccessibleName("MESSAGE SENT");
    const qreal dpr = devicePixelRatioF();
    Image1 = new QLabel(this);
    // Uses the send log's pictures at 48 logical pixels, three times their size in the list,
    // painted for this screen's pixel ratio.
    Image1->setPixmap(LogIcon(lkSendingMail, dpr, 48));
    Image1->setAccessibleName("Sending");
    Image2 = new QLabel(this);
    Image2->setPixmap(LogIcon(lkMailSent, dpr, 48));
    Image2->setAccessibleName("Sent");
    // Exactly one picture is visible at a time; Tick relies on this starting state.
    Image2->hide();
    OkBtn = Button("Okay", "OkBtn", this);
    OkBtn->setDefault(true);
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    Timer1 = new QTimer(this);
    Timer1->setInterval(400);
    connect(Timer1, &QTimer::timeout, this, &TMsgSentForm::Tick);

    auto* pictures = new QHBoxLayout;
    pictures->addStretch();
    pictures->addWidget(Image1);
    pictures->addWidget(Image2);
    pictures->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(led);
    layout->addLayout(pictures);
    layout->addWidget(OkBtn, 0, Qt::AlignHCenter);
    // Comes last because the size hint depends on the filled layout. Both pictures have the same
    // size, so swapping them does not call for another window size. The result is at least 260 by
    // 150.
    setFixedSize(sizeHint().expandedTo(QSize(260, 150)));
}

void TMsgSentForm::Tick() {
    // isVisibleTo ignores whether the dialog itself is on screen; isVisible would be false for
    // both pictures while the window is hidden.
    const bool first = Image1->isVisibleTo(this);
    Image1->setVisible(!first);
    Image2->setVisible(first);
}

void TMsgSentForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The animation starts when the window is shown, not when it is built, so the sending picture
    // is seen for a full 400 ms first.
    Timer1->start();
}

TMsgErrorForm::TMsgErrorForm(QWidget* parent)
    : QDialog(parent), ownPrompts_(std::make_unique<TQtPrompts>(this)) {
    // Messages go through this pointer, which starts at the window's own prompts. The window owns
    // only ownPrompts_, so an object put here instead must outlive its use.
    Prompts = ownPrompts_.get();
    setWindowTitle("ZelvaPost Send Errors:");
    setObjectName("MsgErrorForm");
    StatBar = new TLedLabel(12, this);
    StatBar->setObjectName("StatBar");
    // The visible title is blank on every other tick, so the accessible name is fixed separately
    // and does not blink.
    StatBar->setAccessibleName("SEND ERRORS");
    StatBar->setStyleSheet("QLabel { background: black; color: #ff4040; padding: 3px; }");
    ErrorCountLbl = Text("", this, true);
    ErrorCountLbl->setObjectName("ErrorCountLbl");
    NoticeLbl = Text("", this, true);
    NoticeLbl->setObjectName("NoticeLbl");
    NoticeLbl->setStyleSheet("QLabel { color: #b00000; }");
    NoticeLbl->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Stays hidden until SetNotice is given a text that is not empty.
    NoticeLbl->hide();
    auto* label1 = Text(
        "  The addresses/domains listed below were not sent due to SMTP errors, DNS resolving "
        "errors OR rejected address.",
        this, true);
    model_ = new TUnsentRowModel(this);
    UnSentListBox = new QTreeView(this);
    UnSentListBox->setObjectName("UnSentListBox");
    UnSentListBox->setAccessibleName("Unsent addresses");
    UnSentListBox->setModel(model_);
    UnSentListBox->setRootIsDecorated(false);
    UnSentListBox->setUniformRowHeights(true);
    UnSentListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
    UnSentListBox->setStyleSheet("QTreeView { background: teal; color: white; }");
    UnSentListBox->header()->resizeSection(0, 160);
    UnSentListBox->header()->resizeSection(1, 180);
    UnSentListBox->header()->resizeSection(2, 110);
    auto* label2 = Text(
        "  If you have continued problems with sending and believe there should be no reason "
        "for it, please consult the ZelvaPost help under the section: \"Handling Problems\"",
        this);
    SaveFileBtn = Button("Save File", "SaveFileBtn", this);
    ExitBtn = Button("EXIT", "ExitBtn", this);
    ExitBtn->setDefault(true);
    // Queued, so the click is fully handled before the slot opens a file dialog and message boxes
    // with their own event loops and then closes this window.
    connect(SaveFileBtn, &QPushButton::clicked, this, &TMsgErrorForm::SaveToDiskBtnClick,
            Qt::QueuedConnection);
    connect(ExitBtn, &QPushButton::clicked, this, &QDialog::accept);
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TMsgErrorForm::Tick);
    Timer1->start();
    // Gives the title its first state at once instead of after the first 500 ms.
    Tick();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(SaveFileBtn);
    buttons->addWidget(ExitBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StatBar);
    layout->addWidget(ErrorCountLbl);
    layout->addWidget(NoticeLbl);
    layout->addWidget(label1);
    // The list has the only stretch factor, so it takes the extra height when the window is
    // enlarged.
    layout->addWidget(UnSentListBox, 1);
    layout->addWidget(label2);
    layout->addLayout(buttons);
    setMinimumSize(640, 380);
}

// Replaces the earlier rows. The model gets the full rows for display, while rows_ keeps just the
// Row part of each, in the same order, for saving to disk.
void TMsgErrorForm::SetRows(const std::vector<TUnsentRow>& rows) {
    rows_.clear();
    for (const TUnsentRow& row : rows) rows_.push_back(row.Row);
    model_->SetRows(rows);
    ErrorCountLbl->setText(QString::number(rows.size()) + kErrorCountSuffix);
}

void TMsgErrorForm::SetNotice(const std::string& text) {
    NoticeLbl->setText(QString::fromStdString(text));
    NoticeLbl->setAccessibleName(QString::fromStdString(text));
    // An empty text hides the label, so it leaves no gap in the layout.
    NoticeLbl->setVisible(!text.empty());
}

void TMsgErrorForm::showEvent(QShowEvent* event) {
    // Counts again from the model, so the label has a number even when the window is shown without
    // a call to SetRows.
    ErrorCountLbl->setText(QString::number(model_->rowCount()) + kErrorCountSuffix);
    QDialog::showEvent(event);
}

// Returns an empty string when the user cancels, which the caller takes as "do not save". A
// ChooseFile function, when set, replaces the dialog and must follow the same rule.
QString TMsgErrorForm::AskFileName() {
    if (ChooseFile) {
        return ChooseFile();
    }
    QFileDialog dialog(this, "Save unsent addresses", QString(), "Text files (*.txt)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Appended by the dialog to a name typed without an extension: "unsent" becomes "unsent.txt".
    dialog.setDefaultSuffix("txt");
    dialog.setOption(QFileDialog::ReadOnly, false);
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().first()
               : QString();
}

// Saves the rows and then closes the window. With no rows it returns at once and the window stays
// open.
void TMsgErrorForm::SaveToDiskBtnClick() {
    if (rows_.empty()) {
        return;
    }
    const QString file = AskFileName();
    if (!file.isEmpty()) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const bool saved = SaveUnsentAddresses(rows_, file.toStdString());
        // Restored before either message appears, so the user does not answer it under a wait
        // cursor. Each override must be matched by one restore, since Qt keeps them on a stack.
        QApplication::restoreOverrideCursor();
        if (saved) {
            Prompts->Information(kFileSaved);
        } else {
            Prompts->Error(kUnableToSave);
        }
    }
    // Reached after a successful save, a failed one and a cancelled file dialog alike, so all
    // three close the window.
    accept();
}

void TMsgErrorForm::Tick() { Blink(StatBar, "SEND ERRORS", titleShown_); }

TDNSNoContactFrm::TDNSNoContactFrm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("DNS No Contact Error:");
    setObjectName("DNSNoContactFrm");
    StatBar = new TLedLabel(12, this);
    StatBar->setObjectName("StatBar");
    StatBar->setAccessibleName("DNS PROBLEM");
    StatBar->setStyleSheet("QLabel { background: black; color: #ff4040; padding: 3px; }");
    auto* count = Text("Server Contact Failure", this, true);
    count->setObjectName("ErrorCountLbl");
    auto* label1 = Text(
        "  ZelvaPost was unable to contact both the Primary & Secondary DNS servers you have "
        "listed in your settings.",
        this, true);
    auto* label2 = Text(
        "  While it is *possible* that both these servers could be down at the same time, it "
        "is also unlikely. Possible solutions to remedy this problem are:",
        this);
    auto* steps = new QGridLayout;
    steps->addWidget(new QLabel("1...", this), 0, 0);
    steps->addWidget(Text("Ensure that you are connected to the internet.", this), 0, 1);
    steps->addWidget(new QLabel("2...", this), 1, 0);
    steps->addWidget(Text("Double check your DNS server settings.", this), 1, 1);
    // The text column takes the spare width, which keeps the step numbers narrow and gives the
    // wrapped sentences room.
    steps->setColumnStretch(1, 1);
    TryAgainBtn = Button("Send Again", "TryAgainBtn", this);
    CancelBtn = Button("Cancel", "CancelBtn", this);
    TryAgainBtn->setDefault(true);
    // The dialog result carries the choice: accept means send again and reject means cancel, which
    // AskNoContact relies on.
    connect(TryAgainBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    Timer1 = new QTimer(this);
    Timer1->setInterval(500);
    connect(Timer1, &QTimer::timeout, this, &TDNSNoContactFrm::Tick);
    Timer1->start();
    // Needs StatBar to exist already, since Tick writes to it straight away.
    Tick();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(TryAgainBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(StatBar);
    layout->addWidget(count);
    layout->addWidget(label1);
    layout->addWidget(label2);
    layout->addLayout(steps);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumSize(440, 300);
}

void TDNSNoContactFrm::Tick() { Blink(StatBar, "DNS PROBLEM", titleShown_); }

// Blocks in the dialog's own event loop until the user answers. Closing the window or pressing
// Escape rejects the dialog as well, so anything but "Send Again" counts as Cancel.
TNoContactAnswer TQtNoContactPrompt::AskNoContact() {
    TDNSNoContactFrm window(parent_);
    return window.exec() == QDialog::Accepted ? TNoContactAnswer::SendAgain
                                              : TNoContactAnswer::Cancel;
}

}  // namespace zp::gui
