#include "addresses/RowListModel.h"

#include <QMimeData>

#include "settings/MiscProcs.h"

namespace zp::gui {

int TRowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : rows_.Count();
}

QVariant TRowListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.Count()) return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole)
        return {};
    const std::string& row = rows_.Row(index.row());
    QString name = QString::fromStdString(PipeField(row, 1));
    if (!recipients_ && role != Qt::ToolTipRole) return name;
    QString address = QString::fromStdString(PipeField(row, 2));
    if (address.isEmpty() || address.compare(name, Qt::CaseInsensitive) == 0) return name;
    return name + " <" + address + ">";
}

Qt::ItemFlags TRowListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractListModel::flags(index) | Qt::ItemIsDragEnabled;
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

void TRowListModel::reset() {
    beginResetModel();
    endResetModel();
}

}  // namespace zp::gui
