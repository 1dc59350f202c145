/*
 * Sets up the objects behind the CHECK tab and keeps the accounts file in step with them. The
 * constructor loads the key, then the accounts that need it, and then creates the tab with
 * callbacks that open the other windows. Those callbacks and the tab work on the one shared state
 * object, which therefore has to outlive the tab. Accounts are written back after an edit that
 * changed them and when the main window closes.
 */
#include "check/InstallCheckTab.h"

#include <QAction>
#include <QCoreApplication>
#include <QFont>
#include <QTabWidget>

#include "check/CheckAccountsFrm.h"
#include "check/CheckForms.h"
#include "check/CheckTab.h"
#include "check/SavedListForm.h"
#include "common/AppContext.h"
#include "common/QtPrompts.h"
#include "core/settings/MiscProcs.h"
#include "core/util/errors.h"
#include "password_key.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

struct TCheckWindows::TState {
    TmsRemotePOP pop;
    TPopAccounts accounts;
    TMessageStore store;
    TPasswordKey key{};
    bool keyOk = false;
    std::filesystem::path accountsFile;
};

namespace {

// A size of zero or less keeps Qt's default size, since setPointSize takes only positive values.
QFont BodyFont(const TFontValue& v) {
    QFont f(QString::fromStdString(v.Name));
    if (v.Size > 0) f.setPointSize(v.Size);
    f.setBold(v.Bold);
    f.setItalic(v.Italic);
    f.setUnderline(v.Underline);
    f.setStrikeOut(v.Strikeout);
    return f;
}

}  // namespace

TCheckWindows::TCheckWindows(TZelvaPostForm& form, TAppContext& context)
    : QObject(&form), state_(std::make_unique<TState>()) {
    setObjectName("CheckWindows");
    qRegisterMetaType<TReplyRequest>();
    TState& s = *state_;
    TQtPrompts prompts(&form);
    s.accountsFile = std::filesystem::path(ProgramDir()) / kPopAccountsFile;
    // A failure here is reported and start-up goes on, but keyOk stays false and saveAccounts then
    // writes nothing for the rest of the run.
    try {
        s.key = LoadPopPasswordKey();
        s.keyOk = true;
    } catch (const Exception& e) {
        prompts.Error(std::string("The POP passwords cannot be protected: ") + e.what());
    }
    try {
        s.accounts.LoadFromFile(s.accountsFile, s.key);
    } catch (const Exception& e) {
        prompts.Error(e.what());
    }
    TCheckTab::TWindows w;
    TZelvaPostForm* f = &form;
    w.popAccounts = [this, f] {
        TCheckAccountsForm accountsForm(state_->accounts, state_->store, f);
        accountsForm.exec();
        if (accountsForm.changed()) saveAccounts();
        return accountsForm.changed();
    };
    // tab_ is read when the callback runs, because it is assigned only after the callbacks have
    // gone to the tab's constructor. The context is held by reference and must outlive the tab.
    w.savedMessages = [this, f, &context](bool openCurrent) {
        auto reply = TSavedListForm::Run(state_->store, tab_->controller().CurrentAccount(),
                                         openCurrent, BodyFont(context.values.EditFont), f);
        if (reply) emit replyRequested(*reply);
    };
    w.password = [f](std::string& p) { return AskPopPassword(f, p); };
    w.settings = [f] { f->SysMnu_Settings->trigger(); };
    tab_ = new TCheckTab(form, s.pop, s.accounts, s.store, std::move(w));
    form.endPopSession = [this](std::function<void()> ended) {
        tab_->controller().EndSession(std::move(ended));
    };
    connect(&form, &TZelvaPostForm::closing, this, &TCheckWindows::saveAccounts);
}

TCheckWindows::~TCheckWindows() {
    // The tab (a child of the check page) usually went with the page already; when it has
    // not, it goes now, before the client it drives.
    delete tab_.data();
}

void TCheckWindows::saveAccounts() {
    if (!state_->keyOk) return;  // passwords would be lost under a key that is not kept
    try {
        state_->accounts.SaveToFile(state_->accountsFile, state_->key);
    } catch (const Exception& e) {
        TQtPrompts(nullptr).Error(e.what());
    }
}

TCheckWindows* installCheckTab(TZelvaPostForm& form, TAppContext& context) {
    // The form is the QObject parent and deletes the result, so callers must not.
    return new TCheckWindows(form, context);
}

}  // namespace zp::gui
