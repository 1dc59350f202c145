// The unsent rows of a send as the send-errors window shows and saves them. A row is
// "name|address"; a row without "|" (a rejected address) fills both columns.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zp::gui {

inline constexpr const char* kErrorCountSuffix = " Total Errors Detected";
inline constexpr const char* kFileSaved = "File Saved!";
inline constexpr const char* kUnableToSave = "Unable To Save File!";

// The two columns of an unsent row.
std::pair<std::string, std::string> SplitUnsentRow(const std::string& row);

// Writes the address column of each row, in order, one per line (CR LF), replacing the file
// atomically. False when it cannot be written (the old file is then left as it was).
bool SaveUnsentAddresses(const std::vector<std::string>& rows, const std::filesystem::path& path);

}  // namespace zp::gui
