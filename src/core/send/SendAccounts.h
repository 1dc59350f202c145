// The send accounts (sender identities): rows of four "|"-joined fields - display name,
// "From" name, "From" e-mail address, and "TRUE" for the default account or "FALSE" - kept
// sorted by row text ignoring case, and stored in "ZelvaAct.act". The rules of the accounts
// window and of its account dialog, without the windows. Fields after the fourth carry further
// settings of the account, each found by its tag (the relay: send/relay.h; the DKIM key file,
// selector and signing domain: "DkimKey=", "DkimSelector=", "DkimDomain="); they ride along
// with the row through every change of the flag. A row without them (every row of an older
// file) reads as an account that delivers directly and does not sign.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "send/relay.h"
#include "util/prompts.h"

namespace zp {

inline constexpr const char* kSendAccountsFile = "ZelvaAct.act";
inline constexpr std::size_t kAccountDisplayNameMax = 40;
inline constexpr std::size_t kAccountFromNameMax = 254;
inline constexpr std::size_t kAccountFromEmailMax = 254;

// An account's DKIM signing: fields 5, 6 and 7 of its row. No key file: no signing.
struct TAccountDkim {
    std::string KeyFile, Selector, Domain;
    bool operator==(const TAccountDkim&) const = default;
};

// The account in use for the next message (the main window's CurrentAccountName,
// CurrentFromName and CurrentFromEmail), with its signing.
struct TAccountIdentity {
    std::string Name, FromName, FromEmail;
    TAccountDkim Dkim = {};
    bool operator==(const TAccountIdentity&) const = default;
};

// The texts of the account dialog.
struct TAccountInput {
    std::string DisplayName, FromName, FromEmail;
    TAccountDkim Dkim = {};
    TRelaySettings Relay{};  // the password already protected
};

enum class TAccountField {
    None,
    DisplayName,
    FromName,
    FromEmail,
    DkimSelector,
    RelayHost,
    RelayPort,
    RelayUser,
    RelayPin
};

class TSendAccounts {
  public:
    const std::vector<std::string>& Rows() const { return rows_; }
    int Count() const { return static_cast<int>(rows_.size()); }
    // Field k (1..4) of row `index`; a missing field reads as empty.
    std::string Field(int index, int k) const;
    TAccountIdentity AccountAt(int index) const;
    // The delivery settings of row `index` (direct delivery when the row has none).
    TRelaySettings RelayAt(int index) const;

    // Index of the first row whose display name equals `name` ignoring case; -1 for none
    // (also for an empty name).
    int FindAccount(const std::string& name) const;
    // Adds a row in its sorted place and returns its index. On an empty list a "FALSE" flag
    // becomes "TRUE".
    int AddAccountRow(const std::string& name, const std::string& fromName,
                      const std::string& email, const std::string& flag,
                      const TAccountDkim& dkim = {});
    // Sets the DKIM fields of row `index` (its place in the list does not change).
    void SetAccountDkim(int index, const TAccountDkim& dkim);
    // Index of the first row flagged "TRUE", or -1; its display name, or empty.
    int DefaultAccountIndex() const;
    std::string DefaultAccountName() const;
    // Makes row `index` the only default.
    void SetDefaultAccount(int index);

    // Reads "ZelvaAct.act" when it exists (its lines become the rows, sorted). A file without
    // any "TRUE" row makes its first row the default. Throws EFileError when it exists but
    // cannot be read.
    void LoadFromFile(const std::filesystem::path& path);
    // Writes the rows in list order (atomically). Throws EFileError.
    void SaveToFile(const std::filesystem::path& path) const;
    // Start-up: with no rows, one account made from the Name and Email settings, the default.
    void EnsureFirstAccount(const std::string& name, const std::string& email);
    // The account in use at start-up: the default row, or all empty without rows.
    TAccountIdentity InitialAccountInUse() const;

    // "Save" of the account dialog: cleans `in` (leading blanks and "|" removed, lengths cut)
    // and checks it. Returns TAccountField::None when accepted, otherwise the field to focus
    // after the error shown. `selected` is the row being changed (change mode), or -1.
    TAccountField CheckAccountInput(TAccountInput& in, bool changeMode, int selected,
                                    TUserPrompts& prompts) const;

    // "Add New" after the dialog was accepted: a duplicate display name is refused (the
    // dialog comes back with the texts); otherwise the row is added as "FALSE" and its index
    // returned.
    std::optional<int> AddNew(const TAccountInput& in, TUserPrompts& prompts);
    // "Change" needs a selected row.
    bool CanChange(int selected, TUserPrompts& prompts) const;
    // "Change" after the dialog was accepted: replaces row `selected`, keeping its flag, and
    // follows the account in use. Returns the new index of the row.
    int Change(int selected, const TAccountInput& in, TAccountIdentity& inUse);
    // "Remove" with its checks and question. Returns the row to select afterwards, or nothing
    // when nothing was removed. Updates the account in use.
    std::optional<int> Remove(int selected, TAccountIdentity& inUse, TUserPrompts& prompts);
    // "Set As Default". Returns whether the default was set.
    bool SetAsDefault(int selected, TUserPrompts& prompts);

  private:
    int InsertRow(const std::string& row);
    std::vector<std::string> rows_;
};

}  // namespace zp
