// The unsent rows of a send as the send-errors window shows and saves them. A row is
// "name|address"; a row without "|" (a rejected address) fills both columns.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/send/sendjob.h"

namespace zp::gui {

inline constexpr const char* kErrorCountSuffix = " Total Errors Detected";
inline constexpr const char* kFileSaved = "File Saved!";
inline constexpr const char* kUnableToSave = "Unable To Save File!";

// The two columns of an unsent row.
std::pair<std::string, std::string> SplitUnsentRow(const std::string& row);

// The send-errors window's list: a row an unsent row, these columns.
enum class TUnsentColumn { Name, Address, Class, Reason };
inline constexpr int kUnsentColumnCount = 4;
inline constexpr const char* kUnsentColumns[kUnsentColumnCount] = {"Name", "Address", "Class",
                                                                   "Reason"};
// The text of one cell: the row's name and address (SplitUnsentRow), its failure class
// ("deferred", "rejected", ...) and the server's or the resolver's reason.
std::string UnsentCell(const TUnsentRow& row, TUnsentColumn column);

// Writes the address column of each row, in order, one per line (CR LF), replacing the file
// atomically. False when it cannot be written (the old file is then left as it was).
bool SaveUnsentAddresses(const std::vector<std::string>& rows, const std::filesystem::path& path);

}  // namespace zp::gui
