/*
 * Builds a three-page dialog around a wizard object and runs it when the stored settings call for
 * it. The wizard holds the current page and decides which buttons show, whether an entry is
 * accepted and whether the dialog may close; the form passes it the field texts and then shows the
 * page or focuses the field it answers with. Questions and errors go through prompts_, which can
 * be replaced. At the end runFirstRunSetup reads the wizard's state, not the dialog's result code,
 * to tell whether setup was finished.
 */
#include "settings/NewSetupFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "common/QtPrompts.h"
#include "settings/SettingsFrm.h"

namespace zp::gui {

namespace {

const char* kSupportAddress = "support@zelvapost.example.org";

// Makes a wrapping label for the instructions. The font is copied from the label before bold is
// set, so family and size stay those of the label.
QLabel* Text(const QString& text, QWidget* parent, bool bold = false) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    if (bold) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

// The picture of the first page: a letter on its way.
QPixmap SetupPicture() {
    QPixmap pm(96, 96);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(30, 70, 40), 2));
    p.setBrush(QColor(250, 248, 235));
    p.drawRect(10, 26, 76, 48);
    p.drawLine(10, 26, 48, 54);
    p.drawLine(86, 26, 48, 54);
    p.setBrush(QColor(60, 140, 80));
    p.drawEllipse(QPointF(74, 70), 14, 10);  // the turtle's shell carrying it
    p.drawEllipse(QPointF(90, 68), 4, 3);
    return pm;
}

}  // namespace

TNewSetupForm::TNewSetupForm(TRegIni& ini, QWidget* parent)
    : QDialog(parent), ini_(ini), ownPrompts_(std::make_unique<TQtPrompts>(this)) {
    // Points at the form's own message boxes until setPrompts replaces it. The slots read prompts_
    // when they run, so a replacement made after construction takes effect.
    prompts_ = ownPrompts_.get();
    setObjectName("NewSetupForm");
    setWindowTitle("ZelvaPost Setup");
    setAccessibleName("ZelvaPost Setup");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    Pages = new QStackedWidget(this);
    layout->addWidget(Pages, 1);

    // "New Setup"
    MainSetUpSheet = new QWidget;
    MainSetUpSheet->setObjectName("MainSetUpSheet");
    MainSetUpSheet->setAccessibleName("New Setup");
    {
        auto* h = new QHBoxLayout(MainSetUpSheet);
        auto* picture = new QLabel(MainSetUpSheet);
        picture->setPixmap(SetupPicture());
        picture->setAlignment(Qt::AlignTop);
        h->addWidget(picture);
        auto* v = new QVBoxLayout;
        v->addWidget(Text("INSTRUCTIONS:", MainSetUpSheet, true));
        v->addWidget(
            Text("Before you can use ZelvaPost, you need to make some changes to the "
                 "current settings. ",
                 MainSetUpSheet));
        v->addWidget(
            Text("After you have made these changes, you can always change these "
                 "settings later by choosing \"System\" -- \"Settings\" from the main "
                 "menu.",
                 MainSetUpSheet));
        v->addStretch(1);
        v->addWidget(Text("Click \"Next\" to continue...", MainSetUpSheet));
        h->addLayout(v, 1);
    }
    // Pages are added in the order of the wizard's page values, because showPage uses that value
    // directly as the index in the stack. A new or moved page needs the same change in TSetupPage.
    Pages->addWidget(MainSetUpSheet);

    // The name server.
    NameServerSheet = new QWidget;
    NameServerSheet->setObjectName("NameServerSheet");
    NameServerSheet->setAccessibleName("Name Server");
    {
        auto* v = new QVBoxLayout(NameServerSheet);
        v->addWidget(Text("Name Server Instructions", NameServerSheet, true));
        v->addWidget(
            Text("  You may use the default provided. However, if you find that "
                 "ZelvaPost complains of not being able to resolve the public dns "
                 "below, then you should read the help and reset this to another DNS "
                 "server.",
                 NameServerSheet));
        v->addWidget(Text(QString("  For best performance, you should use your own ISP's DNS. "
                                  "If you do not know what this is, simply email us at: %1")
                              .arg(kSupportAddress),
                          NameServerSheet));
        v->addWidget(
            Text("  On Linux the name server this computer already uses is usually "
                 "the best choice; the list beside the field offers it.",
                 NameServerSheet));
        auto* group = new QGroupBox("DNS Name Server:", NameServerSheet);
        auto* g = new QGridLayout(group);
        QHBoxLayout* row = nullptr;
        // Hands back two things: the edit as the result and, through row, a layout holding the
        // edit and its pick button. The layout has no parent yet and must be added to the grid, as
        // is done below.
        ZelvaPostDNSEdit = NameServerField("ZelvaPostDNSEdit", "Primary Server", group, row);
        auto* label = new QLabel("Primary Server:", group);
        label->setBuddy(ZelvaPostDNSEdit);
        ZelvaPostDNSEdit->setAccessibleName("Primary Server");
        g->addWidget(label, 0, 0);
        g->addLayout(row, 0, 1);
        g->addWidget(Text("NOTE: Do NOT enter IP #'s.  Domain Names Only!", group), 1, 0, 1, 2);
        // The addresses of this computer's own name servers are the exception the list offers.
        g->addWidget(Text("(The name servers of this computer, offered in the list, may be "
                          "given by address.)",
                          group),
                     2, 0, 1, 2);
        v->addWidget(group);
        v->addStretch(1);
        v->addWidget(Text("Click \"Next\" to continue...", NameServerSheet));
        // The first name server of this computer, else the public default.
        const std::vector<std::string> system = SystemNameServers();
        // With no name server known for this computer the list is empty, so its first element may
        // only be read after the test.
        ZelvaPostDNSEdit->setText(
            QString::fromStdString(system.empty() ? std::string(kDefaultNameServer1) : system[0]));
    }
    Pages->addWidget(NameServerSheet);

    // "Mail From"
    MailFromSheet = new QWidget;
    MailFromSheet->setObjectName("MailFromSheet");
    MailFromSheet->setAccessibleName("Mail From");
    {
        auto* v = new QVBoxLayout(MailFromSheet);
        v->addWidget(Text("\"Mail From\" Instructions", MailFromSheet, true));
        v->addWidget(
            Text("  ZelvaPost allows you to use multiple \"From\" accounts. At least "
                 "one account is needed.",
                 MailFromSheet));
        v->addWidget(
            Text("  In the \"Name\" field, enter the name you wish for recipients of "
                 "your email to identify you with.",
                 MailFromSheet));
        v->addWidget(
            Text("  In the \"Email\" field, enter your full email address.", MailFromSheet));
        auto* group = new QGroupBox("Mail From:", MailFromSheet);
        auto* g = new QGridLayout(group);
        NameEdit = new QLineEdit(group);
        NameEdit->setObjectName("NameEdit");
        NameEdit->setAccessibleName("Name");
        EmailEdit = new QLineEdit(group);
        EmailEdit->setObjectName("EmailEdit");
        EmailEdit->setAccessibleName("Email");
        auto* nl = new QLabel("Name:", group);
        nl->setBuddy(NameEdit);
        auto* el = new QLabel("Email:", group);
        el->setBuddy(EmailEdit);
        g->addWidget(nl, 0, 0);
        g->addWidget(NameEdit, 0, 1);
        g->addWidget(el, 1, 0);
        g->addWidget(EmailEdit, 1, 1);
        v->addWidget(group);
        v->addStretch(1);
        v->addWidget(Text("Click \"Finish\" to continue...", MailFromSheet));
    }
    Pages->addWidget(MailFromSheet);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    BackBtn = new QPushButton("  &Back", this);
    BackBtn->setObjectName("BackBtn");
    BackBtn->setAccessibleName("Back");
    NextBtn = new QPushButton("&Next  ", this);
    NextBtn->setObjectName("NextBtn");
    NextBtn->setAccessibleName("Next");
    FinishBtn = new QPushButton("&Finish  ", this);
    FinishBtn->setObjectName("FinishBtn");
    FinishBtn->setAccessibleName("Finish");
    buttons->addWidget(BackBtn);
    buttons->addWidget(NextBtn);
    buttons->addWidget(FinishBtn);
    layout->addLayout(buttons);
    // Queued: their message boxes are modal and must not run inside an accessibility action.
    connect(NextBtn, &QPushButton::clicked, this, &TNewSetupForm::NextBtnClick,
            Qt::QueuedConnection);
    connect(BackBtn, &QPushButton::clicked, this, &TNewSetupForm::BackBtnClick,
            Qt::QueuedConnection);
    connect(FinishBtn, &QPushButton::clicked, this, &TNewSetupForm::FinishBtnClick,
            Qt::QueuedConnection);
    resize(480, 340);
    // Comes last because showPage touches the stack, all three buttons and the edits, which must
    // exist by then.
    showPage();
}

// Brings the dialog in line with the wizard after each change of page. The default button is Next
// while that is visible and Finish otherwise, so Enter goes forward on every page. The two pages
// with entries also receive the focus in their first field; the first page has none to focus.
void TNewSetupForm::showPage() {
    Pages->setCurrentIndex(static_cast<int>(wizard_.Page()));
    BackBtn->setVisible(wizard_.BackVisible());
    NextBtn->setVisible(wizard_.NextVisible());
    FinishBtn->setVisible(wizard_.FinishVisible());
    (wizard_.NextVisible() ? NextBtn : FinishBtn)->setDefault(true);
    if (wizard_.Page() == TSetupPage::NameServer) ZelvaPostDNSEdit->setFocus();
    if (wizard_.Page() == TSetupPage::MailFrom) NameEdit->setFocus();
}

// Puts the cursor in the field the wizard objected to. None means no objection and leaves the
// focus where it is.
void TNewSetupForm::focusField(TSetupField field) {
    switch (field) {
        case TSetupField::Server:
            ZelvaPostDNSEdit->setFocus();
            break;
        case TSetupField::Name:
            NameEdit->setFocus();
            break;
        case TSetupField::Email:
            EmailEdit->setFocus();
            break;
        case TSetupField::None:
            break;
    }
}

// The wizard checks the server text and reports to the user through the prompts. Any answer other
// than None keeps the current page and focuses the field; with None the wizard's page is shown
// afresh.
void TNewSetupForm::NextBtnClick() {
    const TSetupField f = wizard_.Next(ZelvaPostDNSEdit->text().toStdString(), *prompts_);
    if (f != TSetupField::None) {
        focusField(f);
        return;
    }
    showPage();
}

void TNewSetupForm::BackBtnClick() {
    wizard_.Back();
    showPage();
}

// Gives all three entries and the settings store to the wizard. There are three outcomes: an
// exception becomes an error message and the dialog stays open for another try, a refused field
// gets the focus, and otherwise the dialog closes if the wizard says setup is finished.
void TNewSetupForm::FinishBtnClick() {
    TSetupField f = TSetupField::None;
    std::string failure;
    // An exception must not leave a slot, since Qt does not support throwing through its event
    // loop. The text is kept and shown after the catch block has ended.
    try {
        f = wizard_.Finish(ZelvaPostDNSEdit->text().toStdString(), NameEdit->text().toStdString(),
                           EmailEdit->text().toStdString(), ini_, *prompts_);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        prompts_->Error(failure);
        return;
    }
    if (f != TSetupField::None) {
        focusField(f);
        return;
    }
    if (wizard_.SetupFinished()) accept();
}

// Once setup is finished or abandoned the close passes without a question. Before that the wizard
// asks; a refusal ignores the event and the window stays open.
void TNewSetupForm::closeEvent(QCloseEvent* event) {
    if (wizard_.SetupFinished() || wizard_.SetupAbandoned()) {
        event->accept();
        return;
    }
    if (wizard_.CloseRequest(*prompts_)) {
        event->accept();
        // The base class is named explicitly, so the form's own reject(), which can ask the same
        // question, is not run. The call ends exec() with a rejected result.
        QDialog::reject();
    } else {
        event->ignore();
    }
}

void TNewSetupForm::reject() {
    // Escape: the same question as the close box.
    if (wizard_.SetupFinished() || wizard_.SetupAbandoned() || wizard_.CloseRequest(*prompts_)) {
        QDialog::reject();
    }
}

}  // namespace zp::gui

// Returns true at once, with no dialog and no reload, when the store already has what is needed.
// Otherwise it blocks in exec() until the dialog is closed.
bool runFirstRunSetup(zp::gui::TAppContext& context) {
    if (!zp::SetupNeeded(context.ini)) return true;
    zp::gui::TNewSetupForm form(context.ini);
    form.exec();
    const bool go_on = form.wizard().SetupFinished();
    // Runs after an abandoned setup as well, so the context's copies match whatever is in the
    // store by then.
    context.reload();
    return go_on;
}
