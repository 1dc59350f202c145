/*
 * Lowers ASCII, cuts file names and splits lines byte by byte, which leaves UTF-8 intact because
 * the bytes looked for never occur inside a multi-byte character.
 */
#include "util/text.h"

namespace zp {

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view FileNamePart(std::string_view fileName) {
    std::size_t slash = fileName.find_last_of("/\\");
    // The view points into the caller's text; a name ending in a separator gives an empty one.
    return slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
}

void SplitLinesAnyEnd(std::string_view text, std::vector<std::string>& lines) {
    lines.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n') continue;
        lines.emplace_back(text.substr(start, i - start));
        // Takes CR LF as one end; otherwise the LF would add an empty line.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
}

}  // namespace zp
