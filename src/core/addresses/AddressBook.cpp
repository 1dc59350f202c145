/*
 * Keeps "|"-joined rows in lists and edits them for the address book and the recipient lists. The
 * edits work on a TRowList, where the Current index and the Selected flags are independent:
 * removal follows the flags, while saving changes and renaming follow Current. A new or renamed
 * contact is cleaned, checked for a duplicate name and then placed by InsertSorted, whose binary
 * search relies on the order that LoadFromFile sets up. Questions and errors go out through
 * TUserPrompts, and a refused question leaves the rows as they were.
 */
#include "addresses/AddressBook.h"

#include <algorithm>

#include "settings/MiscProcs.h"
#include "util/atomic_file.h"

namespace zp {

std::vector<std::string> TRowList::Texts() const {
    std::vector<std::string> out;
    for (const auto& r : Items) out.push_back(r.Text);
    return out;
}

void TRowList::Assign(const std::vector<std::string>& rows) {
    Items.clear();
    for (const auto& r : rows) Items.push_back({r, false});
    Current = -1;
}

// The new row becomes current but not selected; a caller that wants it highlighted calls Select
// afterwards, as MoveSelectedRows does.
void TRowList::Append(const std::string& row) {
    Items.push_back({row, false});
    Current = Count() - 1;
}

void TRowList::Clear() {
    Items.clear();
    Current = -1;
}

// The old selection is dropped first, so an empty `indexes` deselects everything. Indexes outside
// the list are ignored, and Current is not touched.
void TRowList::Select(const std::vector<int>& indexes) {
    for (auto& r : Items) r.Selected = false;
    for (int i : indexes)
        if (i >= 0 && i < Count()) Items[static_cast<std::size_t>(i)].Selected = true;
}

std::vector<int> TRowList::SelectedIndexes() const {
    std::vector<int> out;
    for (int i = 0; i < Count(); ++i)
        if (Items[static_cast<std::size_t>(i)].Selected) out.push_back(i);
    return out;
}

void TRowList::RemoveSelected() {
    std::erase_if(Items, [](const TListRow& r) { return r.Selected; });
    // Current keeps its number, not its row, and is only pulled back inside the list: with five
    // rows, Current 4 and two rows removed it becomes 2. An emptied list gives 0 - 1 = -1, which
    // is the value for no current row.
    if (Current >= Count()) Current = Count() - 1;
}

std::string CleanField(std::string_view text) {
    std::string s = StripLeadingSpaces(text);
    if (s.empty()) return s;
    // Pipes go before the trailing blanks, because deleting a pipe can expose a blank: "Ann |"
    // becomes "Ann " and then "Ann".
    return StripTrailingSpaces(RemovePipes(s));
}

int FindByName(const std::vector<std::string>& rows, int column, const std::string& text) {
    // Without this an empty text could match a row whose field is empty.
    if (text.empty()) return -1;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (SameText(PipeField(rows[i], static_cast<std::size_t>(column)), text))
            return static_cast<int>(i);
    return -1;
}

std::string RecipientSummary(const TRecipientList& list) {
    if (list.Empty()) return {};
    std::string s = PipeField(list.Row(0), 1);
    if (list.Count() > 1) s += " (+ " + std::to_string(list.Count() - 1) + " MORE)";
    return s;
}

void TAddressBook::LoadFromFile(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw; a check that fails counts as no file, and the
    // contacts already loaded stay.
    if (!std::filesystem::exists(path, ec)) return;
    // Reading comes before Clear, so an exception from the read leaves the old contacts in place.
    auto lines = ReadTextLines(path);
    Contacts.Clear();
    // Sorted once (stable, so equal rows keep the file's order, as inserting each after its
    // equals would): inserting row by row moves the list for each row of an unsorted file.
    Contacts.Items.reserve(lines.size());
    for (auto& l : lines) Contacts.Items.push_back(TListRow{std::move(l), false});
    // The program writes the file sorted, so usually there is nothing to sort.
    auto less = [](const TListRow& a, const TListRow& b) { return CompareRows(a.Text, b.Text) < 0; };
    if (!std::is_sorted(Contacts.Items.begin(), Contacts.Items.end(), less))
        std::stable_sort(Contacts.Items.begin(), Contacts.Items.end(), less);
    Contacts.Current = Contacts.Empty() ? -1 : 0;
}

void TAddressBook::SaveToFile(const std::filesystem::path& path) const {
    WriteTextLines(path, Contacts.Texts());
}

std::string TAddressBook::TotalText() const {
    return std::to_string(Contacts.Count()) + " Total addresses on file";
}

TContactInput TAddressBook::ContactAt(int index) const {
    // Callers may pass Current even when it is -1; they get a contact with empty fields.
    if (index < 0 || index >= Contacts.Count()) return {};
    const std::string& r = Contacts.Row(index);
    // Field numbers start at 1, and their order must match both TContactInput and ContactRow.
    return {PipeField(r, 1), PipeField(r, 2), PipeField(r, 3), PipeField(r, 4), PipeField(r, 5)};
}

int TAddressBook::InsertSorted(const std::string& row) {
    auto& items = Contacts.Items;
    // upper_bound gives the position after any equal rows, which agrees with the stable sort in
    // LoadFromFile. The list must already be sorted by CompareRows.
    auto it = std::upper_bound(
        items.begin(), items.end(), row,
        [](const std::string& a, const TListRow& b) { return CompareRows(a, b.Text) < 0; });
    auto pos = items.insert(it, TListRow{row, false});
    int index = static_cast<int>(pos - items.begin());
    // Keeps the same contact current when the new row lands at or before it: with Current 2 and an
    // insertion at 2, that contact moves to 3. A Current of -1 is never changed, since index is at
    // least 0.
    if (Contacts.Current >= index) ++Contacts.Current;
    return index;
}

namespace {

const char* const kInvalidEmailQuestion =
    "The email address you have entered does not appear valid. Use anyway?";
const char* const kDuplicateName =
    "The name you have chosen is already on the list. Duplicates not allowed!";

// The name is left out because SaveChanges keeps the stored one and must not take it from the
// input.
void CleanFour(TContactInput& in) {
    in.Email = CleanField(in.Email);
    in.HomePhone = CleanField(in.HomePhone);
    in.WorkPhone = CleanField(in.WorkPhone);
    in.FaxPhone = CleanField(in.FaxPhone);
}

// Checks of the e-mail field shared by a new entry and a change.
TContactField CheckEmail(const TContactInput& in, TUserPrompts& prompts) {
    // An empty address is refused outright, whereas one that merely looks wrong can be kept by
    // answering yes to the question below.
    if (in.Email.empty()) {
        prompts.Error("You must enter a Email address in the edit field!");
        return TContactField::Email;
    }
    if (!LooksLikeEmail(in.Email) && !prompts.Ask(kInvalidEmailQuestion))
        return TContactField::Email;
    return TContactField::None;
}

// Joins without escaping, so the values must be free of "|" already; an extra one would shift
// every later field when ContactAt splits the row.
std::string ContactRow(const std::string& name, const TContactInput& in) {
    return name + "|" + in.Email + "|" + in.HomePhone + "|" + in.WorkPhone + "|" + in.FaxPhone;
}

}  // namespace

TContactField TAddressBook::SaveNewEntry(TContactInput& in, TUserPrompts& prompts) {
    // Cleaning comes before the checks so that " Ann " is recognised as a duplicate of "Ann". The
    // caller's `in` keeps the cleaned values even when the entry is refused.
    in.Name = CleanField(in.Name);
    CleanFour(in);
    if (in.Name.empty()) {
        prompts.Error("You must enter a name for the address in the edit field!");
        return TContactField::Name;
    }
    if (FindByName(Contacts.Texts(), 1, in.Name) >= 0) {
        prompts.Error(kDuplicateName);
        return TContactField::Name;
    }
    if (auto f = CheckEmail(in, prompts); f != TContactField::None) return f;
    // The new contact is not made current; InsertSorted keeps the previous one current.
    InsertSorted(ContactRow(in.Name, in));
    return TContactField::None;
}

TContactField TAddressBook::SaveChanges(TContactInput& in, TUserPrompts& prompts) {
    // Having no current contact returns None as well, with `in` and the rows unchanged.
    if (Contacts.Current < 0 || Contacts.Current >= Contacts.Count()) return TContactField::None;
    CleanFour(in);
    if (auto f = CheckEmail(in, prompts); f != TContactField::None) return f;
    auto& row = Contacts.Items[static_cast<std::size_t>(Contacts.Current)].Text;
    // The name is read from the old row before that row is overwritten, and it replaces whatever
    // the caller had in in.Name.
    in.Name = PipeField(row, 1);
    row = ContactRow(in.Name, in);
    return TContactField::None;
}

TContactField TAddressBook::Rename(const std::string& answer, TUserPrompts& prompts) {
    if (Contacts.Current < 0 || Contacts.Current >= Contacts.Count()) return TContactField::None;
    std::string name = StripLeadingSpaces(answer);
    if (name.empty()) return TContactField::None;
    name = CleanField(name);
    if (FindByName(Contacts.Texts(), 1, name) >= 0) {
        prompts.Error(kDuplicateName);
        return TContactField::Listing;
    }
    // The other fields are copied out first, because the erase destroys the row they come from.
    // The contact is then inserted again, since a new name can belong at another place in the
    // order.
    TContactInput c = ContactAt(Contacts.Current);
    Contacts.Items.erase(Contacts.Items.begin() + Contacts.Current);
    // Current still holds the index of the erased row; clearing it keeps InsertSorted from
    // shifting a stale value.
    Contacts.Current = -1;
    int index = InsertSorted(ContactRow(name, c));
    Contacts.Select({index});
    Contacts.Current = index;
    return TContactField::None;
}

bool TAddressBook::DeleteSelected(TUserPrompts& prompts) {
    if (Contacts.Empty() || Contacts.Current < 0) return false;
    if (!prompts.Ask("Are you sure you want to delete this?")) return false;
    // Counted before the removal, since the flags disappear with their rows. A current row that is
    // not selected is not deleted, and the result is then false.
    bool any = !Contacts.SelectedIndexes().empty();
    Contacts.RemoveSelected();
    return any;
}

bool AddTypedAddress(TRecipientList& list, std::string& editText, TUserPrompts& prompts) {
    std::string text = StripLeadingSpaces(editText);
    // The caller's text loses its leading blanks even when the address is refused below.
    editText = text;
    if (text.empty()) return false;
    if (!LooksLikeEmail(text) &&
        !prompts.Ask("The email address you have entered does not appear valid. Use anyway?"))
        return false;
    char mark = 0;
    if (text[0] == '<') mark = '>';
    if (text[0] == '"') mark = '"';
    if (text[0] == '\'') mark = '\'';
    std::string row;
    if (mark) {
        std::string rest = StripLeadingSpaces(std::string_view(text).substr(1));
        std::size_t p = rest.find(mark);  // 0-based; the 1-based position must be at least 2
        // Refuses a missing closing mark and an empty name, where the closing mark directly
        // follows the opening one.
        if (p == std::string::npos || p < 1) {
            prompts.Error("The address you have entered is invalid!");
            return false;
        }
        row = rest.substr(0, p) + "|" + RemoveSpaces(std::string_view(rest).substr(p + 1));
    } else {
        // An address typed without marks serves as its own display name.
        row = text + "|" + text;
    }
    list.Append(row);
    editText.clear();
    return true;
}

void AddSelectedContacts(const TAddressBook& book, TRecipientList& list) {
    for (int i : book.Contacts.SelectedIndexes()) {
        const std::string& r = book.Contacts.Row(i);
        list.Append(PipeField(r, 1) + "|" + PipeField(r, 2));
    }
}

void MoveSelectedRows(TRecipientList& from, TRecipientList& to) {
    std::vector<int> sel = from.SelectedIndexes();
    if (sel.empty()) return;
    for (int i : sel) to.Append(from.Row(i));
    // A single moved row becomes the only selected row of `to`. When several are moved, the
    // selection there stays as it was and only Current points at the last one.
    if (sel.size() == 1) to.Select({to.Count() - 1});
    from.RemoveSelected();
    // The rows go from the bottom up, so the last removal position is the first selected one.
    int pos = sel.front();
    // Moving rows 1 and 3 of five leaves three rows, and row 1, formerly row 2, becomes current
    // and selected. If nothing is left at that position, no row is current or selected.
    from.Current = pos < from.Count() ? pos : -1;
    from.Select(from.Current >= 0 ? std::vector<int>{from.Current} : std::vector<int>{});
}

bool ClearRecipients(TRecipientList& list, int which, TUserPrompts& prompts) {
    static const char* const kNames[] = {"To", "Cc", "Bcc"};
    // `which` indexes kNames below, so its range has to be checked before the question is built.
    if (list.Empty() || which < 0 || which > 2) return false;
    if (!prompts.Ask(std::string("Are you sure you want to clear the '") + kNames[which] +
                     "' Recipients?"))
        return false;
    list.Clear();
    return true;
}

bool RemoveSelectedRecipients(TRecipientList& list, bool byDeleteKey, TUserPrompts& prompts) {
    if (list.Empty() || list.Current < 0) return false;
    if (!prompts.Ask("Are you sure you want to delete this?")) return false;
    // Saved first because RemoveSelected may pull Current back. Deleting the last of three rows
    // with the key gives pos 2 with two rows left, so no row stays current; without the key
    // Current stays at the 1 that RemoveSelected set.
    int pos = list.Current;
    list.RemoveSelected();
    if (byDeleteKey) {
        list.Current = pos < list.Count() ? pos : -1;
        list.Select(list.Current >= 0 ? std::vector<int>{list.Current} : std::vector<int>{});
    }
    return true;
}

}  // namespace zp
