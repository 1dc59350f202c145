/*
 * Keeps the account list, the account in use and the From text in step with one another and with
 * the file. Load comes first, since its outcome decides whether Save may write at all. The
 * commands hand the work to Accounts and then save; where Accounts may alter InUse, a copy taken
 * before tells whether the From text has to follow. The domain check is split in two:
 * DomainCheckRequest copies plain values out of the list, and RunDomainCheck works from those
 * alone.
 */
#include "send/rules/AccountsRules.h"

#include <sys/stat.h>

#include "core/dns/MXResolve.h"
#include "core/send/SenderDomain.h"
#include "core/settings/MiscProcs.h"
#include "core/util/atomic_file.h"
#include "core/util/errors.h"

namespace zp::gui {

std::optional<std::string> TSendAccountsStore::Load(const std::string& name,
                                                    const std::string& email) {
    std::optional<std::string> message;
    try {
        Accounts.LoadFromFile(file_);
    } catch (const std::exception& e) {
        // Keep the unreadable file: writing over it would lose the user's accounts.
        loadFailed_ = true;
        // A read that failed half way may have left some accounts behind; the list starts again
        // empty, so that EnsureFirstAccount builds it from the settings.
        Accounts = {};
        message = std::string("The send accounts file could not be read: ") + e.what();
    }
    Accounts.EnsureFirstAccount(name, email);
    InUse = Accounts.InitialAccountInUse();
    // The From name is shown here, while FollowInUse shows the account's Name.
    FromField = InUse.FromName;
    return message;
}

std::optional<std::string> TSendAccountsStore::Save() {
    // Nothing clears loadFailed_, so after a failed read each later save ends here and changes
    // live in memory only.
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
    // The returned message can be dropped, since Save has left it in LastSaveError too.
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
    // Accounts.Change gets InUse by reference, so only a copy taken beforehand can show whether
    // the account in use was touched.
    TAccountIdentity before = InUse;
    int r = Accounts.Change(selected, in, InUse);
    if (!(before == InUse)) FollowInUse();
    // Written whatever r is, unlike AddNew and Remove, which write only when a result came back.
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

namespace {

// The domain an account signs for: its own setting, else its address's domain.
std::string SigningDomain(const TAccountIdentity& a) {
    if (!a.Dkim.Domain.empty()) return a.Dkim.Domain;
    const std::size_t at = a.FromEmail.rfind('@');
    return at == std::string::npos ? std::string() : a.FromEmail.substr(at + 1);
}

}  // namespace

TDkimKeyMade TSendAccountsStore::CreateDkimKey(int selected, TDkimKeyType type,
                                               const std::filesystem::path& folder) {
    if (selected < 0 || selected >= Accounts.Count())
        throw EDkimError("Select an account to make its DKIM key!");
    TAccountIdentity a = Accounts.AccountAt(selected);
    TDkimSigning signing;
    signing.Domain = SigningDomain(a);
    signing.Selector = a.Dkim.Selector.empty() ? kDefaultDkimSelector : a.Dkim.Selector;
    signing.Key = TDkimKey::Generate(type);
    // Checked before anything touches the disk, so refused settings leave no folder or file
    // behind.
    signing.Check();

    std::error_code ec;
    // With ec this does not throw; a folder that could not be made shows when the key file is
    // written. The chmod also applies to a folder that existed already.
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    // The default selector and the domain example.org give "zelvapost._domainkey.example.org.pem".
    const std::filesystem::path file =
        folder / (signing.Selector + "._domainkey." + signing.Domain + ".pem");
    // When this throws, the account still has its former key settings, as they are set only
    // afterwards.
    signing.Key.SaveNewFile(file.string());
    a.Dkim.KeyFile = file.string();
    a.Dkim.Selector = signing.Selector;
    Accounts.SetAccountDkim(selected, a.Dkim);
    // InUse is a copy of a list entry, so the new key has to be put there as well, or it would
    // keep the old one until the account is chosen again.
    if (SameText(InUse.Name, a.Name)) InUse.Dkim = a.Dkim;
    SaveQuietly();
    return {file.string(), signing.Selector + "._domainkey." + signing.Domain,
            signing.Key.DnsRecord()};
}

TDomainCheckRequest DomainCheckRequest(const TSendAccounts& accounts, int index,
                                       const std::string& nameServer, std::uint16_t port,
                                       int timeOut) {
    TDomainCheckRequest r;
    // The index goes straight to AccountAt, so the caller must pass an existing row.
    const TAccountIdentity a = accounts.AccountAt(index);
    r.Domain = SigningDomain(a);
    r.Selector = a.Dkim.Selector.empty() ? kDefaultDkimSelector : a.Dkim.Selector;
    r.KeyFile = a.Dkim.KeyFile;
    r.NameServer = nameServer;
    r.Port = port;
    r.TimeOut = timeOut;
    return r;
}

std::string RunDomainCheck(const TDomainCheckRequest& request) {
    if (request.Domain.empty()) return "The account has no domain to check.";
    std::string address;
    if (request.NameServer.empty() || !HostToAddress(request.NameServer, address))
        return "The name server \"" + request.NameServer +
               "\" cannot be found; check the name servers in the settings.";
    std::optional<TDkimKey> key;
    std::string keyNote;
    if (!request.KeyFile.empty()) {
        try {
            key = TDkimKey::FromFile(request.KeyFile);
        } catch (const EDkimError& e) {
            // An unreadable key does not stop the check: it runs without a key and the warning
            // stands ahead of the report.
            keyNote = std::string("Warning: ") + e.what() + "\n";
        }
    }
    TSenderDomainCheck check;
    check.Domain = request.Domain;
    check.Selector = request.Selector;
    // The check gets a pointer into the local `key`, which therefore has to live until Run
    // returns.
    check.Key = key ? &*key : nullptr;
    TMXResolve resolver;
    resolver.Port = request.Port;
    resolver.TimeOut = request.TimeOut;
    return keyNote + check.Run(resolver, address).Text();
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
    // An account in use that is not in the list selects row 0, and an empty list gives -1.
    int i = Accounts.FindAccount(InUse.Name);
    return i >= 0 ? i : (Accounts.Count() > 0 ? 0 : -1);
}

}  // namespace zp::gui
