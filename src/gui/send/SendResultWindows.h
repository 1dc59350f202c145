// The three windows that report the end of a send:
// - `TMsgSentForm` "Mail Message Sent!": the LED "MESSAGE SENT" and two pictures shown in turn;
// - `TMsgErrorForm` "ZelvaPost Send Errors:": the unsent rows (name and address) with their
//   count, a notice about the whole send when there is one (port 25 blocked), "Save File" to
//   write their addresses to a text file, and "EXIT";
// - `TDNSNoContactFrm` "DNS No Contact Error:": asks whether to query the name servers again
//   ("Send Again", result 1) or to cancel the send ("Cancel", result 2).
// Esc acts like the window's cancelling button. The two error windows blink their title once
// a second.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/send/sendjob.h"
#include "core/util/prompts.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeView;

namespace zp::gui {

class TLedLabel;
class TUnsentRowModel;

class TMsgSentForm : public QDialog {
    Q_OBJECT
  public:
    explicit TMsgSentForm(QWidget* parent = nullptr);
    // Shows the other picture (the first call hides Image1 and shows Image2).
    void Tick();
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QPushButton* OkBtn = nullptr;
    QTimer* Timer1 = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void reject() override { accept(); }  // Esc acts as "Okay"
};

class TMsgErrorForm : public QDialog {
    Q_OBJECT
  public:
    explicit TMsgErrorForm(QWidget* parent = nullptr);

    // The unsent rows ("name|address", or an address alone), each with why it failed.
    void SetRows(const std::vector<TUnsentRow>& rows);
    const std::vector<std::string>& Rows() const { return rows_; }
    // The notice above the rows (hidden when `text` is empty).
    void SetNotice(const std::string& text);
    // Chooses the target file of "Save File" (the save dialog unless replaced); an empty text
    // means the user cancelled.
    std::function<QString()> ChooseFile;
    // The boxes "File Saved!" and "Unable To Save File!" (message boxes unless replaced).
    TUserPrompts* Prompts = nullptr;

    void SaveToDiskBtnClick();
    void Tick();  // the blinking title

    TLedLabel* StatBar = nullptr;
    QLabel* ErrorCountLbl = nullptr;
    QLabel* NoticeLbl = nullptr;
    QTreeView* UnSentListBox = nullptr;
    QPushButton* SaveFileBtn = nullptr;
    QPushButton* ExitBtn = nullptr;
    QTimer* Timer1 = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void reject() override { accept(); }  // Esc acts as "EXIT"

  private:
    QString AskFileName();

    std::vector<std::string> rows_;
    TUnsentRowModel* model_ = nullptr;
    std::unique_ptr<TUserPrompts> ownPrompts_;
    bool titleShown_ = false;
};

class TDNSNoContactFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TDNSNoContactFrm(QWidget* parent = nullptr);
    void Tick();  // the blinking title

    TLedLabel* StatBar = nullptr;
    QPushButton* TryAgainBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    QTimer* Timer1 = nullptr;

  private:
    bool titleShown_ = false;
};

// The engine's question when no name server answered, asked with the DNS no-contact window.
class TQtNoContactPrompt : public TNoContactPrompt {
  public:
    explicit TQtNoContactPrompt(QWidget* parent) : parent_(parent) {}
    TNoContactAnswer AskNoContact() override;

  private:
    QWidget* parent_;
};

}  // namespace zp::gui
