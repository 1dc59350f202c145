/*
 * Lets the user maintain the list of POP3 accounts: one window lists them and shows the chosen one
 * read-only, and an editor dialog collects the values of a single account. The editor has its
 * input checked by TPopAccounts and accepts only when no field is reported bad; the list window
 * then hands that input to TPopAccounts to be added or changed. Both dialogs hold the account list
 * by reference, so it must outlive them. After an operation the list window rebuilds its rows and
 * selects the index that the operation returned, so it does not rely on the old position.
 */
#include "check/CheckAccountsFrm.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "common/AccountEditor.h"
#include "core/store/msgstore.h"
#include "core/util/errors.h"

namespace zp::gui {

namespace {

// Builds one captioned edit and adds it to the form. The label becomes the buddy of the edit and
// the caption its accessible name, so a screen reader can announce the field. The length limit
// also cuts text set by code: with a limit of 255, a longer stored value shows its first 255
// characters.
QLineEdit* Field(QWidget* parent, QFormLayout* form, const QString& caption, int maxLength,
                 bool masked) {
    auto* e = new QLineEdit(parent);
    e->setMaxLength(maxLength);
    if (masked) {
        e->setEchoMode(QLineEdit::Password);
        e->setStyleSheet("lineedit-password-character: 42;");  // "*"
    }
    auto* l = new QLabel(caption, parent);
    l->setBuddy(e);
    e->setAccessibleName(caption);
    form->addRow(l, e);
    return e;
}

// toStdString gives UTF-8, the counterpart of fromStdString in setInput(), so text survives the
// round trip.
std::string Text(const QLineEdit* e) {
    return e->text().toStdString();
}

}  // namespace

// --- editor ----------------------------------------------------------------------------------

TAddNewCheckActForm::TAddNewCheckActForm(const TPopAccounts& accounts, int changing,
                                         QWidget* parent)
    : QDialog(parent), accounts_(accounts), changing_(changing), prompts_(this) {
    setObjectName("AddNewCheckActForm");
    setWindowTitle("Add New Check Account");
    auto* col = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_ = Field(this, form, "Display Name:", int(kPopDisplayNameMax), false);
    // Letters, digits and spaces only: the name is also the account's folder.
    name_->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[A-Za-z0-9 ]*"), name_));
    server_ = Field(this, form, "POP3 Server:", int(kPopServerMax), false);
    user_ = Field(this, form, "User Name:", int(kPopUserNameMax), false);
    password_ = Field(this, form, "Password:", int(kPopPasswordMax), true);
    verify_ = Field(this, form, "Password Verification:", int(kPopPasswordMax), true);
    form->addRow(new QLabel("(Re type password)", this));
    // How the connection is protected, and an optional pinned certificate fingerprint.
    security_ = new QComboBox(this);
    // The enum value travels as item data, so input() and setInput() do not depend on the position
    // of an item.
    for (TPopSecurity s : {TPopSecurity::None, TPopSecurity::StartTls, TPopSecurity::Tls})
        security_->addItem(SecurityName(s), static_cast<int>(s));
    // Index 2 is Tls, the third item added above, so a new account starts with it until setInput()
    // or the user picks another. Reordering the loop's list would change this default.
    security_->setCurrentIndex(2);
    auto* securityLabel = new QLabel("Security:", this);
    securityLabel->setBuddy(security_);
    security_->setAccessibleName("Security:");  // a combo box is otherwise named by its value
    form->addRow(securityLabel, security_);
    pin_ = Field(this, form, "Certificate Pin:", 200, false);
    pin_->setToolTip("SHA-256 fingerprint of the server's certificate (optional)");
    col->addLayout(form);
    auto* note = new QLabel("NOTE:", this);
    note->setStyleSheet("font-weight: bold;");
    auto* noteText = new QLabel("Leave password fields blank if you wish for ZelvaCheck to ask for "
                                "password before checking mail.",
                                this);
    noteText->setWordWrap(true);
    col->addWidget(note);
    col->addWidget(noteText);
    auto* row = new QHBoxLayout;
    auto* saveBtn = new QPushButton("Save", this);
    auto* exitBtn = new QPushButton("Exit", this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // one. The event filter catches Enter in five edits, but the pin edit and the combo box lie
    // outside it, so the flag has to be off.
    saveBtn->setAutoDefault(false);
    exitBtn->setAutoDefault(false);
    row->addStretch();
    row->addWidget(saveBtn);
    row->addWidget(exitBtn);
    col->addLayout(row);
    // The button goes to save() and not to accept(), so that a bad field keeps the window open.
    connect(saveBtn, &QPushButton::clicked, this, &TAddNewCheckActForm::save);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::reject);
    for (QLineEdit* e : {name_, server_, user_, password_, verify_}) e->installEventFilter(this);
    setMinimumWidth(380);
    name_->setFocus();
}

// The watched edits pass their events here before handling them. Enter is consumed; other events
// go on to the base class.
bool TAddNewCheckActForm::eventFilter(QObject* watched, QEvent* event) {
    // Enter moves to the next field, from the verification back to the display name.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            QLineEdit* order[] = {name_, server_, user_, password_, verify_};
            // The remainder closes the ring: from verify_ at i = 4, (4 + 1) % 5 gives 0, which is
            // name_. The array has to list the same five edits that got the filter in the
            // constructor.
            for (int i = 0; i < 5; ++i)
                if (watched == order[i]) order[(i + 1) % 5]->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Maps the field reported by the account check to its edit, so that save() can focus it. None
// gives a null pointer, which the caller must test for. The verification edit has no case here;
// verification() hands it out.
QLineEdit* TAddNewCheckActForm::field(TPopField f) const {
    switch (f) {
        case TPopField::DisplayName: return name_;
        case TPopField::Server: return server_;
        case TPopField::UserName: return user_;
        case TPopField::Password: return password_;
        case TPopField::Pin: return pin_;
        case TPopField::None: break;
    }
    return nullptr;
}

void TAddNewCheckActForm::setInput(const TPopAccountInput& in) {
    name_->setText(QString::fromStdString(in.DisplayName));
    server_->setText(QString::fromStdString(in.Server));
    user_->setText(QString::fromStdString(in.UserName));
    password_->setText(QString::fromStdString(in.Password));
    verify_->setText(QString::fromStdString(in.Verification));
    // The item is found by its stored enum value, not by its index.
    security_->setCurrentIndex(security_->findData(static_cast<int>(in.Security)));
    pin_->setText(QString::fromStdString(in.Pin));
}

TPopAccountInput TAddNewCheckActForm::input() const {
    // The initializer is positional, so the order must follow the members of TPopAccountInput. Two
    // swapped strings would still compile.
    return {Text(name_),
            Text(server_),
            Text(user_),
            Text(password_),
            Text(verify_),
            static_cast<TPopSecurity>(security_->currentData().toInt()),
            Text(pin_)};
}

// Has the input checked and writes it back to the edits whatever the outcome, so the values a
// caller reads with input() after the accept are the ones that were checked.
void TAddNewCheckActForm::save() {
    TPopAccountInput in = input();
    // The flag tells an edit from an addition: changing_ = -1 gives false, while 0, the first
    // account, gives true.
    const TPopField bad = accounts_.CheckEditor(in, changing_ >= 0, changing_, prompts_);
    setInput(in);
    if (bad == TPopField::None) {
        accept();
        return;
    }
    // Without an edit for the reported field the focus stays where it is and the window stays
    // open.
    if (QLineEdit* e = field(bad)) e->setFocus();
}

// --- accounts window -------------------------------------------------------------------------

TCheckAccountsForm::TCheckAccountsForm(TPopAccounts& accounts, TMessageStore& store,
                                       QWidget* parent)
    : QDialog(parent), accounts_(accounts), store_(store), prompts_(this) {
    setObjectName("CheckAccountsForm");
    setWindowTitle("Pop Accounts");
    auto* grid = new QGridLayout(this);
    auto* listLabel = new QLabel("Current Pop Accounts:", this);
    list_ = new QListWidget(this);
    list_->setObjectName("PopAccountList");
    list_->setAccessibleName("Current Pop Accounts:");
    listLabel->setBuddy(list_);
    grid->addWidget(listLabel, 0, 0);
    // The list spans grid rows 1 to 4, beside the account fields in row 1 and the default
    // account's caption and panel in rows 2 and 3.
    grid->addWidget(list_, 1, 0, 4, 1);
    auto* fields = new QFormLayout;
    server_ = Field(this, fields, "Pop Server", 255, false);
    user_ = Field(this, fields, "User Name:", 255, false);
    password_ = Field(this, fields, "Password:", 255, true);
    for (QLineEdit* e : {server_, user_, password_}) e->setReadOnly(true);
    grid->addLayout(fields, 1, 1);
    auto* defLabel = new QLabel("Current Default Account:", this);
    default_ = new QLabel(this);
    default_->setObjectName("DefaultAccountPanel");
    default_->setAccessibleName("Current Default Account:");
    default_->setFrameShape(QFrame::Panel);
    default_->setFrameShadow(QFrame::Sunken);
    defLabel->setBuddy(default_);
    grid->addWidget(defLabel, 2, 1);
    grid->addWidget(default_, 3, 1);
    auto* buttons = new QHBoxLayout;
    // The lambda captures the button row by reference, which holds because it is called within
    // this constructor only. The connection itself keeps the method pointer by value.
    auto button = [&](const QString& caption, void (TCheckAccountsForm::*f)()) {
        auto* b = new QPushButton(caption, this);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        // Each opens a modal window or a message box: run it from the event loop.
        connect(b, &QPushButton::clicked, this, f, Qt::QueuedConnection);
        return b;
    };
    button("Add New", &TCheckAccountsForm::addNew);
    button("Remove", &TCheckAccountsForm::remove);
    button("Set As Default", &TCheckAccountsForm::setAsDefault);
    button("Change", &TCheckAccountsForm::change);
    auto* exitBtn = new QPushButton("Exit", this);
    exitBtn->setAutoDefault(false);
    buttons->addWidget(exitBtn);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::accept);
    grid->addLayout(buttons, 5, 0, 1, 2);
    // A new current row, set by mouse, keyboard or code, ends in showSelected(), so the fields
    // follow the list.
    connect(list_, &QListWidget::currentRowChanged, this, [this] { showSelected(); });
    connect(list_, &QListWidget::itemDoubleClicked, this, &TCheckAccountsForm::change,
            Qt::QueuedConnection);

    // Comes last because refill() writes to the list, the fields and the default panel made above.
    // With no accounts, -1 selects no row.
    refill(accounts_.Count() > 0 ? 0 : -1);
    list_->setFocus();
}

int TCheckAccountsForm::selected() const {
    return list_->currentRow();
}

// Rebuilds the list box from the account list and selects the given row, or none for -1. The
// default panel is set anew as well, since the default's index or name may differ after the
// operation that led here.
void TCheckAccountsForm::refill(int select) {
    list_->clear();
    for (const std::string& n : accounts_.DisplayNames()) list_->addItem(QString::fromStdString(n));
    list_->setCurrentRow(select);
    const int d = accounts_.DefaultIndex();
    default_->setText(d >= 0 ? QString::fromStdString(accounts_.At(d).DisplayName) : QString());
    default_->setAccessibleDescription(default_->text());  // read after the caption
    // setCurrentRow() sends no signal when the row stays the same, as with -1 on an empty list, so
    // the fields are refreshed explicitly.
    showSelected();
}

// Can run while refill() is rebuilding the list and no row is current. The range check then blanks
// the fields instead of calling At() with a bad index.
void TCheckAccountsForm::showSelected() {
    const int i = selected();
    const bool ok = i >= 0 && i < accounts_.Count();
    server_->setText(ok ? QString::fromStdString(accounts_.At(i).Server) : QString());
    user_->setText(ok ? QString::fromStdString(accounts_.At(i).UserName) : QString());
    password_->setText(ok ? QString::fromStdString(accounts_.At(i).Password) : QString());
}

// `take` applies the accepted input: false keeps the editing loop going, true ends it. An
// Exception is shown to the user and ends the loop too; `failed` tells that ending from a success,
// so the result is true only when the input was applied.
bool TCheckAccountsForm::runEditor(TAddNewCheckActForm& editor,
                                   const std::function<bool(const TPopAccountInput&)>& take) {
    bool failed = false;
    const bool taken = EditUntilTaken(editor, runEditorDialog, [&](const TPopAccountInput& in) {
        try {
            return take(in);
        } catch (const Exception& e) {
            prompts_.Error(e.what());
            failed = true;
            return true;  // ends the loop; nothing was taken
        }
    });
    return taken && !failed;
}

void TCheckAccountsForm::addNew() {
    TAddNewCheckActForm editor(accounts_, -1, this);
    runEditor(editor, [this](const TPopAccountInput& in) {
        std::optional<int> added = accounts_.AddNew(in, store_.Base(), prompts_);
        // No index means the account was not added; returning false leaves changed_ and the list
        // as they were.
        if (!added) return false;
        changed_ = true;
        refill(*added);
        return true;
    });
}

void TCheckAccountsForm::change() {
    const int sel = selected();
    // StartChange() settles what the command means for the current row: add an account instead,
    // stop, or go on. At(sel) below is reached in the last case only.
    switch (accounts_.StartChange(sel, prompts_)) {
        case TPopChangeStart::AddNew: addNew(); return;
        case TPopChangeStart::Refused: return;
        case TPopChangeStart::Change: break;
    }
    TAddNewCheckActForm editor(accounts_, sel, this);
    // The reference points into the account list, so it is read into the editor before Change()
    // alters that list. The stored password fills both password edits, so they start out equal.
    const TPopAccount& a = accounts_.At(sel);
    editor.setInput(
        {a.DisplayName, a.Server, a.UserName, a.Password, a.Password, a.Security, a.Pin});
    runEditor(editor, [this, sel](const TPopAccountInput& in) {
        // Change() returns the account's index afterwards, which need not be sel. What it throws
        // is caught in runEditor().
        const int now = accounts_.Change(sel, in, store_.Base());
        changed_ = true;
        refill(now);
        return true;
    });
}

void TCheckAccountsForm::remove() {
    const int sel = selected();
    // The name is copied before Remove(), because afterwards sel stands for another account or for
    // none, and the name is still needed to find the saved messages.
    const std::string name =
        sel >= 0 && sel < accounts_.Count() ? accounts_.At(sel).DisplayName : std::string();
    std::optional<int> next = accounts_.Remove(sel, prompts_);
    if (!next) return;
    changed_ = true;
    // Its saved messages go only when the user says so.
    try {
        // An account without saved messages raises no question, since an empty index ends the
        // condition first.
        if (!store_.LoadIndex(name).empty() &&
            prompts_.Ask("Delete the saved messages of this account too?"))
            store_.DeleteAccount(name);
    } catch (const Exception&) {
        // A folder name the store refuses holds no messages of ours.
    }
    refill(*next);
    list_->setFocus();
}

// The list is refilled only when SetAsDefault() agrees, keeping the same row selected. changed_ is
// left alone here, as it covers additions, changes and removals.
void TCheckAccountsForm::setAsDefault() {
    const int sel = selected();
    if (accounts_.Count() == 0) return;
    if (accounts_.SetAsDefault(sel, prompts_)) refill(sel);
    list_->setFocus();
}

// Delete does the same as the "Remove" button when a row is selected. Other keys go to QDialog,
// which closes the window on Escape.
void TCheckAccountsForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete && accounts_.Count() > 0 && selected() >= 0) {
        remove();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace zp::gui
