/*
 * Splits and joins records on the byte 0xB1. SplitDelimitedLine walks the line, jumping over each
 * well-formed UTF-8 sequence whole, so a 0xB1 inside a character never separates; DelimitedField
 * picks from its result.
 */
#include "util/delimited_line.h"

namespace zp {

namespace {

// Length of the well-formed UTF-8 multi-byte sequence at s[i] (RFC 3629, section 4), or 0
// when none starts there.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they count as no lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        // ED A0 and above would encode surrogates, which UTF-8 forbids.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise pass the end of a truncated
    // sequence.
    if (i + len > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return len;
}

}  // namespace

std::vector<std::string> SplitDelimitedLine(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0, i = 0;
    while (i < line.size()) {
        if (std::size_t n = Utf8SequenceLength(line, i)) {
            i += n;
        } else if (line[i] == kDelimiterByte) {
            fields.emplace_back(line.substr(start, i - start));
            // Steps past the separator; two in a row therefore give an empty field.
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < line.size()) fields.emplace_back(line.substr(start));
    return fields;
}

std::string DelimitedField(std::string_view line, std::size_t k) {
    auto fields = SplitDelimitedLine(line);
    if (k == 0 || k > fields.size()) return {};
    return fields[k - 1];
}

// An empty last field is lost on the way back: {"a", ""} becomes "a" plus 0xB1, which splits into
// {"a"}.
std::string JoinDelimitedLine(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k > 0) out += kDelimiterByte;
        out += fields[k];
    }
    return out;
}

}  // namespace zp
