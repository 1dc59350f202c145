/*
 * Gives a table view its display options, row activation and hover behaviour, and remembers them
 * per group in the user's settings. Options come in through load or setOptions, are normalized,
 * and then reach the view through apply. An event filter tracks the row under the pointer, which
 * the underline delegate and the hover timer both read. Header changes made by the user are saved
 * as they happen. The settings dialog edits a copy of the options and hands it back only when
 * accepted.
 */
#include "check/ListDisplay.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace zp::gui {

namespace {

// Returned by value although QSettings cannot be copied; this relies on the guaranteed copy
// elision of C++17.
QSettings Settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, "Tarnwex", "ZelvaPost");
}

// Underlines the row under the pointer ("hot") or every other row ("cold").
class TUnderlineDelegate : public QStyledItemDelegate {
  public:
    // Both arguments are kept as references into the TListDisplay, so a new option or hover row
    // shows at the next paint without telling the delegate.
    TUnderlineDelegate(const TListOptions& o, const int& hoverRow, QObject* parent)
        : QStyledItemDelegate(parent), options_(o), hoverRow_(hoverRow) {}

  protected:
    // With the pointer on row 3, hot alone underlines row 3, cold alone underlines the other rows,
    // and both together underline every row. A hover row of -1 matches no row, so all rows then
    // count as cold.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const bool hot = index.row() == hoverRow_;
        if ((hot && options_.UnderlineHot) || (!hot && options_.UnderlineCold))
            option->font.setUnderline(true);
    }

  private:
    const TListOptions& options_;
    const int& hoverRow_;
};

}  // namespace

TListDisplay::TListDisplay(QTableView* view, const QString& group)
    : QObject(view), view_(view), group_(group) {
    hoverTimer_ = new QTimer(this);
    hoverTimer_->setSingleShot(true);
    // The pointer may have left the rows, or the option may have been switched off, while the
    // timer ran, so both are checked again here.
    connect(hoverTimer_, &QTimer::timeout, this, [this] {
        if (!view_ || hoverRow_ < 0 || !options_.TrackSelect) return;
        view_->selectRow(hoverRow_);
    });
    // Without tracking, Qt sends mouse moves only while a button is held, and hovering would go
    // unnoticed.
    view->setMouseTracking(true);
    // Two filters are needed: mouse events arrive at the viewport, key presses at the view itself.
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    view->setItemDelegate(new TUnderlineDelegate(options_, hoverRow_, view));
    // The row sent is the one in the view's own model. Behind a sorting proxy it is the sorted
    // position, which the receiver has to map to the source row.
    connect(view, &QTableView::clicked, this, [this](const QModelIndex& i) {
        if (options_.OneClickActivate) emit rowActivated(i.row());
    });
    connect(view, &QTableView::doubleClicked, this,
            [this](const QModelIndex& i) { emit rowActivated(i.row()); });
    // Loading comes before the header signals are connected, so restoring the header state does
    // not set off saves of its own.
    load();
    QHeaderView* h = view->horizontalHeader();
    connect(h, &QHeaderView::sectionResized, this, [this] { save(); });
    connect(h, &QHeaderView::sectionMoved, this, [this] { save(); });
    connect(h, &QHeaderView::sortIndicatorChanged, this, [this] { save(); });
}

TListDisplay::~TListDisplay() = default;

void TListDisplay::load() {
    QSettings s = Settings();
    s.beginGroup(group_);
    TListOptions d;
    // A key missing from the settings falls back to the default of a fresh TListOptions, so a
    // first run needs no special case.
    auto flag = [&](const char* key, bool def) { return s.value(key, def).toBool(); };
    options_.GridLines = flag("GridLines", d.GridLines);
    options_.TrackSelect = flag("TrackSelect", d.TrackSelect);
    options_.HeaderDragDrop = flag("HeaderDragDrop", d.HeaderDragDrop);
    options_.FullRowSelect = flag("FullRowSelect", d.FullRowSelect);
    options_.OneClickActivate = flag("OneClickActivate", d.OneClickActivate);
    options_.TwoClickActivate = flag("TwoClickActivate", d.TwoClickActivate);
    options_.FlatScrollBars = flag("FlatScrollBars", d.FlatScrollBars);
    options_.UnderlineCold = flag("UnderlineCold", d.UnderlineCold);
    options_.UnderlineHot = flag("UnderlineHot", d.UnderlineHot);
    options_.ShowSortArrows = flag("ShowSortArrows", d.ShowSortArrows);
    options_.HoverTime = s.value("HoverTime", d.HoverTime).toInt();
    const QByteArray state = s.value("HeaderState").toByteArray();
    s.endGroup();
    NormalizeListOptions(options_);
    // Nothing is stored on a first run, and the header then keeps the layout it already has.
    if (!state.isEmpty()) view_->horizontalHeader()->restoreState(state);
    // Has to follow restoreState: the saved header state also carries the movable flag and the
    // sort arrow's visibility, and the options must have the last word on both.
    apply();
}

// Writes the options and the header state together, so a column resize stores the full set as
// well.
void TListDisplay::save() const {
    if (!view_) return;
    QSettings s = Settings();
    s.beginGroup(group_);
    s.setValue("GridLines", options_.GridLines);
    s.setValue("TrackSelect", options_.TrackSelect);
    s.setValue("HeaderDragDrop", options_.HeaderDragDrop);
    s.setValue("FullRowSelect", options_.FullRowSelect);
    s.setValue("OneClickActivate", options_.OneClickActivate);
    s.setValue("TwoClickActivate", options_.TwoClickActivate);
    s.setValue("FlatScrollBars", options_.FlatScrollBars);
    s.setValue("UnderlineCold", options_.UnderlineCold);
    s.setValue("UnderlineHot", options_.UnderlineHot);
    s.setValue("ShowSortArrows", options_.ShowSortArrows);
    s.setValue("HoverTime", options_.HoverTime);
    s.setValue("HeaderState", view_->horizontalHeader()->saveState());
    s.endGroup();
}

void TListDisplay::setOptions(TListOptions o) {
    NormalizeListOptions(o);
    options_ = o;
    apply();
    save();
}

void TListDisplay::apply() {
    view_->setShowGrid(options_.GridLines);
    view_->horizontalHeader()->setSectionsMovable(options_.HeaderDragDrop);
    view_->setSelectionBehavior(options_.FullRowSelect ? QAbstractItemView::SelectRows
                                                       : QAbstractItemView::SelectItems);
    view_->horizontalHeader()->setSortIndicatorShown(options_.ShowSortArrows);
    // The empty string takes the flat style off again. Either value replaces whatever style sheet
    // was set on the view before.
    view_->setStyleSheet(options_.FlatScrollBars
                             ? "QScrollBar { border: none; }"
                             : QString());
    // The underlines are drawn by the delegate, so no setter above would repaint them.
    view_->viewport()->update();
}

// Returns false for everything except a handled Enter key, so the view still does its normal
// selecting and scrolling.
bool TListDisplay::eventFilter(QObject* watched, QEvent* event) {
    if (!view_) return false;
    if (watched == view_->viewport()) {
        if (event->type() == QEvent::MouseMove) {
            const auto* me = static_cast<QMouseEvent*>(event);
            // rowAt gives -1 below the last row, which is also the value for "no hover row".
            const int row = view_->rowAt(me->position().toPoint().y());
            if (row != hoverRow_) {
                hoverRow_ = row;
                view_->viewport()->update();
                // Starting a running timer restarts it, so crossing several rows quickly selects
                // only the one where the pointer rests. A HoverTime of -1 waits 400 ms, while 250
                // waits 250 ms.
                if (options_.TrackSelect && row >= 0)
                    hoverTimer_->start(options_.HoverTime < 0 ? 400 : options_.HoverTime);
            }
        } else if (event->type() == QEvent::Leave) {
            hoverRow_ = -1;
            hoverTimer_->stop();
            view_->viewport()->update();
        } else if (event->type() == QEvent::MouseButtonPress && options_.TwoClickActivate) {
            const auto* me = static_cast<QMouseEvent*>(event);
            const QModelIndex i = view_->indexAt(me->position().toPoint());
            // The filter sees the press before the view does, so the selection is still the one
            // from before this click: the first click selects the row and the next one activates
            // it. isRowSelected is true only when the whole row is selected.
            if (i.isValid() && view_->selectionModel()->isRowSelected(i.row(), QModelIndex()))
                emit rowActivated(i.row());
        }
    } else if (watched == view_ && event->type() == QEvent::KeyPress) {
        const auto* ke = static_cast<QKeyEvent*>(event);
        if ((ke->key() == Qt::Key_Return || ke->key() == Qt::Key_Enter) &&
            view_->currentIndex().isValid()) {
            emit rowActivated(view_->currentIndex().row());
            // Consumes the key so the view does not act on it a second time.
            return true;
        }
    }
    return false;
}

TListSettingsForm::TListSettingsForm(const TListOptions& o, QWidget* parent) : QDialog(parent) {
    setObjectName("ListSettingsForm");
    setWindowTitle("Display:");
    auto* tabs = new QTabWidget(this);
    auto* page = new QWidget(tabs);
    page->setAccessibleName("Display Properties");
    tabs->addTab(page, "Display Properties");
    auto* col = new QVBoxLayout(page);
    auto box = [&](const char* caption, TListOptionBox which) {
        auto* b = new QCheckBox(caption, page);
        col->addWidget(b);
        // Uses clicked and not toggled, because show() calls setChecked, which emits toggled but
        // never clicked. With toggled, boxClicked would set itself off again.
        connect(b, &QCheckBox::clicked, this, [this, which] { boxClicked(which); });
        return b;
    };
    grid_ = box("Use Grid Lines", TListOptionBox::Other);
    track_ = box("Use Track Select", TListOptionBox::Other);
    drag_ = box("Use Header Draging", TListOptionBox::Other);
    fullRow_ = box("Use Full Row Select", TListOptionBox::Other);
    oneClick_ = box("One Click Activation", TListOptionBox::OneClick);
    twoClick_ = box("Two Click Activation", TListOptionBox::TwoClick);
    flat_ = box("Use Flat Scroll Bar", TListOptionBox::Other);
    cold_ = box("Use Cold Underline", TListOptionBox::UnderlineCold);
    hot_ = box("Use Hot Underline", TListOptionBox::UnderlineHot);
    arrows_ = box("Show Sort Arrows", TListOptionBox::Other);
    auto* hoverRow = new QFormLayout;
    hover_ = new QSpinBox(page);
    // The range starts at -1 so the "system default" value can be entered; the upper end still
    // fits a 32-bit int.
    hover_->setRange(-1, 2000000000);
    hover_->setToolTip("The amount of time before lvxTrackSelect kicks\nin (time in milliseconds, "
                       "-1 means system default)");
    auto* hoverLabel = new QLabel("Hover:", page);
    hoverLabel->setBuddy(hover_);
    hover_->setAccessibleName("Hover:");
    hoverRow->addRow(hoverLabel, hover_);
    col->addLayout(hoverRow);

    auto* ok = new QPushButton("&Ok", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* outer = new QVBoxLayout(this);
    outer->addWidget(tabs);
    outer->addWidget(ok, 0, Qt::AlignRight);
    // Must come last, since it writes to every control created above.
    show(o);
}

// Fills the controls from the options; unlike QWidget::show() it does not put the dialog on
// screen.
void TListSettingsForm::show(const TListOptions& o) {
    grid_->setChecked(o.GridLines);
    track_->setChecked(o.TrackSelect);
    drag_->setChecked(o.HeaderDragDrop);
    fullRow_->setChecked(o.FullRowSelect);
    oneClick_->setChecked(o.OneClickActivate);
    twoClick_->setChecked(o.TwoClickActivate);
    flat_->setChecked(o.FlatScrollBars);
    cold_->setChecked(o.UnderlineCold);
    hot_->setChecked(o.UnderlineHot);
    arrows_->setChecked(o.ShowSortArrows);
    hover_->setValue(o.HoverTime);
}

TListOptions TListSettingsForm::options() const {
    TListOptions o;
    o.GridLines = grid_->isChecked();
    o.TrackSelect = track_->isChecked();
    o.HeaderDragDrop = drag_->isChecked();
    o.FullRowSelect = fullRow_->isChecked();
    o.OneClickActivate = oneClick_->isChecked();
    o.TwoClickActivate = twoClick_->isChecked();
    o.FlatScrollBars = flat_->isChecked();
    o.UnderlineCold = cold_->isChecked();
    o.UnderlineHot = hot_->isChecked();
    o.ShowSortArrows = arrows_->isChecked();
    o.HoverTime = hover_->value();
    return o;
}

// The clicked box has already changed state, so options() includes the new value. The rules get
// the box's kind to know which choice the user just made, and show() then puts the adjusted set
// back into the boxes.
void TListSettingsForm::boxClicked(TListOptionBox which) {
    TListOptions o = options();
    ApplyListOptionRules(o, which);
    show(o);
}

void EditListSettings(TListDisplay& display, QWidget* parent) {
    TListSettingsForm form(display.options(), parent);
    // Closing the dialog any other way than with Ok drops the edits, leaving both view and
    // settings untouched.
    if (form.exec() == QDialog::Accepted) display.setOptions(form.options());
}

}  // namespace zp::gui
