// The first-run setup "ZelvaPost Setup": three pages (instructions, the name server, the
// user's name and address) with Back, Next and Finish. It runs before any other window when
// the DNS Name Server or the Email setting is empty; closing it before Finish asks whether to
// leave ZelvaPost, and Yes ends the program.
#pragma once

#include <QDialog>
#include <memory>

#include "common/AppContext.h"
#include "settings/rules/SetupRules.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace zp::gui {

class TNewSetupForm : public QDialog {
    Q_OBJECT
  public:
    TNewSetupForm(TRegIni& ini, QWidget* parent = nullptr);

    const TSetupWizard& wizard() const { return wizard_; }
    // Where message boxes go (Qt message boxes unless replaced; tests).
    void setPrompts(TUserPrompts* prompts) { prompts_ = prompts; }

    void NextBtnClick();
    void BackBtnClick();
    void FinishBtnClick();

    QStackedWidget* Pages = nullptr;
    QWidget* MainSetUpSheet = nullptr;
    QWidget* NameServerSheet = nullptr;
    QWidget* MailFromSheet = nullptr;
    QLineEdit* ZelvaPostDNSEdit = nullptr;
    QLineEdit* NameEdit = nullptr;
    QLineEdit* EmailEdit = nullptr;
    QPushButton* NextBtn = nullptr;
    QPushButton* BackBtn = nullptr;
    QPushButton* FinishBtn = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    void showPage();
    void focusField(TSetupField field);

    TRegIni& ini_;
    TSetupWizard wizard_;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    TUserPrompts* prompts_ = nullptr;
};

}  // namespace zp::gui

// Runs the first-run setup when it is needed. False when the user abandoned it (the program
// then ends before any other window appears); true when it was finished or not needed. The
// working copies are re-read afterwards.
bool runFirstRunSetup(zp::gui::TAppContext& context);
