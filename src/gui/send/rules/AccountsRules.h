// The send accounts as the desktop program keeps them: the account list with its file, the
// account in use and what the compose page's From field shows. Every change of the list is
// written to "ZelvaAct.act" at once (atomically), besides the write at program end, so that a
// crash does not lose the session's changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/mail/dkim.h"
#include "core/send/SendAccounts.h"
#include "core/util/prompts.h"

namespace zp::gui {

inline constexpr const char* kDefaultAccountCaption = "Default Account";

// "Create DKIM Key" of the accounts window: what was made.
struct TDkimKeyMade {
    std::string KeyFile;      // the private key, mode 0600
    std::string RecordName;   // "selector._domainkey.domain"
    std::string RecordValue;  // the TXT value to publish
};
// The selector given to a key made for an account that has none.
inline constexpr const char* kDefaultDkimSelector = "zelvapost";

// What "Check Sender Domain" needs, taken on the window's thread; the check itself runs on a
// worker thread (RunDomainCheck).
struct TDomainCheckRequest {
    std::string Domain, Selector, KeyFile;
    std::string NameServer;  // host name or dotted address
    std::uint16_t Port = 53;
    int TimeOut = 30;
};
// The request for account `index` (its signing domain, else its address's; its selector, else
// the default one; its key when it has one).
TDomainCheckRequest DomainCheckRequest(const TSendAccounts& accounts, int index,
                                       const std::string& nameServer, std::uint16_t port,
                                       int timeOut);
// Finds the name server's address, reads the key and looks the records up (network waits:
// never on the window's thread). The report's text, or why there is none.
std::string RunDomainCheck(const TDomainCheckRequest& request);

class TSendAccountsStore {
  public:
    explicit TSendAccountsStore(std::filesystem::path file) : file_(std::move(file)) {}

    TSendAccounts Accounts;
    // The account in use (CurrentAccountName, CurrentFromName, CurrentFromEmail).
    TAccountIdentity InUse;
    // What the From field shows.
    std::string FromField;

    const std::filesystem::path& File() const { return file_; }

    // Start-up: reads the file (a missing file is no error), makes the first account from the
    // Name and Email settings when there is none, and takes the default account into use (the
    // From field shows its From name). Returns the message for a file that could not be read;
    // the list is then the one account from the settings and the file is left alone.
    std::optional<std::string> Load(const std::string& name, const std::string& email);
    // Writes the file atomically; a message when that failed (the old file stays whole).
    std::optional<std::string> Save();

    // The commands of the accounts window, each followed by a write of the file when it
    // changed the list (a failed write leaves its message in LastSaveError).
    std::optional<int> AddNew(const TAccountInput& in, TUserPrompts& prompts);
    int Change(int selected, const TAccountInput& in);
    std::optional<int> Remove(int selected, TUserPrompts& prompts);
    bool SetAsDefault(int selected, TUserPrompts& prompts);
    // "Create DKIM Key": a new key of `type` for account `selected` in `folder` (made 0700 when
    // missing), named after selector and domain; the account then signs with it (its selector
    // kept, else the default one). A key file that exists already is never replaced. Throws
    // EDkimError or EFileError with the reason; the file is written before the account changes.
    TDkimKeyMade CreateDkimKey(int selected, TDkimKeyType type,
                               const std::filesystem::path& folder);

    // The selection window: the default account, or row `index`, becomes the account in use.
    void UseDefault();
    void UseSelected(int index);
    // The row the selection window selects when shown: the account in use, else row 0.
    int SelectionRow() const;

  private:
    void FollowInUse();
    void SaveQuietly();

    std::filesystem::path file_;
    bool loadFailed_ = false;

  public:
    // The message of the last failed write, cleared by the next successful one.
    std::optional<std::string> LastSaveError;
};

}  // namespace zp::gui
