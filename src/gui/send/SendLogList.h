// The send log on the status page, `LogListBox`: one line per event of a send, at most 50,
// each drawn with the picture of its kind, its prefix in the kind's colour (navy for "mail
// sent", maroon for the two errors, black otherwise) and the rest of the text (at most 300
// characters) in a column of its own. The newest entry is selected and scrolled into view.
// Each line is laid out once and the pictures are painted once: the list repaints many times
// a second during a send.
#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <array>
#include <deque>
#include <functional>
#include <vector>

#include "core/send/sendlog.h"
#include "core/util/prompts.h"

namespace zp::gui {

class TSendLogModel : public QAbstractListModel {
    Q_OBJECT
  public:
    static constexpr int KindRole = Qt::UserRole + 1;

    // One entry as drawn: its kind, its whole text, and the prefix and the rest (at most
    // kMaxRest characters) each laid out once, when the entry is first drawn.
    struct Line {
        TLogKind Kind = lkMsg;
        QString Text;
        QColor PrefixColour;  // invalid: the palette's text colour
        mutable QStaticText Prefix, Rest;
    };
    static constexpr int kMaxRest = 300;

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const Line& line(int row) const { return entries_[static_cast<std::size_t>(row)]; }

    // Adds EntryText(kind, message); the oldest entry goes when there are more than 50. A
    // kind outside the table adds nothing. Returns whether an entry was added.
    bool AddEntry(int kind, const std::string& message);
    // Adds entries already checked, in order. Once the list holds 50 its rows stay and their
    // contents move up (no rows removed and inserted, so the view does not lay them out again).
    void Append(std::vector<TLogEntry> entries);
    void Clear();

  private:
    Line MakeLine(const TLogEntry& entry);
    std::deque<Line> entries_;
    // Each kind's prefix, laid out once and shared by its lines.
    std::array<QStaticText, lkSendError + 1> prefixes_;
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
    static constexpr int kMaxRest = TSendLogModel::kMaxRest;

  private:
    // The seven pictures, painted once for the screen's pixel ratio.
    const QPixmap& Icon(int kind, qreal devicePixelRatio) const;
    mutable std::array<QPixmap, lkSendError + 1> icons_;
    mutable qreal iconRatio_ = 0;
};

class TZPLogListBox : public QListView {
    Q_OBJECT
  public:
    explicit TZPLogListBox(QWidget* parent = nullptr);
    TSendLogModel* logModel() const { return model_; }

    // Adds an entry. Entries reach the list in batches (a send adds them much faster than
    // anyone reads them, and showing each one would cost more than the send itself): at the
    // next turn of the event loop, or when `Pending` is set, when its owner calls Flush. The
    // newest entry is then selected and scrolled to.
    void AddEntry(int kind, const std::string& message);
    // Shows the entries added since the last batch.
    void Flush();
    void Clear();
    // Called when the first entry of a new batch waits; empty: a flush at the next turn.
    std::function<void()> Pending;

  private:
    TSendLogModel* model_;
    std::vector<TLogEntry> pending_;
    bool flushPending_ = false;
};

// "View Log File": opens the disk log "ZelvaLog.txt" with the desktop's program for text
// files; "No log file found!" when there is none, and a message when nothing could open it.
void ViewLogFile(TUserPrompts& prompts);
// "Clear Current Log": asks, deletes and reports.
void ClearLogFile(TUserPrompts& prompts);

}  // namespace zp::gui
