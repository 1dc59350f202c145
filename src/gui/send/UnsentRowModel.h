// The send-errors window's list as a table model over the run's unsent rows: Name, Address,
// Class and Reason (texts from UnsentCell). A new set of rows resets the model; the views learn
// of it before the rows change.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "core/send/sendjob.h"

namespace zp::gui {

class TUnsentRowModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit TUnsentRowModel(QObject* parent = nullptr);

    void SetRows(std::vector<TUnsentRow> rows);
    const std::vector<TUnsentRow>& Rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // The cell's text (display, accessible text and, for the reason, the tool tip) and, as its
    // accessible description, its column's caption.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    std::vector<TUnsentRow> rows_;
};

}  // namespace zp::gui
