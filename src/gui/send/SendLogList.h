// The send log on the status page, `LogListBox`: one line per event of a send, at most 50,
// each drawn with the picture of its kind, its prefix in the kind's colour (navy for "mail
// sent", maroon for the two errors, black otherwise) and the rest of the text (at most 300
// characters) in a column of its own. The newest entry is selected and scrolled into view.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <deque>

#include "send/sendlog.h"
#include "util/prompts.h"

namespace zp::gui {

class TSendLogModel : public QAbstractListModel {
    Q_OBJECT
  public:
    static constexpr int KindRole = Qt::UserRole + 1;

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Adds EntryText(kind, message); the oldest entry goes when there are more than 50. A
    // kind outside the table adds nothing. Returns whether an entry was added.
    bool AddEntry(int kind, const std::string& message);
    void Clear();

  private:
    std::deque<TLogEntry> entries_;
};

class TSendLogDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where the text after the prefix begins: the picture's width + 104.
    static constexpr int kRestOffset = 16 + 104;
    static constexpr int kMaxRest = 300;
};

class TZPLogListBox : public QListView {
    Q_OBJECT
  public:
    explicit TZPLogListBox(QWidget* parent = nullptr);
    TSendLogModel* logModel() const { return model_; }

    // Adds an entry; the newest entry is selected and scrolled to at the next turn of the
    // event loop (a send adds entries much faster than anyone reads them, and selecting each
    // one would cost more than the send itself).
    void AddEntry(int kind, const std::string& message);
    void Clear() { model_->Clear(); }

  private:
    void selectNewest();
    TSendLogModel* model_;
    bool selectPending_ = false;
};

// "View Log File": opens the disk log "ZelvaLog.txt" with the desktop's program for text
// files; "No log file found!" when there is none, and a message when nothing could open it.
void ViewLogFile(TUserPrompts& prompts);
// "Clear Current Log": asks, deletes and reports.
void ClearLogFile(TUserPrompts& prompts);

}  // namespace zp::gui
