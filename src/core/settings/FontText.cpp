/*
 * Turns a font into its one-line text and back, which is how TRegIni stores the EditFont setting.
 * FontText writes the parts with fixed spacing and brackets, and ApplyFontText cuts them out again
 * by position, so the two must change together. Colours go through one name table in both
 * directions, with a hexadecimal number as the fallback.
 */
#include "settings/FontText.h"

#include <array>
#include <cstdio>
#include <utility>

#include "settings/MiscProcs.h"
#include "settings/RegUnit.h"

namespace zp {

namespace {

constexpr std::array<std::pair<const char*, TColor>, 16> kBasicColors{{
    {"clBlack", 0x000000},
    {"clMaroon", 0x000080},
    {"clGreen", 0x008000},
    {"clOlive", 0x008080},
    {"clNavy", 0x800000},
    {"clPurple", 0x800080},
    {"clTeal", 0x808000},
    {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},
    {"clLime", 0x00FF00},
    {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},
    {"clFuchsia", 0xFF00FF},
    {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF},
}};

// Copy(s, index, count) with 1-based index and clamping, as the text form is defined by
// positions.
std::string Copy(std::string_view s, long index, long count) {
    if (index < 1) index = 1;
    if (count <= 0 || index > static_cast<long>(s.size())) return {};
    return std::string(
        s.substr(static_cast<std::size_t>(index - 1), static_cast<std::size_t>(count)));
}

// 1-based position of the first comma, 0 when there is none.
long CommaPos(std::string_view s) {
    std::size_t p = s.find(',');
    return p == std::string_view::npos ? 0 : static_cast<long>(p) + 1;
}

// `p` comes from CommaPos, so it never exceeds the size and substr cannot throw; 0 (no comma)
// leaves the text whole.
std::string_view DropThrough(std::string_view s, long p) {
    return p <= 0 ? s : s.substr(static_cast<std::size_t>(p));
}

}  // namespace

std::string ColorToString(TColor c) {
    for (const auto& [name, value] : kBasicColors)
        if (value == c) return name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "$%08X", static_cast<unsigned>(c));
    return buf;
}

TColor StringToColor(std::string_view s) {
    for (const auto& [name, value] : kBasicColors)
        if (SameText(s, name)) return value;
    std::int32_t v = 0;
    if (!ParseSettingInteger(s, v))
        throw EConvertError("'" + std::string(s) + "' is not a valid colour value");
    // The cast undoes the signed wrap of the parser: "$80000005" parses as a negative number and
    // becomes 0x80000005 again.
    return static_cast<TColor>(v);
}

std::string FontText(const TFontValue& font) {
    std::string styles;
    if (font.Bold) styles += "|Bold";
    if (font.Italic) styles += "|Italic";
    if (font.Underline) styles += "|Underline";
    if (font.Strikeout) styles += "|Strikeout";
    if (!styles.empty()) styles.erase(0, 1);
    return "\"" + font.Name + "\", " + std::to_string(font.Size) + ", [" + styles + "], [" +
           ColorToString(font.Color) + "]";
}

void ApplyFontText(std::string_view text, TFontValue& font) {
    // Decoding works on a copy, assigned back only after the size and the colour have parsed.
    TFontValue f = font;
    std::string_view t = text;

    long p = CommaPos(t);
    // The count leaves out both quotes and the comma: in "\"Arial\", 10, ..." the comma is at 8,
    // so 5 characters from position 2 give Arial.
    f.Name = Copy(t, 2, p - 3);
    t = DropThrough(t, p);

    p = CommaPos(t);
    // Without a comma `p` is 0, the count is negative and Copy returns an empty text, which the
    // number check then rejects.
    std::string size = Copy(t, 2, p - 2);
    std::int32_t n = 0;
    if (!ParseSettingInteger(size, n))
        throw EConvertError("'" + size + "' is not a valid integer value");
    f.Size = n;
    t = DropThrough(t, p);

    p = CommaPos(t);
    // The added "|" lets the first style match the same "|Word" search as the later ones.
    std::string styles = "|" + Copy(t, 3, p - 4);
    t = DropThrough(t, p);

    f.Color = StringToColor(Copy(t, 3, static_cast<long>(t.size()) - 3));

    // The search is case-sensitive, and unknown style words are ignored.
    auto has = [&](const char* w) { return styles.find(w) != std::string::npos; };
    f.Bold = has("|Bold");
    f.Italic = has("|Italic");
    f.Underline = has("|Underline");
    f.Strikeout = has("|Strikeout");
    font = std::move(f);
}

}  // namespace zp
