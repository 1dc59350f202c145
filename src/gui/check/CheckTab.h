// The "Zelva CHECK" tab: the display panel (title, date, clock, the "Account:" box and six LED
// counters), the command buttons, the "&Checking" menu items and the list of listed messages
// (a model over the controller's rows behind a sorting proxy). The rules are in
// TCheckController; this class shows its state and forwards the user's commands.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "check/rules/CheckController.h"
#include "common/QtPrompts.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class TZelvaPostForm;

namespace zp::gui {

class TListDisplay;

// The five columns of the CHECK list over the controller's rows.
class TCheckRowModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { Subject, Sender, Size, Date, MsgIndex, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;
    static constexpr int ItemRole = Qt::UserRole + 2;

    explicit TCheckRowModel(const std::vector<TCheckRow>& rows, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    // The controller's rows changed: the first `count` rows show (rows are only added at the end).
    void showRows(int count);
    int shownRows() const { return shown_; }
    void cleared();
    void iconChanged(int row);

  private:
    const std::vector<TCheckRow>& rows_;
    int shown_ = 0;
};

// The mark icons (retrieve, copy, delete) and the column-header icons.
QIcon MarkIcon(int icon);
QIcon HeaderIcon(int column);
// The faint tick of a row whose message is in the store already.
QIcon SavedIcon();

class TCheckTab : public QWidget, public TCheckView, public TCheckHost {
    Q_OBJECT
  public:
    // The window plugs into `form`'s check page and "&Checking" menu. The collaborators are
    // owned by the caller and outlive the tab.
    struct TWindows {
        std::function<bool()> popAccounts;          // returns "changed"
        std::function<void(bool)> savedMessages;    // opens on the current account when true
        std::function<bool(std::string&)> password; // the password prompt
        std::function<void()> settings;             // the settings dialog
    };
    TCheckTab(TZelvaPostForm& form, TmsRemotePOP& pop, TPopAccounts& accounts,
              TMessageStore& store, TWindows windows);
    ~TCheckTab() override;

    TCheckController& controller() { return *controller_; }
    QTableView* list() const { return list_; }
    QComboBox* accountBox() const { return accountBox_; }
    QSortFilterProxyModel* proxy() const { return proxy_; }
    // The item indexes of the selected rows.
    std::vector<int> selectedItems() const;
    // The status text of the tab (shown in the status bar while the tab shows).
    const QString& statusText() const { return status_; }
    QPushButton* button(const QString& caption) const;
    QLabel* counter(int which) const { return counters_[which]; }

    // TCheckView
    void CountersChanged(const TCheckCounters& counters) override;
    void RowAdded(int row) override;
    void RowsCleared() override;
    void RowIconChanged(int row) override;
    void CommandsChanged(TCheckCommands set) override;
    // Starts a Get Headers or Transfer Data with the window's busy state, which the run holds
    // until its end has been applied (nothing when another run holds it).
    void RunHeld(const std::function<void(TBusyState::TGuard)>& run);
    // TCheckHost: a queued call on this window's thread.
    void Post(std::function<void()> event) override;
    void RegisterCommands();
    void StatusTextChanged(const std::string& text) override;
    void SessionChanged(bool open) override;
    void SetBusyCursor(bool busy) override;
    void FillAccountBox(const std::vector<std::string>& names, int selected) override;
    void ShowConnectionError() override;
    TTransferChoice ShowTransferDone(int saved, int skipped) override;
    bool AskPassword(std::string& password) override;
    bool OpenPopAccounts() override;
    void OpenSavedMessages(bool openCurrent) override;
    void ShowFailure(const std::string& text) override;

  private:
    void build();
    void buildMenus();
    QPushButton* addButton(const QString& caption, const QString& hint);
    // While the controller runs, new rows, the counters and the status text reach the window
    // at most every kViewInterval (one batch of rows, one paint), not once per message.
    void flushView();
    void viewChanged();
    static constexpr int kViewInterval = 100;  // ms

    TZelvaPostForm& form_;
    TWindows windows_;
    std::unique_ptr<TQtPrompts> prompts_;
    std::unique_ptr<TCheckController> controller_;
    TCheckRowModel* model_ = nullptr;
    QSortFilterProxyModel* proxy_ = nullptr;
    QTableView* list_ = nullptr;
    TListDisplay* display_ = nullptr;
    QComboBox* accountBox_ = nullptr;
    QLabel* counters_[6] = {};
    QString status_;
    std::vector<QPushButton*> buttons_;
    // Commands by set: enabled in Idle / Listed, and Cancel.
    struct TCommand {
        QPushButton* button;
        std::vector<QAction*> actions;
    };
    std::vector<TCommand> idleCommands_, listedCommands_, cancelCommands_;
    TCheckCommands commandSet_ = TCheckCommands::Idle;
    int busyCursors_ = 0;
    bool filling_ = false;
    QTimer* viewTimer_ = nullptr;
    int pendingRows_ = 0;
    std::optional<TCheckCounters> pendingCounters_;
    bool pendingStatus_ = false;
};

}  // namespace zp::gui
