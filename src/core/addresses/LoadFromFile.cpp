/*
 * Reads and writes recipient lists as files and reports the outcome as a TListFileResult, with
 * EFileError caught here instead of reaching the caller. LoadListFile replaces the list while
 * LoadSingleAddressFile appends to it; both finish reading before they touch the list.
 * ListFileMessage then turns the outcome into the closing text.
 */
#include "addresses/LoadFromFile.h"

#include "settings/MiscProcs.h"
#include "util/atomic_file.h"

namespace zp {

TListFileResult LoadListFile(const std::filesystem::path& path, TRecipientList& list) {
    try {
        list.Assign(ReadTextLines(path));
        return TListFileResult::Done;
    } catch (const EFileError&) {
        return TListFileResult::Failed;
    }
}

TListFileResult SaveListFile(const std::filesystem::path& path, const TRecipientList& list) {
    try {
        WriteTextLines(path, list.Texts(), TFileAccess::Shared);
        return TListFileResult::Done;
    } catch (const EFileError&) {
        return TListFileResult::Failed;
    }
}

TListFileResult LoadSingleAddressFile(const std::filesystem::path& path, TRecipientList& list,
                                      const TListFileProgress& progress) {
    std::vector<std::string> lines;
    try {
        // A line ends at CR LF, LF or a lone CR: a CR left inside an address would end the
        // command line it is sent in.
        for (const auto& line : ReadTextLines(path)) {
            std::size_t start = 0;
            // For "a", CR, "b", CR, "c" the loop adds "a" and "b", and the line after it adds "c".
            // A line without a CR skips the loop and is added whole.
            for (std::size_t cr; (cr = line.find('\r', start)) != std::string::npos; start = cr + 1)
                lines.push_back(line.substr(start, cr - start));
            lines.push_back(line.substr(start));
        }
    } catch (const EFileError&) {
        return TListFileResult::Failed;
    }
    int total = static_cast<int>(lines.size()), done = 0;
    for (const auto& line : lines) {
        // `done` counts appended rows only, so blank lines do not advance it and it can end below
        // `total`.
        if (progress && !progress(done, total)) return TListFileResult::Canceled;
        std::string s = StripLeadingSpaces(line);
        if (s.empty()) continue;
        list.Append(s + "|" + s);
        ++done;
    }
    return TListFileResult::Done;
}

TListFileResult SaveSingleAddressFile(const std::filesystem::path& path, const TRecipientList& list,
                                      const TListFileProgress& progress) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i) {
        // Rows are only collected here and written after the loop, so canceling leaves an existing
        // file unchanged.
        if (progress && !progress(i, list.Count())) return TListFileResult::Canceled;
        const std::string& row = list.Row(i);
        std::size_t bar = row.find('|');
        // Only the first "|" separates; any later one stays in the address.
        lines.push_back(bar == std::string::npos ? std::string() : row.substr(bar + 1));
    }
    try {
        WriteTextLines(path, lines, TFileAccess::Shared);
        return TListFileResult::Done;
    } catch (const EFileError&) {
        return TListFileResult::Failed;
    }
}

TListFileMessage ListFileMessage(bool saveMode, TListFileResult result) {
    switch (result) {
        case TListFileResult::Done:
            return {false, saveMode ? "File Saved!" : "File Loaded!"};
        case TListFileResult::Canceled:
            return {false, saveMode ? "File Save Canceled" : "File Load Canceled"};
        // Leaves the switch for the shared error text at the end, so every path returns a message.
        case TListFileResult::Failed:
            break;
    }
    return {true, saveMode ? "Could not Save file!" : "Could not load file!"};
}

}  // namespace zp
