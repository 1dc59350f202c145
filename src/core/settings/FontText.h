// The one-line text form of a font: "\"Face\", Size, [Bold|Italic|Underline|Strikeout], [Colour]",
// for example "\"MS Sans Serif\", 10, [], [clBlack]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace zp {

// A text that should be a number or a colour is not one.
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

// A colour value laid out as 0x00BBGGRR (blue in bits 16-23, green 8-15, red 0-7).
using TColor = std::uint32_t;

// The font value the core keeps: the parts the text form carries.
struct TFontValue {
    std::string Name = "MS Sans Serif";
    int Size = 10;
    TColor Color = 0x000000;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikeout = false;

    bool operator==(const TFontValue&) const = default;
};

// The name of one of the sixteen basic colours ("clBlack" ...) when the value equals it,
// otherwise "$" and eight upper-case hexadecimal digits.
std::string ColorToString(TColor c);
// A basic colour name (ignoring case) or a number ("$" or "0x" hexadecimal, or decimal).
// Throws EConvertError for anything else.
TColor StringToColor(std::string_view s);

// The text form of `font`.
std::string FontText(const TFontValue& font);
// Decodes `text` onto `font` (face, size, styles, colour). Throws EConvertError when the size
// or the colour is not valid; `font` is then unchanged.
void ApplyFontText(std::string_view text, TFontValue& font);

}  // namespace zp
