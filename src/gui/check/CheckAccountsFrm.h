// The "Pop Accounts" window and its account editor "Add New Check Account", over the core's
// account list (TPopAccounts holds the rules and the messages).
#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>

#include "common/QtPrompts.h"
#include "core/check/PopAccounts.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zp {
class TMessageStore;
}

namespace zp::gui {

class TAddNewCheckActForm : public QDialog {
    Q_OBJECT
  public:
    // `changing` is the account being changed, or -1 to add one.
    TAddNewCheckActForm(const TPopAccounts& accounts, int changing, QWidget* parent = nullptr);
    void setInput(const TPopAccountInput& in);
    TPopAccountInput input() const;
    QLineEdit* field(TPopField f) const;
    QLineEdit* verification() const { return verify_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void save();

    const TPopAccounts& accounts_;
    int changing_;
    TQtPrompts prompts_;
    QLineEdit *name_, *server_, *user_, *password_, *verify_, *pin_;
    QComboBox* security_;
};

class TCheckAccountsForm : public QDialog {
    Q_OBJECT
  public:
    TCheckAccountsForm(TPopAccounts& accounts, TMessageStore& store, QWidget* parent = nullptr);
    // Whether an account was added, changed or removed.
    bool changed() const { return changed_; }
    QListWidget* list() const { return list_; }
    QLabel* defaultPanel() const { return default_; }
    int selected() const;

    void addNew();
    void change();
    void remove();
    void setAsDefault();
    // Shows the account editor; QDialog::exec unless a test replaces it.
    std::function<int(TAddNewCheckActForm&)> runEditorDialog;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void refill(int select);
    void showSelected();
    // Runs the editor until it is accepted and its result taken, or left with "Exit".
    bool runEditor(TAddNewCheckActForm& editor, const std::function<bool(const TPopAccountInput&)>& take);

    TPopAccounts& accounts_;
    TMessageStore& store_;
    TQtPrompts prompts_;
    QListWidget* list_;
    QLineEdit *server_, *user_, *password_;
    QLabel* default_;
    bool changed_ = false;
};

}  // namespace zp::gui
