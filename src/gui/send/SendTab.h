// "Send Message" in the window: the composer's page and the send status page share the SEND
// tab (the status page shows while a send runs), and the send command runs over the
// composer's state, the address book's recipient lists and the account in use.
#pragma once

#include <QObject>
#include <memory>

#include "send/rules/SendController.h"

class QStackedWidget;
class TZelvaPostForm;

namespace zp::gui {

struct TAppContext;
class TComposerPage;
class TMsgErrorForm;
class TQtNoContactPrompt;
class TQtPrompts;
class TSendStatusPage;

class TSendTab : public QObject, public TSendHost {
    Q_OBJECT
  public:
    TSendTab(TZelvaPostForm& form, TAppContext& context, TComposerPage& composer);
    ~TSendTab() override;

    TSendController& controller() { return *controller_; }
    TSendStatusPage* statusPage() const { return statusPage_; }
    TMsgErrorForm* errorForm() const { return errorForm_; }
    // The settings of the next send, from the main window's working copies.
    TSendRunSettings RunSettings() const;

    void SendButtonClick();

  private:
    // TSendHost
    TSendJob::TRows Rows(TSendList list) override;
    void SetRows(TSendList list, TSendJob::TRows rows) override;
    TBusyState& Busy() override;
    void Post(std::function<void()> event) override;
    std::string SummaryText(TSendList list) override;
    bool SubjectEntered() override;
    std::string Subject() override;
    void ClearSubject() override;
    TSendRequest Request() override;
    std::vector<std::string> BodyLines() override;
    void FocusBody() override;
    void FocusSubject() override;
    void OpenToEditor() override;
    void SetControlsEnabled(bool enabled) override;
    void ShowStatusPage(bool show) override;
    void SetStatusBar(const std::string& text) override;
    void ClearLog() override;
    void AddLogEntry(TLogKind kind, const std::string& text) override;
    void ApplyFinish(const TFinishActions& actions) override;
    void ShowSentNotice() override;
    void ShowSendErrors(const std::vector<TUnsentRow>& unsent, const std::string& notice) override;
    void RefreshRecipientFields() override;
    void CloseMainWindow() override;

    void RegisterCommands();

    TZelvaPostForm& form_;
    TAppContext& context_;
    TComposerPage& composer_;
    QStackedWidget* stack_ = nullptr;
    TSendStatusPage* statusPage_ = nullptr;
    QWidget* statusHolder_ = nullptr;  // the status page's parent in the stack
    TMsgErrorForm* errorForm_ = nullptr;
    std::unique_ptr<TQtPrompts> prompts_;
    std::unique_ptr<TQtNoContactPrompt> noContact_;
    std::unique_ptr<TSendController> controller_;
};

// Puts the status page beside the composer on the SEND tab and connects "Send Message".
TSendTab* installSendRun(TZelvaPostForm& form, TAppContext& context, TComposerPage& composer);

}  // namespace zp::gui
