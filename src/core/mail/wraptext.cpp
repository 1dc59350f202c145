/*
 * Splits a body at its line ends and breaks each piece separately, so words from two source lines
 * never join. WrapLine eats its view from the front until nothing is left, appending to one shared
 * output vector. Widths are counted in characters, while cuts are byte offsets.
 */
#include "mail/wraptext.h"

#include <algorithm>

namespace zp {

namespace {

// Byte offset just after the first `chars` UTF-8 characters of `text` (or its size).
std::size_t CharsToBytes(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    while (i < text.size() && chars > 0) {
        // The first byte is taken unconditionally, so a nonzero count always advances, even on a
        // stray continuation byte.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

std::size_t CharCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void WrapLine(std::string_view rest, std::size_t width, std::vector<std::string>& out) {
    // The loop below would emit nothing here, and the blank line would vanish.
    if (rest.empty()) {
        out.emplace_back();
        return;
    }
    while (!rest.empty()) {
        if (CharCount(rest) <= width) {
            out.emplace_back(rest);
            return;
        }
        std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos) {
            std::size_t cut = CharsToBytes(rest, width);
            out.emplace_back(rest.substr(0, cut));
            rest.remove_prefix(cut);
            continue;
        }
        // Position of the first blank counted from 1, in characters.
        std::size_t p = CharCount(rest.substr(0, blank)) + 1;
        if (p > width) {
            std::size_t cut = CharsToBytes(rest, width);
            out.emplace_back(rest.substr(0, cut));
            rest.remove_prefix(cut);
            continue;
        }
        std::string collected;
        std::size_t collectedChars = 0;
        // The first blank is already known to fit, so at least one word is taken. At width 10,
        // "hello big world" collects 6 + 4 characters, leaving "world" for the next round.
        for (std::size_t q; (blank = rest.find(' ')) != std::string_view::npos;) {
            q = CharCount(rest.substr(0, blank)) + 1;
            if (q + collectedChars > width) break;
            collected.append(rest.substr(0, blank + 1));
            collectedChars += q;
            rest.remove_prefix(blank + 1);
        }
        out.push_back(std::move(collected));
    }
}

}  // namespace

std::vector<std::string> WrapLines(std::string_view body, int width) {
    // A width of 0 would cut zero bytes in WrapLine and loop forever; a negative one would convert
    // to a huge limit.
    const std::size_t w = static_cast<std::size_t>(std::max(width, 1));
    std::vector<std::string> out;
    while (!body.empty()) {
        std::size_t end = body.find_first_of("\r\n");
        WrapLine(body.substr(0, end), w, out);
        if (end == std::string_view::npos) break;
        std::size_t next = end + 1;
        if (body[end] == '\r' && next < body.size() && body[next] == '\n') ++next;
        body.remove_prefix(next);
    }
    return out;
}

std::string WrappedText(std::string_view body, int width) {
    std::string text;
    for (const auto& line : WrapLines(body, width)) {
        text += line;
        text += "\r\n";
    }
    return text;
}

}  // namespace zp
