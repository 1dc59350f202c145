// A list model over one of the address book's row lists (the contacts, or a recipient list):
// no copy of the rows, so a list of a hundred thousand rows shows at once. Contacts show their
// name; recipient rows their name, and the address in angle brackets when it differs.
#pragma once

#include <QAbstractListModel>

#include "core/addresses/AddressBook.h"

namespace zp::gui {

inline constexpr const char* kRowListMime = "application/x-zelvapost-rows";

class TRowListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // `id` names the list in drags (0 To, 1 Cc, 2 Bcc, 3 the contacts).
    TRowListModel(TRowList& rows, int id, bool recipients, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }

    // The rows changed behind the model's back: the rows that differ from those shown are
    // announced as removed and inserted (or changed, when as many replace as many), so views
    // and screen readers keep their place in the rest of the list.
    void rowsChanged();
    TRowList& rows() { return rows_; }

  private:
    std::size_t rowKey(int row) const;
    TRowList& rows_;
    std::vector<std::size_t> shown_;  // a hash of each row as last shown
    int id_;
    bool recipients_;
};

}  // namespace zp::gui
