// The address book and the three recipient lists, without the window: contacts of five
// "|"-joined fields (Name, Email, Home Phone, Work Phone, Fax Phone) kept sorted ignoring
// case and stored in "ZelvaAdr.Adr"; recipient rows "Name|Address" in insertion order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/prompts.h"

namespace zp {

inline constexpr const char* kAddressBookFile = "ZelvaAdr.Adr";

// One row of a list that allows several selected rows.
struct TListRow {
    std::string Text;
    bool Selected = false;
    bool operator==(const TListRow&) const = default;
};

// A list of rows with a multiple selection and a current row (-1 for none).
class TRowList {
  public:
    std::vector<TListRow> Items;
    int Current = -1;

    int Count() const { return static_cast<int>(Items.size()); }
    bool Empty() const { return Items.empty(); }
    const std::string& Row(int i) const { return Items.at(static_cast<std::size_t>(i)).Text; }
    std::vector<std::string> Texts() const;
    // Replaces all rows (nothing selected, no current row).
    void Assign(const std::vector<std::string>& rows);
    // Appends a row and makes it the current row.
    void Append(const std::string& row);
    void Clear();
    // Selects exactly the rows in `indexes`.
    void Select(const std::vector<int>& indexes);
    std::vector<int> SelectedIndexes() const;
    // Removes the selected rows.
    void RemoveSelected();
};

// The recipient lists (To, Cc, Bcc) are plain row lists.
using TRecipientList = TRowList;

// The four editable fields of a contact and its name.
struct TContactInput {
    std::string Name, Email, HomePhone, WorkPhone, FaxPhone;
    bool operator==(const TContactInput&) const = default;
};

enum class TContactField { None, Name, Email, HomePhone, WorkPhone, FaxPhone, Listing };

// Strips leading blanks; when something is left, deletes every "|" and strips trailing blanks.
std::string CleanField(std::string_view text);
// Index of the first row whose field `column` (from 1) equals `text` ignoring case; -1 for an
// empty text or an empty list.
int FindByName(const std::vector<std::string>& rows, int column, const std::string& text);

// The recipient summary: empty for no rows, else the first row's name, with " (+ " n-1
// " MORE)" when there are n > 1 rows.
std::string RecipientSummary(const TRecipientList& list);

class TAddressBook {
  public:
    // The contacts, sorted by row text ignoring case.
    TRowList Contacts;

    // Reads the file when it exists; every line becomes a row unchanged. The first contact is
    // made current. Throws EFileError when it exists but cannot be read.
    void LoadFromFile(const std::filesystem::path& path);
    // Writes the rows in list order (atomically). Throws EFileError.
    void SaveToFile(const std::filesystem::path& path) const;

    // "N Total addresses on file".
    std::string TotalText() const;
    // The fields of contact `index` (ShowContact).
    TContactInput ContactAt(int index) const;

    // Save of a new entry: cleans `in` (CleanField on every field) and checks it; adds the
    // contact and returns TContactField::None, or returns the field to focus.
    TContactField SaveNewEntry(TContactInput& in, TUserPrompts& prompts);
    // Save of the current contact's four fields (SaveChanges); the name stays.
    TContactField SaveChanges(TContactInput& in, TUserPrompts& prompts);
    // Rename of the current contact to `answer` (the input box's text). Returns the field to
    // focus after an error, or None (also when the answer was empty and nothing happened).
    TContactField Rename(const std::string& answer, TUserPrompts& prompts);
    // Delete of the selected contacts after the question. Returns whether any were removed.
    bool DeleteSelected(TUserPrompts& prompts);

  private:
    int InsertSorted(const std::string& row);
};

// Recipient mode: the typed address of `editText` into `list` (the "<", double quote and "'"
// marks enclose a name). On success `editText` is emptied and true returned.
bool AddTypedAddress(TRecipientList& list, std::string& editText, TUserPrompts& prompts);
// Appends "Name|Email" of each selected contact, in list order.
void AddSelectedContacts(const TAddressBook& book, TRecipientList& list);
// Moves the selected rows of `from` to the end of `to`.
void MoveSelectedRows(TRecipientList& from, TRecipientList& to);
// The clear button of list `which` (0 To, 1 Cc, 2 Bcc): question, then empty. Returns whether
// the list was emptied.
bool ClearRecipients(TRecipientList& list, int which, TUserPrompts& prompts);
// Removing the selected rows (Delete key or trash can) after the question. After the Delete
// key the row now at the former current position is made current.
bool RemoveSelectedRecipients(TRecipientList& list, bool byDeleteKey, TUserPrompts& prompts);

}  // namespace zp
