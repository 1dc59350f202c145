#include "send/rules/AccountsRules.h"

#include "util/atomic_file.h"

namespace zp::gui {

std::optional<std::string> TSendAccountsStore::Load(const std::string& name,
                                                    const std::string& email) {
    std::optional<std::string> message;
    try {
        Accounts.LoadFromFile(file_);
    } catch (const std::exception& e) {
        // Keep the unreadable file: writing over it would lose the user's accounts.
        loadFailed_ = true;
        Accounts = {};
        message = std::string("The send accounts file could not be read: ") + e.what();
    }
    Accounts.EnsureFirstAccount(name, email);
    InUse = Accounts.InitialAccountInUse();
    FromField = InUse.FromName;
    return message;
}

std::optional<std::string> TSendAccountsStore::Save() {
    if (loadFailed_) {
        LastSaveError = "The send accounts file was not written, since it could not be read "
                        "at start-up: " + file_.string();
        return LastSaveError;
    }
    try {
        Accounts.SaveToFile(file_);
        LastSaveError.reset();
    } catch (const std::exception& e) {
        LastSaveError = std::string("The send accounts could not be saved: ") + e.what();
    }
    return LastSaveError;
}

void TSendAccountsStore::SaveQuietly() {
    Save();
}

void TSendAccountsStore::FollowInUse() {
    if (!InUse.Name.empty()) FromField = InUse.Name;
}

std::optional<int> TSendAccountsStore::AddNew(const TAccountInput& in, TUserPrompts& prompts) {
    auto r = Accounts.AddNew(in, prompts);
    if (r) SaveQuietly();
    return r;
}

int TSendAccountsStore::Change(int selected, const TAccountInput& in) {
    TAccountIdentity before = InUse;
    int r = Accounts.Change(selected, in, InUse);
    if (!(before == InUse)) FollowInUse();
    SaveQuietly();
    return r;
}

std::optional<int> TSendAccountsStore::Remove(int selected, TUserPrompts& prompts) {
    TAccountIdentity before = InUse;
    auto r = Accounts.Remove(selected, InUse, prompts);
    if (r) {
        if (!(before == InUse)) FollowInUse();
        SaveQuietly();
    }
    return r;
}

bool TSendAccountsStore::SetAsDefault(int selected, TUserPrompts& prompts) {
    bool r = Accounts.SetAsDefault(selected, prompts);
    if (r) SaveQuietly();
    return r;
}

void TSendAccountsStore::UseDefault() {
    InUse = Accounts.AccountAt(Accounts.DefaultAccountIndex());
    FromField = InUse.Name.empty() ? kDefaultAccountCaption : InUse.Name;
}

void TSendAccountsStore::UseSelected(int index) {
    if (index < 0 || index >= Accounts.Count()) return;
    InUse = Accounts.AccountAt(index);
    FollowInUse();
}

int TSendAccountsStore::SelectionRow() const {
    int i = Accounts.FindAccount(InUse.Name);
    return i >= 0 ? i : (Accounts.Count() > 0 ? 0 : -1);
}

}  // namespace zp::gui
