/*
 * Builds the three dialogs around the send accounts: the list with its commands, the form that
 * adds or changes one account, and the picker for the account in use. The dialogs check nothing
 * themselves beyond whether a row is selected; input and changes go to the store and its rules,
 * and the widgets are then refilled from what the store holds. The form hands its result back
 * through input() only after it was accepted, and the list dialog passes that on to the store.
 * Slots use the list row as the account index, so the list has to be refilled after a change
 * before a row is used again. The domain check is the one piece of work done off the window's
 * thread; its result returns through the event loop.
 */
#include "send/AccountsForms.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/AccountEditor.h"
#include "common/BusyCursor.h"
#include "common/QtPrompts.h"
#include "common/Strings.h"
#include "core/send/SendAccounts.h"
#include "password_key.h"

#include <thread>

namespace zp::gui {

namespace {
// A sunken label used as a read-only display. The object name makes it findable with findChild.
QLabel* Panel(QWidget* parent, const char* name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFrameShape(QFrame::Panel);
    l->setFrameShadow(QFrame::Sunken);
    l->setMinimumWidth(180);
    return l;
}
// Autodefault is switched off because a QDialog otherwise lets Enter press such a button, which
// would get in the way of the Enter handling in the account form.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}
// The type test has to come first: the cast to QKeyEvent is only valid for a key event. Key_Enter
// is the key on the numeric pad, Key_Return the main one.
bool IsEnter(QEvent* e) {
    if (e->type() != QEvent::KeyPress) return false;
    int k = static_cast<QKeyEvent*>(e)->key();
    return k == Qt::Key_Return || k == Qt::Key_Enter;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

TAddNewAct::TAddNewAct(const TSendAccounts& accounts, int selected, TUserPrompts& prompts,
                       QWidget* parent)
    : QDialog(parent), accounts_(accounts), selected_(selected), prompts_(prompts) {
    setObjectName("AddNewAct");
    setWindowTitle("AddNewAct");
    auto* form = new QFormLayout(this);
    DisplayNameEdit = new QLineEdit(this);
    DisplayNameEdit->setObjectName("DisplayNameEdit");
    // The limits come from the account rules, so typing stops at the length they name. QLineEdit
    // also cuts text set from code at this length.
    DisplayNameEdit->setMaxLength(static_cast<int>(kAccountDisplayNameMax));
    FromNameEdit = new QLineEdit(this);
    FromNameEdit->setObjectName("FromNameEdit");
    FromNameEdit->setMaxLength(static_cast<int>(kAccountFromNameMax));
    FromEmailEdit = new QLineEdit(this);
    FromEmailEdit->setObjectName("FromEmailEdit");
    FromEmailEdit->setMaxLength(static_cast<int>(kAccountFromEmailMax));
    form->addRow("Display Name:", DisplayNameEdit);
    form->addRow("\"From\" Name:", FromNameEdit);
    form->addRow("\"From\" Email Address:", FromEmailEdit);
    DkimKeyEdit = new QLineEdit(this);
    DkimKeyEdit->setObjectName("DkimKeyEdit");
    DkimSelectorEdit = new QLineEdit(this);
    DkimSelectorEdit->setObjectName("DkimSelectorEdit");
    DkimDomainEdit = new QLineEdit(this);
    DkimDomainEdit->setObjectName("DkimDomainEdit");
    DkimDomainEdit->setPlaceholderText("the address's domain");
    form->addRow("DKIM Key File:", DkimKeyEdit);
    form->addRow("DKIM Selector:", DkimSelectorEdit);
    form->addRow("DKIM Signing Domain:", DkimDomainEdit);

    // Delivery: straight to the exchangers, or through the relay server below.
    DeliveryComboBox = new QComboBox(this);
    DeliveryComboBox->setObjectName("DeliveryComboBox");
    // The order matters: relayEdit() and showRelay() take index 1 as relay and index 0 as direct
    // delivery.
    DeliveryComboBox->addItems({kDeliveryDirect, kDeliveryRelay});
    RelayHostEdit = new QLineEdit(this);
    RelayHostEdit->setObjectName("RelayHostEdit");
    RelayHostEdit->setMaxLength(255);
    RelayPortSpin = new QSpinBox(this);
    RelayPortSpin->setObjectName("RelayPortSpin");
    // The spin box clamps values set from code as well, so a port of 0 would show as 1 and
    // relayEdit() can only return 1 to 65535.
    RelayPortSpin->setRange(1, 65535);
    RelaySecurityComboBox = new QComboBox(this);
    RelaySecurityComboBox->setObjectName("RelaySecurityComboBox");
    RelaySecurityComboBox->addItems({"STARTTLS", "TLS", "None"});  // TRelaySecurity's order
    RelayUserEdit = new QLineEdit(this);
    RelayUserEdit->setObjectName("RelayUserEdit");
    RelayUserEdit->setMaxLength(254);
    RelayPasswordEdit = new QLineEdit(this);
    RelayPasswordEdit->setObjectName("RelayPasswordEdit");
    RelayPasswordEdit->setEchoMode(QLineEdit::Password);
    RelayPasswordEdit->setMaxLength(254);
    RelayPinEdit = new QLineEdit(this);
    RelayPinEdit->setObjectName("RelayPinEdit");
    RelayPinEdit->setMaxLength(128);
    RelayPinEdit->setPlaceholderText("optional");
    const std::pair<const char*, QWidget*> relayRows[] = {
        {"Delivery:", DeliveryComboBox},
        {"Relay server:", RelayHostEdit},
        {"Port:", RelayPortSpin},
        {"Security:", RelaySecurityComboBox},
        {"User name:", RelayUserEdit},
        {"Password:", RelayPasswordEdit},
        {"Certificate pin (SHA-256):", RelayPinEdit}};
    for (const auto& [label, widget] : relayRows) {
        // The accessible name is the label without its colon, so "Port:" is announced as "Port".
        widget->setAccessibleName(QString(label).chopped(1));
        form->addRow(label, widget);
    }
    // Connected before showRelay() runs below, so the handlers already react while the first
    // values are filled in.
    connect(DeliveryComboBox, &QComboBox::currentIndexChanged, this,
            [this] { updateRelayEnabled(); });
    // The signal brings only the new index, so shownSecurity_ remembers the previous choice. The
    // rule gets the current port with both choices and decides which port to show; after that the
    // new choice becomes the previous one for the next change.
    connect(RelaySecurityComboBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        const auto now = static_cast<TRelaySecurity>(index);
        RelayPortSpin->setValue(
            TRelayEditRules::PortAfterSecurityChange(RelayPortSpin->value(), shownSecurity_, now));
        shownSecurity_ = now;
    });
    // The key is loaded when a password is actually protected, not when the dialog opens, so a
    // failure to load it surfaces in AddBtnClick(), which catches it.
    protectPassword = [](const std::string& password) {
        return ProtectPassword(password, LoadPopPasswordKey());
    };
    showRelay(relayRules_.Initial());

    AddBtn = Button(this, "AddBtn", "Save");
    CancelBtn = Button(this, "CancelBtn", "Exit");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(AddBtn);
    buttons->addWidget(CancelBtn);
    form->addRow(buttons);
    // Only these three fields take part in the Enter cycle of eventFilter(); the DKIM and relay
    // fields keep Qt's own key handling.
    for (QLineEdit* e : {DisplayNameEdit, FromNameEdit, FromEmailEdit}) e->installEventFilter(this);
    connect(AddBtn, &QPushButton::clicked, this, &TAddNewAct::AddBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    setMinimumWidth(420);
    DisplayNameEdit->setFocus();
}

// Fills the form for change mode. Call it after the constructor, which has already shown the
// initial values of empty relay rules.
void TAddNewAct::setInput(const TAccountInput& in) {
    DisplayNameEdit->setText(Q(in.DisplayName));
    FromNameEdit->setText(Q(in.FromName));
    FromEmailEdit->setText(Q(in.FromEmail));
    DkimKeyEdit->setText(Q(in.Dkim.KeyFile));
    DkimSelectorEdit->setText(Q(in.Dkim.Selector));
    DkimDomainEdit->setText(Q(in.Dkim.Domain));
    // The rules are replaced before showRelay(), which asks them whether a password is stored in
    // order to choose the placeholder.
    relayRules_ = TRelayEditRules(in.Relay);
    showRelay(relayRules_.Initial());
}

// Reads the relay controls as they stand, disabled ones included, so switching to direct delivery
// and back loses nothing that was typed.
TRelayEdit TAddNewAct::relayEdit() const {
    TRelayEdit e;
    e.Relay = DeliveryComboBox->currentIndex() == 1;
    e.Host = S(RelayHostEdit->text());
    e.Port = RelayPortSpin->value();
    // The combo index is cast straight to the enum, so the order of the items and of
    // TRelaySecurity must stay the same.
    e.Security = static_cast<TRelaySecurity>(RelaySecurityComboBox->currentIndex());
    e.UserName = S(RelayUserEdit->text());
    e.NewPassword = S(RelayPasswordEdit->text());
    e.Pin = S(RelayPinEdit->text());
    return e;
}

// Puts a set of relay values into the controls. The order of the steps matters because setting the
// security combo runs its change handler.
void TAddNewAct::showRelay(const TRelayEdit& e) {
    // Set first, so that the handler run by the combo below sees the same security before and
    // after instead of a change made by the user.
    shownSecurity_ = e.Security;
    DeliveryComboBox->setCurrentIndex(e.Relay ? 1 : 0);
    RelayHostEdit->setText(Q(e.Host));
    RelaySecurityComboBox->setCurrentIndex(static_cast<int>(e.Security));
    // Set after the security, so the given port is the last one written and stands whatever the
    // security handler did to the spin box.
    RelayPortSpin->setValue(e.Port);
    RelayUserEdit->setText(Q(e.UserName));
    // The stored password stays inside relayRules_ and is never put in the field; the placeholder
    // alone tells that there is one. Text found here later is therefore newly typed.
    RelayPasswordEdit->clear();
    RelayPasswordEdit->setPlaceholderText(
        relayRules_.HasStoredPassword() ? "(stored; type a new one to replace it)" : "");
    RelayPinEdit->setText(Q(e.Pin));
    updateRelayEnabled();
}

// The delivery combo is left out on purpose: disabling it along with the rest would leave no way
// to switch the relay back on.
void TAddNewAct::updateRelayEnabled() {
    const bool on = TRelayEditRules::DetailsEnabled(relayEdit());
    for (QWidget* w :
         std::initializer_list<QWidget*>{RelayHostEdit, RelayPortSpin, RelaySecurityComboBox,
                                         RelayUserEdit, RelayPasswordEdit, RelayPinEdit})
        w->setEnabled(on);
}

// Holds the checked input once the dialog was accepted. Before that, or after a cancel, it is
// still the default value, so callers look at the dialog's result first.
TAccountInput TAddNewAct::input() const {
    return result_;
}

// Enter moves the focus round the three name fields instead of reaching the dialog: display name,
// from name, from address, then the display name again. Returning true swallows the key.
bool TAddNewAct::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnter(event)) {
        if (watched == DisplayNameEdit) FromNameEdit->setFocus();
        if (watched == FromNameEdit) FromEmailEdit->setFocus();
        if (watched == FromEmailEdit) DisplayNameEdit->setFocus();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Save: collects the fields, lets the relay rules build the delivery settings, has the account
// rules check everything, and closes only when no field is at fault. In every other case the
// dialog stays open with the typed values in place.
void TAddNewAct::AddBtnClick() {
    TAccountInput in{S(DisplayNameEdit->text()), S(FromNameEdit->text()),
                     S(FromEmailEdit->text()),
                     {S(DkimKeyEdit->text()), S(DkimSelectorEdit->text()),
                      S(DkimDomainEdit->text())}};
    try {
        // Comes before the account check because that check needs the finished relay settings in
        // the input.
        in.Relay = relayRules_.Result(relayEdit(), protectPassword);
    } catch (const std::exception& e) {
        prompts_.Error(e.what());  // no key to protect the password with
        RelayPasswordEdit->setFocus();
        return;
    }
    // A row of 0 or more means change mode, so selected_ 2 passes true and 2, while -1 passes
    // false and -1. The row tells the rules which entry is being edited.
    TAccountField f = accounts_.CheckAccountInput(in, selected_ >= 0, selected_, prompts_);
    // Written back from the checked input, also when the check failed, so the fields show the very
    // texts that the check left in it.
    DisplayNameEdit->setText(Q(in.DisplayName));
    FromNameEdit->setText(Q(in.FromName));
    FromEmailEdit->setText(Q(in.FromEmail));
    switch (f) {
        case TAccountField::None:
            // Stored before accept(), because the caller reads input() as soon as the dialog has
            // returned.
            result_ = in;
            accept();
            return;
        case TAccountField::DisplayName: DisplayNameEdit->setFocus(); break;
        case TAccountField::FromName: FromNameEdit->setFocus(); break;
        case TAccountField::FromEmail: FromEmailEdit->setFocus(); break;
        case TAccountField::DkimSelector: DkimSelectorEdit->setFocus(); break;
        case TAccountField::RelayHost:
            RelayHostEdit->setFocus();
            break;
        case TAccountField::RelayPort:
            RelayPortSpin->setFocus();
            break;
        case TAccountField::RelayUser:
            RelayUserEdit->setFocus();
            break;
        case TAccountField::RelayPin:
            RelayPinEdit->setFocus();
            break;
    }
}

// ---------------------------------------------------------------------------------------------

TAccounts::TAccounts(TSendAccountsStore& store, QWidget* parent) : QDialog(parent), store_(store) {
    setObjectName("Accounts");
    setWindowTitle("Send Accounts");
    auto* grid = new QGridLayout(this);
    AccountsListBox = new QListWidget(this);
    AccountsListBox->setObjectName("AccountsListBox");
    AccountsListBox->setAccessibleName("Accounts");
    AccountsListBox->setMinimumSize(180, 200);
    // The list spans rows 0 to 6 beside the labels and fields, the buttons fill row 7 across both
    // columns, and the DKIM part starts at row 8.
    grid->addWidget(AccountsListBox, 0, 0, 7, 1);

    auto* defLabel = new QLabel("Current Default Account:", this);
    DefaultPanel = Panel(this, "DefaultPanel");
    DefaultPanel->setAccessibleName("Current Default Account:");
    auto* nameLabel = new QLabel("\"From\" Email Name:", this);
    FromNameEdit = new QLineEdit(this);
    FromNameEdit->setObjectName("FromNameEdit");
    FromNameEdit->setReadOnly(true);
    nameLabel->setBuddy(FromNameEdit);
    auto* mailLabel = new QLabel("\"From\" Email Address:", this);
    FromEmailEdit = new QLineEdit(this);
    FromEmailEdit->setObjectName("FromEmailEdit");
    FromEmailEdit->setReadOnly(true);
    mailLabel->setBuddy(FromEmailEdit);
    grid->addWidget(defLabel, 0, 1);
    grid->addWidget(DefaultPanel, 1, 1);
    grid->addWidget(nameLabel, 2, 1);
    grid->addWidget(FromNameEdit, 3, 1);
    grid->addWidget(mailLabel, 4, 1);
    grid->addWidget(FromEmailEdit, 5, 1);

    auto* addBtn = Button(this, "AddNewBtn", "Add New");
    auto* removeBtn = Button(this, "RemoveBtn", "Remove");
    auto* defaultBtn = Button(this, "SetDefaultBtn", "Set As Default");
    auto* changeBtn = Button(this, "UpDateBtn", "Change");
    auto* exitBtn = Button(this, "ExitBtn", "Exit");
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {addBtn, removeBtn, defaultBtn, changeBtn, exitBtn}) buttons->addWidget(b);
    grid->addLayout(buttons, 7, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    // DKIM: a key for the selected account, its record to publish, and the check of the
    // account's domain.
    auto* typeLabel = new QLabel("DKIM Key Type:", this);
    DkimKeyTypeBox = new QComboBox(this);
    DkimKeyTypeBox->setObjectName("DkimKeyTypeBox");
    DkimKeyTypeBox->addItems({"RSA 2048", "Ed25519"});
    typeLabel->setBuddy(DkimKeyTypeBox);
    CreateDkimKeyBtn = Button(this, "CreateDkimKeyBtn", "Create DKIM Key");
    CheckDomainBtn = Button(this, "CheckDomainBtn", "Check Sender Domain");
    auto* dkimButtons = new QHBoxLayout;
    dkimButtons->addWidget(typeLabel);
    dkimButtons->addWidget(DkimKeyTypeBox);
    dkimButtons->addWidget(CreateDkimKeyBtn);
    dkimButtons->addStretch();
    dkimButtons->addWidget(CheckDomainBtn);
    grid->addLayout(dkimButtons, 8, 0, 1, 2);
    auto* nameLabel2 = new QLabel("DKIM Record Name:", this);
    RecordNameEdit = new QLineEdit(this);
    RecordNameEdit->setObjectName("RecordNameEdit");
    RecordNameEdit->setReadOnly(true);
    nameLabel2->setBuddy(RecordNameEdit);
    auto* valueLabel = new QLabel("DKIM Record (TXT):", this);
    RecordValueEdit = new QPlainTextEdit(this);
    RecordValueEdit->setObjectName("RecordValueEdit");
    RecordValueEdit->setReadOnly(true);
    RecordValueEdit->setMaximumHeight(80);
    valueLabel->setBuddy(RecordValueEdit);
    RecordValueEdit->setAccessibleName("DKIM Record (TXT):");
    CopyRecordBtn = Button(this, "CopyRecordBtn", "Copy");
    // There is nothing to copy until CreateDkimKeyBtnClick() has filled in a record, which enables
    // the button.
    CopyRecordBtn->setEnabled(false);
    auto* checkLabel = new QLabel("Sender Domain Check:", this);
    CheckResultEdit = new QPlainTextEdit(this);
    CheckResultEdit->setObjectName("CheckResultEdit");
    CheckResultEdit->setReadOnly(true);
    CheckResultEdit->setAccessibleName("Sender Domain Check:");
    checkLabel->setBuddy(CheckResultEdit);
    grid->addWidget(nameLabel2, 9, 0);
    grid->addWidget(RecordNameEdit, 9, 1);
    grid->addWidget(valueLabel, 10, 0);
    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(RecordValueEdit, 1);
    valueRow->addWidget(CopyRecordBtn);
    grid->addLayout(valueRow, 10, 1);
    grid->addWidget(checkLabel, 11, 0);
    grid->addWidget(CheckResultEdit, 11, 1);

    // A queued slot runs from the event loop after the click has been fully handled. The dialogs
    // and message boxes these commands open therefore don't run nested inside the button's or the
    // list's own event handling.
    const auto queued = Qt::QueuedConnection;
    connect(addBtn, &QPushButton::clicked, this, &TAccounts::AddNewBtnClick, queued);
    connect(removeBtn, &QPushButton::clicked, this, &TAccounts::RemoveBtnClick, queued);
    connect(defaultBtn, &QPushButton::clicked, this, &TAccounts::SetDefaultBtnClick, queued);
    connect(changeBtn, &QPushButton::clicked, this, &TAccounts::UpDateBtnClick, queued);
    connect(exitBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CreateDkimKeyBtn, &QPushButton::clicked, this, &TAccounts::CreateDkimKeyBtnClick,
            queued);
    connect(CopyRecordBtn, &QPushButton::clicked, this, &TAccounts::CopyRecordBtnClick);
    connect(CheckDomainBtn, &QPushButton::clicked, this, &TAccounts::CheckDomainBtnClick);
    connect(AccountsListBox, &QListWidget::currentRowChanged, this,
            &TAccounts::ShowSelectedAccount);
    connect(AccountsListBox, &QListWidget::itemDoubleClicked, this, &TAccounts::UpDateBtnClick,
            queued);
    // The two text fields are filtered too, so Delete and Escape act on the selected account
    // wherever the focus is among the three. The fields are read-only, so Delete has no editing
    // meaning there.
    for (QWidget* w : {static_cast<QWidget*>(AccountsListBox), static_cast<QWidget*>(FromNameEdit),
                       static_cast<QWidget*>(FromEmailEdit)})
        w->installEventFilter(this);
    fillList();
}

// Prompts set with setPrompts() win. Otherwise a Qt version with this window as parent is made at
// first use and kept, so the returned reference stays valid as long as the dialog does.
TUserPrompts& TAccounts::prompts() {
    if (prompts_) return *prompts_;
    if (!ownPrompts_) ownPrompts_ = std::make_unique<TQtPrompts>(this);
    return *ownPrompts_;
}

// Rebuilds the list and the default account's name from the store. The selection is lost in the
// process, so callers that need one call selectRow() afterwards.
void TAccounts::fillList() {
    const TSendAccounts& a = store_.Accounts;
    // Clearing and refilling would emit currentRowChanged with the list half built, and
    // ShowSelectedAccount() would then run for rows that don't match yet.
    AccountsListBox->blockSignals(true);
    AccountsListBox->clear();
    // Items are added in account order, which is what lets a list row serve as an account index.
    // Field 1 is the name shown; ShowSelectedAccount() reads 2 and 3 for the sender's name and
    // address.
    for (int i = 0; i < a.Count(); ++i) AccountsListBox->addItem(Q(a.Field(i, 1)));
    AccountsListBox->blockSignals(false);
    DefaultPanel->setText(Q(a.DefaultAccountName()));
    DefaultPanel->setAccessibleDescription(DefaultPanel->text());  // read after the caption
}

// Qt keeps the current item and the selection apart: an item can hold the keyboard focus without
// being selected. Only an item that is both counts here; anything else gives -1.
int TAccounts::selectedRow() const {
    QListWidgetItem* item = AccountsListBox->currentItem();
    return item && item->isSelected() ? AccountsListBox->row(item) : -1;
}

// A row outside the list leaves the selection alone and only refreshes the details, so callers may
// pass on a row from the store without testing it, even for an empty list.
void TAccounts::selectRow(int row) {
    if (row >= 0 && row < AccountsListBox->count()) {
        AccountsListBox->setCurrentRow(row);
        AccountsListBox->item(row)->setSelected(true);
    }
    // Called directly because currentRowChanged stays silent when the row was current already, as
    // after making a DKIM key for the selected account.
    ShowSelectedAccount();
}

// With nothing selected the row is -1 and goes to Field() as it is, so Field() has to accept that
// value.
void TAccounts::ShowSelectedAccount() {
    int row = selectedRow();
    FromNameEdit->setText(Q(store_.Accounts.Field(row, 2)));
    FromEmailEdit->setText(Q(store_.Accounts.Field(row, 3)));
}

// Refills the list on showing, since the store may have changed after the constructor filled it,
// and starts on the first account. The last call also brings the detail fields up to date when the
// list is empty.
void TAccounts::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    fillList();
    if (AccountsListBox->count() > 0) selectRow(0);
    AccountsListBox->setFocus();
    ShowSelectedAccount();
}

// Delete removes the selected account and Escape closes the window as accepted. Without a selected
// row both keys take Qt's normal path, where Escape rejects the dialog instead.
bool TAccounts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && AccountsListBox->count() > 0 && selectedRow() >= 0) {
        int k = static_cast<QKeyEvent*>(event)->key();
        if (k == Qt::Key_Delete) {
            // Queued for the same reason as the button's connection: the removal may open a box,
            // and the key event should be finished by then.
            QMetaObject::invokeMethod(this, &TAccounts::RemoveBtnClick, Qt::QueuedConnection);
            return true;
        }
        if (k == Qt::Key_Escape) {
            accept();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Called after the list has been refilled, so the window already shows the accounts as the store
// holds them when the message about the failed save appears.
void TAccounts::reportSaveError() {
    if (store_.LastSaveError) prompts().Error(*store_.LastSaveError);
}

void TAccounts::AddNewBtnClick() {
    TAddNewAct dlg(store_.Accounts, -1, prompts(), this);
    // The callback reports whether the store took the entry. It returns false when AddNew() gives
    // no row, and in that case neither the list nor the selection is touched.
    EditUntilTaken(dlg, runDialog, [this](const TAccountInput& texts) {
        auto row = store_.AddNew(texts, prompts());
        if (!row) return false;
        fillList();
        selectRow(*row);
        reportSaveError();
        return true;
    });
}

void TAccounts::UpDateBtnClick() {
    int sel = selectedRow();
    // Has to pass before AccountAt() and RelayAt() are called, since the row may be -1 here.
    if (!store_.Accounts.CanChange(sel, prompts())) return;
    TAddNewAct dlg(store_.Accounts, sel, prompts(), this);
    TAccountIdentity a = store_.Accounts.AccountAt(sel);
    // The order follows the members of TAccountInput: the three texts, the DKIM settings, then the
    // relay settings.
    dlg.setInput({a.Name, a.FromName, a.FromEmail, a.Dkim, store_.Accounts.RelayAt(sel)});
    int result = runDialog ? runDialog(dlg) : dlg.exec();
    if (result == QDialog::Accepted) {
        // The store returns the row to select, which need not be the old one, so the code below
        // uses that and not sel.
        int row = store_.Change(sel, dlg.input());
        fillList();
        selectRow(row);
        AccountsListBox->setFocus();
        reportSaveError();
    }
    // Also reached after a cancel, where it merely shows the unchanged account again.
    ShowSelectedAccount();
}

// An empty result from the store means nothing was removed, and the window stays as it is.
// Otherwise the value is the row to select next.
void TAccounts::RemoveBtnClick() {
    auto next = store_.Remove(selectedRow(), prompts());
    if (!next) return;
    fillList();
    selectRow(*next);
    AccountsListBox->setFocus();
    ShowSelectedAccount();
    reportSaveError();
}

void TAccounts::SetDefaultBtnClick() {
    int sel = selectedRow();
    if (!store_.SetAsDefault(sel, prompts())) return;
    // Refilling updates the default account's name but drops the selection, so the same row is
    // selected again afterwards.
    fillList();
    selectRow(sel);
    AccountsListBox->setFocus();
    reportSaveError();
}

// Makes a signing key for the selected account and shows the DNS record to publish. This runs on
// the window's thread, so the window doesn't respond until the key is made.
void TAccounts::CreateDkimKeyBtnClick() {
    const int sel = selectedRow();
    if (sel < 0) {
        prompts().Error("Select an entry on list to make its DKIM key!");
        return;
    }
    const TAccountIdentity before = store_.Accounts.AccountAt(sel);
    // Asked only when the account already names a key file. It comes before the busy cursor is
    // set, so the question appears with the normal cursor.
    if (!before.Dkim.KeyFile.empty() &&
        !prompts().Ask("This account signs with " + before.Dkim.KeyFile +
                           " already. Make a new key (the old record stops working once the new "
                           "one is published)?"))
        return;
    // Declared outside the try block so that the catch branch can still release it before its
    // message box opens.
    TBusyCursor busy;
    try {
        // Index 1 is Ed25519, matching the order of the combo's items; any other index, including
        // -1 for no choice, makes an RSA key.
        const TDkimKeyMade made = store_.CreateDkimKey(
            sel, DkimKeyTypeBox->currentIndex() == 1 ? TDkimKeyType::Ed25519 : TDkimKeyType::Rsa,
            DkimFolder);
        busy.release();
        RecordNameEdit->setText(Q(made.RecordName));
        RecordValueEdit->setPlainText(Q(made.RecordValue));
        CopyRecordBtn->setEnabled(true);
        selectRow(sel);
        reportSaveError();
    } catch (const std::exception& e) {
        busy.release();
        prompts().Error(e.what());
    }
}

void TAccounts::CopyRecordBtnClick() {
    QApplication::clipboard()->setText(RecordValueEdit->toPlainText());
}

// Starts the check of the selected account's domain and returns at once; the text arrives later in
// CheckResultEdit.
void TAccounts::CheckDomainBtnClick() {
    const int sel = selectedRow();
    if (sel < 0) {
        prompts().Error("Select an entry on list to check its domain!");
        return;
    }
    // Everything the worker needs is gathered here, on the window's thread. The thread gets its
    // own copy of the request and of the check function, so it reads neither the store nor the
    // widgets.
    const TDomainCheckRequest request = DomainCheckRequest(store_.Accounts, sel, NameServer,
                                                           NameServerPort, NameServerTimeOut);
    checking_ = true;
    // Disabled until the result is in, so the button can't start a second check whose answer would
    // overwrite the first.
    CheckDomainBtn->setEnabled(false);
    CheckResultEdit->setPlainText(Q("Checking " + request.Domain + " ..."));
    // The lookups wait on the network: on a thread of their own, the result comes back as a
    // queued event (dropped when the window is gone by then).
    QPointer<TAccounts> window(this);
    std::thread([window, request, check = domainCheck] {
        std::string text;
        try {
            text = check(request);
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the program, so its message
            // becomes the result text and takes the same way back to the window.
            text = e.what();
        }
        // Posted to the application object, which lives on the GUI thread, and not to the dialog,
        // which may be gone already. The window pointer is then tested and used on the thread that
        // also destroys the window, so it can't disappear between the two.
        QMetaObject::invokeMethod(
            qApp,
            [window, text] {
                if (!window) return;
                window->checking_ = false;
                window->CheckDomainBtn->setEnabled(true);
                window->CheckResultEdit->setPlainText(Q(text));
            },
            Qt::QueuedConnection);
    }).detach();
}

// ---------------------------------------------------------------------------------------------

TAccountSelectionFrm::TAccountSelectionFrm(TSendAccountsStore& store, QWidget* parent)
    : QDialog(parent), store_(store) {
    setObjectName("AccountSelectionFrm");
    setWindowTitle("Account Selection:");
    auto* grid = new QGridLayout(this);
    auto* curLabel = new QLabel("Using Current:", this);
    CurrentAccountPanel = Panel(this, "CurrentAccountPanel");
    CurrentAccountPanel->setAccessibleName("Using Current:");
    // The account in use comes from InUse, separate from the stored default shown further down;
    // the two can differ.
    CurrentAccountPanel->setText(Q(store_.InUse.Name));
    CurrentAccountPanel->setAccessibleDescription(CurrentAccountPanel->text());
    AccountsListBox = new QListWidget(this);
    AccountsListBox->setObjectName("AccountsListBox");
    AccountsListBox->setAccessibleName("Accounts");
    // Filled once, in account order, so that the row picked later is valid as an index for
    // UseSelected().
    for (int i = 0; i < store_.Accounts.Count(); ++i)
        AccountsListBox->addItem(Q(store_.Accounts.Field(i, 1)));
    auto* defLabel = new QLabel("Current Default:", this);
    CurrentDefaultPanel = Panel(this, "CurrentDefaultPanel");
    CurrentDefaultPanel->setAccessibleName("Current Default:");
    CurrentDefaultPanel->setText(Q(store_.Accounts.DefaultAccountName()));
    CurrentDefaultPanel->setAccessibleDescription(CurrentDefaultPanel->text());
    auto* useCurrent = Button(this, "UseCurrentBtn", "Use Current");
    auto* useDefault = Button(this, "UseDefaultBtn", "Use Default");
    auto* useSelected = Button(this, "UseSelectedBtn", "Use Selected");
    auto* cancel = Button(this, "CancelBtn", "EXIT");
    grid->addWidget(curLabel, 0, 0);
    grid->addWidget(CurrentAccountPanel, 0, 1);
    grid->addWidget(AccountsListBox, 1, 0, 1, 2);
    grid->addWidget(defLabel, 2, 0);
    grid->addWidget(CurrentDefaultPanel, 2, 1);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {useCurrent, useDefault, useSelected, cancel}) buttons->addWidget(b);
    grid->addLayout(buttons, 3, 0, 1, 2);
    // Keeping the current account needs no change in the store, so this button does the same as
    // EXIT: it closes the dialog as rejected.
    connect(useCurrent, &QPushButton::clicked, this, &QDialog::reject);
    connect(useDefault, &QPushButton::clicked, this, &TAccountSelectionFrm::UseDefaultBtnClick);
    connect(useSelected, &QPushButton::clicked, this, &TAccountSelectionFrm::UseSelectedBtnClick);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Activating an item, by Enter or by a click or double click depending on the platform, works
    // like Use Selected.
    connect(AccountsListBox, &QListWidget::itemActivated, this,
            &TAccountSelectionFrm::UseSelectedBtnClick);
}

void TAccountSelectionFrm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    int row = store_.SelectionRow();
    // A negative row means there is no entry to preselect; the list then keeps whatever current
    // row it has.
    if (row >= 0) AccountsListBox->setCurrentRow(row);
    AccountsListBox->setFocus();
}

void TAccountSelectionFrm::UseDefaultBtnClick() {
    store_.UseDefault();
    accept();
}

void TAccountSelectionFrm::UseSelectedBtnClick() {
    int row = AccountsListBox->currentRow();
    // Without a current row the dialog stays open and the store is untouched, so the user can
    // still pick an account or leave.
    if (row < 0) return;
    store_.UseSelected(row);
    accept();
}

}  // namespace zp::gui
