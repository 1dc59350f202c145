// Small text helpers shared by the settings, the accounts and the address book, and the
// program's data directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zp {

// Contains "." and no "@".
bool IsDomainName(std::string_view s);
// Contains both "." and "@".
bool LooksLikeEmail(std::string_view s);
// Deletes every blank.
std::string RemoveSpaces(std::string_view s);
std::string StripLeadingSpaces(std::string_view s);
std::string StripTrailingSpaces(std::string_view s);
// Leading, then trailing blanks.
std::string StripOuterSpaces(std::string_view s);
// Deletes every "|".
std::string RemovePipes(std::string_view s);

// Compares ignoring ASCII letter case.
bool SameText(std::string_view a, std::string_view b);
// <0, 0, >0 like strcmp, ignoring ASCII letter case (the sorted order of the lists).
int CompareText(std::string_view a, std::string_view b);
std::string LowerCase(std::string_view s);  // ASCII letters only
// The order of "|"-joined rows ignoring case: like CompareText, with "|" before every other
// character, so that rows sort by their first field first ("ab|..." before "abc|...").
int CompareRows(std::string_view a, std::string_view b);

// The first `maxChars` characters of UTF-8 text, never cutting inside a character.
std::string CutText(std::string_view s, std::size_t maxChars);

// Field `k` (from 1) of a "|"-joined row; a missing field reads as empty.
std::string PipeField(std::string_view row, std::size_t k);

// The data directory ("program directory"): $ZELVAPOST_HOME when set, else
// $XDG_DATA_HOME/ZelvaPost (default ~/.local/share/ZelvaPost). Created when missing,
// together with its "Messages/" folder, both mode 0700; when either can be read by other
// users it is tightened to 0700 (once per process) with a note in the log "ZelvaLog.txt" and
// in DataDirNotes(). Without ZELVAPOST_HOME, XDG_DATA_HOME and HOME it raises EFileError
// rather than use a shared folder. The text ends in "/".
std::string ProgramDir();
// The notes ProgramDir made in this process (folders whose mode it tightened).
std::vector<std::string> DataDirNotes();
// ProgramDir() + "Messages/".
std::string MessagesDir();

// The configuration directory of the program: $XDG_CONFIG_HOME/Tarnwex/ (default
// ~/.config/Tarnwex/), where the settings file and the key file live. Not created here.
// Without XDG_CONFIG_HOME and HOME it raises EFileError.
std::filesystem::path ConfigDir();

// Header and signature texts, one text line per file line ("HeaderText.txt" and
// "SignitureText.txt" in the data directory). A missing file reads as no lines.
inline constexpr const char* kHeaderTextFile = "HeaderText.txt";
inline constexpr const char* kSignatureTextFile = "SignitureText.txt";
std::vector<std::string> ReadHeaderText();
std::vector<std::string> ReadSignatureText();
void WriteHeaderText(const std::vector<std::string>& lines);
void WriteSignatureText(const std::vector<std::string>& lines);

}  // namespace zp
