// The POP accounts: display name, server, user name, optional password, the default flag, the
// connection security and a pinned certificate fingerprint, kept sorted by display name ignoring
// case, stored in "CheckAct.act" (one line per account, fields separated by the byte 0xB1, the
// password in its protected form). Lines written before the last two fields existed read as
// Security "TLS" and no pin. The rules of the
// "Pop Accounts" window and of its account editor, without the windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/PasswordProtect.h"
#include "check/mspop3.h"
#include "util/prompts.h"

namespace zp {

inline constexpr const char* kPopAccountsFile = "CheckAct.act";
inline constexpr std::size_t kPopDisplayNameMax = 40;
inline constexpr std::size_t kPopServerMax = 40;
inline constexpr std::size_t kPopUserNameMax = 254;
inline constexpr std::size_t kPopPasswordMax = 254;

struct TPopAccount {
    TPopAccount() = default;
    TPopAccount(std::string displayName, std::string server, std::string userName,
                std::string password, bool isDefault, std::string unreadablePassword = {},
                TPopSecurity security = TPopSecurity::Tls, std::string pin = {})
        : DisplayName(std::move(displayName)),
          Server(std::move(server)),
          UserName(std::move(userName)),
          Password(std::move(password)),
          IsDefault(isDefault),
          UnreadablePassword(std::move(unreadablePassword)),
          Security(security),
          Pin(std::move(pin)) {}

    std::string DisplayName, Server, UserName, Password;  // Password in the clear, in memory
    bool IsDefault = false;
    // A protected password that did not open under the current key (another key, a damaged
    // field): the account is used without a password (asked for at the check), and the field
    // is written back unchanged so that it is not lost. A changed account drops it.
    std::string UnreadablePassword;
    // New accounts, and accounts from files without the field, use TLS (POP3S).
    TPopSecurity Security = TPopSecurity::Tls;
    // A SHA-256 certificate fingerprint trusted as it stands ("AB:CD:..."), or empty.
    std::string Pin;
    bool operator==(const TPopAccount&) const = default;
};

// "None", "STARTTLS", "TLS": the account file's and the editor's names of the choices.
const char* SecurityName(TPopSecurity security);
// The choice named `name` (any case); TLS for anything else.
TPopSecurity SecurityFromName(const std::string& name);
// Sets the security, pin and (for a Tls account without a port) port of `pop` from `account`.
void ApplyAccountSecurity(const TPopAccount& account, TmsCustomPOP& pop);

// The fields of the account editor.
struct TPopAccountInput {
    TPopAccountInput() = default;
    TPopAccountInput(std::string displayName, std::string server, std::string userName,
                     std::string password, std::string verification,
                     TPopSecurity security = TPopSecurity::Tls, std::string pin = {})
        : DisplayName(std::move(displayName)),
          Server(std::move(server)),
          UserName(std::move(userName)),
          Password(std::move(password)),
          Verification(std::move(verification)),
          Security(security),
          Pin(std::move(pin)) {}

    std::string DisplayName, Server, UserName, Password, Verification;
    TPopSecurity Security = TPopSecurity::Tls;
    std::string Pin;  // hex, colons optional; stored as "AB:CD:..."
};

enum class TPopField { None, DisplayName, Server, UserName, Password, Pin };

// What "Change" does with the current list and selection.
enum class TPopChangeStart { AddNew, Change, Refused };

class TPopAccounts {
  public:
    const std::vector<TPopAccount>& Accounts() const { return accounts_; }
    int Count() const { return static_cast<int>(accounts_.size()); }
    const TPopAccount& At(int index) const { return accounts_.at(static_cast<std::size_t>(index)); }
    // Index of the account whose display name equals `name` ignoring case, or -1.
    int Find(const std::string& name) const;
    // Index of the default account, or -1.
    int DefaultIndex() const;
    // The display names in list order (the CHECK tab's "Account:" box).
    std::vector<std::string> DisplayNames() const;

    // The CHECK tab's "Account:" box: every display name in list order and the selected one.
    struct TAccountBox {
        std::vector<std::string> Names;
        int Selected = -1;
        bool operator==(const TAccountBox&) const = default;
    };
    // Filling the box at start-up: the default account selected. Nothing when the list is
    // empty (the box is then left as it is).
    std::optional<TAccountBox> FillAccountBox() const;
    // Refilling on "Exit" after a change: as FillAccountBox, then the name the box showed
    // before is selected again when it still exists.
    std::optional<TAccountBox> RefillAccountBox(const std::string& previousName) const;

    // What typing leaves in "Display Name:": ASCII letters, digits and spaces only, at most 40.
    static std::string FilterDisplayName(const std::string& typed);

    // "Save" of the editor: cleans `in` and checks it. Returns TPopField::None when accepted,
    // otherwise the field to focus after the error shown (a verification mismatch empties both
    // password fields). `changing` is the account being changed (change mode), or -1.
    TPopField CheckEditor(TPopAccountInput& in, bool changeMode, int changing,
                          TUserPrompts& prompts) const;

    // "Add New" after the editor was accepted: a duplicate display name is refused (the editor
    // comes back with its contents); otherwise the folder messagesBase/<name> is created when
    // missing, the account added (the default when it is the first) and its index returned.
    std::optional<int> AddNew(const TPopAccountInput& in, const std::filesystem::path& messagesBase,
                              TUserPrompts& prompts);
    // "Change": with no account at all it is "Add New"; with none selected it is refused.
    TPopChangeStart StartChange(int selected, TUserPrompts& prompts) const;
    // "Change" after the editor was accepted: replaces the account, keeping its default flag,
    // creates the folder of its (new) name, and returns its new index.
    int Change(int selected, const TPopAccountInput& in, const std::filesystem::path& messagesBase);
    // "Remove" with its checks and question. Returns the account to select afterwards, or
    // nothing when nothing was removed.
    std::optional<int> Remove(int selected, TUserPrompts& prompts);
    // "Set As Default". Returns whether a default was set.
    bool SetAsDefault(int selected, TUserPrompts& prompts);

    // Reads "CheckAct.act" when it exists; plain (unmarked) passwords are taken as they are.
    void LoadFromFile(const std::filesystem::path& path, const TPasswordKey& key);
    // Writes every account, passwords protected under `key` (atomically). Throws EFileError.
    void SaveToFile(const std::filesystem::path& path, const TPasswordKey& key) const;

  private:
    int Insert(TPopAccount a);
    std::vector<TPopAccount> accounts_;
};

}  // namespace zp
