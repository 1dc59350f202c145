/*
 * Shows the headers of a POP account and turns clicks, keys and menu choices into calls on
 * TCheckController. The controller reports back through the view methods further down, which hold
 * rows, counters and status text as pending values and paint them together: on a timer during a
 * run, at once otherwise. The table model reads the controller's rows by reference and exposes as
 * many as it was told of. Menus and list keys mostly click the tab's buttons, which are enabled
 * through the window's command registry. The controller must exist before the widgets, and the
 * widgets before it starts.
 */
#include "check/CheckTab.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "check/CheckForms.h"
#include "check/ListDisplay.h"
#include "common/DateClock.h"
#include "common/LedLabel.h"
#include "common/ListViews.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

namespace {

// The circle starts at 0.5 and is 15 wide, so its outline, one pixel wide and centred on that
// edge, covers 0 to 16 and is not cut off at the border of the pixmap.
QPixmap Disc(const QColor& fill, const QString& letter) {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(fill.darker(160), 1));
    g.setBrush(fill);
    g.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    QFont f = g.font();
    f.setPixelSize(11);
    f.setBold(true);
    g.setFont(f);
    g.setPen(Qt::white);
    g.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, letter);
    return p;
}

// Swallows typing in the "Account:" box (an entry is chosen from the list only); the keys that
// open the list and move in it stay, so the box is usable from the keyboard.
class TSwallowTyping : public QObject {
  public:
    using QObject::QObject;

  protected:
    // True swallows the key, false lets the box have it. A typed letter would otherwise jump to a
    // matching account: "A", with or without Shift, reaches the default branch and gives true,
    // while Ctrl+A or Alt+A gives false and still works as a shortcut.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        const auto* k = static_cast<QKeyEvent*>(e);
        switch (k->key()) {
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_F4:
            case Qt::Key_Space:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
            case Qt::Key_Escape:
            case Qt::Key_Return:
            case Qt::Key_Enter: return false;
            default: return !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
        }
    }
};

}  // namespace

// A value without a case, such as kNoMark, gives a null icon, which draws nothing.
QIcon MarkIcon(int icon) {
    switch (icon) {
        case kMarkRetrieve: return QIcon(Disc(QColor("#1f7a1f"), "R"));
        case kMarkCopy: return QIcon(Disc(QColor("#1f4fa8"), "C"));
        case kMarkDelete: return QIcon(Disc(QColor("#b02020"), "D"));
        default: return {};
    }
}

QIcon SavedIcon() {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(QPen(QColor("#808080"), 2));
    g.drawPolyline(QPolygon({QPoint(3, 8), QPoint(7, 12), QPoint(13, 4)}));
    return QIcon(p);
}

QIcon HeaderIcon(int column) {
    if (column == TCheckRowModel::Subject) return QIcon(Disc(QColor("#707070"), "S"));
    if (column == TCheckRowModel::Sender) return QIcon(Disc(QColor("#707070"), "@"));
    return {};
}

// ---------------------------------------------------------------------------------------------

TCheckRowModel::TCheckRowModel(const std::vector<TCheckRow>& rows, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows) {}

// A table has no child rows, hence 0 for a valid parent. The count is shown_ and not the size of
// rows_, because the controller may have added rows that the views have not been told about yet.
int TCheckRowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shown_;
}
int TCheckRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Rows from shown_ on are refused even if rows_ already holds them, in keeping with rowCount().
QVariant TCheckRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= shown_) return {};
    const TCheckRow& r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case Subject: return QString::fromStdString(r.Subject);
                case Sender: return QString::fromStdString(r.Sender);
                case Size: return QString::number(r.Size);
                case Date: return QString::fromStdString(r.Date);
                case MsgIndex: return QString::number(r.Index);
            }
            break;
        // Size and index sort as numbers; as text, "1000" would come before "200". The other
        // columns, the date included, compare their displayed text in lower case, so capitals do
        // not matter.
        case SortRole:
            if (index.column() == Size) return r.Size;
            if (index.column() == MsgIndex) return r.Index;
            return data(index, Qt::DisplayRole).toString().toLower();
        // The message's own index stays the same however the list is sorted; selectedItems()
        // relies on it.
        case ItemRole: return r.Index;
        case Qt::DecorationRole:
            // A mark takes the place of the tick: a saved message marked for copy shows "C", and
            // only its tooltip and description still tell that it was saved.
            if (index.column() == Subject && r.Icon != kNoMark) return MarkIcon(r.Icon);
            if (index.column() == Subject && r.AlreadySaved) return SavedIcon();
            break;
        case Qt::ToolTipRole:
            if (r.AlreadySaved) return "Already saved";
            break;
        case Qt::TextAlignmentRole:
            if (index.column() == Size || index.column() == MsgIndex)
                return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
        case Qt::AccessibleDescriptionRole:
            // Puts the icon into words for screen readers. Unlike the icon it can give both facts,
            // as in "marked copy, already saved".
            if (index.column() == Subject)
                return QString(r.Icon == kMarkRetrieve ? "marked retrieve"
                               : r.Icon == kMarkCopy   ? "marked copy"
                               : r.Icon == kMarkDelete ? "marked delete"
                                                       : "not marked") +
                       (r.AlreadySaved ? ", already saved" : "");
            break;
    }
    return {};
}

QVariant TCheckRowModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal) return {};
    static const char* const names[] = {"Subject", "Sender", "Size", "Date", "Msg Index"};
    // The names are picked by section number, so they must stay in column order; the range check
    // protects the array.
    if (role == Qt::DisplayRole && section >= 0 && section < ColumnCount) return names[section];
    if (role == Qt::DecorationRole) return HeaderIcon(section);
    return {};
}

// Announces the rows from shown_ up to the new count. Qt wants the last row inclusive: going from
// 3 to 5 rows inserts 3 to 4. An equal or smaller count is ignored, so repeated flushes cost
// nothing, and shrinking is left to cleared(). The rows must already be in rows_, because the
// views may read them as soon as they are announced.
void TCheckRowModel::showRows(int count) {
    if (count <= shown_) return;
    beginInsertRows({}, shown_, count - 1);
    shown_ = count;
    endInsertRows();
}
// A model reset makes the proxy and the list drop their indexes and the selection, which belonged
// to the old rows.
void TCheckRowModel::cleared() {
    beginResetModel();
    shown_ = 0;
    endResetModel();
}
// The row counts in the controller's order; the proxy translates it to the sorted position.
void TCheckRowModel::iconChanged(int row) {
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1), {Qt::DecorationRole});
}

// ---------------------------------------------------------------------------------------------

TCheckTab::TCheckTab(TZelvaPostForm& form, TmsRemotePOP& pop, TPopAccounts& accounts,
                     TMessageStore& store, TWindows windows)
    : QWidget(form.checkPage()), form_(form), windows_(std::move(windows)) {
    setObjectName("CheckTab");
    // Made before the controller, which receives it by reference.
    prompts_ = std::make_unique<TQtPrompts>(&form);
    // Must come before build(), which takes the controller's row vector for the table model. The
    // tab passes itself as well, so the controller can report back to it.
    controller_ = std::make_unique<TCheckController>(pop, accounts, store, *this, *prompts_, *this);
    // The interval limits how often a run repaints the tab. viewChanged() starts the timer when
    // something is waiting, and being single-shot it does not tick on while nothing changes.
    viewTimer_ = new QTimer(this);
    viewTimer_->setSingleShot(true);
    viewTimer_->setInterval(kViewInterval);
    connect(viewTimer_, &QTimer::timeout, this, &TCheckTab::flushView);
    build();
    // Needs the buttons and command groups that build() has just made.
    buildMenus();
    status_ = kReadyText;
    // Gives the window a way to cancel a run without knowing the controller.
    form.cancelCheck = [this] { controller_->Cancel(); };
    // Comes last, so that whatever the controller reports finds its widgets in place.
    controller_->Start();
}

// Override cursors form a stack that belongs to the application, not to this tab. Those still
// pushed are popped here; otherwise the wait cursor would stay after the tab is gone.
TCheckTab::~TCheckTab() {
    delete display_;  // it watches the list, which goes with the children below
    while (busyCursors_-- > 0) QApplication::restoreOverrideCursor();
}

// The object name comes from the caption without its spaces: "Get Headers" becomes
// "GetHeadersBtn". RegisterCommands() builds its registry key from that name, so captions have to
// differ from each other.
QPushButton* TCheckTab::addButton(const QString& caption, const QString& hint) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(QString(caption).remove(' ') + "Btn");
    b->setToolTip(hint);
    buttons_.push_back(b);
    return b;
}

// The caption must match exactly, otherwise the result is null. buildMenus() uses the result
// unchecked, so a caption changed in build() has to be changed there too.
QPushButton* TCheckTab::button(const QString& caption) const {
    for (QPushButton* b : buttons_)
        if (b->text() == caption) return b;
    return nullptr;
}

void TCheckTab::build() {
    auto* outer = new QVBoxLayout(form_.checkPage());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(this);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(4, 4, 4, 4);

    // The display panel, kept centred.
    auto* panel = new QFrame(this);
    panel->setObjectName("CheckDisplayPanel");
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setStyleSheet("#CheckDisplayPanel { background: #202830; } "
                         "#CheckDisplayPanel QLabel { color: #e0e8f0; }");
    auto* pg = new QGridLayout(panel);
    auto* title = new QLabel("Tarnwex Zelva Check", panel);
    title->setStyleSheet("font-weight: bold; font-size: 11pt;");
    auto* dateClock = new TDateClock(panel, "Check");
    pg->setVerticalSpacing(3);
    pg->addWidget(title, 0, 0, 1, 3);
    pg->addWidget(dateClock->dateLabel(), 0, 3, 1, 2, Qt::AlignRight);
    pg->addWidget(dateClock->clockLabel(), 0, 5, Qt::AlignRight);
    auto* accountLabel = new QLabel("Account:", panel);
    accountBox_ = new QComboBox(panel);
    accountBox_->setObjectName("AccountCombo");
    accountBox_->setAccessibleName("Account:");
    accountLabel->setBuddy(accountBox_);
    // The box is the parent of the filter, so the filter is deleted along with it.
    accountBox_->installEventFilter(new TSwallowTyping(accountBox_));
    pg->addWidget(accountLabel, 1, 0);
    pg->addWidget(accountBox_, 1, 1, 1, 5);
    static const char* const names[] = {"Total Headers:",  "Headers Received:",
                                        "Largest Msg Size:", "Mark Retrieve:",
                                        "Mark Copy:",       "Mark Delete:"};
    // Lays the counters out in two blocks of three rows. For i = 4, "Mark Copy:", the row is 2 + 4
    // % 3 = 3 and the column is 4 / 3 * 3 = 3, with the figure in column 5. flushView() writes the
    // figures by the same index, so the captions must keep the order of its values.
    for (int i = 0; i < 6; ++i) {
        auto* l = new QLabel(names[i], panel);
        auto* led = new TLedLabel(9, panel);
        led->setText("0");
        led->setObjectName(QString("Led%1").arg(i));
        // Named by its caption; screen readers read the figure in the description.
        led->setAccessibleName(QString(names[i]).remove(':'));
        led->setAccessibleDescription("0");
        l->setBuddy(led);
        counters_[i] = led;
        const int r = 2 + i % 3, c = (i / 3) * 3;
        pg->addWidget(l, r, c, 1, 2, Qt::AlignRight);
        pg->addWidget(led, r, c + 2);
    }
    auto* panelRow = new QHBoxLayout;
    panelRow->addStretch();
    panelRow->addWidget(panel);
    panelRow->addStretch();
    col->addLayout(panelRow);

    // Buttons.
    auto* grid = new QGridLayout;
    grid->setSpacing(3);
    QPushButton* get = addButton("Get Headers", "Begins retrieval of message\nheaders from current "
                                                "pop account.");
    QPushButton* transfer = addButton(
        "Transfer Data", "Transfers all data and actions\nyou have marked for each \nmesssage header.");
    QPushButton* resetAll =
        addButton("Reset All", "Resets all actions you have\nmarked on ALL headers.");
    QPushButton* resetSel =
        addButton("Reset Sel", "Resets all actions you have\nmarked on selected headers.");
    QPushButton* cancel = addButton("Cancel", "Cancels the current operation.");
    QPushButton* retrieve = addButton(
        "Mark Retrieve",
        "Marks selected headers for retrieve.\nThis will retrieve the mail message from the "
        "server\nand save it locally on your machine. Also deletes\nthe message off the server "
        "once the entire message\nhas been saved.");
    QPushButton* copy = addButton(
        "Mark Get Copy",
        "Marks selected headers for copy.\nThis will retrieve the mail message from the server\n"
        "and save it locally on your machine. It will NOT\ndelete the message off of the server.");
    QPushButton* del = addButton(
        "Mark Delete",
        "Marks selected headers for delete.\nThis will delete the mail message from the server.");
    QPushButton* saved = addButton("Saved Messages", "Views all previously\nsaved messages.");
    QPushButton* accounts = addButton("Pop Accounts", "Maintain multiple\nPop accounts.");
    QPushButton* settings = addButton("Settings", "ZelvaPost settings");
    QPushButton* listSettings =
        addButton("List Settings", "Allows you to change settings\nfor the list view of messages.");
    QPushButton* help = addButton("Help", "Press to view the \nZelvaPost help file.");
    QPushButton* exitBtn = addButton("EXIT", "Exit Now!");
    // Three rows; "Saved Messages" takes two cells so that its caption shows whole.
    const struct {
        QPushButton* b;
        int row, col, span;
    } cells[] = {{get, 0, 0, 1},      {transfer, 0, 1, 1}, {resetAll, 0, 2, 1},
                 {resetSel, 0, 3, 1}, {cancel, 0, 4, 1},   {retrieve, 1, 0, 1},
                 {copy, 1, 1, 1},     {del, 1, 2, 1},      {settings, 1, 3, 1},
                 {listSettings, 1, 4, 1}, {saved, 2, 0, 2}, {accounts, 2, 2, 1},
                 {help, 2, 3, 1},     {exitBtn, 2, 4, 1}};
    for (const auto& c : cells) {
        // Small padding, together with no minimum width, lets the five columns shrink with the
        // window.
        c.b->setStyleSheet("QPushButton { padding: 3px 2px; }");
        c.b->setMinimumWidth(0);
        grid->addWidget(c.b, c.row, c.col, 1, c.span);
    }
    for (int c = 0; c < 5; ++c) grid->setColumnStretch(c, 1);
    // The keyboard goes through the buttons as they are laid out.
    for (std::size_t i = 1; i < std::size(cells); ++i)
        QWidget::setTabOrder(cells[i - 1].b, cells[i].b);
    col->addLayout(grid);

    // The list.
    model_ = new TCheckRowModel(controller_->Rows(), this);
    // Sorting happens in the proxy and leaves the controller's rows in their own order, so a
    // position in the list must not be used as a row number.
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(TCheckRowModel::SortRole);
    list_ = new QTableView(this);
    list_->setObjectName("CheckList");
    list_->setAccessibleName("Message headers");
    list_->setModel(proxy_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SetUpRowList(list_);
    list_->horizontalHeader()->setStretchLastSection(false);
    list_->setColumnWidth(TCheckRowModel::Subject, 125);
    list_->setColumnWidth(TCheckRowModel::Sender, 100);
    list_->setColumnWidth(TCheckRowModel::Date, 100);
    list_->setColumnWidth(TCheckRowModel::MsgIndex, 65);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    display_ = new TListDisplay(list_, "CheckDisplay");
    col->addWidget(list_, 1);

    // Commands. Those that open a modal window or run the network wait are queued.
    auto& c = *controller_;
    // With a queued connection the click is over before the dialog or the wait begins, so the
    // button is not held inside its own click handler for all that time.
    auto queued = [this](QPushButton* b, std::function<void()> f) {
        connect(b, &QPushButton::clicked, this, std::move(f), Qt::QueuedConnection);
    };
    queued(get, [this, &c] {
        RunHeld([&c](TBusyState::TGuard busy) { c.GetHeaders(std::move(busy)); });
    });
    queued(transfer, [this, &c] {
        RunHeld([&c](TBusyState::TGuard busy) { c.TransferData(std::move(busy)); });
    });
    // Connected directly, so the cancel takes effect within the click instead of waiting for a
    // further turn of the event loop.
    connect(cancel, &QPushButton::clicked, this, [&c] { c.Cancel(); });
    connect(resetAll, &QPushButton::clicked, this, [&c] { c.ResetAll(); });
    connect(resetSel, &QPushButton::clicked, this, [this] { controller_->ResetSelected(selectedItems()); });
    connect(retrieve, &QPushButton::clicked, this, [this] { controller_->MarkRetrieve(selectedItems()); });
    connect(copy, &QPushButton::clicked, this, [this] { controller_->MarkCopy(selectedItems()); });
    connect(del, &QPushButton::clicked, this, [this] { controller_->MarkDelete(selectedItems()); });
    queued(saved, [&c] { c.SavedMessages(); });
    queued(accounts, [&c] { c.PopAccounts(); });
    // Calling an empty std::function would throw, so the command does nothing when no settings
    // window was supplied.
    queued(settings, [this] {
        if (windows_.settings) windows_.settings();
    });
    queued(listSettings, [this] { EditListSettings(*display_, this); });
    queued(help, [this] { form_.HelpBtnClick(); });
    queued(exitBtn, [this] { form_.SysMnu_ExitClick(); });
    // The signal stands for a choice by the user; filling_ also shuts it out while
    // FillAccountBox() rebuilds the entries.
    connect(accountBox_, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (!filling_) controller_->AccountChanged(i);
    });

    // The three groups differ in when they are enabled: outside a run, with a listing present, and
    // during a run. buildMenus() adds the menu actions by position, so the order here must match
    // the indexes there. "Help" and "EXIT" are in no group and so are not switched by them.
    idleCommands_ = {{get, {}}, {settings, {}}, {listSettings, {}}, {saved, {}}, {accounts, {}}};
    listedCommands_ = {{transfer, {}}, {resetAll, {}}, {resetSel, {}},
                       {retrieve, {}}, {copy, {}},     {del, {}}};
    cancelCommands_ = {{cancel, {}}};

    // Keys on the list: R, O and D mark; Delete marks delete; Backspace resets the selection.
    auto key = [this](const QKeySequence& k, QPushButton* b) {
        // WidgetShortcut limits the key to the time the list itself has the focus, so these
        // letters keep their usual meaning elsewhere.
        auto* s = new QShortcut(k, list_, nullptr, nullptr, Qt::WidgetShortcut);
        // The key clicks the button, so it follows the same path and obeys the same enabled state.
        connect(s, &QShortcut::activated, b, [b] {
            if (b->isEnabled()) b->click();
        });
    };
    key(QKeySequence(Qt::Key_R), retrieve);
    key(QKeySequence(Qt::Key_O), copy);
    key(QKeySequence(Qt::Key_D), del);
    key(QKeySequence(Qt::Key_Delete), del);
    key(QKeySequence(Qt::Key_Backspace), resetSel);
}

void TCheckTab::buildMenus() {
    QMenu* m = form_.CheckMnu;
    QAction* accounts = form_.CheckMnu_Accounts;
    // Inserting repeatedly before the same action keeps the order of the calls: "Get Headers"
    // first, then "Transfer Data", both above the accounts entry. A null `before` appends at the
    // end. The action clicks its button, so the queued or direct handling chosen in build()
    // applies to the menu as well.
    auto add = [&](const char* name, const QString& caption, QPushButton* b, QAction* before) {
        auto* a = new QAction(caption, m);
        a->setObjectName(name);
        if (before)
            m->insertAction(before, a);
        else
            m->addAction(a);
        connect(a, &QAction::triggered, b, [b] {
            if (b->isEnabled()) b->click();
        });
        return a;
    };
    QAction* get = add("CheckMnu_GetHeaders", "&Get Headers", button("Get Headers"), accounts);
    QAction* transfer =
        add("CheckMnu_TransferData", "&Transfer Data", button("Transfer Data"), accounts);
    QAction* resetAll = add("CheckMnu_ResetAll", "&Reset All", button("Reset All"), accounts);
    QAction* resetSel = add("CheckMnu_ResetSel", "Reset &Sel", button("Reset Sel"), accounts);
    m->insertSeparator(accounts);
    QAction* retrieve =
        add("CheckMnu_MarkRetrieve", "Mark R&etrieve", button("Mark Retrieve"), accounts);
    QAction* copy = add("CheckMnu_MarkCopy", "Mark Get C&opy", button("Mark Get Copy"), accounts);
    QAction* del = add("CheckMnu_MarkDelete", "Mark &Delete", button("Mark Delete"), accounts);
    QAction* cancel = add("CheckMnu_Cancel", "&Cancel", button("Cancel"), accounts);
    m->insertSeparator(accounts);
    // This action already exists in the window's menu and calls the controller without the button,
    // so it needs a queued connection of its own before a modal window opens.
    connect(accounts, &QAction::triggered, this, [this] { controller_->PopAccounts(); },
            Qt::QueuedConnection);
    QAction* listSettings =
        add("CheckMnu_ListSettings", "&List Settings", button("List Settings"), nullptr);
    m->addSeparator();
    QAction* saved =
        add("CheckMnu_ViewSaved", "&View Saved Messages", button("Saved Messages"), nullptr);

    // The list's own menu.
    auto* menu = new QMenu(list_);
    menu->setObjectName("CheckListMenu");
    auto addList = [&](const char* name, const QString& caption, QPushButton* b) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(name);
        connect(a, &QAction::triggered, b, [b] {
            if (b->isEnabled()) b->click();
        });
        return a;
    };
    QAction* lResetAll = addList("ListMnu_ResetAll", "&Reset All", button("Reset All"));
    QAction* lResetSel = addList("ListMnu_ResetSel", "Reset &Sel", button("Reset Sel"));
    menu->addSeparator();
    QAction* lRetrieve = addList("ListMnu_MarkRetrieve", "Mark R&etrieve", button("Mark Retrieve"));
    QAction* lCopy = addList("ListMnu_MarkCopy", "Mark Get C&opy", button("Mark Get Copy"));
    QAction* lDel = addList("ListMnu_MarkDelete", "Mark &Delete", button("Mark Delete"));
    menu->addSeparator();
    QAction* lSaved = addList("ListMnu_ViewSaved", "&View Saved Messages", button("Saved Messages"));
    // A scroll area reports the position relative to its viewport, so the viewport and not the
    // list must map it to the screen. With the list itself, the menu would be off by the height of
    // the header.
    connect(list_, &QTableView::customContextMenuRequested, this,
            [this, menu](const QPoint& p) { menu->popup(list_->viewport()->mapToGlobal(p)); });

    // Attaches the menu entries to their buttons by position: idleCommands_[3], for instance, is
    // "Saved Messages", which has an entry in both menus. This must be finished before
    // RegisterCommands(), which copies the action lists.
    idleCommands_[0].actions = {get};
    // The settings action is the window's own; here it is only tied to the enabled state of this
    // tab's button.
    idleCommands_[1].actions = {form_.SysMnu_Settings};
    idleCommands_[2].actions = {listSettings};
    idleCommands_[3].actions = {saved, lSaved};
    idleCommands_[4].actions = {accounts};
    listedCommands_[0].actions = {transfer};
    listedCommands_[1].actions = {resetAll, lResetAll};
    listedCommands_[2].actions = {resetSel, lResetSel};
    listedCommands_[3].actions = {retrieve, lRetrieve};
    listedCommands_[4].actions = {copy, lCopy};
    listedCommands_[5].actions = {del, lDel};
    cancelCommands_[0].actions = {cancel};
    RegisterCommands();
}

void TCheckTab::RegisterCommands() {
    // The tab's commands in the window's registry: their own condition is the controller's
    // command set; the busy context turns off all but Cancel while any run holds the window.
    TCommandRegistry& commands = form_.commands();
    // The setter holds its own copy of the button pointer and the action list, so a button and its
    // menu entries switch together, and later edits of the groups would not reach the registry.
    const auto add = [&](const TCommand& c, TCommandRule rule) {
        QPushButton* b = c.button;
        std::vector<QAction*> actions = c.actions;
        commands.Add("Check:" + b->objectName().toStdString(), std::move(rule),
                     [b, actions](bool on) {
                         b->setEnabled(on);
                         for (QAction* a : actions) a->setEnabled(on);
                     });
    };
    // The conditions read commandSet_ when they are evaluated, not now. With Listed, the first two
    // groups meet their condition and Cancel does not; with Busy, Cancel alone does.
    for (const TCommand& c : idleCommands_)
        add(c, {false, [this] { return commandSet_ != TCheckCommands::Busy; }});
    for (const TCommand& c : listedCommands_)
        add(c, {false, [this] { return commandSet_ == TCheckCommands::Listed; }});
    for (const TCommand& c : cancelCommands_)
        add(c, {true, [this] { return commandSet_ == TCheckCommands::Busy; }});
    // The account box is no button, so it gets an entry of its own. Its condition keeps the
    // account from being switched in the middle of a run.
    commands.Add("Check:AccountCombo",
                 {false, [this] { return commandSet_ != TCheckCommands::Busy; }},
                 [box = accountBox_](bool on) { box->setEnabled(on); });
}

// Claims the window for a check before starting it. The commands arrive queued, so another run may
// have begun since the click; the guard is then false and the command is dropped without a
// message. Otherwise the guard moves on into the run, so the hold does not end when this method
// returns.
void TCheckTab::RunHeld(const std::function<void(TBusyState::TGuard)>& run) {
    TBusyState::TGuard busy = form_.busy().Hold(TRunKind::Check);
    if (!busy) return;
    run(std::move(busy));
}

// Runs the event from the event loop, after the current handler has returned. The tab is the
// receiver, so Qt discards an event still waiting when the tab is destroyed.
void TCheckTab::Post(std::function<void()> event) {
    QMetaObject::invokeMethod(this, [event = std::move(event)] { event(); },
                              Qt::QueuedConnection);
}

// The selected indexes belong to the proxy, but ItemRole yields the message's own index, so the
// result is right in any sort order. Without a selection the vector is empty.
std::vector<int> TCheckTab::selectedItems() const {
    std::vector<int> items;
    for (const QModelIndex& i : list_->selectionModel()->selectedRows(0))
        items.push_back(i.data(TCheckRowModel::ItemRole).toInt());
    return items;
}

// --- TCheckView ------------------------------------------------------------------------------

void TCheckTab::viewChanged() {
    // Gathers the frequent reports of a run into one repaint per interval. A timer already running
    // is not restarted: if reports came faster than the interval, restarting would put off the
    // repaint until they paused. Outside a run the change shows at once.
    if (controller_->Running()) {
        if (!viewTimer_->isActive()) viewTimer_->start();
    } else {
        flushView();
    }
}

// Paints whatever is waiting. It is also called directly, so the timer is stopped first to save a
// second, empty pass. Rows already shown, and counters or status without a new report, cost
// nothing.
void TCheckTab::flushView() {
    viewTimer_->stop();
    model_->showRows(pendingRows_);
    if (pendingCounters_) {
        const TCheckCounters& c = *pendingCounters_;
        // The order must match the captions in build(), because the position selects the display.
        const int values[] = {c.Total, c.Received, c.Largest, c.Retrieve, c.Copy, c.Delete};
        for (int i = 0; i < 6; ++i) {
            const QString figure = QString::number(values[i]);
            counters_[i]->setText(figure);
            counters_[i]->setAccessibleDescription(figure);
        }
        pendingCounters_.reset();
    }
    if (pendingStatus_) {
        pendingStatus_ = false;
        // status_ keeps its text after this; the flag alone tells whether the window still has to
        // receive it.
        form_.setTabStatusText(TMainTab::Check, status_);
    }
}

// A newer report replaces one that was not painted yet. Nothing is lost by that, as each report
// carries the complete set of counters.
void TCheckTab::CountersChanged(const TCheckCounters& c) {
    pendingCounters_ = c;
    viewChanged();
}

// The row is zero-based, so row 4 means that five rows can be shown. The maximum keeps a report
// for an earlier row from lowering the count.
void TCheckTab::RowAdded(int row) {
    pendingRows_ = std::max(pendingRows_, row + 1);
    viewChanged();
}
// Not put off like the other changes, so that the model stops offering the old rows at once. The
// pending count has to go as well, or the next flush would announce rows of the previous listing.
void TCheckTab::RowsCleared() {
    pendingRows_ = 0;
    model_->cleared();
}
// The row may still be waiting to be shown, and the model gives no valid index for a row it does
// not expose, so the pending rows are flushed first.
void TCheckTab::RowIconChanged(int row) {
    flushView();
    model_->iconChanged(row);
}

// Pending rows and counters are painted first, so the list is up to date when the commands on it
// switch. commandSet_ must be set before applyCommands(), because the registered conditions read
// it.
void TCheckTab::CommandsChanged(TCheckCommands set) {
    flushView();
    commandSet_ = set;
    form_.applyCommands();
}

void TCheckTab::StatusTextChanged(const std::string& text) {
    status_ = QString::fromStdString(text);
    pendingStatus_ = true;
    viewChanged();
}

// Passes the state of the POP session to the window's busy state, whose close query uses it to
// decide whether a session has to be ended first.
void TCheckTab::SessionChanged(bool open) {
    flushView();
    form_.busy().SetPopConnected(open);
}

// Each true pushes one cursor, but a single false removes all that this tab pushed: true, true,
// false leaves none. A false without an earlier true does nothing, so cursors set elsewhere stay.
void TCheckTab::SetBusyCursor(bool busy) {
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++busyCursors_;
    } else {
        while (busyCursors_ > 0) {
            QApplication::restoreOverrideCursor();
            --busyCursors_;
        }
    }
}

// Clearing and filling the box moves its current entry, which must not pass for a choice by the
// user; filling_ marks that time. An index of -1 leaves no account selected.
void TCheckTab::FillAccountBox(const std::vector<std::string>& names, int selected) {
    filling_ = true;
    accountBox_->clear();
    for (const std::string& n : names) accountBox_->addItem(QString::fromStdString(n));
    accountBox_->setCurrentIndex(selected);
    filling_ = false;
}

void TCheckTab::ShowConnectionError() {
    QApplication::beep();
    TCheckErrorForm form(&form_);
    form.exec();
}

TTransferChoice TCheckTab::ShowTransferDone(int saved, int skipped) {
    TTransferDoneForm form(saved, skipped, &form_);
    form.exec();
    return form.choice();
}

// A password function supplied with the windows takes precedence over the built-in prompt. In the
// built-in case, false means that the user cancelled or left the password blank.
bool TCheckTab::AskPassword(std::string& password) {
    if (windows_.password) return windows_.password(password);
    return AskPopPassword(&form_, password);
}

// Gives false when no accounts window was supplied.
bool TCheckTab::OpenPopAccounts() {
    return windows_.popAccounts ? windows_.popAccounts() : false;
}

void TCheckTab::OpenSavedMessages(bool openCurrent) {
    if (windows_.savedMessages) windows_.savedMessages(openCurrent);
}

// The message box is modal, so the caller goes on only after the user has closed it.
void TCheckTab::ShowFailure(const std::string& text) {
    QApplication::beep();
    QMessageBox::critical(&form_, QApplication::applicationDisplayName(),
                          QString::fromStdString(text));
}

}  // namespace zp::gui
