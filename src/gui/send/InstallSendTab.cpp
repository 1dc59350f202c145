#include "send/InstallSendTab.h"

#include <QAction>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "addresses/AddressBookForm.h"
#include "check/InstallCheckTab.h"
#include "check/rules/SavedRules.h"
#include "common/AppContext.h"
#include "common/QtPrompts.h"
#include "core/settings/MiscProcs.h"
#include "send/ComposerPage.h"
#include "send/DeferredMailForm.h"
#include "send/rules/AccountsRules.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

namespace {

// Keeps the send accounts for the life of the main window.
class TSendTabData : public QObject {
  public:
    TSendTabData(const std::filesystem::path& file, QObject* parent)
        : QObject(parent), Accounts(file) {}
    TSendAccountsStore Accounts;
};

}  // namespace

TComposerPage* installSendTab(TZelvaPostForm& form, TAppContext& context) {
    const std::filesystem::path dir = ProgramDir();
    auto* data = new TSendTabData(dir / kSendAccountsFile, &form);
    std::optional<std::string> accountsMessage =
        data->Accounts.Load(context.ini.Name(), context.ini.Email());

    auto* book = new TAddressBookForm(dir / kAddressBookFile, &form);
    auto* page = new TComposerPage(form, context, data->Accounts, *book, form.sendPage());
    auto* layout = new QVBoxLayout(form.sendPage());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    book->onClosed = [page] { page->RefreshRecipientFields(); };
    // Mail links fill the composer; a link arriving while there are recipients asks first.
    QObject::connect(&form, &TZelvaPostForm::mailtoReceived, page,
                     [page](const TParamRequest& r, bool replace) {
                         page->TakeMailRequest(r, replace);
                     });
    form.hasRecipients = [book] {
        auto& d = book->data();
        return !d.To().Empty() || !d.Cc().Empty() || !d.Bcc().Empty();
    };

    // The deferred queue's window, made for one use. A retry run is not started from it yet.
    QObject::connect(
        form.ViewMnu_DeferredMail, &QAction::triggered, &form,
        [&form] {
            TDeferredMailForm window(TDeferredQueue::DefaultFolder(), &form);
            window.exec();
        },
        Qt::QueuedConnection);

    // The accounts are written after every change and once more at the end.
    QObject::connect(&form, &TZelvaPostForm::closing, data, [data, &form] {
        if (auto m = data->Accounts.Save()) TQtPrompts(&form).Error(*m);
    });

    // Files that could not be read at start-up are reported once the window shows.
    std::vector<std::string> messages;
    if (accountsMessage) messages.push_back(*accountsMessage);
    if (book->LoadMessage) messages.push_back(*book->LoadMessage);
    if (!messages.empty()) {
        QTimer::singleShot(0, &form, [&form, messages] {
            TQtPrompts prompts(&form);
            for (const auto& m : messages) prompts.Error(m);
        });
    }
    return page;
}

void installReply(TZelvaPostForm& form, TComposerPage& page, TCheckWindows& windows) {
    QObject::connect(&windows, &TCheckWindows::replyRequested, &page,
                     [&form, &page](const TReplyRequest& request) {
                         const TReplyText reply = BuildReply(request);
                         std::string body;
                         for (std::size_t i = 0; i < reply.Body.size(); ++i) {
                             if (i) body += '\n';
                             body += reply.Body[i];
                         }
                         if (page.StartReply(reply.ToEntry, reply.Subject, body))
                             form.ShowTab(TMainTab::Send);
                     });
}

}  // namespace zp::gui
