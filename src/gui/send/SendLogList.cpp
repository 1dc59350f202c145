#include "send/SendLogList.h"

#include <QDesktopServices>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include "send/SendLogIcons.h"
#include "settings/MiscProcs.h"

namespace zp::gui {

int TSendLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant TSendLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const TLogEntry& e = entries_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return QString::fromStdString(e.Text);
        case KindRole:
            return static_cast<int>(e.Kind);
        default:
            return {};
    }
}

bool TSendLogModel::AddEntry(int kind, const std::string& message) {
    if (kind < lkMsg || kind > lkSendError) {
        return false;
    }
    if (entries_.size() >= kMaxLogEntries) {
        beginRemoveRows({}, 0, 0);
        entries_.pop_front();
        endRemoveRows();
    }
    const int row = rowCount();
    beginInsertRows({}, row, row);
    entries_.push_back({static_cast<TLogKind>(kind), EntryText(kind, message)});
    endInsertRows();
    return true;
}

void TSendLogModel::Clear() {
    beginResetModel();
    entries_.clear();
    endResetModel();
}

void TSendLogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    painter->save();
    // A selected entry looks like the others.
    painter->fillRect(option.rect, option.palette.base());
    const int kind = index.data(TSendLogModel::KindRole).toInt();
    const QPixmap icon = LogIcon(kind, painter->device()->devicePixelRatioF());
    const QRect r = option.rect;
    painter->drawPixmap(r.left() + 2, r.top() + (r.height() - kLogIconSize) / 2, icon);

    const QString text = index.data(Qt::DisplayRole).toString();
    const bool round = text.startsWith('(');
    const int end = text.indexOf(round ? ')' : '>');
    const QString prefix = end < 0 ? text : text.left(end + 1);
    const QString rest = end < 0 ? QString() : text.mid(end + 1, kMaxRest);
    QColor prefixColour = option.palette.text().color();
    if (!round) {
        prefixColour = QColor(128, 0, 0);  // maroon
    } else if (kind == lkMailSent) {
        prefixColour = QColor(0, 0, 128);  // navy
    }
    painter->setFont(option.font);
    painter->setPen(prefixColour);
    const QRect prefixRect(r.left() + kLogIconSize + 4, r.top(), kRestOffset - kLogIconSize - 4,
                           r.height());
    painter->drawText(prefixRect, Qt::AlignLeft | Qt::AlignVCenter, prefix);
    painter->setPen(option.palette.text().color());
    const QRect restRect(r.left() + kRestOffset, r.top(), r.width() - kRestOffset, r.height());
    painter->drawText(restRect, Qt::AlignLeft | Qt::AlignVCenter, rest);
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
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TZPLogListBox::AddEntry(int kind, const std::string& message) {
    if (!model_->AddEntry(kind, message) || selectPending_) {
        return;
    }
    selectPending_ = true;
    QTimer::singleShot(0, this, &TZPLogListBox::selectNewest);
}

void TZPLogListBox::selectNewest() {
    selectPending_ = false;
    if (model_->rowCount() == 0) return;
    const QModelIndex last = model_->index(model_->rowCount() - 1);
    setCurrentIndex(last);
    scrollTo(last);
}

namespace {
TSendLogFile DiskLog() { return TSendLogFile(std::filesystem::path(ProgramDir()) / kLogFileName); }
}  // namespace

void ViewLogFile(TUserPrompts& prompts) {
    const TSendLogFile log = DiskLog();
    if (!log.CheckViewLogFile(prompts)) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(log.Path())))) {
        prompts.Error("The log file could not be opened: " + log.Path().string());
    }
}

void ClearLogFile(TUserPrompts& prompts) { DiskLog().ClearLogFile(prompts); }

}  // namespace zp::gui
