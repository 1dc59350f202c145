// The send account windows: "Send Accounts" (`TAccounts`, the list with Add New, Remove,
// Set As Default, Change and Exit), the account dialog (`TAddNewAct`, add and change mode) and
// the "Account Selection:" window behind the compose page's "Mail From" button. Their rules
// are those of TSendAccounts and TSendAccountsStore.
#pragma once

#include <QDialog>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "send/rules/AccountsRules.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace zp::gui {

class TAddNewAct : public QDialog {
    Q_OBJECT
  public:
    // `selected` is the row being changed in change mode, -1 in add mode.
    TAddNewAct(const TSendAccounts& accounts, int selected, TUserPrompts& prompts,
               QWidget* parent = nullptr);
    void setInput(const TAccountInput& in);
    TAccountInput input() const;
    void AddBtnClick();

    QLineEdit *DisplayNameEdit, *FromNameEdit, *FromEmailEdit;
    // DKIM signing (optional): key file, selector, signing domain.
    QLineEdit *DkimKeyEdit, *DkimSelectorEdit, *DkimDomainEdit;
    QPushButton *AddBtn, *CancelBtn;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    const TSendAccounts& accounts_;
    int selected_;
    TUserPrompts& prompts_;
    TAccountInput result_;
};

class TAccounts : public QDialog {
    Q_OBJECT
  public:
    explicit TAccounts(TSendAccountsStore& store, QWidget* parent = nullptr);

    // Where "Create DKIM Key" puts keys, and the name server "Check Sender Domain" asks.
    std::filesystem::path DkimFolder;
    std::string NameServer;
    std::uint16_t NameServerPort = 53;
    int NameServerTimeOut = 30;
    // Runs the check of a sender domain; RunDomainCheck on a worker thread unless replaced.
    std::function<std::string(const TDomainCheckRequest&)> domainCheck = RunDomainCheck;

    void CreateDkimKeyBtnClick();
    void CopyRecordBtnClick();
    void CheckDomainBtnClick();
    // True while a check runs (its button is disabled then).
    bool checking() const { return checking_; }

    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }
    TUserPrompts& prompts();
    // The account dialog, replaceable by tests: given the dialog (filled), returns its result.
    std::function<int(TAddNewAct&)> runDialog;

    void AddNewBtnClick();
    void RemoveBtnClick();
    void SetDefaultBtnClick();
    void UpDateBtnClick();
    void ShowSelectedAccount();
    int selectedRow() const;
    void selectRow(int row);

    QListWidget* AccountsListBox;
    QLineEdit *FromNameEdit, *FromEmailEdit;
    QLabel* DefaultPanel;
    QComboBox* DkimKeyTypeBox;
    QPushButton *CreateDkimKeyBtn, *CopyRecordBtn, *CheckDomainBtn;
    QLineEdit* RecordNameEdit;
    QPlainTextEdit *RecordValueEdit, *CheckResultEdit;

  protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fillList();
    void reportSaveError();

    TSendAccountsStore& store_;
    TUserPrompts* prompts_ = nullptr;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    bool checking_ = false;
};

class TAccountSelectionFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TAccountSelectionFrm(TSendAccountsStore& store, QWidget* parent = nullptr);
    void UseDefaultBtnClick();
    void UseSelectedBtnClick();

    QListWidget* AccountsListBox;
    QLabel *CurrentAccountPanel, *CurrentDefaultPanel;

  protected:
    void showEvent(QShowEvent* e) override;

  private:
    TSendAccountsStore& store_;
};

}  // namespace zp::gui
