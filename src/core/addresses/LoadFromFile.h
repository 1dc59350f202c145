// Loading and saving one recipient list in the two list-file formats: the program's own
// "zpa" format (one "Name|Address" row per line) and plain text with one address per line.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "addresses/AddressBook.h"

namespace zp {

enum class TListFileResult { Done, Canceled, Failed };

// Called before each row of a single-address load or save with the rows done so far and the
// total; returning false cancels (the rows appended so far stay).
using TListFileProgress = std::function<bool(int done, int total)>;

// "zpa": replaces the list with the file's lines, unchanged. A failed load leaves the list.
TListFileResult LoadListFile(const std::filesystem::path& path, TRecipientList& list);
// "zpa": writes the rows in list order.
TListFileResult SaveListFile(const std::filesystem::path& path, const TRecipientList& list);
// One address per line (lines end at CR LF, LF or CR): appends "line|line" for every line
// that is not empty once its leading blanks are removed (trailing blanks stay).
TListFileResult LoadSingleAddressFile(const std::filesystem::path& path, TRecipientList& list,
                                      const TListFileProgress& progress = {});
// One address per line: the address field (text after the first "|") of every row; a row
// without one gives an empty line.
TListFileResult SaveSingleAddressFile(const std::filesystem::path& path, const TRecipientList& list,
                                      const TListFileProgress& progress = {});

// The closing message of the list-file window for an outcome: whether it is an error box
// (shown after "Error: ") and its text.
struct TListFileMessage {
    bool IsError;
    std::string Text;
};
TListFileMessage ListFileMessage(bool saveMode, TListFileResult result);

}  // namespace zp
