/*
 * Keeps the list of POP accounts in order, applies the edits made to it, and moves it to and from
 * its file. Editor input goes through CheckEditor first, which cleans it in place, and then to
 * AddNew or Change, which store the server, user name, password and pin as they get them. These
 * two and LoadFromFile put accounts in through Insert, which keeps the order. Accounts are
 * addressed by their position in accounts_, so after an add, change, removal or load an older
 * index may name another account. Edits stay in memory until SaveToFile is called.
 */
#include "check/PopAccounts.h"

#include <algorithm>

#include "net/agtls.h"
#include "settings/MiscProcs.h"
#include "util/atomic_file.h"
#include "util/delimited_line.h"

namespace zp {

const char* SecurityName(TPopSecurity security) {
    switch (security) {
        case TPopSecurity::None:
            return "None";
        case TPopSecurity::StartTls:
            return "STARTTLS";
        case TPopSecurity::Tls:
            break;
    }
    return "TLS";
}

// An unknown, damaged or empty name gives Tls, so a bad field in the file cannot turn encryption
// off.
TPopSecurity SecurityFromName(const std::string& name) {
    if (SameText(name, "None")) return TPopSecurity::None;
    if (SameText(name, "STARTTLS")) return TPopSecurity::StartTls;
    return TPopSecurity::Tls;
}

// Must run before the session is opened, since Login reads both values. TmsCustomPOP::Open derives
// the default port from Security: 995 for Tls, 110 otherwise.
void ApplyAccountSecurity(const TPopAccount& account, TmsCustomPOP& pop) {
    pop.Security = account.Security;
    pop.Tls.Pin = account.Pin;
}

int TPopAccounts::Find(const std::string& name) const {
    if (name.empty()) return -1;
    for (int i = 0; i < Count(); ++i)
        if (SameText(At(i).DisplayName, name)) return i;
    return -1;
}

int TPopAccounts::DefaultIndex() const {
    for (int i = 0; i < Count(); ++i)
        if (At(i).IsDefault) return i;
    return -1;
}

std::vector<std::string> TPopAccounts::DisplayNames() const {
    std::vector<std::string> names;
    for (const auto& a : accounts_) names.push_back(a.DisplayName);
    return names;
}

std::optional<TPopAccounts::TAccountBox> TPopAccounts::FillAccountBox() const {
    if (accounts_.empty()) return std::nullopt;
    return TAccountBox{DisplayNames(), DefaultIndex()};
}

std::optional<TPopAccounts::TAccountBox> TPopAccounts::RefillAccountBox(
    const std::string& previousName) const {
    auto box = FillAccountBox();
    if (box) {
        // The comparison is exact, unlike Find: after a rename from "Home" to "home" the default
        // account stays selected.
        for (int i = 0; i < Count(); ++i)
            if (box->Names[static_cast<std::size_t>(i)] == previousName) box->Selected = i;
    }
    return box;
}

// Works byte by byte, so a UTF-8 letter outside ASCII is dropped whole. AddNew and Change use the
// name as a folder name, and no "/" or "." gets through here.
std::string TPopAccounts::FilterDisplayName(const std::string& typed) {
    std::string out;
    for (char c : typed) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        if (ok && out.size() < kPopDisplayNameMax) out += c;
    }
    return out;
}

int TPopAccounts::Insert(TPopAccount a) {
    // The binary search needs accounts_ already sorted by the same comparison. Names that compare
    // equal go after those present, so they keep their order of insertion.
    auto it = std::upper_bound(accounts_.begin(), accounts_.end(), a,
                               [](const TPopAccount& x, const TPopAccount& y) {
                                   return CompareText(x.DisplayName, y.DisplayName) < 0;
                               });
    auto pos = accounts_.insert(it, std::move(a));
    return static_cast<int>(pos - accounts_.begin());
}

TPopField TPopAccounts::CheckEditor(TPopAccountInput& in, bool changeMode, int changing,
                                    TUserPrompts& prompts) const {
    in.DisplayName = StripLeadingSpaces(FilterDisplayName(in.DisplayName));
    in.Server = CutText(StripLeadingSpaces(in.Server), kPopServerMax);
    in.UserName = CutText(StripLeadingSpaces(in.UserName), kPopUserNameMax);
    in.Password = CutText(StripLeadingSpaces(in.Password), kPopPasswordMax);
    // Tested after the cleaning, so a field holding only spaces counts as empty.
    if (in.DisplayName.empty() || in.Server.empty() || in.UserName.empty()) {
        prompts.Error("All Fields Must Be Filled In!");
        if (in.DisplayName.empty()) return TPopField::DisplayName;
        if (in.Server.empty()) return TPopField::Server;
        return TPopField::UserName;
    }
    // An empty password is accepted, and Verification is then not looked at.
    if (!in.Password.empty() && in.Password != in.Verification) {
        prompts.Error("Password Verification does not match. Please enter again!");
        in.Password.clear();
        in.Verification.clear();
        return TPopField::Password;
    }
    in.Pin = StripOuterSpaces(in.Pin);
    if (!in.Pin.empty()) {
        std::string pin = NormalizeFingerprint(in.Pin);
        if (pin.empty()) {
            prompts.Error("The pinned certificate must be its SHA-256 fingerprint: 64 hex digits!");
            return TPopField::Pin;
        }
        in.Pin = pin;
    }
    if (changeMode) {
        // AddNew and Change strip the trailing spaces too, so the name is looked up in that form.
        // Finding the account being changed is no clash, which allows a rename that alters only
        // the case. In add mode AddNew looks for duplicates.
        int found = Find(StripOuterSpaces(in.DisplayName));
        if (found >= 0 && found != changing) {
            prompts.Error("Display name is another account. Please rename it!");
            return TPopField::DisplayName;
        }
    }
    return TPopField::None;
}

namespace {
// Private (0700) and durable, like the store's own folders.
void MakeMessageFolder(const std::filesystem::path& base, const std::string& name) {
    CreatePrivateDirectory(base / name);
}
}  // namespace

std::optional<int> TPopAccounts::AddNew(const TPopAccountInput& in,
                                        const std::filesystem::path& messagesBase,
                                        TUserPrompts& prompts) {
    std::string name = StripOuterSpaces(in.DisplayName);
    if (Find(name) >= 0) {
        prompts.Error("The Display name is already on the list. Duplicates not allowed!");
        return std::nullopt;
    }
    // Made before the list is touched: if creating the folder fails with an exception, no account
    // is added.
    MakeMessageFolder(messagesBase, name);
    return Insert({name, in.Server, in.UserName, in.Password, accounts_.empty(), "", in.Security,
                   in.Pin});
}

TPopChangeStart TPopAccounts::StartChange(int selected, TUserPrompts& prompts) const {
    if (accounts_.empty()) return TPopChangeStart::AddNew;
    if (selected < 0 || selected >= Count()) {
        prompts.Error("Select an entry on the list to update!");
        return TPopChangeStart::Refused;
    }
    return TPopChangeStart::Change;
}

// Does not look for duplicates itself; CheckEditor does so in change mode. The folder of the old
// name is neither renamed nor removed.
int TPopAccounts::Change(int selected, const TPopAccountInput& in,
                         const std::filesystem::path& messagesBase) {
    // Read before the erase, after which this index names another account. At also throws on an
    // index out of range, before anything is changed.
    bool wasDefault = At(selected).IsDefault;
    accounts_.erase(accounts_.begin() + selected);
    std::string name = StripOuterSpaces(in.DisplayName);
    MakeMessageFolder(messagesBase, name);
    return Insert({name, in.Server, in.UserName, in.Password, wasDefault, "", in.Security, in.Pin});
}

std::optional<int> TPopAccounts::Remove(int selected, TUserPrompts& prompts) {
    if (accounts_.empty()) return std::nullopt;
    if (!ConfirmRemoveEntry(selected, Count(), prompts)) return std::nullopt;
    bool wasDefault = At(selected).IsDefault;
    accounts_.erase(accounts_.begin() + selected);
    // Selects the account that moved into the gap, or the new last one: removing index 2 of 3
    // gives min(2, 1) = 1.
    if (!wasDefault) return std::min(selected, Count() - 1);
    accounts_[0].IsDefault = true;
    prompts.Information("Default account reset to first on list!");
    return 0;
}

bool TPopAccounts::SetAsDefault(int selected, TUserPrompts& prompts) {
    if (accounts_.empty()) return false;
    if (selected < 0 || selected >= Count()) {
        prompts.Error("Select an entry on list to set!");
        return false;
    }
    // All flags are cleared first, so exactly one account is the default afterwards.
    for (auto& a : accounts_) a.IsDefault = false;
    accounts_[static_cast<std::size_t>(selected)].IsDefault = true;
    return true;
}

void TPopAccounts::LoadFromFile(const std::filesystem::path& path, const TPasswordKey& key) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    // Read before the clear, so an exception while reading leaves the current list as it was.
    auto lines = ReadTextLines(path);
    accounts_.clear();
    for (const auto& line : lines) {
        if (line.empty()) continue;
        auto f = SplitDelimitedLine(line);
        const bool hasSecurity = f.size() > 5;
        // Short lines are padded with empty fields, so that f[0] to f[6] can be indexed: a line of
        // five fields gets an empty security and pin.
        f.resize(std::max<std::size_t>(f.size(), 7));
        TPopAccount a{f[0], f[1], f[2], UnprotectPassword(f[3], key), f[4] == "TRUE", ""};
        if (hasSecurity) a.Security = SecurityFromName(f[5]);
        a.Pin = NormalizeFingerprint(f[6]);
        // An empty result from a marked field means it did not open, so its text is kept for
        // SaveToFile.
        if (a.Password.empty() && IsProtectedPassword(f[3])) a.UnreadablePassword = f[3];
        Insert(std::move(a));
    }
}

void TPopAccounts::SaveToFile(const std::filesystem::path& path, const TPasswordKey& key) const {
    std::vector<std::string> lines;
    for (const auto& a : accounts_) {
        // An account without a password has both strings empty and gets an empty field, which
        // loads again as no password.
        std::string pw =
            a.Password.empty() ? a.UnreadablePassword : ProtectPassword(a.Password, key);
        lines.push_back(JoinDelimitedLine(
            {a.DisplayName, a.Server, a.UserName, pw, a.IsDefault ? "TRUE" : "FALSE",
             SecurityName(a.Security), a.Pin}));
    }
    WriteTextLines(path, lines);
}

}  // namespace zp
