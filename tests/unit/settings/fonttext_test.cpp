/*
 * Checks that font values and colours survive the trip into their stored text and back. The
 * expected strings fix that text: a quoted name, the size, a bracketed style list joined by bars,
 * then a bracketed colour. Decoding writes onto a font that already holds values, so the tests
 * also show which old values get replaced and that unreadable text throws.
 */
#include "settings/FontText.h"

#include <gtest/gtest.h>

namespace zp {
namespace {

TEST(FontText, PlainDefaultFontGivesTheDefaultText) {
    EXPECT_EQ(FontText(TFontValue{"MS Sans Serif", 10, 0, false, false, false, false}),
              "\"MS Sans Serif\", 10, [], [clBlack]");
}

TEST(FontText, RoundTrips) {
    const TFontValue cases[] = {
        {"Arial", 12, 0x800000, true, true, false, false},  // [Bold|Italic], [clNavy]
        {"Courier New", 9, 0x00336699, true, false, false, true},
        {"DejaVu Sans Mono", 72, 0xFFFFFF, false, false, true, false},
        {"X", 1, 0x00C0C0C1, true, true, true, true},
        {"Año Nuevo", 10, 0x000080, false, true, false, false},
    };
    for (const auto& f : cases) {
        std::string text = FontText(f);
        // Name, size and colour differ from those of every case, so a part the decoder left alone
        // would show in the comparison.
        TFontValue back{"other", 3, 0x123456, false, false, false, false};
        ApplyFontText(text, back);
        EXPECT_EQ(back, f) << text;
        EXPECT_EQ(FontText(back), text);
    }
    EXPECT_EQ(FontText(cases[0]), "\"Arial\", 12, [Bold|Italic], [clNavy]");
    EXPECT_EQ(FontText(cases[3]), "\"X\", 1, [Bold|Italic|Underline|Strikeout], [$00C0C0C1]");
}

TEST(FontText, SixteenColourNamesAndHexForTheRest) {
    struct Case {
        TColor value;
        const char* text;
    };
    // Red is the low byte and blue the high one: 0x0000FF is clRed, 0x800000 clNavy. A value one
    // off a named colour, such as 0x000001, gets eight hex digits instead.
    const Case cases[] = {
        {0x000000, "clBlack"}, {0x000080, "clMaroon"},  {0x008000, "clGreen"},
        {0x008080, "clOlive"}, {0x800000, "clNavy"},    {0x800080, "clPurple"},
        {0x808000, "clTeal"},  {0x808080, "clGray"},    {0xC0C0C0, "clSilver"},
        {0x0000FF, "clRed"},   {0x00FF00, "clLime"},    {0x00FFFF, "clYellow"},
        {0xFF0000, "clBlue"},  {0xFF00FF, "clFuchsia"}, {0xFFFF00, "clAqua"},
        {0xFFFFFF, "clWhite"}, {0x000001, "$00000001"}, {0x00ABCDEF, "$00ABCDEF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColorToString(c.value), c.text);
        EXPECT_EQ(StringToColor(c.text), c.value) << c.text;
    }
    EXPECT_EQ(StringToColor("CLNAVY"), 0x800000u);
    EXPECT_THROW(StringToColor("clNoSuchColour"), EConvertError);
}

TEST(FontText, DecodingFollowsThePositions) {
    TFontValue f;
    ApplyFontText("\"Times\", 14, [Underline], [clGreen]", f);
    EXPECT_EQ(f, (TFontValue{"Times", 14, 0x008000, false, false, true, false}));
    // Styles are cleared before the listed ones are set.
    ApplyFontText("\"Times\", 14, [], [clGreen]", f);
    // The first call set this flag, so false here shows that an empty list clears it.
    EXPECT_FALSE(f.Underline);
    EXPECT_THROW(ApplyFontText("garbage", f), EConvertError);
}

}  // namespace
}  // namespace zp
