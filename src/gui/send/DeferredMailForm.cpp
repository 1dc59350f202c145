/*
 * Shows the deferred queue as a table with a summary line and buttons. The rules object holds the
 * rows, the model reads them in place, and a proxy between model and view gives the display order.
 * A button click calls the rules and then refresh(), which resets the model, rewrites the summary
 * and passes on the selection. Selected rows are mapped back through the proxy to the rules' own
 * row numbers, and the rules' answers enable or disable Retry Now and Remove.
 */
#include "send/DeferredMailForm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <chrono>

#include "common/ListViews.h"
#include "common/Strings.h"
#include "core/util/clock.h"

namespace zp::gui {

namespace {
// Taken from the caption table, so a new caption adds a column; data() needs a matching case in
// both switches, or that column stays blank.
constexpr int kColumns = static_cast<int>(std::size(kDeferredMailColumns));
}  // namespace

// --- model ---------------------------------------------------------------------------------

void TDeferredMailModel::reload() {
    beginResetModel();
    // Whole seconds since the epoch, the value NextAttemptText compares with each row's
    // NextAttempt.
    now_ = std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
    endResetModel();
}

int TDeferredMailModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(rules_.Rows().size());
}

int TDeferredMailModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant TDeferredMailModel::data(const QModelIndex& index, int role) const {
    // The rules can change their rows before reload() resets the model, so an old index may point
    // past the end; it gets an empty value instead of reading outside Rows().
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TDeferredMailRow& r = rules_.Rows()[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (index.column()) {
            case 0: return Q(r.Address);
            case 1: return Q(r.Domain);
            case 2: return r.Attempts;
            case 3: return Q(NextAttemptText(r.NextAttempt, now_));
            case 4: return Q(r.LastReason);
        }
    } else if (role == SortRole) {
        // Sort keys differ from the shown text where text would order wrongly: addresses are
        // lowercased, so "Bob" sorts beside "bob", and the next attempt stays a number, so 900
        // comes before 1000.
        switch (index.column()) {
            case 0: return Q(r.Address).toLower();
            case 1: return Q(r.Domain);
            case 2: return r.Attempts;
            case 3: return static_cast<qlonglong>(r.NextAttempt);
            case 4: return Q(r.LastReason);
        }
    } else if (role == Qt::ToolTipRole && index.column() == 4) {
        return Q(r.LastReason);
    } else if (role == Qt::TextAlignmentRole && index.column() == 2) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    }
    return {};
}

QVariant TDeferredMailModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns)
        return kDeferredMailColumns[section];
    return {};
}

// --- window --------------------------------------------------------------------------------

TDeferredMailForm::TDeferredMailForm(const std::filesystem::path& folder, QWidget* parent,
                                     TUserPrompts* prompts)
    : QDialog(parent), qtPrompts_(this), queue_(folder) {
    setObjectName("DeferredMailForm");
    setWindowTitle("Deferred Mail");
    setAccessibleName("Deferred Mail");
    resize(760, 420);
    // queue_ and qtPrompts_ are declared before rules_, so they exist by now and are destroyed
    // after it.
    rules_ = std::make_unique<TDeferredMailRules>(queue_, prompts ? *prompts : qtPrompts_);
    rules_->OnRetryRequested = [this] { emit retryRequested(); };

    auto* col = new QVBoxLayout(this);
    auto* heading = new QLabel("Recipients waiting for another attempt:", this);
    col->addWidget(heading);
    model_ = new TDeferredMailModel(*rules_, this);
    proxy_ = new QSortFilterProxyModel(this);
    proxy_->setSourceModel(model_);
    proxy_->setSortRole(TDeferredMailModel::SortRole);
    list_ = new QTableView(this);
    list_->setObjectName("DeferredList");
    list_->setAccessibleName("Deferred recipients");
    heading->setBuddy(list_);
    list_->setModel(proxy_);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setTabKeyNavigation(false);  // Tab leaves the list for the buttons
    SetUpRowList(list_);  // fixed column widths too: nothing is measured over thousands of rows
    list_->horizontalHeader()->setStretchLastSection(true);
    list_->setColumnWidth(0, 190);
    list_->setColumnWidth(1, 130);
    list_->setColumnWidth(2, 65);
    list_->setColumnWidth(3, 120);
    col->addWidget(list_, 1);
    summary_ = new QLabel(this);
    summary_->setObjectName("DeferredSummary");
    summary_->setAccessibleName("Queue summary");
    col->addWidget(summary_);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const char* name, const QString& caption) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(name);
        b->setAccessibleName(caption);
        // Push buttons in a dialog are auto-default otherwise, and Enter in the list would press
        // one of them.
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    retryNow_ = button("RetryNowBtn", "Retry Now");
    remove_ = button("RemoveBtn", "Remove");
    buttons->addStretch(1);
    exit_ = button("ExitBtn", "Exit");
    col->addLayout(buttons);
    setTabOrder(list_, retryNow_);
    setTabOrder(retryNow_, remove_);
    setTabOrder(remove_, exit_);

    connect(retryNow_, &QPushButton::clicked, this, [this] {
        rules_->RetryNow();
        refresh();
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        rules_->Remove();
        refresh();
    });
    connect(exit_, &QPushButton::clicked, this, &QDialog::reject);  // Esc too
    list_->installEventFilter(this);  // Delete in the list is Remove
    // setModel() gave the view this selection model, so the connection has to come after it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TDeferredMailForm::selectionChanged);

    rules_->Reload();
    refresh();
    list_->setFocus();
}

TDeferredMailForm::~TDeferredMailForm() {
    // The list and its models read the rules: they go before the rules do.
    delete list_;
    // Left to Qt's parent ownership, these children would be deleted in the base destructor, after
    // rules_ is gone. Each goes before the object it reads: view, proxy, model.
    delete proxy_;
    delete model_;
}

bool TDeferredMailForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        // Going through click() gives the key the same path as the button. The key is consumed
        // even while Remove is disabled.
        if (remove_->isEnabled()) remove_->click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Shows the rows the rules hold now; it does not reread the queue, which is why the constructor
// calls Reload() first.
void TDeferredMailForm::refresh() {
    model_->reload();
    summary_->setText(Q(rules_->Summary()));
    // A model reset clears the selection without emitting selectionChanged, so the rules would
    // keep old row numbers without this call.
    selectionChanged();
}

void TDeferredMailForm::selectionChanged() {
    std::vector<int> rows;
    for (const QModelIndex& i : list_->selectionModel()->selectedRows())
        rows.push_back(proxy_->mapToSource(i).row());
    // These are source rows: if sorting puts source row 4 at the top, selecting the top line
    // passes 4. The rules need the new selection before they are asked which buttons apply.
    rules_->SetSelection(std::move(rows));
    retryNow_->setEnabled(rules_->RetryNowEnabled());
    remove_->setEnabled(rules_->RemoveEnabled());
}

}  // namespace zp::gui
