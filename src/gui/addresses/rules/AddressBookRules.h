// The address book window's rules without the window: its modes (plain, or recipients for
// To, Cc or Bcc, and the new-entry mode), Save and Cancel of an entry, and the contact and
// recipient data it owns, read from and written to "ZelvaAdr.Adr".
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "core/addresses/AddressBook.h"
#include "core/util/prompts.h"

namespace zp::gui {

inline constexpr const char* kListingHeader = "Address Listing";
inline constexpr const char* kNewEntryHeader = "New Address Entry";

// Why a file chosen as a text file cannot be taken: unreadable, or not text (holds NUL
// bytes). Nothing when it is fine or missing.
std::optional<std::string> CheckTextFile(const std::filesystem::path& path);

// The contacts and the three recipient lists (0 To, 1 Cc, 2 Bcc) with the contacts file.
class TAddressData {
  public:
    explicit TAddressData(std::filesystem::path file) : file_(std::move(file)) {}
    TAddressBook Book;
    std::array<TRecipientList, 3> Lists;
    TRecipientList& To() { return Lists[0]; }
    TRecipientList& Cc() { return Lists[1]; }
    TRecipientList& Bcc() { return Lists[2]; }

    const std::filesystem::path& File() const { return file_; }
    // Reads the contacts file when it exists. A file that cannot be read or is not text gives
    // a message, an empty book, and is never written over in this run.
    std::optional<std::string> Load();
    // Writes the contacts atomically; the message of a failed write (the old file stays).
    // After a failed load it writes nothing and says so the first time.
    std::optional<std::string> Save();

  private:
    std::filesystem::path file_;
    bool loadFailed_ = false;
    bool loadFailedReported_ = false;
};

class TAddressBookState {
  public:
    bool RecipientMode = false;
    bool OpenedForRecipients = false;
    bool NewEntryMode = false;
    int TargetList = 0;

    // Opening from "Mail To", "Mail Cc", "Mail Bcc" (0, 1, 2), or plainly.
    void OpenForRecipients(int which);
    void OpenPlain();
    // "New": recipient mode off for the time of the entry.
    void BeginNewEntry();
    // Back to normal after Save or Cancel.
    void EndEntry();
    const char* Header() const { return NewEntryMode ? kNewEntryHeader : kListingHeader; }
};

// What Save did.
struct TSaveOutcome {
    TContactField Focus = TContactField::None;  // the field to focus after a refusal
    bool Refused = false;
    bool CloseWindow = false;  // Save acted as the recipient window's OK
    bool BackToNormal = false;
};
// Save (`SaveChangeBtnClick`) with the entered fields (name used only for a new entry).
TSaveOutcome SaveChangeBtnClick(TAddressBook& book, TAddressBookState& state, TContactInput& in,
                                TUserPrompts& prompts);

}  // namespace zp::gui
