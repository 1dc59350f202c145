// The small windows of the CHECK tab: the connection-error window after a failed listing, the
// transfer-done window, and the password prompt.
#pragma once

#include <QDialog>
#include <string>

#include "check/rules/CheckController.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zp::gui {

// "ZelvaPost Connection Error:" with its blinking heading.
class TCheckErrorForm : public QDialog {
    Q_OBJECT
  public:
    explicit TCheckErrorForm(QWidget* parent = nullptr);
    QLabel* heading() const { return heading_; }

  private:
    QLabel* heading_;
};

// "Data Transfer:": how many messages were saved and what to do next.
class TTransferDoneForm : public QDialog {
    Q_OBJECT
  public:
    TTransferDoneForm(int saved, QWidget* parent = nullptr);
    TTransferChoice choice() const { return choice_; }
    QPushButton* readButton() const { return read_; }
    QLabel* countLabel() const { return count_; }

  private:
    TTransferChoice choice_ = TTransferChoice::Exit;
    QPushButton* read_;
    QLabel* count_;
};

// "Password:": the POP password for one check.
class TCheckPasswordForm : public QDialog {
    Q_OBJECT
  public:
    explicit TCheckPasswordForm(QWidget* parent = nullptr);
    std::string password() const;
    QLineEdit* edit() const { return edit_; }

  private:
    QLineEdit* edit_;
};

// Shows the prompt; true with a non-empty password when the user pressed "&Ok".
bool AskPopPassword(QWidget* parent, std::string& password);

}  // namespace zp::gui
