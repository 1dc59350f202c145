// Small text helpers shared by the mail components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zp {

// `s` with the ASCII letters A-Z lowered; other bytes (UTF-8 included) unchanged.
std::string AsciiLower(std::string_view s);

// The final component of a file name written with "/" or "\" separators.
std::string_view FileNamePart(std::string_view fileName);

// Replaces `lines` with the lines of `text`, split at CR LF, CR or LF; a last line
// without a line end counts, an empty text has no lines.
void SplitLinesAnyEnd(std::string_view text, std::vector<std::string>& lines);

}  // namespace zp
