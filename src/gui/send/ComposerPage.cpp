/*
 * Builds the page on which a message is written and keeps its widgets in step with composer_,
 * which holds the message's state, and with the recipient lists kept by the address book. A
 * command typically wraps the body in a TPlainTextBody, lets composer_ change text and state, and
 * then redraws the fields from the result. Sending is left to whoever receives sendRequested.
 * Widgets have to exist before the menus are built, and the menus before the enabling methods run,
 * because each step uses the pointers set by the one before.
 */
#include "send/ComposerPage.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "addresses/AddressBookForm.h"
#include "common/AppContext.h"
#include "common/BusyCursor.h"
#include "common/DateClock.h"
#include "common/QtPrompts.h"
#include "common/Strings.h"
#include "core/mail/wraptext.h"
#include "core/settings/MiscProcs.h"
#include "core/util/atomic_file.h"
#include "send/AccountsForms.h"
#include "send/FindDialog.h"
#include "send/SpellDialog.h"
#include "send/rules/AccountsRules.h"
#include "send/rules/SpellRules.h"
#include "settings/SettingsFrm.h"
#include "settings/rules/SettingsRules.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

namespace {

// The rules' view of the body.
class TPlainTextBody : public TComposerEditor {
  public:
    // Borrows the editor and holds no other state, so the page's methods make one on the stack for
    // a single command.
    explicit TPlainTextBody(QPlainTextEdit* e) : e_(e) {}
    std::string Text() const override { return S(e_->toPlainText()); }
    // setPlainText puts the caret at the start and discards the undo history. The caret is then
    // moved to the end and scrolled into view.
    void SetText(const std::string& text) override {
        e_->setPlainText(Q(text));
        QTextCursor c = e_->textCursor();
        c.movePosition(QTextCursor::End);
        e_->setTextCursor(c);
        e_->ensureCursorVisible();
    }
    // Uses a separate cursor on the document, so the user's caret is not sent to the start. It
    // moves along with its text: a caret at 20 stands at 25 after five characters are inserted in
    // front.
    void InsertAtStart(const std::string& text) override {
        QTextCursor c(e_->document());
        c.movePosition(QTextCursor::Start);
        c.insertText(Q(text));
        e_->ensureCursorVisible();
    }
    // Unlike InsertAtStart this moves the user's caret, which ends up behind the new text.
    // movePosition without KeepAnchor also drops any selection.
    void AppendAtEnd(const std::string& text) override {
        QTextCursor c = e_->textCursor();
        c.movePosition(QTextCursor::End);
        c.insertText(Q(text));
        e_->setTextCursor(c);
        e_->ensureCursorVisible();
    }
    // insertText replaces the selection if there is one. The editor's own cursor follows the
    // change although textCursor() is only a copy.
    void InsertAtCaret(const std::string& text) override {
        e_->textCursor().insertText(Q(text));
        e_->ensureCursorVisible();
    }

  private:
    QPlainTextEdit* e_;
};

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QString& hint) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setToolTip(hint);
    return b;
}

// A display field: its accessible name says which field it is, its description holds the text.
void SetField(QLineEdit* field, const QString& text) {
    // Setting equal text again is skipped, so no needless change signal is sent. The cursor goes
    // to 0 so that a text too long for the field shows its beginning.
    if (field->text() != text) field->setText(text);
    field->setCursorPosition(0);
    field->setToolTip(text);
}

// Every row of a recipient list as "Name <address>" (or the address alone), joined by ", ".
QString AllRecipients(const TRecipientList& list) {
    QStringList out;
    for (const TListRow& r : list.Items) {
        const QString name = QString::fromStdString(PipeField(r.Text, 1));
        const QString address = QString::fromStdString(PipeField(r.Text, 2));
        // A row can hold the address in both halves, as TakeMailRequest writes it; it is then
        // listed once instead of as a name with the same address in brackets.
        if (name.isEmpty() || name.compare(address, Qt::CaseInsensitive) == 0)
            out << address;
        else
            out << name + " <" + address + ">";
    }
    return out.join(", ");
}

// Takes the first URL that names a local file and passes over others, such as web links. An empty
// result means there is nothing to attach, and the callers test for that.
QString LocalPathOf(const QMimeData* m) {
    if (!m || !m->hasUrls()) return {};
    for (const QUrl& u : m->urls())
        if (u.isLocalFile()) return u.toLocalFile();
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TWrapRichEdit::TWrapRichEdit(QWidget* parent) : QPlainTextEdit(parent) {
    // Tab types a tab character into the message instead of moving to the next widget.
    setTabChangesFocus(false);
    // This wraps on screen only and follows the widget's width. The line breaks at MaxChars come
    // from WrappedText.
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

// Works on a copy of the text, so the editor keeps its long lines and can be wrapped again at
// another width.
QString TWrapRichEdit::WrappedText() const {
    return Q(zp::WrappedText(S(toPlainText()), MaxChars));
}

void TWrapRichEdit::keyPressEvent(QKeyEvent* e) {
    // Escape is not passed to the editor. The constructor connects the signal to the question
    // whether to exit.
    if (e->key() == Qt::Key_Escape) {
        emit escapePressed();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------

TComposerPage::TComposerPage(TZelvaPostForm& form, TAppContext& context,
                             TSendAccountsStore& accounts, TAddressBookForm& addressBook,
                             QWidget* parent)
    : QWidget(parent), form_(form), context_(context), accounts_(accounts),
      addressBook_(addressBook) {
    setObjectName("ComposerPage");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(2, 2, 2, 2);

    // The button column at the left.
    auto* column = new QWidget(this);
    column->setObjectName("ButtonPanel");
    auto* cl = new QVBoxLayout(column);
    cl->setContentsMargins(0, 0, 0, 0);
    auto* sendBtn = MakeButton(column, "SendMailBtn", "Send Message", "Sends the current\nemail message");
    auto* attachBtn = MakeButton(column, "AttachBtn", "Attach File", "Attach file to current \nmail message");
    auto* bookBtn = MakeButton(column, "AddressBookBtn", "Address Book", "Brings up your\npersonal address book.");
    auto* accountsBtn = MakeButton(column, "AccountsBtn", "Accounts", "Maintain multiple\nsend accounts.");
    SpellCheckBtn = MakeButton(column, "SpellCheckBtn", "Spell Check", "Spell check the \nmail text now.");
    auto* loadBtn = MakeButton(column, "LoadTextFileBtn", "Load Text", "Inserts text at the cursor \nin the mail message.");
    auto* newBtn = MakeButton(column, "NewMailBtn", "New Message", "Clears all fields and\nstarts a new message");
    auto* logBtn = MakeButton(column, "ViewLogBtn", "View Log File", "View log file of all\npast messages sent.");
    auto* settingsBtn = MakeButton(column, "SettingsBtn", "Settings", "ZelvaPost settings");
    auto* helpBtn = MakeButton(column, "HelpBtn", "Help", "Press to view the \nZelvaPost help file.");
    auto* exitBtn = MakeButton(column, "ExitBtn", "EXIT", "Exit Now!");
    for (QPushButton* b : {sendBtn, attachBtn, bookBtn, accountsBtn, SpellCheckBtn, loadBtn,
                           newBtn, logBtn, settingsBtn, helpBtn, exitBtn})
        cl->addWidget(b);
    cl->addStretch();
    outer->addWidget(column);

    auto* main = new QWidget(this);
    auto* ml = new QVBoxLayout(main);
    ml->setContentsMargins(0, 0, 0, 0);
    // Adds its panel through main's layout, so ml has to be in place before this call.
    buildDisplayPanel(main);

    auto* subjectPanel = new QWidget(main);
    subjectPanel->setObjectName("SubjectPanel");
    auto* sl = new QHBoxLayout(subjectPanel);
    sl->setContentsMargins(0, 0, 0, 0);
    auto* subjectLabel = new QLabel("Subject:", subjectPanel);
    subject_ = new QLineEdit(subjectPanel);
    subject_->setObjectName("SubjectEdit");
    // Qt cuts longer text to this length, including text set from code, as SetSubject does.
    subject_->setMaxLength(255);
    subjectLabel->setBuddy(subject_);
    // The filter reports focus entering and leaving the field, which is how the placeholder gets
    // removed and restored.
    subject_->installEventFilter(this);
    sl->addWidget(subjectLabel);
    sl->addWidget(subject_, 1);
    ml->addWidget(subjectPanel);

    body_ = new TWrapRichEdit(main);
    body_->setObjectName("BodyMemo");
    body_->setAccessibleName("Message text");
    ApplyEditFont(context_.values.EditFont);
    ml->addWidget(body_, 1);

    attachList_ = new QTreeWidget(main);
    attachList_->setObjectName("AttachListView");
    attachList_->setAccessibleName("Attachments");
    attachList_->setColumnCount(2);
    attachList_->setHeaderLabels({"Name", "Path"});
    attachList_->setColumnWidth(0, 250);
    attachList_->setColumnWidth(1, 500);
    attachList_->setRootIsDecorated(false);
    attachList_->setMaximumHeight(110);
    // Hidden until setShowAttachments shows it, for example after the first file is added.
    attachList_->hide();
    attachList_->installEventFilter(this);
    ml->addWidget(attachList_);
    outer->addWidget(main, 1);

    // Drops of files anywhere on the main window attach the first file.
    form_.setAcceptDrops(true);
    form_.installEventFilter(this);
    // Drag and drop events inside a scroll area go to its viewport, so filters on the window alone
    // would not see them.
    body_->viewport()->installEventFilter(this);
    attachList_->viewport()->installEventFilter(this);
    attachList_->setAcceptDrops(true);

    buildMenus();
    buildContextMenus();

    // Buttons. Commands that open modal windows run from the event loop.
    const auto queued = Qt::QueuedConnection;
    connect(sendBtn, &QPushButton::clicked, this, &TComposerPage::SendButtonClick, queued);
    connect(attachBtn, &QPushButton::clicked, this, &TComposerPage::AttachButtonClick, queued);
    connect(bookBtn, &QPushButton::clicked, this, &TComposerPage::AddressBookBtnClick, queued);
    connect(accountsBtn, &QPushButton::clicked, this, &TComposerPage::AccountsBtnClick, queued);
    connect(SpellCheckBtn, &QPushButton::clicked, this, &TComposerPage::SpellMnu_SpellCheckClick, queued);
    connect(loadBtn, &QPushButton::clicked, this, &TComposerPage::LoadTextFileBtnClick, queued);
    connect(newBtn, &QPushButton::clicked, this, &TComposerPage::SysMnuStartNewClick, queued);
    // Log and settings go through the main window's menu actions, so button and menu entry do the
    // same thing.
    connect(logBtn, &QPushButton::clicked, form_.ViewMnu_LogReport, &QAction::trigger, queued);
    connect(settingsBtn, &QPushButton::clicked, form_.SysMnu_Settings, &QAction::trigger, queued);
    connect(helpBtn, &QPushButton::clicked, &form_, &TZelvaPostForm::HelpBtnClick, queued);
    connect(exitBtn, &QPushButton::clicked, &form_, &TZelvaPostForm::SysMnu_ExitClick, queued);

    connect(body_, &QPlainTextEdit::selectionChanged, this, &TComposerPage::updateSelectionEnabling);
    connect(body_, &QPlainTextEdit::textChanged, this, &TComposerPage::updateTextEnabling);
    // Queued, so the question opens after the editor has finished handling the key press. The
    // window is closed only on a yes.
    connect(body_, &TWrapRichEdit::escapePressed, this, [this] {
        if (prompts().Ask(kExitQuestion)) form_.close();
    }, queued);
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
            &TComposerPage::UpdatePasteEnabled);
    // Shows the second column, the full path, which may be too long to read in the list.
    connect(attachList_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (item) prompts().Information(S(item->text(1)));
    }, queued);
    connect(subject_, &QLineEdit::returnPressed, this, [this] { body_->setFocus(); });
    // Text put into the field without entering it (an assistive tool) is no placeholder.
    connect(subject_, &QLineEdit::textChanged, this, [this](const QString& t) {
        // Grey means that the field shows the placeholder. It is cleared before updateSubjectLook
        // runs, and the text is stored first, so that call finds field and state equal and does
        // not set the text again.
        if (composer_.Subject.Grey && t != kSubjectPlaceholder) {
            composer_.Subject.Grey = false;
            composer_.Subject.Text = S(t);
            updateSubjectLook();
        }
    });

    // Spelling: the system's dictionaries are linked into the data directory on first use.
    spell_ = std::make_unique<TSpellChecker>();
    // Has to come before ChooseDictionaries, which looks in the same directory and could otherwise
    // miss dictionaries linked just now.
    LinkSystemDictionaries(ProgramDir(), "/usr/share/hunspell");
    // Takes a reference to the checker, so spell_ has to be created first.
    highlighter_ = new TSpellHighlighter(*spell_, body_->document());
    highlighter_->Enabled = context_.values.SpellUnderline;
    {
        const TSpellChoice choice = ChooseDictionaries(context_.values.SpellDics, ProgramDir());
        // The flags are written back so that the settings hold the choice actually made, which can
        // differ from the stored one.
        context_.values.SpellDics = choice.Flags;
        form_.SpellMnu->setEnabled(choice.MenuEnabled);
        startSpellLoading(choice);
    }

    // Start-up state.
    TUserPrompts& p = prompts();
    // A refused width is replaced by the default, so MaxChars below gets its value from the
    // composer's state and not straight from the setting.
    if (!composer_.SetWrapWidth(context_.values.SendWrap, p)) composer_.WrapWidth = kDefaultWrapWidth;
    body_->MaxChars = composer_.WrapWidth;
    RefreshFromField();
    updateSubjectLook();
    TPlainTextBody ed(body_);
    // Read once for both inserts, because options() fetches the header and signature lines each
    // time it is called.
    TComposerOptions opt = options();
    if (context_.values.AutoInsertSig) composer_.InsertSigBtnClick(ed, opt.SignatureLines, p);
    if (context_.values.AutoInsertHeader) composer_.InsertHeaderBtnClick(ed, opt.HeaderLines, p);
    // The signals that normally run these two fire only on a change. Without the calls an
    // untouched, empty body would leave its commands enabled.
    updateSelectionEnabling();
    updateTextEnabling();
    form_.setStatusText(kReadyStatus);

    // The settings dialog's Apply reaches the composer through the application context.
    connect(&context_.events, &TSettingsEvents::settingsApplied, this,
            &TComposerPage::SettingsApplied);
    connect(&context_.events, &TSettingsEvents::editFontApplied, this,
            [this] { ApplyEditFont(context_.values.EditFont); });
}

// The texts the insert commands use: the settings dialog's (TAppContext::headerText); before
// the dialog exists, the stored files, read as the dialog shows them.
std::vector<std::string> TComposerPage::headerLines() const {
    if (context_.headerText) return context_.headerText();
    try {
        // An exception from reading is turned into an empty list, so the callers, options() among
        // them, need no handling of their own.
        return ShowableLines(ReadHeaderText());
    } catch (const std::exception&) {
        return {};  // the settings dialog reports the file it cannot read
    }
}

std::vector<std::string> TComposerPage::signatureLines() const {
    if (context_.signatureText) return context_.signatureText();
    try {
        return ShowableLines(ReadSignatureText());
    } catch (const std::exception&) {
        return {};
    }
}

// Applied settings (TAppContext::events): the body editor's wrap width, the spelling
// languages (a language without its dictionary files is cleared) and the underlining.
void TComposerPage::SettingsApplied() {
    state().SetWrapWidth(context_.values.SendWrap, prompts());
    // Read back from the state rather than from the setting, so that editor and composer use the
    // same width whatever SetWrapWidth accepted.
    body()->MaxChars = state().WrapWidth;
    context_.values.SpellDics = ApplySpellDictionaries(context_.values.SpellDics);
    setSpellHighlighting(context_.values.SpellUnderline);
}

// A QFont carries no colour, so the colour goes in through the palette. The low byte is red:
// 0x000000FF gives QColor(255, 0, 0), and 0x00FF0000 gives QColor(0, 0, 255).
void TComposerPage::ApplyEditFont(const TFontValue& font) {
    body_->setFont(ToQFont(font));
    QPalette pal = body_->palette();
    // TColor is 0x00BBGGRR.
    pal.setColor(QPalette::Text,
                 QColor(font.Color & 0xFF, (font.Color >> 8) & 0xFF, (font.Color >> 16) & 0xFF));
    body_->setPalette(pal);
}

TComposerPage::~TComposerPage() {
    // Destroying a std::thread that is still joinable ends the program, and the loader must not
    // outlast the members it uses. Closing can therefore wait until loading has finished.
    if (spellLoader_.joinable()) spellLoader_.join();
}

// A prompts_ set from elsewhere takes precedence and is looked at on each call. The page's own
// object is made only when first needed, with the main window as parent, and then reused.
TUserPrompts& TComposerPage::prompts() {
    if (prompts_) return *prompts_;
    if (!ownPrompts_) ownPrompts_ = std::make_unique<TQtPrompts>(&form_);
    return *ownPrompts_;
}

// Lays out the panel with title, clock and the four address rows, and sets the field pointers that
// RefreshFromField and showSummaries write to. Neither may be called before this has run.
void TComposerPage::buildDisplayPanel(QWidget* parent) {
    auto* top = new QFrame(parent);
    top->setObjectName("TopMainPanel");
    auto* tl = new QHBoxLayout(top);
    tl->setContentsMargins(0, 0, 0, 0);
    auto* lcd = new QFrame(top);
    lcd->setObjectName("LCDPanel");
    lcd->setFrameShape(QFrame::Panel);
    lcd->setFrameShadow(QFrame::Sunken);
    lcd->setStyleSheet(
        "#LCDPanel { background: #10301a; } #LCDPanel QLabel { color: #7CFC7C; }");
    // Kept centred: stretch on both sides.
    tl->addStretch(1);
    tl->addWidget(lcd);
    tl->addStretch(1);

    auto* grid = new QGridLayout(lcd);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    auto* title = new QLabel("Tarnwex Zelva Send", lcd);
    title->setObjectName("TitleLabel");
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    auto* dateClock = new TDateClock(lcd, "");
    // The title spans columns 0 and 1, which leaves 2 and 3 for the date and the clock.
    grid->addWidget(title, 0, 0, 1, 2);
    grid->addWidget(dateClock->dateLabel(), 0, 2, Qt::AlignRight);
    grid->addWidget(dateClock->clockLabel(), 0, 3, Qt::AlignRight);

    struct Row {
        const char* caption;
        const char* field;
        const char* btn;
        const char* btnCaption;
        const char* hint;
    };
    // The order of this table fixes the indices used below: 0 is From, 1 To, 2 Cc and 3 Bcc.
    // Moving a row means moving the assignments and connections that follow the loop as well.
    const Row rows[] = {
        {"From:", "FromField", "MailFromBtn", "Mail From",
         "Allows you to set the\ncurrent account for\nthe mail from field."},
        {"To:", "ToField", "MailToBtn", "Mail To",
         "Allows you to set the\nall the \"To\" addresses\nfor the current message."},
        {"Cc:", "CcField", "MailCcBtn", "Mail Cc",
         "Allows you to set the\nall the \"Cc\" addresses\nfor the current message."},
        {"Bcc:", "BccField", "MailBccBtn", "Mail Bcc",
         "Allows you to set the\nall the \"Bcc\" addresses\nfor the current message."},
    };
    QLineEdit* fields[4];
    QPushButton* buttons[4];
    for (int i = 0; i < 4; ++i) {
        auto* label = new QLabel(rows[i].caption, lcd);
        // Read-only fields: a screen reader reaches them with Tab and reads the caption, then
        // the summary.
        fields[i] = new QLineEdit(lcd);
        fields[i]->setObjectName(rows[i].field);
        fields[i]->setReadOnly(true);
        fields[i]->setAccessibleName(rows[i].caption);
        fields[i]->setMinimumWidth(150);
        label->setBuddy(fields[i]);
        buttons[i] = MakeButton(lcd, rows[i].btn, rows[i].btnCaption, rows[i].hint);
        // Row 0 holds the title, so entry i goes into row i + 1: To, at index 1, is in grid row 2.
        grid->addWidget(label, i + 1, 0, Qt::AlignRight);
        // The field spans columns 1 and 2, so the button fits into column 3 under the clock.
        grid->addWidget(fields[i], i + 1, 1, 1, 2);
        grid->addWidget(buttons[i], i + 1, 3);
    }
    fromField_ = fields[0];
    toField_ = fields[1];
    ccField_ = fields[2];
    bccField_ = fields[3];
    const auto queued = Qt::QueuedConnection;
    connect(buttons[0], &QPushButton::clicked, this, &TComposerPage::FromFieldClick, queued);
    connect(buttons[1], &QPushButton::clicked, this, &TComposerPage::ToEditClick, queued);
    connect(buttons[2], &QPushButton::clicked, this, &TComposerPage::CcEditClick, queued);
    connect(buttons[3], &QPushButton::clicked, this, &TComposerPage::BccEditClick, queued);
    parent->layout()->addWidget(top);
}

// Collects the current settings anew on each call, so a change in the settings dialog takes effect
// with the next command. While the dialog's text functions are not set, this also reads the header
// and signature files.
TComposerOptions TComposerPage::options() const {
    TComposerOptions o;
    const auto& v = context_.values;
    o.ClearSends = v.ClearSends;
    o.ClearText = v.ClearText;
    o.AutoInsertHeader = v.AutoInsertHeader;
    o.AutoInsertSig = v.AutoInsertSig;
    o.HeaderLines = headerLines();
    o.SignatureLines = signatureLines();
    return o;
}

void TComposerPage::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // dataChanged reports only later changes, so the clipboard's present content is looked at
    // whenever the page appears.
    UpdatePasteEnabled();
    body_->setFocus();
}

// Draws the field from composer_.Subject. The text is set only if it differs; otherwise each call
// would send the cursor to the end of the field while the user types.
void TComposerPage::updateSubjectLook() {
    const TSubjectState& s = composer_.Subject;
    if (subject_->text() != Q(s.Text)) subject_->setText(Q(s.Text));
    QPalette pal = subject_->palette();
    pal.setColor(QPalette::Text, s.Grey ? Qt::gray : Qt::black);
    subject_->setPalette(pal);
    subject_->setProperty("Tag", s.Mark);
}

// The field's text is copied into the state first, because typing is not stored there as it
// happens, except when it displaces the placeholder. The qualified name is needed: the method of
// the same name hides the free function.
void TComposerPage::SubjectEditEnter() {
    composer_.Subject.Text = S(subject_->text());
    zp::gui::SubjectEditEnter(composer_.Subject);
    updateSubjectLook();
}

// The counterpart of SubjectEditEnter, with the same three steps: take the typed text, apply the
// rule for leaving the field, and draw the result.
void TComposerPage::SubjectEditExit() {
    composer_.Subject.Text = S(subject_->text());
    zp::gui::SubjectEditExit(composer_.Subject);
    updateSubjectLook();
}

// Runs the same steps as a user who enters the field, types and leaves it. The placeholder is
// therefore handled by the same rules, also when the text is empty.
void TComposerPage::SetSubject(const QString& text) {
    SubjectEditEnter();
    subject_->setText(text);
    SubjectEditExit();
}

// Fills the message from a request. replace empties the three recipient lists first; otherwise the
// new addresses are added to those present. An empty subject or body in the request leaves that
// part of the message as it is.
void TComposerPage::TakeMailRequest(const TParamRequest& r, bool replace) {
    auto& d = addressBook_.data();
    if (replace) {
        d.To().Clear();
        d.Cc().Clear();
        d.Bcc().Clear();
    }
    // A row is name and address joined by a bar. The request has no names, so the address fills
    // both halves.
    for (const auto& a : r.To) d.To().Append(a + "|" + a);
    for (const auto& a : r.Cc) d.Cc().Append(a + "|" + a);
    for (const auto& a : r.Bcc) d.Bcc().Append(a + "|" + a);
    // The lists were changed directly, so the address book is told before the summaries are worked
    // out again.
    addressBook_.listsChanged();
    RefreshRecipientFields();
    if (!r.Subject.empty()) SetSubject(Q(r.Subject));
    if (!r.Body.empty()) {
        TPlainTextBody ed(body_);
        // The text goes in at the caret and replaces only a selection. replace does not clear the
        // body.
        ed.InsertAtCaret(r.Body);
    }
}

bool TComposerPage::StartReply(const std::string& toEntry, const std::string& subject,
                               const std::string& body) {
    // Stores what has been typed so far, so that StartReply works from the field's present text
    // and not from an older state.
    composer_.Subject.Text = S(subject_->text());
    TPlainTextBody ed(body_);
    auto& d = addressBook_.data();
    // On false the method returns before any widget is redrawn. The recipient lists are passed in
    // because they belong to the address book and not to composer_.
    if (!composer_.StartReply(ed, d.To(), d.Cc(), d.Bcc(), options(), toEntry, subject, body,
                              prompts()))
        return false;
    addressBook_.listsChanged();
    attachList_->clear();
    setShowAttachments(false);
    RefreshRecipientFields();
    updateSubjectLook();
    body_->moveCursor(QTextCursor::Start);  // the answer is written above the quoted text
    body_->setFocus();
    return true;
}

// Works on a copy with the field's current text, so asking changes neither the state nor the look
// of the field.
bool TComposerPage::subjectMissing() const {
    TSubjectState s = composer_.Subject;
    s.Text = S(subject_->text());
    return zp::gui::SubjectMissing(s);
}

// Handles the events of the subject field, the attachment list, the main window and two viewports.
// Returning true stops an event, and the rest go on to their widget.
bool TComposerPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == subject_) {
        // There is no return here: the field still needs its focus events to show the cursor.
        if (event->type() == QEvent::FocusIn) SubjectEditEnter();
        if (event->type() == QEvent::FocusOut) SubjectEditExit();
    }
    if (watched == attachList_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        DeleteAttachment();
        return true;
    }
    // Files dropped on the window: the first one is attached.
    const bool dropTarget = watched == &form_ || watched == body_->viewport() ||
                            watched == attachList_->viewport();
    // Enter and move both have to be accepted, or Qt does not deliver the drop. Data without a
    // local file passes through, so dragging text into the body still works.
    if (dropTarget && (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)) {
        // The drag enter and drag move event classes derive from QDropEvent, so this cast fits
        // both.
        auto* e = static_cast<QDropEvent*>(event);
        if (!LocalPathOf(e->mimeData()).isEmpty()) {
            e->acceptProposedAction();
            return true;
        }
    }
    if (dropTarget && event->type() == QEvent::Drop) {
        auto* e = static_cast<QDropEvent*>(event);
        if (FilesDropped(e->mimeData())) {
            e->acceptProposedAction();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// True means that a local file was found, not that it was attached: AddAttachment checks it later
// and shows its own error. The lambda copies the path because the mime data belongs to the drop
// event and may be gone by then.
bool TComposerPage::FilesDropped(const QMimeData* data) {
    QString path = LocalPathOf(data);
    if (path.isEmpty()) return false;
    // Outside the drop's own event: a message box may be shown.
    QTimer::singleShot(0, this, [this, path] { AddAttachment(path); });
    return true;
}

// Works out the summaries from the lists and then shows them. Use it after a change to the lists;
// showSummaries alone draws only what is already stored.
void TComposerPage::RefreshRecipientFields() {
    auto& d = addressBook_.data();
    composer_.Summaries = zp::gui::RefreshRecipientFields(d.To(), d.Cc(), d.Bcc());
    showSummaries();
}

void TComposerPage::showSummaries() {
    auto& d = addressBook_.data();
    const std::pair<QLineEdit*, std::pair<const std::string*, const TRecipientList*>> fields[] = {
        {toField_, {&composer_.Summaries.To, &d.To()}},
        {ccField_, {&composer_.Summaries.Cc, &d.Cc()}},
        {bccField_, {&composer_.Summaries.Bcc, &d.Bcc()}},
    };
    for (const auto& [field, what] : fields) {
        SetField(field, Q(*what.first));
        // The whole list, read after the summary.
        field->setAccessibleDescription(what.first->empty() ? QString() : AllRecipients(*what.second));
    }
}

// Copies the store's current From text. Nothing here signals a change of account, so code that
// opens an account dialog calls this afterwards.
void TComposerPage::RefreshFromField() {
    SetField(fromField_, Q(accounts_.FromField));
}

void TComposerPage::ClearSentFields() {
    composer_.ClearSentFields(options());
    // Draws the summaries as composer_ left them. Recalculating them from the address book, which
    // is not passed to ClearSentFields, would bring back what its lists still hold.
    showSummaries();
    updateSubjectLook();
}

void TComposerPage::ClearComposer() {
    TPlainTextBody ed(body_);
    auto& d = addressBook_.data();
    // composer_ gets the body and the lists and decides by the options. The widgets it does not
    // know, the attachment list and the display fields, are brought into line below.
    composer_.ClearComposer(ed, d.To(), d.Cc(), d.Bcc(), options());
    addressBook_.listsChanged();
    attachList_->clear();
    setShowAttachments(false);
    showSummaries();
    updateSubjectLook();
}

void TComposerPage::StartNewMessage() {
    TPlainTextBody ed(body_);
    auto& d = addressBook_.data();
    composer_.StartNewMessage(ed, d.To(), d.Cc(), d.Bcc(), options());
    addressBook_.listsChanged();
    attachList_->clear();
    setShowAttachments(false);
    // Recalculates the summaries from the lists as StartNewMessage left them, whereas
    // ClearComposer shows the stored ones.
    RefreshRecipientFields();
    updateSubjectLook();
}

void TComposerPage::SysMnuStartNewClick() {
    // The focus returns to the body on a no as well, since the question box has taken it.
    if (prompts().Ask(kStartNewQuestion)) StartNewMessage();
    body_->setFocus();
}

void TComposerPage::InsertHeaderBtnClick() {
    TPlainTextBody ed(body_);
    // The lambda limits the busy cursor to fetching the lines. It is gone again before the
    // composer can show a message.
    const auto lines = [this] {
        TBusyCursor busy;
        return headerLines();
    }();
    composer_.InsertHeaderBtnClick(ed, lines, prompts());
}

void TComposerPage::InsertSigBtnClick() {
    TPlainTextBody ed(body_);
    composer_.InsertSigBtnClick(ed, signatureLines(), prompts());
}

void TComposerPage::showError(const QString& text) {
    prompts().Error(S(text));
}

// Asks for a file, then for the way to insert it, and only then reads it. chooseTextFile and
// chooseLoadTextMode, when set, take the place of the two dialogs. Cancelling either step leaves
// the message unchanged.
void TComposerPage::LoadTextFileBtnClick() {
    QString file;
    if (chooseTextFile) {
        file = chooseTextFile();
    } else {
        file = QFileDialog::getOpenFileName(&form_, "Load Mail Text", Q(ProgramDir()),
                                            "Text Files (*.txt);;All Files (*)");
    }
    if (file.isEmpty()) return;
    // 0 inserts at the caret, 1 replaces the text, and a negative value cancels.
    int mode = 0;
    if (chooseLoadTextMode) {
        mode = chooseLoadTextMode();
    } else {
        QDialog dlg(&form_);
        dlg.setObjectName("LoadTextForm");
        dlg.setWindowTitle("Text Option:");
        auto* l = new QVBoxLayout(&dlg);
        l->addWidget(new QLabel("Choose Insert Type:", &dlg));
        auto* insert = new QRadioButton("Insert at current line", &dlg);
        auto* replace = new QRadioButton("Replace current mail text", &dlg);
        insert->setChecked(true);
        l->addWidget(insert);
        l->addWidget(replace);
        auto* box = new QDialogButtonBox(&dlg);
        box->addButton("Ok", QDialogButtonBox::AcceptRole);
        box->addButton("Cancel", QDialogButtonBox::RejectRole);
        connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
        connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
        l->addWidget(box);
        if (dlg.exec() != QDialog::Accepted) return;
        mode = replace->isChecked() ? 1 : 0;
    }
    // Only chooseLoadTextMode can give a negative value, as the dialog's Cancel has already
    // returned above.
    if (mode < 0) return;
    std::vector<std::string> lines;
    // A returned message means the file was refused. This comes before the busy cursor, so the
    // error box appears with the normal one.
    if (auto m = CheckTextFile(S(file))) {
        showError(Q(*m));
        return;
    }
    TBusyCursor busy;
    try {
        lines = ReadTextLines(S(file));
    } catch (const std::exception& e) {
        // The busy cursor would otherwise last until the function ends and still be showing over
        // the error box.
        busy.release();
        showError(QString::fromUtf8(e.what()));
        return;
    }
    TPlainTextBody ed(body_);
    composer_.LoadText(ed, lines, mode == 1, options());
}

void TComposerPage::AttachButtonClick() {
    QStringList files;
    if (chooseAttachments) {
        files = chooseAttachments();
    } else {
        files = QFileDialog::getOpenFileNames(&form_, "Attach File", Q(ProgramDir()),
                                              "All Files (*)");
    }
    // A cancelled dialog gives an empty list and nothing happens. Each file is checked separately,
    // so a refused one does not keep the others out.
    for (const QString& f : files) AddAttachment(f);
}

// The check comes first, so a refused file reaches neither the state nor the list.
// DeleteAttachment passes a row's index to composer_, so rows and stored attachments have to stay
// in the same order.
bool TComposerPage::AddAttachment(const QString& path) {
    if (auto m = CheckAttachment(S(path))) {
        showError(Q(*m));
        return false;
    }
    composer_.AddAttachment(S(path));
    auto* item = new QTreeWidgetItem(attachList_);
    item->setText(0, QFileInfo(path).fileName());
    item->setText(1, path);
    QIcon icon = QFileIconProvider().icon(QFileInfo(path));
    if (!icon.isNull()) item->setIcon(0, icon);
    attachList_->setCurrentItem(item);
    setShowAttachments(true);
    attachList_->setFocus();
    attachList_->scrollToItem(item);
    return true;
}

void TComposerPage::DeleteAttachment() {
    QTreeWidgetItem* cur = attachList_->currentItem();
    // A current item need not be selected. Requiring both keeps the Delete key from removing a row
    // that is not highlighted.
    if (attachList_->topLevelItemCount() == 0 || !cur || !cur->isSelected()) return;
    int index = attachList_->indexOfTopLevelItem(cur);
    // The index is taken while the row still exists. The result counts in the shortened list, so
    // cur is deleted before next is looked up; a negative result leaves nothing to select, and the
    // list is hidden.
    int next = composer_.DeleteAttachment(index);
    delete cur;
    if (next >= 0) {
        QTreeWidgetItem* n = attachList_->topLevelItem(next);
        attachList_->setCurrentItem(n);
        n->setSelected(true);
    } else {
        setShowAttachments(false);
    }
}

// Sets the list, the composer's flag and the menu's check mark together. Hiding or showing the
// list directly would leave the other two wrong.
void TComposerPage::setShowAttachments(bool on) {
    attachList_->setVisible(on);
    composer_.AttachmentsShown = on;
    ViewShowAttachments->setChecked(on);
}

// Wraps by the composer's width. The constructor and SettingsApplied copy that width to MaxChars,
// so this and the editor's WrappedText go by the same number.
QString TComposerPage::WrappedBody() const {
    return Q(composer_.WrappedBody(S(body_->toPlainText())));
}

QStringList TComposerPage::AttachmentPaths() const {
    QStringList out;
    for (const auto& a : composer_.Attachments) out << Q(a.Path);
    return out;
}

// The files are checked again just before sending. On a problem no signal goes out, and the
// message stays as it was.
void TComposerPage::SendButtonClick() {
    // An attachment removed or made unreadable since it was added is named now, not lost.
    if (auto m = CheckAttachmentsBeforeSend(composer_.Attachments)) {
        showError(Q(*m));
        return;
    }
    emit sendRequested();
}

void TComposerPage::FromFieldClick() {
    TAccountSelectionFrm dlg(accounts_, &form_);
    dlg.exec();
    // Runs whichever way the dialog was closed, since it works on the store itself and may have
    // changed the account.
    RefreshFromField();
}

// Once the address book returns, the lists may have changed, so the summaries are worked out again
// before the focus goes back to the text.
void TComposerPage::openRecipients(int which) {
    addressBook_.ShowForRecipients(which);
    RefreshRecipientFields();
    body_->setFocus();
}

void TComposerPage::AddressBookBtnClick() {
    addressBook_.ShowPlain();
    RefreshRecipientFields();
}

void TComposerPage::AccountsBtnClick() {
    TAccounts dlg(accounts_, &form_);
    // The dialog gets its folder and name server values from here, so they have to be set before
    // exec(), which returns only when the dialog closes.
    dlg.DkimFolder = std::filesystem::path(ProgramDir()) / "DKIM";
    dlg.NameServer = context_.values.DNSNameServer;
    dlg.NameServerPort = static_cast<std::uint16_t>(context_.values.DNSServerPort);
    dlg.NameServerTimeOut = context_.values.DNSTimeOut;
    dlg.exec();
    RefreshFromField();
}

}  // namespace zp::gui
