// A list model over one of the address book's row lists (the contacts, or a recipient list):
// no copy of the rows, so a list of a hundred thousand rows shows at once. Contacts show their
// name; recipient rows their name, and the address in angle brackets when it differs.
#pragma once

#include <QAbstractListModel>

#include "addresses/AddressBook.h"

namespace zp::gui {

inline constexpr const char* kRowListMime = "application/x-zelvapost-rows";

class TRowListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    // `id` names the list in drags (0 To, 1 Cc, 2 Bcc, 3 the contacts).
    TRowListModel(TRowList& rows, int id, bool recipients, QObject* parent = nullptr)
        : QAbstractListModel(parent), rows_(rows), id_(id), recipients_(recipients) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }

    // The rows changed behind the model's back.
    void reset();
    TRowList& rows() { return rows_; }

  private:
    TRowList& rows_;
    int id_;
    bool recipients_;
};

}  // namespace zp::gui
