/*
 * Carries send events from TZPLogListBox::AddEntry to the screen in batches. Entries wait in
 * pending_ until Flush hands them to the model, which splits each into a prefix and a rest and
 * keeps a bounded queue of lines. The delegate paints directly from those lines and from cached
 * pictures, bypassing data(). The two functions at the end work on the log file on disk and do not
 * touch the list.
 */
#include "send/SendLogList.h"

#include <QDesktopServices>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "core/settings/MiscProcs.h"
#include "send/SendLogIcons.h"

namespace zp::gui {

int TSendLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant TSendLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Line& e = line(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return e.Text;
        case KindRole:
            return static_cast<int>(e.Kind);
        default:
            return {};
    }
}

// Splits the text after its first closing bracket: ")" when it starts with "(", otherwise ">". For
// "<Send Error> host down" the bracket is at index 11, so the prefix is "<Send Error>" and the
// rest is " host down". Without a closing bracket the whole text becomes the prefix and the rest
// is empty.
TSendLogModel::Line TSendLogModel::MakeLine(const TLogEntry& entry) {
    Line l;
    l.Kind = entry.Kind;
    l.Text = QString::fromStdString(entry.Text);
    const bool round = l.Text.startsWith('(');
    const int end = l.Text.indexOf(round ? ')' : '>');
    const QString prefix = end < 0 ? l.Text : l.Text.left(end + 1);
    const QString rest = end < 0 ? QString() : l.Text.mid(end + 1, kMaxRest);
    if (!round) {
        l.PrefixColour = QColor(128, 0, 0);  // maroon
    } else if (entry.Kind == lkMailSent) {
        l.PrefixColour = QColor(0, 0, 128);  // navy
    }
    const auto set = [](QStaticText& target, const QString& text) {
        target.setTextFormat(Qt::PlainText);  // "<Send Error>" is not markup
        target.setText(text);
    };
    // The kind is used as an array index, so it must be checked before an entry gets here; both
    // AddEntry methods do that.
    QStaticText& shared = prefixes_[static_cast<std::size_t>(entry.Kind)];
    // The shared prefix is set again only when the text differs. Lines made earlier keep their old
    // prefix, because QStaticText is implicitly shared and detaches on change.
    if (shared.text() != prefix) set(shared, prefix);
    l.Prefix = shared;
    set(l.Rest, rest);
    return l;
}

bool TSendLogModel::AddEntry(int kind, const std::string& message) {
    if (kind < lkMsg || kind > lkSendError) {
        return false;
    }
    Append({{static_cast<TLogKind>(kind), EntryText(kind, message)}});
    return true;
}

// Fills free rows first, then recycles. With a limit of 50, 48 lines held and 5 arriving, 2 rows
// are inserted as 48 and 49, and the other 3 each push out the oldest line.
void TSendLogModel::Append(std::vector<TLogEntry> entries) {
    constexpr auto kMax = static_cast<std::ptrdiff_t>(kMaxLogEntries);
    auto from = entries.begin();
    // Of a batch larger than the limit only the newest entries are used, as the others would be
    // pushed out again at once.
    if (std::distance(from, entries.end()) > kMax) from = entries.end() - kMax;
    const auto count = static_cast<std::ptrdiff_t>(entries_.size());
    const std::ptrdiff_t grow = std::min(kMax - count, std::distance(from, entries.end()));
    // A full list has no room to grow, and beginInsertRows must not be given an empty range.
    if (grow > 0) {
        beginInsertRows({}, static_cast<int>(count), static_cast<int>(count + grow - 1));
        for (std::ptrdiff_t i = 0; i < grow; ++i, ++from) entries_.push_back(MakeLine(*from));
        endInsertRows();
    }
    if (from == entries.end()) return;
    for (; from != entries.end(); ++from) {
        entries_.pop_front();
        entries_.push_back(MakeLine(*from));
    }
    // Dropping lines from the front shifts the content of the rows, so the whole list is reported
    // as changed.
    emit dataChanged(index(0), index(rowCount() - 1));
}

void TSendLogModel::Clear() {
    beginResetModel();
    entries_.clear();
    endResetModel();
}

const QPixmap& TSendLogDelegate::Icon(int kind, qreal devicePixelRatio) const {
    // Pictures painted for another pixel ratio are dropped, for instance when the window moves to
    // a different screen. The ratio starts at 0, so the first call passes here too.
    if (devicePixelRatio != iconRatio_) {
        icons_ = {};
        iconRatio_ = devicePixelRatio;
    }
    QPixmap& icon = icons_[static_cast<std::size_t>(std::clamp<int>(kind, lkMsg, lkSendError))];
    if (icon.isNull()) icon = LogIcon(kind, devicePixelRatio);
    return icon;
}

void TSendLogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // The delegate needs the model's Line objects, so an index from another model, a proxy
    // included, paints nothing.
    const auto* model = qobject_cast<const TSendLogModel*>(index.model());
    if (!model || index.row() >= model->rowCount()) return;
    const TSendLogModel::Line& line = model->line(index.row());
    painter->save();
    // A selected entry looks like the others.
    painter->fillRect(option.rect, option.palette.base());
    const QRect r = option.rect;
    painter->drawPixmap(r.left() + 2, r.top() + (r.height() - kLogIconSize) / 2,
                        Icon(line.Kind, painter->device()->devicePixelRatioF()));

    painter->setFont(option.font);
    const qreal top = r.top() + (r.height() - QFontMetricsF(option.font).height()) / 2;
    const QColor text = option.palette.text().color();
    painter->setPen(line.PrefixColour.isValid() ? line.PrefixColour : text);
    // The prefix column runs from 20 to 120 pixels: 16 for the picture, 4 of gap, then 100 wide.
    const QRect prefixRect(r.left() + kLogIconSize + 4, r.top(), kRestOffset - kLogIconSize - 4,
                           r.height());
    painter->setClipRect(prefixRect, Qt::IntersectClip);  // a long prefix stops at its column
    painter->drawStaticText(QPointF(prefixRect.left(), top), line.Prefix);
    // The rest starts at the right edge of the prefix column, so it would be cut off entirely if
    // that clip stayed on.
    painter->setClipping(false);
    painter->setPen(text);
    painter->drawStaticText(QPointF(r.left() + kRestOffset, top), line.Rest);
    painter->restore();
}

QSize TSendLogDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const int textWidth =
        option.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString().left(kMaxRest));
    return {kRestOffset + textWidth, std::max(kLogIconSize, option.fontMetrics.height() + 4)};
}

TZPLogListBox::TZPLogListBox(QWidget* parent) : QListView(parent), model_(new TSendLogModel(this)) {
    setObjectName("LogListBox");
    setAccessibleName("Send log");
    setModel(model_);
    setItemDelegate(new TSendLogDelegate(this));
    // The view measures one item and uses its size for all, which spares a text measurement per
    // row.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TZPLogListBox::AddEntry(int kind, const std::string& message) {
    if (kind < lkMsg || kind > lkSendError) {
        return;
    }
    pending_.push_back({static_cast<TLogKind>(kind), EntryText(kind, message)});
    // Keeps the waiting batch within the limit too; the entry dropped is one the model would have
    // discarded anyway.
    if (pending_.size() > kMaxLogEntries) pending_.erase(pending_.begin());
    // Only the first entry of a batch asks for a flush; later ones ride along with it.
    if (flushPending_) return;
    flushPending_ = true;
    if (Pending) {
        Pending();
    } else {
        QTimer::singleShot(0, this, &TZPLogListBox::Flush);
    }
}

void TZPLogListBox::Flush() {
    // Reset before the early return, so that the next AddEntry asks for a flush again even when
    // this one finds nothing to show.
    flushPending_ = false;
    if (pending_.empty()) return;
    model_->Append(std::move(pending_));
    // A moved-from vector has unspecified contents, so it is emptied explicitly before reuse.
    pending_.clear();
    const QModelIndex last = model_->index(model_->rowCount() - 1);
    // In a full list the last row keeps its index while its content changes, so the selection is
    // often already right.
    if (currentIndex() != last) setCurrentIndex(last);
    scrollTo(last);
}

// Leaves flushPending_ alone: a flush already asked for still comes, finds nothing waiting and
// resets the flag.
void TZPLogListBox::Clear() {
    pending_.clear();
    model_->Clear();
}

namespace {
TSendLogFile DiskLog() { return TSendLogFile(std::filesystem::path(ProgramDir()) / kLogFileName); }
}  // namespace

void ViewLogFile(TUserPrompts& prompts) {
    const TSendLogFile log = DiskLog();
    // CheckViewLogFile gets the prompts and so can tell the user itself; nothing is added here
    // when it returns false.
    if (!log.CheckViewLogFile(prompts)) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log.Path())))) {
        prompts.Error("The log file could not be opened: " + log.Path().string());
    }
}

void ClearLogFile(TUserPrompts& prompts) { DiskLog().ClearLogFile(prompts); }

}  // namespace zp::gui
