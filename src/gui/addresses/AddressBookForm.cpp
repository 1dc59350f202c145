/*
 * Runs the address book dialog, with the widgets here and the rows in data_. While the user works,
 * the selection lives in the views, so commands that act on selected rows first copy it into the
 * data, then call the rule functions, then push the outcome back through refreshContacts or
 * refreshList. A drag between lists carries only the id of its source list, and the drop handler
 * changes the data. state_ holds the mode, and applyMode must run after it changes to show the
 * matching panels. Closing by button, Escape or the window frame passes through finishClose, which
 * saves and then calls onClosed.
 */
#include "addresses/AddressBookForm.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "addresses/LoadFromFileForm.h"
#include "addresses/RowListModel.h"
#include "common/BusyCursor.h"
#include "common/QtPrompts.h"
#include "common/Strings.h"

namespace zp::gui {

namespace {

// The recipient lists use their array index, 0 to 2, as drag id, so the contact listing takes the
// next number. It must stay outside 0 to 2, because the drop handlers tell contacts from
// recipients by it.
constexpr int kListingId = 3;

// The type test has to come first, since the cast is valid only for key events. Key_Return is the
// main key and Key_Enter the one on the keypad.
bool IsEnter(QEvent* e) {
    if (e->type() != QEvent::KeyPress) return false;
    int k = static_cast<QKeyEvent*>(e)->key();
    return k == Qt::Key_Return || k == Qt::Key_Enter;
}

// The trash can: takes drops from all four lists.
class TTrashCan : public QLabel {
  public:
    // Gets the id of the list the drag started from. It may be left unset, in which case a drop is
    // accepted but has no effect.
    std::function<void(int)> dropped;
    explicit TTrashCan(QWidget* parent) : QLabel(parent) {
        setObjectName("TrashCan");
        setAccessibleName("Trash can");
        setToolTip("Drop items you want to delete here!");
        QIcon icon = style()->standardIcon(QStyle::SP_TrashIcon);
        if (icon.isNull())
            setText("Trash");
        else
            setPixmap(icon.pixmap(32, 32));
        setAlignment(Qt::AlignCenter);
        setFrameShape(QFrame::Box);
        setMinimumSize(48, 48);
        setAcceptDrops(true);
    }

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (e->mimeData()->hasFormat(kRowListMime)) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        bool ok = false;
        // The payload is the source list's id written as decimal text. If it does not parse, the
        // drop is left unaccepted.
        int source = e->mimeData()->data(kRowListMime).toInt(&ok);
        if (!ok) return;
        e->acceptProposedAction();
        if (dropped) dropped(source);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TRowListView::TRowListView(int id, QWidget* parent) : QListView(parent), id_(id) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    // No insertion mark is drawn because the drop position is not used: dropEvent hands on the
    // source id and nothing about the row under the cursor.
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setUniformItemSizes(true);  // a hundred thousand rows lay out at once
}

// Returns -1 for missing data, a foreign format or text that is not a number, so callers need only
// test for s >= 0.
int TRowListView::sourceOf(const QMimeData* m) const {
    if (!m || !m->hasFormat(kRowListMime)) return -1;
    bool ok = false;
    int s = m->data(kRowListMime).toInt(&ok);
    return ok ? s : -1;
}

// Without an acceptsFrom callback the list refuses every drag.
void TRowListView::dragEnterEvent(QDragEnterEvent* e) {
    int s = sourceOf(e->mimeData());
    if (s >= 0 && acceptsFrom && acceptsFrom(s))
        e->acceptProposedAction();
    else
        e->ignore();
}

// Repeats the test of dragEnterEvent, because the base view would otherwise decide by the model
// and the row under the cursor.
void TRowListView::dragMoveEvent(QDragMoveEvent* e) {
    int s = sourceOf(e->mimeData());
    if (s >= 0 && acceptsFrom && acceptsFrom(s))
        e->acceptProposedAction();
    else
        e->ignore();
}

void TRowListView::dropEvent(QDropEvent* e) {
    int s = sourceOf(e->mimeData());
    if (s < 0 || !acceptsFrom || !acceptsFrom(s)) return;
    // The rows move through the data, not through the view's own drop handling.
    e->setDropAction(Qt::CopyAction);
    // Plain accept() keeps the copy action set above, whereas acceptProposedAction() would restore
    // the proposed one. If the drag ended as a move, the view it came from would go on to remove
    // its selected rows itself.
    e->accept();
    if (dropped) {
        // The callback runs from the event loop, after the drop event has returned, since it
        // rebuilds the models of the views involved and may open a prompt. The lambda owns a copy
        // of the function, and Qt discards the call if this view is destroyed first.
        auto f = dropped;
        QMetaObject::invokeMethod(this, [f, s] { f(s); }, Qt::QueuedConnection);
    }
}

void TRowListView::keyPressEvent(QKeyEvent* e) {
    // With no callback set, Delete goes to the base view like other keys.
    if (e->key() == Qt::Key_Delete && deletePressed) {
        deletePressed();
        return;
    }
    QListView::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------

TAddressBookForm::TAddressBookForm(const std::filesystem::path& file, QWidget* parent)
    : QDialog(parent), data_(file) {
    setObjectName("AddressBookForm");
    setWindowTitle("Email Address Book");
    // Loading comes before the models are created, so they start on filled lists without a
    // rowsChanged call. A failure is only kept in LoadMessage; nothing is shown from here.
    LoadMessage = data_.Load();

    auto* grid = new QGridLayout(this);

    // Top left in recipient mode: the typed address.
    sendToPanel_ = new QWidget(this);
    sendToPanel_->setObjectName("ZelvaSendLeftTopPanel");
    auto* stl = new QVBoxLayout(sendToPanel_);
    stl->setContentsMargins(0, 0, 0, 0);
    auto* sendToLabel = new QLabel("Type email address or choose from list:", sendToPanel_);
    sendToEdit_ = new QLineEdit(sendToPanel_);
    sendToEdit_->setObjectName("SendToEdit");
    sendToLabel->setBuddy(sendToEdit_);
    // The filter serves two purposes: focus arriving here marks the typed address as the source
    // for AddRecipients, and Enter adds it.
    sendToEdit_->installEventFilter(this);
    stl->addWidget(sendToLabel);
    stl->addWidget(sendToEdit_);
    grid->addWidget(sendToPanel_, 0, 0, 1, 3);

    // Left: the listing (or the instructions while a new contact is entered).
    auto* left = new QWidget(this);
    auto* ll = new QVBoxLayout(left);
    ll->setContentsMargins(0, 0, 0, 0);
    leftTopLabel_ = new QLabel(kListingHeader, left);
    leftTopLabel_->setObjectName("LeftTopLabel");
    QFont hf = leftTopLabel_->font();
    hf.setBold(true);
    leftTopLabel_->setFont(hf);
    ll->addWidget(leftTopLabel_);
    leftStack_ = new QStackedWidget(left);
    listing_ = new TRowListView(kListingId, leftStack_);
    listing_->setObjectName("AddressListBox");
    listing_->setAccessibleName("Address Listing");
    contactsModel_ = new TRowListModel(data_.Book.Contacts, kListingId, false, this);
    listing_->setModel(contactsModel_);
    listing_->installEventFilter(this);
    // Page 0 of the stack; the instructions added below become page 1. applyMode and finishClose
    // select pages by these numbers, so the order of the two addWidget calls matters.
    leftStack_->addWidget(listing_);
    auto* instructions = new QWidget(leftStack_);
    instructions->setObjectName("InstructionsPanel");
    auto* il = new QVBoxLayout(instructions);
    auto* it = new QLabel("INSTRUCTIONS", instructions);
    it->setFont(hf);
    auto* i1 = new QLabel(
        "  Type in the name you wish to use for this address then fill in the fields on the "
        "right side.",
        instructions);
    auto* i2 = new QLabel(
        "  Once you are finished click on \"Save Change\" OR click on \"Cancel\" to disregard "
        "this new entry.",
        instructions);
    i1->setWordWrap(true);
    i2->setWordWrap(true);
    auto* cancelEntry = new QPushButton("Cancel", instructions);
    cancelEntry->setObjectName("CancelEntryBtn");
    il->addWidget(it);
    il->addWidget(i1);
    il->addWidget(i2);
    il->addWidget(cancelEntry, 0, Qt::AlignLeft);
    il->addStretch();
    leftStack_->addWidget(instructions);
    ll->addWidget(leftStack_, 1);
    auto* entryPanel = new QWidget(left);
    entryPanel->setObjectName("AddEntryPanel");
    auto* el = new QVBoxLayout(entryPanel);
    el->setContentsMargins(0, 0, 0, 0);
    totalLabel_ = new QLabel("0 Total addresses on file", entryPanel);
    totalLabel_->setObjectName("TotalLabel");
    AddEntryEdit = new QLineEdit(entryPanel);
    AddEntryEdit->setObjectName("AddEntryEdit");
    AddEntryEdit->setAccessibleName("Name");
    AddEntryEdit->hide();
    el->addWidget(totalLabel_);
    el->addWidget(AddEntryEdit);
    ll->addWidget(entryPanel);
    auto* lb = new QHBoxLayout;
    newBtn_ = new QPushButton("New", left);
    newBtn_->setObjectName("NewContactBtn");
    deleteBtn_ = new QPushButton("Delete", left);
    deleteBtn_->setObjectName("DeleteContactBtn");
    renameBtn_ = new QPushButton("Rename", left);
    renameBtn_->setObjectName("RenameContactBtn");
    lb->addWidget(newBtn_);
    lb->addWidget(deleteBtn_);
    lb->addWidget(renameBtn_);
    ll->addLayout(lb);
    grid->addWidget(left, 1, 0);

    // Centre strip: trash can and the three target buttons.
    auto* centre = new QWidget(this);
    auto* cl = new QVBoxLayout(centre);
    cl->setContentsMargins(0, 0, 0, 0);
    auto* trash = new TTrashCan(centre);
    cl->addStretch();
    cl->addWidget(trash);
    const char* btnCaptions[3] = {"&To:", "&Cc:", "&Bcc:"};
    const char* btnNames[3] = {"To_Btn", "Cc_Btn", "Bcc_Btn"};
    // The index is the button number and the recipient list's id at once: i = 1 is "Cc_Btn" and
    // fills data_.Lists[1].
    for (int i = 0; i < 3; ++i) {
        targetBtns_[i] = new QPushButton(btnCaptions[i], centre);
        targetBtns_[i]->setObjectName(btnNames[i]);
        // Like a tool button: pressing it leaves the focus where it was, so that the typed
        // address (focus in SendToEdit) and the selected contacts (focus in the listing) can
        // be told apart. The mnemonics reach them from the keyboard.
        targetBtns_[i]->setFocusPolicy(Qt::NoFocus);
        cl->addWidget(targetBtns_[i]);
        // Queued, so that the button has finished handling the click before AddRecipients can open
        // a prompt.
        connect(targetBtns_[i], &QPushButton::clicked, this, [this, i] { AddRecipients(i); },
                Qt::QueuedConnection);
    }
    cl->addStretch();
    grid->addWidget(centre, 1, 1);

    // Right: the contact's fields (plain mode) or the recipient lists.
    auto* right = new QWidget(this);
    auto* rl = new QVBoxLayout(right);
    rl->setContentsMargins(0, 0, 0, 0);
    fieldsPanel_ = new QWidget(right);
    auto* fl = new QFormLayout(fieldsPanel_);
    EmailEdit = new QLineEdit(fieldsPanel_);
    EmailEdit->setObjectName("EmailEdit");
    HomePhoneEdit = new QLineEdit(fieldsPanel_);
    HomePhoneEdit->setObjectName("HomePhoneEdit");
    WorkPhoneEdit = new QLineEdit(fieldsPanel_);
    WorkPhoneEdit->setObjectName("WorkPhoneEdit");
    FaxPhoneEdit = new QLineEdit(fieldsPanel_);
    FaxPhoneEdit->setObjectName("FaxPhoneEdit");
    fl->addRow("Email Address", EmailEdit);
    fl->addRow("Home Phone", HomePhoneEdit);
    fl->addRow("Work Phone", WorkPhoneEdit);
    fl->addRow("Fax Phone", FaxPhoneEdit);
    // Lets eventFilter turn Enter into a step to the next field.
    for (QLineEdit* e : {AddEntryEdit, EmailEdit, HomePhoneEdit, WorkPhoneEdit, FaxPhoneEdit})
        e->installEventFilter(this);
    rl->addWidget(fieldsPanel_);
    rl->addStretch();

    recipientPanel_ = new QWidget(right);
    recipientPanel_->setObjectName("ZelvaSendListingsPanel");
    auto* rpl = new QGridLayout(recipientPanel_);
    rpl->setContentsMargins(0, 0, 0, 0);
    auto* sending = new QLabel("Sending To", recipientPanel_);
    sending->setFont(hf);
    rpl->addWidget(sending, 0, 0, 1, 2);
    const char* names[3] = {"To", "Cc", "Bcc"};
    const char* listNames[3] = {"ToListBox", "CcListBox", "BccListBox"};
    for (int i = 0; i < 3; ++i) {
        const QString n = names[i];
        lists_[i] = new TRowListView(i, recipientPanel_);
        lists_[i]->setObjectName(listNames[i]);
        lists_[i]->setAccessibleName(n + " list");
        listModels_[i] = new TRowListModel(data_.Lists[static_cast<std::size_t>(i)], i, true, this);
        lists_[i]->setModel(listModels_[i]);
        // A list takes rows from the other two and from the contact listing, but not from itself:
        // list 0 accepts 1, 2 and 3.
        lists_[i]->acceptsFrom = [i](int source) { return source != i; };
        lists_[i]->dropped = [this, i](int source) { dropOnList(i, source); };
        // The flag tells the removal rule that the key was used; a drop on the trash can reaches
        // the same method with false.
        lists_[i]->deletePressed = [this, i] { removeRecipients(i, true); };
        auto* buttons = new QVBoxLayout;
        auto* clear = new QPushButton("Clear", recipientPanel_);
        clear->setObjectName(n + "ClearBtn");
        clear->setAccessibleName("Clear " + n);
        clear->setToolTip("Clears all '" + n + "' recipients");
        auto* open = new QPushButton("Open", recipientPanel_);
        open->setObjectName(n + "OpenBtn");
        open->setAccessibleName("Open " + n);
        open->setToolTip("Add recipients in '" + n + "' list from address file");
        auto* save = new QPushButton("Save", recipientPanel_);
        save->setObjectName(n + "SaveBtn");
        save->setAccessibleName("Save " + n);
        save->setToolTip("Save '" + n + "' Addesses to file");
        for (QPushButton* b : {clear, open, save}) {
            // Push buttons in a QDialog are auto-default otherwise, and Enter could then press one
            // of them.
            b->setAutoDefault(false);
            buttons->addWidget(b);
        }
        buttons->addStretch();
        auto* label = new QLabel(n + ":", recipientPanel_);
        // Row 0 holds the heading and each list uses two rows after it, caption then view. For i =
        // 2 the caption is in row 5 and the list in row 6.
        rpl->addWidget(label, 1 + 2 * i, 0, 1, 2);
        rpl->addWidget(lists_[i], 2 + 2 * i, 0);
        rpl->addLayout(buttons, 2 + 2 * i, 1);
        const auto queued = Qt::QueuedConnection;
        connect(clear, &QPushButton::clicked, this, [this, i] { ClearList(i); }, queued);
        connect(open, &QPushButton::clicked, this, [this, i] { OpenListFile(i, false); }, queued);
        connect(save, &QPushButton::clicked, this, [this, i] { OpenListFile(i, true); }, queued);
        // Only the current row is recorded on a click. The selected rows, and a current row moved
        // by keyboard, are read by syncRecipientSelection when a command needs them.
        connect(lists_[i], &QListView::clicked, this, [this, i](const QModelIndex& ix) {
            data_.Lists[static_cast<std::size_t>(i)].Current = ix.row();
        });
    }
    rl->addWidget(recipientPanel_, 1);
    grid->addWidget(right, 1, 2);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    saveBtn_ = new QPushButton("Save", this);
    saveBtn_->setObjectName("SaveChangeBtn");
    closeBtn_ = new QPushButton("Exit", this);
    closeBtn_->setObjectName("CloseBtn");
    for (QPushButton* b : {saveBtn_, closeBtn_, newBtn_, deleteBtn_, renameBtn_, cancelEntry})
        b->setAutoDefault(false);
    bottom->addWidget(saveBtn_);
    bottom->addWidget(closeBtn_);
    grid->addLayout(bottom, 2, 0, 1, 3);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 2);

    // The listing takes drops only from itself (and does nothing with them).
    listing_->acceptsFrom = [](int source) { return source == kListingId; };
    listing_->dropped = [](int) {};
    listing_->deletePressed = [this] { DeleteContactBtnClick(); };
    trash->dropped = [this](int source) { dropOnTrash(source); };

    const auto queued = Qt::QueuedConnection;
    // New and Cancel are connected directly as they only rearrange the form. The queued commands
    // below may open prompts or close the window, so they wait until the click has been handled.
    connect(newBtn_, &QPushButton::clicked, this, &TAddressBookForm::NewContactBtnClick);
    connect(deleteBtn_, &QPushButton::clicked, this, &TAddressBookForm::DeleteContactBtnClick, queued);
    connect(renameBtn_, &QPushButton::clicked, this, &TAddressBookForm::RenameContactBtnClick, queued);
    connect(saveBtn_, &QPushButton::clicked, this, &TAddressBookForm::SaveChangeBtnClick, queued);
    connect(cancelEntry, &QPushButton::clicked, this, &TAddressBookForm::CancelEntryBtnClick);
    connect(closeBtn_, &QPushButton::clicked, this, &TAddressBookForm::CloseBtnClick, queued);
    // Must come after setModel, which gives the view a new selection model; setting another model
    // later would leave this connection on the old one. The handler also fires when code moves the
    // current row, for example from selectContact.
    connect(listing_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& cur) {
                data_.Book.Contacts.Current = cur.isValid() ? cur.row() : -1;
                ShowContact();
            });
    // Clearing typedLast_ makes AddRecipients take the selected contacts even if the address field
    // was used last. The contacts go to the list the window was opened for.
    connect(listing_, &QListView::doubleClicked, this, [this] {
        if (state_.RecipientMode && data_.Book.Contacts.Current >= 0) {
            typedLast_ = false;
            AddRecipients(state_.TargetList);
        }
    }, queued);

    // Creation: the first contact selected.
    if (!data_.Book.Contacts.Empty()) selectContact(0);
    UpdateTotal();
    ShowContact();
    applyMode();
    resize(640, 460);
}

TAddressBookForm::~TAddressBookForm() = default;

// Prompts set from outside take precedence and are not owned. Otherwise the Qt ones are created on
// first use and kept for the life of the form.
TUserPrompts& TAddressBookForm::prompts() {
    if (prompts_) return *prompts_;
    if (!ownPrompts_) ownPrompts_ = std::make_unique<TQtPrompts>(this);
    return *ownPrompts_;
}

// Derives visibility, header and stack page from state_ alone, so it can be repeated at will.
void TAddressBookForm::applyMode() {
    const bool rec = state_.RecipientMode;
    sendToPanel_->setVisible(rec);
    recipientPanel_->setVisible(rec);
    fieldsPanel_->setVisible(!rec);
    for (QPushButton* b : targetBtns_) b->setVisible(rec);
    leftTopLabel_->setText(state_.Header());
    leftStack_->setCurrentIndex(state_.NewEntryMode ? 1 : 0);
    AddEntryEdit->setVisible(state_.NewEntryMode);
    // Focus set while the window is still hidden delivers no FocusIn yet, so the flag is set by
    // hand as well. Without it the first click on a target button could act on the listing instead
    // of the address field.
    if (rec) {
        sendToEdit_->setFocus();
        typedLast_ = true;
    }
}

void TAddressBookForm::ShowForRecipients(int which) {
    {
        // The block ends the busy cursor before exec, which does not return until the window
        // closes.
        TBusyCursor busy;
        state_.OpenForRecipients(which);
        for (int i = 0; i < 3; ++i) refreshList(i);
        applyMode();
    }
    exec();
}

void TAddressBookForm::ShowPlain() {
    state_.OpenPlain();
    applyMode();
    exec();
}

// The form is reused, so closing_ has to be reset at each opening. If it stayed true from the last
// close, closeEvent would skip finishClose and the changes would not be saved.
int TAddressBookForm::exec() {
    closing_ = false;
    if (state_.RecipientMode) sendToEdit_->setFocus();
    return QDialog::exec();
}

void TAddressBookForm::listsChanged() {
    for (int i = 0; i < 3; ++i) refreshList(i);
}

// Carries rows, selection and current row from the data to the listing, the opposite of
// syncSelection. A command must therefore have synchronised before it changed the data, or an old
// selection is brought back.
void TAddressBookForm::refreshContacts() {
    contactsModel_->rowsChanged();
    const auto& c = data_.Book.Contacts;
    QItemSelection sel;
    for (int i : c.SelectedIndexes()) {
        QModelIndex ix = contactsModel_->index(i);
        sel.select(ix, ix);
    }
    listing_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    // NoUpdate moves the current row without touching the selection just restored.
    if (c.Current >= 0)
        listing_->selectionModel()->setCurrentIndex(contactsModel_->index(c.Current),
                                                    QItemSelectionModel::NoUpdate);
}

// The counterpart of refreshContacts for one recipient list. It also scrolls to the current row,
// unless selectCurrent is false or there is no current row.
void TAddressBookForm::refreshList(int list, bool selectCurrent) {
    TRowListModel* m = listModels_[list];
    const TRecipientList& l = data_.Lists[static_cast<std::size_t>(list)];
    m->rowsChanged();
    QItemSelection sel;
    for (int i : l.SelectedIndexes()) sel.select(m->index(i), m->index(i));
    lists_[list]->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    if (selectCurrent && l.Current >= 0) {
        lists_[list]->selectionModel()->setCurrentIndex(m->index(l.Current),
                                                        QItemSelectionModel::NoUpdate);
        lists_[list]->scrollTo(m->index(l.Current));
    }
}

namespace {
// The selected rows of a list view, from the selection's ranges (a whole list selected is one
// range, not a hundred thousand indexes).
std::vector<int> SelectedRows(QAbstractItemView* view) {
    std::vector<int> rows;
    for (const QItemSelectionRange& r : view->selectionModel()->selection())
        for (int row = r.top(); row <= r.bottom(); ++row) rows.push_back(row);
    // Ranges come in no particular order and may overlap. Ranges 5-6 and 1-2 give 5, 6, 1, 2 and
    // leave here as 1, 2, 5, 6, without duplicates.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}
}  // namespace

// Copies the listing's selection and current row into the data, with -1 for no current row.
// Commands on contacts call it first, because the rule functions are given the data and not the
// view.
void TAddressBookForm::syncSelection() {
    std::vector<int> rows = SelectedRows(listing_);
    data_.Book.Contacts.Select(rows);
    QModelIndex cur = listing_->currentIndex();
    data_.Book.Contacts.Current = cur.isValid() ? cur.row() : -1;
}

// Does the same for one recipient list, and has to run before its selected rows are moved or
// removed.
void TAddressBookForm::syncRecipientSelection(int list) {
    std::vector<int> rows = SelectedRows(lists_[list]);
    auto& l = data_.Lists[static_cast<std::size_t>(list)];
    l.Select(rows);
    QModelIndex cur = lists_[list]->currentIndex();
    l.Current = cur.isValid() ? cur.row() : -1;
}

// Makes one row both current and the only selected one. A row out of range, such as -1, changes
// nothing, so callers may pass a Current that points nowhere.
void TAddressBookForm::selectContact(int row) {
    if (row < 0 || row >= data_.Book.Contacts.Count()) return;
    QModelIndex ix = contactsModel_->index(row);
    listing_->selectionModel()->setCurrentIndex(ix, QItemSelectionModel::ClearAndSelect);
    listing_->scrollTo(ix);
    // Set explicitly because currentChanged is not emitted when the row was already current.
    data_.Book.Contacts.Current = row;
}

// Overwrites the four edits from the current contact. Since a change of current row leads here,
// text typed but not yet saved is replaced when the user picks another contact.
void TAddressBookForm::ShowContact() {
    TContactInput c = data_.Book.ContactAt(data_.Book.Contacts.Current);
    EmailEdit->setText(Q(c.Email));
    HomePhoneEdit->setText(Q(c.HomePhone));
    WorkPhoneEdit->setText(Q(c.WorkPhone));
    FaxPhoneEdit->setText(Q(c.FaxPhone));
}

void TAddressBookForm::UpdateTotal() {
    totalLabel_->setText(Q(data_.Book.TotalText()));
}

// Moves to the field a rule function named when it refused the input; None leaves the focus where
// it is.
void TAddressBookForm::focusField(TContactField f) {
    switch (f) {
        case TContactField::Name: AddEntryEdit->setFocus(); break;
        case TContactField::Email: EmailEdit->setFocus(); break;
        case TContactField::HomePhone: HomePhoneEdit->setFocus(); break;
        case TContactField::WorkPhone: WorkPhoneEdit->setFocus(); break;
        case TContactField::FaxPhone: FaxPhoneEdit->setFocus(); break;
        case TContactField::Listing: listing_->setFocus(); break;
        case TContactField::None: break;
    }
}

void TAddressBookForm::NewContactBtnClick() {
    state_.BeginNewEntry();
    // The edits still show the contact that was current, so they are emptied or its address and
    // numbers would end up in the new entry.
    for (QLineEdit* e : {EmailEdit, HomePhoneEdit, WorkPhoneEdit, FaxPhoneEdit}) e->clear();
    AddEntryEdit->clear();
    // Both commands act on the listing, which the instructions page covers during the entry.
    // CancelEntryBtnClick enables them again.
    renameBtn_->setEnabled(false);
    deleteBtn_->setEnabled(false);
    applyMode();
    AddEntryEdit->setFocus();
}

void TAddressBookForm::SaveChangeBtnClick() {
    syncSelection();
    TContactInput in{S(AddEntryEdit->text()), S(EmailEdit->text()), S(HomePhoneEdit->text()),
                     S(WorkPhoneEdit->text()), S(FaxPhoneEdit->text())};
    // Remembered before the call, because state_ is handed to the rule function and the steps
    // below depend on how the save began.
    const bool wasNew = state_.NewEntryMode;
    // The qualified name is needed: inside the class the plain name would find this method and not
    // the function in the namespace.
    TSaveOutcome out = zp::gui::SaveChangeBtnClick(data_.Book, state_, in, prompts());
    // The cleaned texts go back into the edits.
    if (wasNew) AddEntryEdit->setText(Q(in.Name));
    EmailEdit->setText(Q(in.Email));
    HomePhoneEdit->setText(Q(in.HomePhone));
    WorkPhoneEdit->setText(Q(in.WorkPhone));
    FaxPhoneEdit->setText(Q(in.FaxPhone));
    // After a refusal the entry stays open with the cleaned texts, and the focus goes to the field
    // to correct.
    if (out.Refused) {
        focusField(out.Focus);
        return;
    }
    if (out.CloseWindow) {
        CloseBtnClick();
        return;
    }
    if (wasNew) {
        refreshContacts();
        // The row of the new contact is not taken from the outcome, so it is looked up by the
        // cleaned name, which can differ from what was typed.
        int row = FindByName(data_.Book.Contacts.Texts(), 1, in.Name);
        selectContact(row);
    } else {
        contactsModel_->rowsChanged();
        selectContact(data_.Book.Contacts.Current);
    }
    // Despite its name this undoes nothing that was saved. It is the common ending that leaves
    // entry mode, renews the total and re-enables the buttons.
    CancelEntryBtnClick();
}

void TAddressBookForm::CancelEntryBtnClick() {
    // Has to precede applyMode, which reads the mode to put the listing page back.
    state_.EndEntry();
    AddEntryEdit->clear();
    AddEntryEdit->hide();
    UpdateTotal();
    newBtn_->setEnabled(true);
    renameBtn_->setEnabled(true);
    deleteBtn_->setEnabled(true);
    applyMode();
    // Comes after applyMode, which in recipient mode puts the focus in the address field. The
    // listing now counts as the place last worked in.
    listing_->setFocus();
    ShowContact();
}

void TAddressBookForm::RenameContactBtnClick() {
    syncSelection();
    if (data_.Book.Contacts.Empty() || data_.Book.Contacts.Current < 0) return;
    QString answer;
    if (askNewName) {
        answer = askNewName();
    } else {
        bool ok = false;
        answer = QInputDialog::getText(this, "Rename Selected Entry", "Enter New Name",
                                       QLineEdit::Normal, QString(), &ok);
        // Cancelling the box and confirming it empty look the same to Rename: both pass an empty
        // name.
        if (!ok) answer.clear();
    }
    TContactField f = data_.Book.Rename(S(answer), prompts());
    // Any field other than None ends the command here, with the focus moved and the listing not
    // refreshed.
    if (f != TContactField::None) {
        focusField(f);
        return;
    }
    refreshContacts();
    selectContact(data_.Book.Contacts.Current);
    listing_->setFocus();
}

void TAddressBookForm::DeleteContactBtnClick() {
    syncSelection();
    // A false result leaves the listing and its selection as they were.
    if (!data_.Book.DeleteSelected(prompts())) return;
    // The selected indexes belong to the rows before the deletion and would now point at other
    // contacts, so they are dropped before refreshContacts restores the selection.
    data_.Book.Contacts.Select({});
    refreshContacts();
    if (data_.Book.Contacts.Current >= 0) selectContact(data_.Book.Contacts.Current);
    UpdateTotal();
    // Called directly because the signal cannot be relied on: the next contact may take over the
    // same row number, and with no current row selectContact is not called at all.
    ShowContact();
}

void TAddressBookForm::AddRecipients(int list) {
    if (list < 0 || list > 2) return;
    auto& target = data_.Lists[static_cast<std::size_t>(list)];
    // The target buttons take no focus, so the field the user worked in last decides.
    if (typedLast_) {
        std::string text = S(sendToEdit_->text());
        // The text is written back to the edit afterwards as the rule left it. The method returns
        // even if nothing was added, so a rejected address does not fall through to the selected
        // contacts.
        bool added = AddTypedAddress(target, text, prompts());
        sendToEdit_->setText(Q(text));
        sendToEdit_->setFocus();
        if (added) refreshList(list);
        return;
    }
    syncSelection();
    if (data_.Book.Contacts.Empty() || data_.Book.Contacts.Current < 0) return;
    TBusyCursor busy;
    // Drops the target's old selection before contacts are added, so that refreshList does not
    // bring it back.
    target.Select({});
    AddSelectedContacts(data_.Book, target);
    refreshList(list);
}

void TAddressBookForm::ClearList(int list) {
    auto& l = data_.Lists[static_cast<std::size_t>(list)];
    if (ClearRecipients(l, list, prompts())) refreshList(list);
    // The focus returns to the address field whether or not the list was cleared, which also makes
    // typed text the source again.
    sendToEdit_->setFocus();
}

void TAddressBookForm::removeRecipients(int list, bool byDeleteKey) {
    syncRecipientSelection(list);
    auto& l = data_.Lists[static_cast<std::size_t>(list)];
    if (RemoveSelectedRecipients(l, byDeleteKey, prompts())) refreshList(list);
}

// Contacts from the listing are added and stay in the book, while rows from another recipient list
// are moved. A drag from To to Bcc arrives as source 0 and target 2, and both views are refreshed.
void TAddressBookForm::dropOnList(int target, int source) {
    if (source == target) return;
    TBusyCursor busy;
    auto& to = data_.Lists[static_cast<std::size_t>(target)];
    if (source == kListingId) {
        syncSelection();
        to.Select({});
        AddSelectedContacts(data_.Book, to);
        refreshList(target);
        return;
    }
    // The id comes from the drag data, so it is checked before it indexes the three lists.
    if (source < 0 || source > 2) return;
    syncRecipientSelection(source);
    auto& from = data_.Lists[static_cast<std::size_t>(source)];
    // Counted before the move, while the source still has its selection.
    const bool several = from.SelectedIndexes().size() > 1;
    MoveSelectedRows(from, to);
    refreshList(source);
    refreshList(target);
    if (several) lists_[target]->setFocus();
}

// Contacts take the same path as the Delete button, with the same prompts. Other ids outside 0 to
// 2 are ignored.
void TAddressBookForm::dropOnTrash(int source) {
    if (source == kListingId) {
        DeleteContactBtnClick();
    } else if (source >= 0 && source <= 2) {
        removeRecipients(source, false);
    }
}

void TAddressBookForm::OpenListFile(int list, bool save) {
    auto& l = data_.Lists[static_cast<std::size_t>(list)];
    // With nothing to save, the file window is not opened.
    if (save && l.Empty()) return;
    {
        TLoadFromFileForm form(l, list, save, this);
        form.exec();
    }
    // The file window was given the list itself, so the view is renewed whatever the outcome;
    // after a save or a cancel this merely shows the same rows again.
    refreshList(list);
}

bool TAddressBookForm::eventFilter(QObject* watched, QEvent* event) {
    // Only these two widgets change the flag. Focus moving elsewhere, say to a recipient list,
    // keeps the last choice. The event is not consumed, so the widget still gets its focus.
    if (event->type() == QEvent::FocusIn) {
        if (watched == sendToEdit_) typedLast_ = true;
        if (watched == listing_) typedLast_ = false;
    }
    if (IsEnter(event)) {
        if (watched == sendToEdit_) {
            AddRecipients(state_.TargetList);
            return true;
        }
        // Enter walks from name to e-mail, home, work and fax, and during a new entry back to the
        // name. Otherwise it stays on fax, because the name field is hidden.
        if (watched == AddEntryEdit) EmailEdit->setFocus();
        else if (watched == EmailEdit) HomePhoneEdit->setFocus();
        else if (watched == HomePhoneEdit) WorkPhoneEdit->setFocus();
        else if (watched == WorkPhoneEdit) FaxPhoneEdit->setFocus();
        else if (watched == FaxPhoneEdit && state_.NewEntryMode) AddEntryEdit->setFocus();
        // The key is consumed even where the focus did not move, so it does not travel on to the
        // dialog.
        if (watched == AddEntryEdit || watched == EmailEdit || watched == HomePhoneEdit ||
            watched == WorkPhoneEdit || watched == FaxPhoneEdit)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TAddressBookForm::keyPressEvent(QKeyEvent* e) {
    // The base class would reject the dialog on Escape, and that path does not save through
    // finishClose.
    if (e->key() == Qt::Key_Escape) {
        CloseBtnClick();
        return;
    }
    // Swallowed so that the base class does not press a default button.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;
    QDialog::keyPressEvent(e);
}

void TAddressBookForm::closeEvent(QCloseEvent* e) {
    // Reached when the window frame closes the form. If CloseBtnClick has already finished the
    // work, closing_ is true and the data is not saved a second time.
    if (!closing_) {
        finishClose();
    }
    QDialog::closeEvent(e);
}

void TAddressBookForm::CloseBtnClick() {
    // Saving comes before hiding, so an error prompt still appears over the visible window; done()
    // then ends the modal loop.
    finishClose();
    hide();
    done(QDialog::Accepted);
}

void TAddressBookForm::finishClose() {
    // Set before anything can open a prompt, whose event loop might deliver another close event
    // and start a second save.
    closing_ = true;
    std::optional<std::string> err;
    {
        TBusyCursor busy;
        err = data_.Save();
    }
    // Shown once the busy cursor has ended. A failed save is reported but does not stop the window
    // from closing.
    if (err) prompts().Error(*err);
    bool any = !data_.Book.Contacts.Empty();
    renameBtn_->setEnabled(any);
    deleteBtn_->setEnabled(any);
    newBtn_->setEnabled(true);
    // An unfinished new entry is dropped here, because the same form is shown again at the next
    // opening and would otherwise come up in entry mode.
    if (state_.NewEntryMode) CancelEntryBtnClick();
    leftStack_->setCurrentIndex(0);
    // Last, so that the callback finds the data after the save attempt and the form out of entry
    // mode.
    if (onClosed) onClosed();
}

}  // namespace zp::gui
