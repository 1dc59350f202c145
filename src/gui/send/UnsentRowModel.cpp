/*
 * Answers a view's questions about the rows last given to SetRows. Row count and cells follow that
 * vector, while the column count and captions come from constants, so new rows leave the columns
 * alone. A role or position that is not served gets an empty QVariant.
 */
#include "send/UnsentRowModel.h"

#include "common/Strings.h"
#include "send/rules/SendResults.h"

namespace zp::gui {

TUnsentRowModel::TUnsentRowModel(QObject* parent) : QAbstractTableModel(parent) {}

void TUnsentRowModel::SetRows(std::vector<TUnsentRow> rows) {
    // The reset makes the views drop their indexes and selection, since the old row numbers mean
    // nothing in the new vector.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int TUnsentRowModel::rowCount(const QModelIndex& parent) const {
    // Cells of a flat table have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TUnsentRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kUnsentColumnCount;
}

QVariant TUnsentRowModel::data(const QModelIndex& index, int role) const {
    // With three rows, row 3 is refused here; the accesses to the vector and the captions below
    // rely on it.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= kUnsentColumnCount)
        return {};
    const auto column = static_cast<TUnsentColumn>(index.column());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return Q(UnsentCell(rows_[static_cast<std::size_t>(index.row())], column));
        case Qt::ToolTipRole:
            // A server's reason is often longer than its column.
            if (column != TUnsentColumn::Reason) return {};
            return Q(UnsentCell(rows_[static_cast<std::size_t>(index.row())], column));
        case Qt::AccessibleDescriptionRole:
            return QString(kUnsentColumns[index.column()]);
        default:
            return {};
    }
}

QVariant TUnsentRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kUnsentColumnCount) return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    return QString(kUnsentColumns[section]);
}

}  // namespace zp::gui
