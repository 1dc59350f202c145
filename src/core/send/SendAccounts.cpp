/*
 * Keeps the sender accounts as text rows of "|"-separated fields: display name, from name, address
 * and default flag, then an optional tail of tagged relay and DKIM fields. Reads parse a row on
 * demand, and edits rebuild it from its first four fields plus its tail, so tail fields unknown to
 * this code survive. InsertRow and LoadFromFile place rows by CompareRows, which means an index
 * can change after an insertion or removal. For user edits, CheckAccountInput cleans and checks
 * the input before AddNew or Change stores it.
 */
#include "send/SendAccounts.h"

#include <algorithm>

#include "settings/MiscProcs.h"
#include "util/atomic_file.h"

namespace zp {

namespace {
// Nothing is escaped here: a "|" inside a value would shift every later field, so values must come
// without pipes.
std::string MakeRow(const std::string& name, const std::string& fromName, const std::string& email,
                    const std::string& flag) {
    return name + "|" + fromName + "|" + email + "|" + flag;
}

// These tags are part of the saved rows; with a changed tag, fields already stored would no longer
// be recognised.
constexpr const char* kDkimKeyTag = "DkimKey=";
constexpr const char* kDkimSelectorTag = "DkimSelector=";
constexpr const char* kDkimDomainTag = "DkimDomain=";

// The fields after the fourth, each with its leading "|" ("" when none).
std::string RowTail(const std::string& row) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {  // to the start of field 4
        at = row.find('|', at);
        if (at == std::string::npos) return {};
        ++at;
    }
    const std::size_t end = row.find('|', at);
    return end == std::string::npos ? std::string() : row.substr(end);
}

// The fields of a tail.
std::vector<std::string> TailFields(const std::string& tail) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Each round begins on a "|" and takes the text up to the next one, so empty fields are kept:
    // "|a||b" gives "a", "" and "b".
    while (at < tail.size()) {  // tail starts with "|"
        const std::size_t end = tail.find('|', at + 1);
        fields.push_back(tail.substr(at + 1, end == std::string::npos ? end : end - at - 1));
        at = end == std::string::npos ? tail.size() : end;
    }
    return fields;
}

// `tail` with its relay field replaced by `relay` (dropped for plain direct delivery).
std::string WithRelay(const std::string& tail, const TRelaySettings& relay) {
    // The other fields keep their order and the relay field goes to the end. Settings equal to a
    // default-constructed TRelaySettings are stored as no field at all.
    std::string out;
    for (const auto& field : TailFields(tail))
        if (field.rfind(kRelayFieldTag, 0) != 0) out += "|" + field;
    if (!(relay == TRelaySettings{})) out += "|" + FormatRelayField(relay);
    return out;
}

// rfind with position 0 can match only at the start, which makes it a prefix test.
bool IsDkimField(const std::string& field) {
    for (const char* tag : {kDkimKeyTag, kDkimSelectorTag, kDkimDomainTag})
        if (field.rfind(tag, 0) == 0) return true;
    return false;
}

// `tail` with its DKIM fields replaced by those of `dkim` (none when it does not sign).
std::string WithDkim(const std::string& tail, const TAccountDkim& dkim) {
    // All old DKIM fields go first, then each non-empty value is written by itself; a selector or
    // domain is therefore kept even without a key file.
    std::string out;
    for (const auto& field : TailFields(tail))
        if (!IsDkimField(field)) out += "|" + field;
    if (!dkim.KeyFile.empty()) out += std::string("|") + kDkimKeyTag + dkim.KeyFile;
    if (!dkim.Selector.empty()) out += std::string("|") + kDkimSelectorTag + dkim.Selector;
    if (!dkim.Domain.empty()) out += std::string("|") + kDkimDomainTag + dkim.Domain;
    return out;
}

// Fields without a DKIM tag are skipped, and when a tag is repeated the last one wins.
TAccountDkim DkimOfTail(const std::string& tail) {
    TAccountDkim dkim;
    for (const auto& field : TailFields(tail)) {
        if (field.rfind(kDkimKeyTag, 0) == 0)
            dkim.KeyFile = field.substr(std::char_traits<char>::length(kDkimKeyTag));
        else if (field.rfind(kDkimSelectorTag, 0) == 0)
            dkim.Selector = field.substr(std::char_traits<char>::length(kDkimSelectorTag));
        else if (field.rfind(kDkimDomainTag, 0) == 0)
            dkim.Domain = field.substr(std::char_traits<char>::length(kDkimDomainTag));
    }
    return dkim;
}
}  // namespace

// k counts from 1 (display name) to 4 (default flag). A bad index gives "", so callers may pass
// one unchecked.
std::string TSendAccounts::Field(int index, int k) const {
    if (index < 0 || index >= Count()) return {};
    return PipeField(rows_[static_cast<std::size_t>(index)], static_cast<std::size_t>(k));
}

// An index of -1 gives an empty identity, which lets callers pass on the result of
// DefaultAccountIndex() directly.
TAccountIdentity TSendAccounts::AccountAt(int index) const {
    if (index < 0 || index >= Count()) return {};
    return {Field(index, 1), Field(index, 2), Field(index, 3),
            DkimOfTail(RowTail(rows_[static_cast<std::size_t>(index)]))};
}

void TSendAccounts::SetAccountDkim(int index, const TAccountDkim& dkim) {
    if (index < 0 || index >= Count()) return;
    std::string& row = rows_[static_cast<std::size_t>(index)];
    // The right side is built completely from the old row before the assignment replaces it. The
    // row keeps its place in the list.
    row = MakeRow(Field(index, 1), Field(index, 2), Field(index, 3), Field(index, 4)) +
          WithDkim(RowTail(row), dkim);
}

TRelaySettings TSendAccounts::RelayAt(int index) const {
    TRelaySettings relay;
    if (index < 0 || index >= Count()) return relay;
    for (const auto& field : TailFields(RowTail(rows_[static_cast<std::size_t>(index)])))
        if (ParseRelayField(field, relay)) break;
    return relay;
}

// Returns the first match. An empty name never matches, not even a row whose first field is empty.
int TSendAccounts::FindAccount(const std::string& name) const {
    if (name.empty()) return -1;
    for (int i = 0; i < Count(); ++i)
        if (SameText(Field(i, 1), name)) return i;
    return -1;
}

int TSendAccounts::AddAccountRow(const std::string& name, const std::string& fromName,
                                 const std::string& email, const std::string& flag,
                                 const TAccountDkim& dkim) {
    // The first row of an empty list becomes the default even when "FALSE" was asked for, so that
    // the list has a default account.
    std::string f = (rows_.empty() && flag == "FALSE") ? "TRUE" : flag;
    return InsertRow(MakeRow(name, fromName, email, f) + WithDkim({}, dkim));
}

// Needs rows_ to be sorted by CompareRows already. upper_bound puts the new row behind its equals;
// the returned index holds only until the next insertion or removal.
int TSendAccounts::InsertRow(const std::string& row) {
    auto it = std::upper_bound(
        rows_.begin(), rows_.end(), row,
        [](const std::string& a, const std::string& b) { return CompareRows(a, b) < 0; });
    auto pos = rows_.insert(it, row);
    return static_cast<int>(pos - rows_.begin());
}

int TSendAccounts::DefaultAccountIndex() const {
    for (int i = 0; i < Count(); ++i)
        if (Field(i, 4) == "TRUE") return i;
    return -1;
}

std::string TSendAccounts::DefaultAccountName() const {
    int i = DefaultAccountIndex();
    return i < 0 ? std::string() : Field(i, 1);
}

// Takes the flag from its present holder before giving it to the new one. Both rows are rebuilt
// with their tails, so relay and DKIM settings stay.
void TSendAccounts::SetDefaultAccount(int index) {
    if (index < 0 || index >= Count() || Field(index, 4) == "TRUE") return;
    for (int i = 0; i < Count(); ++i) {
        if (Field(i, 4) == "TRUE")
            rows_[static_cast<std::size_t>(i)] =
                MakeRow(Field(i, 1), Field(i, 2), Field(i, 3), "FALSE") +
                RowTail(rows_[static_cast<std::size_t>(i)]);
    }
    rows_[static_cast<std::size_t>(index)] =
        MakeRow(Field(index, 1), Field(index, 2), Field(index, 3), "TRUE") +
        RowTail(rows_[static_cast<std::size_t>(index)]);
}

void TSendAccounts::LoadFromFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Without a file the rows in memory stay as they are; they are not cleared.
    if (!std::filesystem::exists(path, ec)) return;
    auto lines = ReadTextLines(path);
    rows_.clear();
    for (const auto& l : lines) {
        // The file need not be sorted: each line is inserted at its place, and equal lines keep
        // their order in the file.
        auto it = std::upper_bound(
            rows_.begin(), rows_.end(), l,
            [](const std::string& a, const std::string& b) { return CompareRows(a, b) < 0; });
        rows_.insert(it, l);
    }
    // A file in which no row is marked "TRUE" gets its first sorted row as default.
    if (!rows_.empty() && DefaultAccountIndex() < 0) SetDefaultAccount(0);
}

void TSendAccounts::SaveToFile(const std::filesystem::path& path) const {
    WriteTextLines(path, rows_);
}

// Does nothing once there is any row; the one name serves as both display name and from name.
void TSendAccounts::EnsureFirstAccount(const std::string& name, const std::string& email) {
    if (rows_.empty()) AddAccountRow(name, name, email, "TRUE");
}

TAccountIdentity TSendAccounts::InitialAccountInUse() const {
    if (rows_.empty()) return {};
    return AccountAt(DefaultAccountIndex());
}

// Changes `in` itself, because the cleaned values are the ones to be stored. Checking stops at the
// first problem, which is shown to the user, and the returned field tells where it lies; None
// means the input passed.
TAccountField TSendAccounts::CheckAccountInput(TAccountInput& in, bool changeMode, int selected,
                                               TUserPrompts& prompts) const {
    auto clean = [](const std::string& s, std::size_t max) {
        // Pipes go first, so that spaces behind a leading pipe are stripped too, and the length
        // limit applies to what is left.
        return CutText(StripLeadingSpaces(RemovePipes(s)), max);
    };
    in.DisplayName = clean(in.DisplayName, kAccountDisplayNameMax);
    in.FromName = clean(in.FromName, kAccountFromNameMax);
    in.FromEmail = clean(in.FromEmail, kAccountFromEmailMax);
    for (std::string* t : {&in.Dkim.KeyFile, &in.Dkim.Selector, &in.Dkim.Domain})
        *t = StripOuterSpaces(RemovePipes(*t));
    if (in.DisplayName.empty() || in.FromName.empty() || in.FromEmail.empty()) {
        prompts.Error("All Fields Must Be Filled In!");
        if (in.DisplayName.empty()) return TAccountField::DisplayName;
        if (in.FromName.empty()) return TAccountField::FromName;
        return TAccountField::FromEmail;
    }
    if (in.FromEmail.find('@') == std::string::npos) {
        prompts.Error("From Email Address is not valid!");
        return TAccountField::FromEmail;
    }
    if (!in.Dkim.KeyFile.empty() && in.Dkim.Selector.empty()) {
        prompts.Error("A DKIM key file needs a selector!");
        return TAccountField::DkimSelector;
    }
    if (changeMode) {
        int found = FindAccount(in.DisplayName);
        // Finding the selected row itself means the name was kept, which is allowed. For a new
        // account AddNew makes the duplicate check.
        if (found >= 0 && found != selected) {
            prompts.Error("Display name is another account. Rename it!");
            return TAccountField::DisplayName;
        }
    }
    // Trimmed at both ends before CheckRelay sees it.
    in.Relay.Host = StripLeadingSpaces(in.Relay.Host);
    while (!in.Relay.Host.empty() && in.Relay.Host.back() == ' ') in.Relay.Host.pop_back();
    const TRelayProblem problem = CheckRelay(in.Relay);
    if (problem != TRelayProblem::None) {
        prompts.Error(RelayProblemText(problem));
        switch (problem) {
            case TRelayProblem::Host:
                return TAccountField::RelayHost;
            case TRelayProblem::Port:
                return TAccountField::RelayPort;
            case TRelayProblem::Pin:
                return TAccountField::RelayPin;
            default:
                return TAccountField::RelayUser;
        }
    }
    return TAccountField::None;
}

// Checks only for a duplicate name; cleaning and the other checks belong to CheckAccountInput,
// which must run first.
std::optional<int> TSendAccounts::AddNew(const TAccountInput& in, TUserPrompts& prompts) {
    if (FindAccount(in.DisplayName) >= 0) {
        prompts.Error("The Display name is already on the list. Duplicates not allowed!");
        return std::nullopt;
    }
    const std::string flag = rows_.empty() ? "TRUE" : "FALSE";
    return InsertRow(MakeRow(in.DisplayName, in.FromName, in.FromEmail, flag) +
                     WithDkim(WithRelay({}, in.Relay), in.Dkim));
}

bool TSendAccounts::CanChange(int selected, TUserPrompts& prompts) const {
    if (selected < 0 || selected >= Count()) {
        prompts.Error("Select an entry on list to update!");
        return false;
    }
    return true;
}

// `selected` must be a valid index, as CanChange confirms, since rows_ is accessed here without a
// check. Flag, tail and the in-use test are read before the erase, after which the index no longer
// means this row.
int TSendAccounts::Change(int selected, const TAccountInput& in, TAccountIdentity& inUse) {
    std::string flag = Field(selected, 4);
    bool wasInUse = SameText(Field(selected, 1), inUse.Name);
    const std::string tail = RowTail(rows_[static_cast<std::size_t>(selected)]);
    rows_.erase(rows_.begin() + selected);
    // Changing the only account empties the list for a moment; the row put back must then be the
    // default.
    if (rows_.empty() && flag == "FALSE") flag = "TRUE";  // as AddAccountRow does
    InsertRow(MakeRow(in.DisplayName, in.FromName, in.FromEmail, flag) +
              WithDkim(WithRelay(tail, in.Relay), in.Dkim));
    if (wasInUse) inUse = {in.DisplayName, in.FromName, in.FromEmail, in.Dkim};
    // Looked up again because a new display name can move the row.
    return FindAccount(in.DisplayName);
}

std::optional<int> TSendAccounts::Remove(int selected, TAccountIdentity& inUse,
                                         TUserPrompts& prompts) {
    if (rows_.empty()) return std::nullopt;
    if (!ConfirmRemoveEntry(selected, Count(), prompts)) return std::nullopt;
    bool wasInUse = SameText(Field(selected, 1), inUse.Name);
    bool wasDefault = Field(selected, 4) == "TRUE";
    rows_.erase(rows_.begin() + selected);
    // The row after the removed one now has its index. Removing index 2 of three rows gives min(2,
    // 1) = 1, the new last row.
    int next = std::min(selected, Count() - 1);
    if (!wasDefault) {
        // When the account in use is removed, the default account takes its place.
        if (wasInUse) inUse = AccountAt(DefaultAccountIndex());
        return next;
    }
    // The removed row carried the default flag, so the flag passes to the first row, which also
    // becomes the selection.
    SetDefaultAccount(0);
    if (wasInUse) inUse = AccountAt(0);
    prompts.Information("Default account reset to first on list!");
    return 0;
}

// An empty list is refused silently; a missing selection in a filled list is reported to the user.
bool TSendAccounts::SetAsDefault(int selected, TUserPrompts& prompts) {
    if (rows_.empty()) return false;
    if (selected < 0 || selected >= Count()) {
        prompts.Error("Select an entry on list to set!");
        return false;
    }
    SetDefaultAccount(selected);
    return true;
}

}  // namespace zp
