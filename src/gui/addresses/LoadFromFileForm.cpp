/*
 * Loads recipients from a file into the given list, or saves them to one, in either of two
 * formats. SetMode fixes the direction, and DoFileBtnClick then does the whole job in one call on
 * the GUI thread: choose a path, switch to the progress page, run the file function and report.
 * The single-address format calls back with its progress, and that callback lets the window
 * process events, so Cancel can take effect midway. Finish shows the resulting message and closes
 * the window.
 */
#include "addresses/LoadFromFileForm.h"

#include <QApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "addresses/rules/AddressBookRules.h"
#include "common/BusyCursor.h"
#include "common/QtPrompts.h"
#include "core/settings/MiscProcs.h"

namespace zp::gui {

namespace {
constexpr const char* kZpaFilter = "ZelvaPost Address files (*.zpa)";
// The double semicolon separates two choices in Qt's file dialogs, here text files first and then
// all files.
constexpr const char* kTextFilter = "text files (*.txt);;All files (*)";
}  // namespace

TLoadFromFileForm::TLoadFromFileForm(TRecipientList& list, int targetList, bool saveMode,
                                     QWidget* parent)
    : QDialog(parent), TargetList(targetList), list_(list) {
    setObjectName("LoadFromFileForm");
    setWindowTitle("Load File");
    auto* l = new QVBoxLayout(this);
    topLabel_ = new QLabel(this);
    topLabel_->setObjectName("TopLabel");
    QFont f = topLabel_->font();
    f.setBold(true);
    topLabel_->setFont(f);
    l->addWidget(topLabel_);
    pages_ = new QStackedWidget(this);
    auto* choice = new QWidget(pages_);
    auto* cl = new QVBoxLayout(choice);
    ZelvaPostRadio = new QRadioButton("ZelvaPost Address File (Name|Address)", choice);
    ZelvaPostRadio->setObjectName("ZelvaPostRadio");
    auto* zText = new QLabel(
        "A text file format of Name and address. Name and address is seperated by the pipe "
        "charactor.\"|\". Each line ending with a carrage return.",
        choice);
    zText->setWordWrap(true);
    SingleAddressRadio = new QRadioButton("Single address per line", choice);
    SingleAddressRadio->setObjectName("SingleAddressRadio");
    auto* sText = new QLabel(
        "A text file format with a single email addresses on each line ending with a carrage "
        "return.",
        choice);
    sText->setWordWrap(true);
    cl->addWidget(ZelvaPostRadio);
    cl->addWidget(zText);
    cl->addWidget(SingleAddressRadio);
    cl->addWidget(sText);
    cl->addStretch();
    // Page 0, the choice of format. The progress page added below is page 1, the number
    // showProgressPage uses, so the order has to stay.
    pages_->addWidget(choice);
    auto* progress = new QWidget(pages_);
    auto* pl = new QVBoxLayout(progress);
    pl->addWidget(new QLabel("Please Wait...", progress));
    notifyLabel_ = new QLabel("Loading File", progress);
    notifyLabel_->setObjectName("NotifyLabel");
    pl->addWidget(notifyLabel_);
    statPanel_ = new QWidget(progress);
    statPanel_->setObjectName("StatPanel");
    auto* sl = new QFormLayout(statPanel_);
    fdTotalAddresses = new QLabel("0", statPanel_);
    fdCurrentAddress = new QLabel("0", statPanel_);
    fdAddressLeft = new QLabel("0", statPanel_);
    sl->addRow("Total Email Addresses To Process:", fdTotalAddresses);
    sl->addRow("Current Email Addresses processed:", fdCurrentAddress);
    sl->addRow("Email Addresses Left:", fdAddressLeft);
    // The accessible names repeat the captions, so that a screen reader announces more than a bare
    // number.
    fdTotalAddresses->setAccessibleName("Total Email Addresses To Process:");
    fdCurrentAddress->setAccessibleName("Current Email Addresses processed:");
    fdAddressLeft->setAccessibleName("Email Addresses Left:");
    // Shown again only for the single-address format, the one that supplies counts.
    statPanel_->hide();
    pl->addWidget(statPanel_);
    pl->addStretch();
    pages_->addWidget(progress);
    l->addWidget(pages_);
    auto* bl = new QHBoxLayout;
    FileBtn = new QPushButton(this);
    FileBtn->setObjectName("FileBtn");
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    bl->addStretch();
    bl->addWidget(FileBtn);
    bl->addWidget(CancelBtn);
    l->addLayout(bl);
    // Queued, so that the long job does not run inside the button's click handling. Cancel is
    // connected directly and sets its flag as soon as processEvents delivers the click.
    connect(FileBtn, &QPushButton::clicked, this, &TLoadFromFileForm::DoFileBtnClick,
            Qt::QueuedConnection);
    connect(CancelBtn, &QPushButton::clicked, this, &TLoadFromFileForm::CancelBtnClick);
    // Needs the label, button and radio created above, as it writes to them.
    SetMode(saveMode);
    setMinimumWidth(420);
}

TLoadFromFileForm::~TLoadFromFileForm() = default;

// Prompts set from outside win; otherwise Qt ones are created on first use and owned here.
TUserPrompts& TLoadFromFileForm::prompts() {
    if (prompts_) return *prompts_;
    if (!ownPrompts_) ownPrompts_ = std::make_unique<TQtPrompts>(this);
    return *ownPrompts_;
}

void TLoadFromFileForm::SetMode(bool save) {
    SaveMode = save;
    topLabel_->setText(save ? "Save To File" : "Load From File");
    FileBtn->setText(save ? "SaveFile" : "LoadFile");
    // The two radio buttons share a parent and so exclude each other; checking this one clears the
    // other.
    ZelvaPostRadio->setChecked(true);
}

// Does not interrupt a running job. It sets the flag, which the job sees at its next progress call
// or check, and closes the window meanwhile.
void TLoadFromFileForm::CancelBtnClick() {
    Cancelled = true;
    close();
}

// The message comes first and the window closes after it has been answered. Errors get a prefix,
// so "x" is shown as "Error: x".
void TLoadFromFileForm::Finish(const QString& message, bool isError) {
    if (isError)
        prompts().Error("Error: " + message.toStdString());
    else
        prompts().Information(message.toStdString());
    close();
}

void TLoadFromFileForm::showProgressPage(const QString& what, bool counters) {
    notifyLabel_->setText(what);
    statPanel_->setVisible(counters);
    pages_->setCurrentIndex(1);
    // Events are processed while the job runs, so an enabled button could start a second job on
    // the same list.
    FileBtn->setEnabled(false);
}

void TLoadFromFileForm::DoFileBtnClick() {
    const bool zpa = ZelvaPostRadio->isChecked();
    const QString filter = zpa ? kZpaFilter : kTextFilter;
    const QString title = SaveMode ? "Save Address File" : "Load Address File";
    QString path;
    // When set, this callback replaces both file dialogs. An empty path means that no file was
    // chosen, whichever way was used.
    if (chooseFile) {
        path = chooseFile(title, filter, SaveMode);
    } else if (SaveMode) {
        QFileDialog dlg(this, title, QString::fromStdString(ProgramDir()), filter);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        // A name typed without an extension gets one: "friends" becomes "friends.zpa", or
        // "friends.txt" in the single-address format.
        dlg.setDefaultSuffix(zpa ? "zpa" : "txt");
        if (dlg.exec() == QDialog::Accepted) path = dlg.selectedFiles().value(0);
    } else {
        path = QFileDialog::getOpenFileName(this, title, QString::fromStdString(ProgramDir()),
                                            filter);
    }
    // Called by the single-address functions. With 40 of 100 done, the labels show 100, 40 and 60.
    auto progress = [this](int done, int total) {
        fdTotalAddresses->setText(QString::number(total));
        fdCurrentAddress->setText(QString::number(done));
        fdAddressLeft->setText(QString::number(total - done));
        // Every 256 rows the window catches up (and notices Cancel).
        if ((done & 0xFF) == 0) QApplication::processEvents();
        // False is the sign to stop, given from the first call after Cancel was pressed.
        return !Cancelled;
    };
    auto report = [this](TListFileResult r) {
        // Cancel overrides whatever result the file function returned, so the message matches what
        // the user did.
        if (Cancelled) r = TListFileResult::Canceled;
        TListFileMessage m = ListFileMessage(SaveMode, r);
        Finish(QString::fromStdString(m.Text), m.IsError);
    };

    if (!SaveMode) {
        if (path.isEmpty()) {
            // The list-file chooser's Cancel changes nothing; the text one ends the window.
            if (!zpa) report(TListFileResult::Failed);
            return;
        }
        // A file that is not text is refused with its reason, and the list stays as it was.
        if (auto m = CheckTextFile(path.toStdString())) {
            // The check already supplies the finished text, so it bypasses the lookup in report.
            Finish(QString::fromStdString(*m), true);
            return;
        }
        showProgressPage("Loading File", !zpa);
        // Paints the progress page before the work blocks the event loop, and handles a Cancel
        // click that is already waiting.
        QApplication::processEvents();
        if (Cancelled) return report(TListFileResult::Canceled);
        TListFileResult r;
        {
            TBusyCursor busy;
            // The pipe format takes no progress callback, so during its load there are no counters
            // and no chance to cancel.
            r = zpa ? LoadListFile(path.toStdString(), list_)
                    : LoadSingleAddressFile(path.toStdString(), list_, progress);
        }
        report(r);
        return;
    }

    // Unlike loading, leaving the chooser while saving returns quietly to this window for both
    // formats.
    if (path.isEmpty()) return;
    showProgressPage("Saving File", !zpa);
    // Saving in the pipe format cannot be stopped midway, so its Cancel button is disabled.
    CancelBtn->setEnabled(!zpa);
    QApplication::processEvents();
    if (Cancelled) return report(TListFileResult::Canceled);
    // The lambda limits the busy cursor to the save itself, so it has ended before report opens a
    // message.
    TListFileResult r = [&] {
        TBusyCursor busy;
        return zpa ? SaveListFile(path.toStdString(), list_)
                   : SaveSingleAddressFile(path.toStdString(), list_, progress);
    }();
    statPanel_->hide();
    report(r);
}

}  // namespace zp::gui
