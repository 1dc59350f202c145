// The send account windows: "Send Accounts" (`TAccounts`, the list with Add New, Remove,
// Set As Default, Change and Exit), the account dialog (`TAddNewAct`, add and change mode) and
// the "Account Selection:" window behind the compose page's "Mail From" button. Their rules
// are those of TSendAccounts and TSendAccountsStore; the dialog's delivery part follows
// TRelayEditRules.
#pragma once

#include <QDialog>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "send/rules/AccountsRules.h"
#include "send/rules/RelayRules.h"

class QComboBox;
class QSpinBox;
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
    // The texts and the delivery settings (the password kept, never shown).
    void setInput(const TAccountInput& in);
    TAccountInput input() const;
    void AddBtnClick();
    // Protects a typed relay password (the POP passwords' key unless replaced); may throw.
    std::function<std::string(const std::string&)> protectPassword;

    QLineEdit *DisplayNameEdit, *FromNameEdit, *FromEmailEdit;
    // DKIM signing (optional): key file, selector, signing domain.
    QLineEdit *DkimKeyEdit, *DkimSelectorEdit, *DkimDomainEdit;
    QComboBox* DeliveryComboBox;
    QLineEdit* RelayHostEdit;
    QSpinBox* RelayPortSpin;
    QComboBox* RelaySecurityComboBox;
    QLineEdit *RelayUserEdit, *RelayPasswordEdit, *RelayPinEdit;
    QPushButton *AddBtn, *CancelBtn;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The relay controls as TRelayEdit, and back; enabled states from the rules.
    TRelayEdit relayEdit() const;
    void showRelay(const TRelayEdit& edit);
    void updateRelayEnabled();

    const TSendAccounts& accounts_;
    int selected_;
    TUserPrompts& prompts_;
    TAccountInput result_;
    TRelayEditRules relayRules_;
    TRelaySecurity shownSecurity_ = TRelaySecurity::StartTls;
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
