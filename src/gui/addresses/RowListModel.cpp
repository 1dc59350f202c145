/*
 * Presents a row list owned elsewhere to Qt views, keeping one hash per row as the record of what
 * the views were last told. Texts are read straight from the list, while the row count comes from
 * the hashes. Whoever changes the list calls rowsChanged() afterwards, which compares fresh hashes
 * with the stored ones and announces the one stretch that differs.
 */
#include "addresses/RowListModel.h"

#include <QMimeData>
#include <algorithm>
#include <functional>

#include "core/settings/MiscProcs.h"

namespace zp::gui {

TRowListModel::TRowListModel(TRowList& rows, int id, bool recipients, QObject* parent)
    : QAbstractListModel(parent), rows_(rows), id_(id), recipients_(recipients) {
    shown_.reserve(static_cast<std::size_t>(rows_.Count()));
    for (int i = 0; i < rows_.Count(); ++i) shown_.push_back(rowKey(i));
}

std::size_t TRowListModel::rowKey(int row) const {
    return std::hash<std::string>{}(rows_.Row(row));
}

int TRowListModel::rowCount(const QModelIndex& parent) const {
    // What the views were told of: between a change of the rows and rowsChanged() the two
    // counts differ.
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant TRowListModel::data(const QModelIndex& index, int role) const {
    // The list may already be shorter or longer than the views know, so the row must lie within
    // both counts.
    if (!index.isValid() || index.row() >= rows_.Count() || index.row() >= rowCount()) return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole)
        return {};
    const std::string& row = rows_.Row(index.row());
    QString name = QString::fromStdString(PipeField(row, 1));
    if (!recipients_ && role != Qt::ToolTipRole) return name;
    QString address = QString::fromStdString(PipeField(row, 2));
    // A recipient row "Info|INFO" shows just "Info", since the comparison ignores case.
    if (address.isEmpty() || address.compare(name, Qt::CaseInsensitive) == 0) return name;
    return name + " <" + address + ">";
}

Qt::ItemFlags TRowListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractListModel::flags(index) | Qt::ItemIsDragEnabled;
    // The invalid index stands for the space outside the rows, so drops land between or below rows
    // and not onto one.
    if (!index.isValid()) f |= Qt::ItemIsDropEnabled;
    return f;
}

QStringList TRowListModel::mimeTypes() const {
    return {kRowListMime};
}

QMimeData* TRowListModel::mimeData(const QModelIndexList&) const {
    // The rows themselves stay here; the drop asks the source list for its selection.
    auto* m = new QMimeData;
    m->setData(kRowListMime, QByteArray::number(id_));
    return m;
}

void TRowListModel::rowsChanged() {
    std::vector<std::size_t> now;
    now.reserve(static_cast<std::size_t>(rows_.Count()));
    for (int i = 0; i < rows_.Count(); ++i) now.push_back(rowKey(i));
    // The rows before and after the changed stretch are the same as shown.
    const std::size_t oldCount = shown_.size(), newCount = now.size();
    std::size_t head = 0;
    while (head < oldCount && head < newCount && shown_[head] == now[head]) ++head;
    std::size_t tail = 0;
    // The tail may use only what the head left over, or a row would be counted twice. From A A to
    // A A A the head is 2 and the tail 0, so one row is inserted at 2.
    while (tail < oldCount - head && tail < newCount - head &&
           shown_[oldCount - 1 - tail] == now[newCount - 1 - tail])
        ++tail;
    const int first = static_cast<int>(head);
    const int removed = static_cast<int>(oldCount - head - tail);
    const int added = static_cast<int>(newCount - head - tail);
    if (removed == added) {
        // As many rows replaced as many: their texts changed in place.
        if (removed == 0) return;
        std::copy(now.begin() + first, now.begin() + first + added, shown_.begin() + first);
        emit dataChanged(index(first), index(first + added - 1));
        return;
    }
    // From A B C D to A X D, head and tail are 1: rows 1 to 2 are removed, then one is inserted at
    // 1. shown_ must change between the begin and end calls, because rowCount() reads it.
    if (removed > 0) {
        beginRemoveRows({}, first, first + removed - 1);
        shown_.erase(shown_.begin() + first, shown_.begin() + first + removed);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, first, first + added - 1);
        shown_.insert(shown_.begin() + first, now.begin() + first, now.begin() + first + added);
        endInsertRows();
    }
}

}  // namespace zp::gui
