/*
 * Connects the send run to the window: the controller reads the composer, the recipient lists and
 * the account through the host methods here, and through them it also changes the page, the log
 * and the result windows. The constructor puts the composer and the status page in one stack and
 * builds the controller over the status page's state. A send starts in SendButtonClick with
 * settings copied at that moment; ShowStatusPage then switches the stack both ways. Whatever ends
 * a send brings the status page up to date first, because that page otherwise shows changes with a
 * delay.
 */
#include "send/SendTab.h"

#include <QApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>

#include "addresses/AddressBookForm.h"
#include "common/AppContext.h"
#include "common/QtPrompts.h"
#include "core/settings/MiscProcs.h"
#include "core/util/atomic_file.h"
#include "password_key.h"
#include "send/ComposerPage.h"
#include "send/SendLogList.h"
#include "send/SendResultWindows.h"
#include "send/SendStatusPage.h"
#include "send/rules/AccountsRules.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {
namespace {

// Holds the status page without a layout. A layout that is laid out again tells the widgets
// above it to lay themselves out too, one level per turn of the event loop, and at the top the
// tab widget repaints the whole window: the status page, which changes many times a second
// during a send, stops that here.
class TLayoutStop : public QWidget {
  public:
    // Both size hints are read once, so later text changes in the page cannot alter the size this
    // widget reports to the layouts above. The page becomes a child here and is deleted with this
    // widget; focus given to the holder goes on to the page.
    TLayoutStop(QWidget* page, QWidget* parent)
        : QWidget(parent), page_(page), hint_(page->sizeHint()), min_(page->minimumSizeHint()) {
        page->setParent(this);
        setFocusProxy(page);
    }
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return min_; }

  protected:
    // With no layout here, this is the one place where the page gets its size; without it the page
    // would not follow the window.
    void resizeEvent(QResizeEvent*) override { page_->setGeometry(rect()); }

  private:
    QWidget* page_;
    QSize hint_, min_;
};

}  // namespace

// The form is the QObject parent and so deletes this object. The controller is built last, since
// it takes the status page's state and both prompts by reference; it is also declared after the
// prompts, so it is destroyed before them.
TSendTab::TSendTab(TZelvaPostForm& form, TAppContext& context, TComposerPage& composer)
    : QObject(&form),
      form_(form),
      context_(context),
      composer_(composer),
      prompts_(std::make_unique<TQtPrompts>(&form)),
      noContact_(std::make_unique<TQtNoContactPrompt>(&form)) {
    QWidget* page = form.sendPage();
    stack_ = new QStackedWidget(page);
    statusPage_ = new TSendStatusPage;
    statusHolder_ = new TLayoutStop(statusPage_, stack_);
    // The composer leaves the page's layout before the stack takes it over. Added first, it
    // becomes the stack's current page, so the tab opens on the composer.
    page->layout()->removeWidget(&composer);
    stack_->addWidget(&composer);
    stack_->addWidget(statusHolder_);
    page->layout()->addWidget(stack_);
    form.statusBar()->addPermanentWidget(statusPage_->SendPercLED);
    statusPage_->SendPercLED->hide();
    // Created once: the unsent rows stay until the next send begins.
    errorForm_ = new TMsgErrorForm(&form);

    controller_ = std::make_unique<TSendController>(*this, statusPage_->status(), *prompts_,
                                                    *noContact_,
                                                    std::filesystem::path(ProgramDir()) /
                                                        kLogFileName);
    // The addresses go to the settings file for later sessions and to the working values, from
    // which RunSettings fills the next send of this session.
    controller_->OnNameServersFound = [this](const TSendSettings& s) {
        context_.ini.SetDNS1LastFoundIP(s.NameServer1LastFound);
        context_.ini.SetDNS2LastFoundIP(s.NameServer2LastFound);
        context_.values.DNS1LastFoundIP = s.NameServer1LastFound;
        context_.values.DNS2LastFoundIP = s.NameServer2LastFound;
    };
    // Queued, so the send starts from the event loop after the composer's own handler has
    // returned, not inside it.
    connect(&composer, &TComposerPage::sendRequested, this, &TSendTab::SendButtonClick,
            Qt::QueuedConnection);
    connect(statusPage_, &TSendStatusPage::cancelRequested, this,
            [this] { controller_->CancelSendBtnClick(); });
    form.cancelSend = [this] { controller_->CancelSendBtnClick(); };
    RegisterCommands();
    connect(form.ViewMnu_LogReport, &QAction::triggered, this, [this] { ViewLogFile(*prompts_); },
            Qt::QueuedConnection);
}

// Defined here because the header only forward-declares the prompt classes, and unique_ptr needs
// their full types to delete them.
TSendTab::~TSendTab() = default;

// Builds a separate copy for one run, so settings changed while a send is running take effect with
// the next one.
TSendRunSettings TSendTab::RunSettings() const {
    const TSettingsValues& v = context_.values;
    TSendRunSettings s;
    s.Send.NameServer1 = v.DNSNameServer;
    s.Send.NameServer2 = v.DNSNameServer2;
    s.Send.NameServer1LastFound = v.DNS1LastFoundIP;
    s.Send.NameServer2LastFound = v.DNS2LastFoundIP;
    s.Send.DnsPort = static_cast<std::uint16_t>(v.DNSServerPort);
    s.Send.DnsTimeOut = v.DNSTimeOut;
    s.Send.DnsRetry = v.DNSRetry;
    s.Send.DnsWarn = v.DNSWarn;
    s.Send.BucketSize = v.BucketSize;
    s.Send.LogIncludeBytes = v.LogIncludeBytes;
    s.Send.HeloName = v.HeloName;
    s.Send.SmtpDataTimeOut = v.SmtpDataTimeOut;
    s.Send.SmtpConnectTimeOut = v.SmtpConnectTimeOut;
    s.Send.SmtpTls = SmtpTlsPolicy(v.SmtpTls);
    s.Send.Sessions = v.SendSessions;
    // The account in use sends directly or through its relay; the relay's password is opened
    // for this send only.
    const TSendAccountsStore& store = composer_.accounts();
    s.Send.Relay = store.Accounts.RelayAt(store.Accounts.FindAccount(store.InUse.Name));
    // The key is loaded only when the relay is on and has a stored password; otherwise
    // RelayPassword keeps its initial value.
    if (s.Send.Relay.Enabled && !s.Send.Relay.Password.empty()) {
        try {
            s.Send.RelayPassword = RelayPassword(s.Send.Relay, LoadPopPasswordKey());
        } catch (const EKeyError&) {
            // No key: the relay refuses the login and the results say so.
        }
    }
    // Filled by position: the order of these values must match the order in which the type of
    // Finish takes them.
    s.Finish = {v.ClearText,        v.ClearSends,    v.ClearAttachments, v.AutoInsertHeader,
                v.AutoInsertSig,    v.AutoClose,     v.Notify};
    s.CharSet = v.CharSet;
    s.Encode = v.Encode;
    s.LogToDisk = v.LogToDisk;
    s.LogAppend = v.LogAppend;
    s.LogIncludeMailText = v.LogIncludeMailText;
    return s;
}

// A request that arrives during a run is dropped, not kept for later. This matters because the
// request is queued and can arrive after a run has begun.
void TSendTab::SendButtonClick() {
    if (controller_->Running()) {
        return;
    }
    controller_->SendButtonClick(RunSettings());
}

void TSendTab::RegisterCommands() {
    // The composer's commands wait for every run: they change what the send takes.
    TCommandRegistry& commands = form_.commands();
    const auto action = [](QAction* a) { return [a](bool on) { a->setEnabled(on); }; };
    // The object name is the key in the registry. Actions the form does not have are skipped.
    for (QAction* a : {form_.SysMnu_StartNew, form_.SysMnu_SendMail, form_.SysMnu_AttachFile})
        if (a) commands.Add(a->objectName().toStdString(), {}, action(a));
    // A menu is switched through its menu action, which greys its entry in the menu bar, so the
    // menu cannot be opened at all.
    for (QMenu* m : {form_.EditMnu, form_.SearchMnu, form_.SpellMnu, form_.ViewMnu,
                     form_.PriorityMnu})
        if (m) commands.Add(m->objectName().toStdString(), {}, action(m->menuAction()));
    commands.Add("Composer", {}, [this](bool on) { composer_.setEnabled(on); });
    // Applied at once, so the newly added commands match the present state without waiting for the
    // next change.
    form_.applyCommands();
}

TSendJob::TRows TSendTab::Rows(TSendList list) {
    return composer_.addressBook().data().Lists[static_cast<std::size_t>(list)].Texts();
}

// The rows are replaced before the address book is told, so whatever it refreshes already finds
// the new ones.
void TSendTab::SetRows(TSendList list, TSendJob::TRows rows) {
    composer_.addressBook().data().Lists[static_cast<std::size_t>(list)].Assign(rows);
    composer_.addressBook().listsChanged();
}

TBusyState& TSendTab::Busy() { return form_.busy(); }

// The event runs from the event loop and not inside this call, even when the caller is already in
// the window's thread.
void TSendTab::Post(std::function<void()> event) {
    // Queued to this object's thread (the window's); dropped when the tab is gone.
    QMetaObject::invokeMethod(this, std::move(event), Qt::QueuedConnection);
}

// Any list other than slTo and slCc gives the Bcc field.
std::string TSendTab::SummaryText(TSendList list) {
    const auto* field = list == slTo   ? composer_.toField()
                          : list == slCc ? composer_.ccField()
                                         : composer_.bccField();
    return field->text().toStdString();
}

bool TSendTab::SubjectEntered() { return !composer_.subjectMissing(); }

std::string TSendTab::Subject() { return composer_.subjectEdit()->text().toStdString(); }

void TSendTab::ClearSubject() { composer_.SetSubject(QString()); }

// Collects the message as it stands now; the body and the attachment paths are turned into UTF-8
// text. The recipients are not part of it: they are read through Rows.
TSendRequest TSendTab::Request() {
    TSendRequest r;
    const TAccountIdentity& account = composer_.accounts().InUse;
    r.FromName = account.FromName;
    r.FromAddress = account.FromEmail;
    r.DkimKeyFile = account.Dkim.KeyFile;
    r.DkimSelector = account.Dkim.Selector;
    r.DkimDomain = account.Dkim.Domain;
    r.Body = composer_.body()->toPlainText().toStdString();
    r.WrapWidth = composer_.state().WrapWidth;
    for (const QString& path : composer_.AttachmentPaths()) {
        r.Attachments.push_back(path.toStdString());
    }
    r.Priority = composer_.priority();
    return r;
}

std::vector<std::string> TSendTab::BodyLines() {
    return SplitTextLines(composer_.body()->toPlainText().toStdString());
}

void TSendTab::FocusBody() {
    composer_.body()->setFocus();
    composer_.SubjectEditExit();
}

void TSendTab::FocusSubject() { composer_.subjectEdit()->setFocus(); }

void TSendTab::OpenToEditor() { composer_.ToEditClick(); }

void TSendTab::SetControlsEnabled(bool) {
    // The busy state's registry sets the commands (see RegisterCommands).
    form_.applyCommands();
}

// The holder, not the status page itself, is the stack's page; a widget that is not in the stack
// could not be made current. Focus goes to "Cancel Send" so that the keyboard can stop the send
// directly.
void TSendTab::ShowStatusPage(bool show) {
    if (!show) statusPage_->ShowNow();  // the page as the send left it
    stack_->setCurrentWidget(show ? statusHolder_ : &composer_);
    statusPage_->SendPercLED->setVisible(show);
    if (show) {
        statusPage_->CancelSendBtn->setFocus();
    }
}

void TSendTab::SetStatusBar(const std::string& text) {
    form_.setTabStatusText(TMainTab::Send, QString::fromStdString(text));
}

void TSendTab::ClearLog() { statusPage_->LogListBox->Clear(); }

// An entry may wait in the list until the status page next shows its state, which flushes the
// list; the end of a send therefore calls ShowNow.
void TSendTab::AddLogEntry(TLogKind kind, const std::string& text) {
    statusPage_->LogListBox->AddEntry(kind, text);
}

// Each part is cleared only when its flag is set. The signature and header flags count only
// together with ClearBody: with ClearBody false and InsertSignature true, nothing is inserted.
void TSendTab::ApplyFinish(const TFinishActions& a) {
    if (a.ClearRecipients) {
        for (TSendList l : {slTo, slCc, slBcc}) SetRows(l, {});
        composer_.ClearSentFields();
    }
    if (a.ClearBody) {
        composer_.body()->clear();
        // Clearing the body removed the header and signature too, so both marks are reset before
        // either is inserted again; otherwise the state would still call them present.
        composer_.state().HeaderInserted = false;
        composer_.state().SignatureInserted = false;
        if (a.InsertSignature) composer_.InsertSigBtnClick();
        if (a.InsertHeader) composer_.InsertHeaderBtnClick();
    }
    if (a.ClearAttachments) {
        // The stored attachments and the list on screen are separate, so both are emptied.
        composer_.state().Attachments.clear();
        composer_.attachList()->clear();
        composer_.setShowAttachments(false);
    }
}

// Returns only when the user has closed the window; exec keeps the event loop running meanwhile.
void TSendTab::ShowSentNotice() {
    statusPage_->ShowNow();  // the final figures behind the window
    QApplication::beep();
    TMsgSentForm notice(&form_);
    notice.exec();
}

// The same window serves every send, so rows and notice are both set each time. An empty notice is
// passed on too, which hides the one from an earlier send.
void TSendTab::ShowSendErrors(const std::vector<TUnsentRow>& unsent, const std::string& notice) {
    statusPage_->ShowNow();  // the final figures behind the window
    errorForm_->SetRows(unsent);
    errorForm_->SetNotice(notice);
    errorForm_->exec();
}

void TSendTab::RefreshRecipientFields() { composer_.RefreshRecipientFields(); }

void TSendTab::CloseMainWindow() { form_.close(); }

// The form owns the returned object, so the caller must not keep it longer than the form and need
// not delete it.
TSendTab* installSendRun(TZelvaPostForm& form, TAppContext& context, TComposerPage& composer) {
    return new TSendTab(form, context, composer);
}

}  // namespace zp::gui
