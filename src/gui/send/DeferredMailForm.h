// The "Deferred Mail" window: the recipients waiting in the deferred queue, with "Retry Now",
// "Remove" and "Exit". Its rules are TDeferredMailRules; the list is a model, so a queue of
// thousands of recipients opens at once.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <filesystem>
#include <memory>

#include "common/QtPrompts.h"
#include "core/send/deferredqueue.h"
#include "send/rules/DeferredMailRules.h"

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

namespace zp::gui {

// The rows of TDeferredMailRules, columns as kDeferredMailColumns.
class TDeferredMailModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int SortRole = Qt::UserRole + 1;
    explicit TDeferredMailModel(const TDeferredMailRules& rules, QObject* parent = nullptr)
        : QAbstractTableModel(parent), rules_(rules) {}
    // The rules' rows changed.
    void reload();
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

  private:
    const TDeferredMailRules& rules_;
    std::int64_t now_ = 0;  // "due now" is decided once per reload
};

class TDeferredMailForm : public QDialog {
    Q_OBJECT
  public:
    // `prompts` replaces the window's message boxes (tests); null: the window's own.
    explicit TDeferredMailForm(const std::filesystem::path& folder, QWidget* parent = nullptr,
                               TUserPrompts* prompts = nullptr);
    ~TDeferredMailForm() override;

    TDeferredMailRules& rules() { return *rules_; }

    QTableView* list() const { return list_; }
    QPushButton* retryNowButton() const { return retryNow_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* exitButton() const { return exit_; }
    QLabel* summary() const { return summary_; }

  signals:
    // Retry Now made rows due; a host with a retry run starts it.
    void retryRequested();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void selectionChanged();

    TQtPrompts qtPrompts_;
    TDeferredQueue queue_;
    std::unique_ptr<TDeferredMailRules> rules_;
    TDeferredMailModel* model_;
    QSortFilterProxyModel* proxy_;
    QTableView* list_;
    QLabel* summary_;
    QPushButton* retryNow_;
    QPushButton* remove_;
    QPushButton* exit_;
};

}  // namespace zp::gui
