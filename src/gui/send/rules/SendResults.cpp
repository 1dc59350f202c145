/*
 * Splits unsent rows into name and address for the window's cells and for the saved file, so both
 * take the address from the same split.
 */
#include "send/rules/SendResults.h"

#include "core/util/atomic_file.h"

namespace zp::gui {

std::pair<std::string, std::string> SplitUnsentRow(const std::string& row) {
    const auto bar = row.find('|');
    if (bar == std::string::npos) {
        return {row, row};
    }
    // The first bar alone separates the columns: "Ann|a@b|c" gives "Ann" and "a@b|c".
    return {row.substr(0, bar), row.substr(bar + 1)};
}

std::string UnsentCell(const TUnsentRow& row, TUnsentColumn column) {
    switch (column) {
        case TUnsentColumn::Name: return SplitUnsentRow(row.Row).first;
        case TUnsentColumn::Address: return SplitUnsentRow(row.Row).second;
        case TUnsentColumn::Class: return FailClassText(row.Class);
        case TUnsentColumn::Reason: return row.Reason;
    }
    return {};
}

bool SaveUnsentAddresses(const std::vector<std::string>& rows, const std::filesystem::path& path) {
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& row : rows) {
        lines.push_back(SplitUnsentRow(row).second);
    }
    try {
        // EFileError alone turns into false; another exception reaches the caller.
        WriteTextLines(path, lines);
        return true;
    } catch (const EFileError&) {
        return false;
    }
}

}  // namespace zp::gui
