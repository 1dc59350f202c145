/*
 * Loads and saves the contacts file and switches the address book window's modes. Load() screens
 * the file before the book parses it, and a failure sets a flag that keeps Save() from writing for
 * the rest of the object's life. SaveChangeBtnClick() reads the modes to decide what Save means
 * and returns an outcome for the window to act on.
 */
#include "addresses/rules/AddressBookRules.h"

#include <fstream>
#include <iterator>

#include "core/util/atomic_file.h"

namespace zp::gui {

std::optional<std::string> CheckTextFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    if (std::filesystem::is_directory(path, ec))
        return "\"" + path.string() + "\" is a folder, not a text file.";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "\"" + path.string() + "\" cannot be read.";
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        // The last block is usually short and ends the stream, but gcount() still tells how many
        // bytes arrived, so they are checked too.
        std::streamsize n = in.gcount();
        for (std::streamsize i = 0; i < n; ++i)
            if (buf[i] == '\0') return "\"" + path.string() + "\" is not a text file.";
    }
    if (in.bad()) return "\"" + path.string() + "\" cannot be read.";
    return std::nullopt;
}

std::optional<std::string> TAddressData::Load() {
    if (auto m = CheckTextFile(file_)) {
        loadFailed_ = true;
        return "The address book was not loaded: " + *m;
    }
    try {
        Book.LoadFromFile(file_);
    } catch (const std::exception& e) {
        loadFailed_ = true;
        // A throw may come after some contacts were read, so the partial book is emptied.
        Book.Contacts.Clear();
        return std::string("The address book was not loaded: ") + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> TAddressData::Save() {
    if (loadFailed_) {
        // Said once; the file stays as it was for the whole run.
        if (loadFailedReported_) return std::nullopt;
        loadFailedReported_ = true;
        return "The address book file was left as it was, since it could not be read at "
               "start-up: " + file_.string();
    }
    try {
        Book.SaveToFile(file_);
    } catch (const std::exception& e) {
        return std::string("The address book could not be saved: ") + e.what();
    }
    return std::nullopt;
}

void TAddressBookState::OpenForRecipients(int which) {
    RecipientMode = true;
    OpenedForRecipients = true;
    // A value outside 0 to 2 falls back to 0, so 7 opens the To list.
    TargetList = (which >= 0 && which <= 2) ? which : 0;
}

void TAddressBookState::OpenPlain() {
    RecipientMode = false;
    OpenedForRecipients = false;
}

void TAddressBookState::BeginNewEntry() {
    // OpenedForRecipients stays set during the entry, which is how EndEntry() knows to turn
    // recipient mode on again.
    if (OpenedForRecipients) RecipientMode = false;
    NewEntryMode = true;
}

void TAddressBookState::EndEntry() {
    NewEntryMode = false;
    if (OpenedForRecipients) RecipientMode = true;
}

TSaveOutcome SaveChangeBtnClick(TAddressBook& book, TAddressBookState& state, TContactInput& in,
                                TUserPrompts& prompts) {
    TSaveOutcome out;
    if (state.NewEntryMode) {
        out.Focus = book.SaveNewEntry(in, prompts);
        if (out.Focus != TContactField::None) {
            out.Refused = true;
            return out;
        }
    } else if (state.RecipientMode && state.OpenedForRecipients) {
        out.CloseWindow = true;
        return out;
    } else if (book.Contacts.Current >= 0) {
        out.Focus = book.SaveChanges(in, prompts);
        if (out.Focus != TContactField::None) {
            out.Refused = true;
            return out;
        }
    }
    // A refused entry has returned before this point, so its mode stays on for another try. With
    // no current contact nothing is stored, and the window still goes back to normal.
    state.EndEntry();
    out.BackToNormal = true;
    return out;
}

}  // namespace zp::gui
