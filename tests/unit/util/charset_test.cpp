/*
 * Drives the charset conversions from tables, checking both the returned CharsetResult and the
 * output string. Each direction yields text in all three outcomes: Ok is exact, Lossy carries
 * substitutes, and Unknown passes the input bytes through unchanged. The last test covers
 * validation and cutting of UTF-8.
 */
#include "util/charset.h"

#include <gtest/gtest.h>

#include <string>

namespace zp {

TEST(Charset, ToUtf8Table) {
    // Literals such as "a\xFF" "b" are split because a hex escape takes in every hex digit that
    // follows, so b would join it.
    const struct {
        const char* charset;
        std::string bytes;
        CharsetResult result;
        std::string utf8;
    } cases[] = {
        {"ISO-8859-1", "caf\xE9", CharsetResult::Ok, "caf\xC3\xA9"},
        {"iso-8859-15", "\xA4", CharsetResult::Ok, "\xE2\x82\xAC"},
        {"windows-1252", "\x80", CharsetResult::Ok, "\xE2\x82\xAC"},
        {"us-ascii", "plain", CharsetResult::Ok, "plain"},
        {"utf-8", "caf\xC3\xA9", CharsetResult::Ok, "caf\xC3\xA9"},
        {"UTF-8*de", "\xC3\xA4", CharsetResult::Ok, "\xC3\xA4"},
        {"iso-2022-jp", "\x1B$BF|\x1B(B", CharsetResult::Ok, "\xE6\x97\xA5"},
        {"utf-8",
         "a\xFF"
         "b",
         CharsetResult::Lossy,
         "a\xEF\xBF\xBD"
         "b"},
        {"utf-8", "a\xC3", CharsetResult::Lossy, "a\xEF\xBF\xBD"},
        {"us-ascii", "a\xE9", CharsetResult::Lossy, "a\xEF\xBF\xBD"},
        {"x-no-such-charset", "caf\xE9", CharsetResult::Unknown, "caf\xE9"},
        {"utf-8//TRANSLIT", "caf\xE9", CharsetResult::Unknown, "caf\xE9"},
        {"", "caf\xE9", CharsetResult::Unknown, "caf\xE9"},
    };
    for (const auto& c : cases) {
        // Starting with old text proves that the output is replaced, even for Unknown, where out
        // must become the raw input.
        std::string out = "old";
        EXPECT_EQ(ToUtf8(c.charset, c.bytes, out), c.result) << c.charset << " " << c.bytes;
        EXPECT_EQ(out, c.utf8) << c.charset << " " << c.bytes;
    }
}

// A character that doesn't fit becomes one '?', however many bytes it has: the three-byte euro
// sign gives "1?!". In ISO-2022-JP the escape back to ASCII must come before that '?'.
TEST(Charset, FromUtf8ReportsWhetherEverythingFits) {
    const struct {
        const char* charset;
        std::string utf8;
        CharsetResult result;
        std::string bytes;
    } cases[] = {
        {"ISO-8859-1", "caf\xC3\xA9", CharsetResult::Ok, "caf\xE9"},
        {"ISO-8859-1", "1\xE2\x82\xAC!", CharsetResult::Lossy, "1?!"},
        {"us-ascii", "\xC3\xA9t\xC3\xA9", CharsetResult::Lossy, "?t?"},
        {"windows-1252", "\xE2\x82\xAC", CharsetResult::Ok, "\x80"},
        {"ISO-2022-JP", "\xE6\x97\xA5", CharsetResult::Ok, "\x1B$BF|\x1B(B"},
        {"ISO-2022-JP", "\xE6\x97\xA5\xC3\xA9", CharsetResult::Lossy, "\x1B$BF|\x1B(B?"},
        {"ISO-8859-1",
         "a\xFF"
         "b",
         CharsetResult::Lossy, "a?b"},
        {"utf-8", "ok", CharsetResult::Ok, "ok"},
        {"x-no-such-charset", "ok", CharsetResult::Unknown, "ok"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(FromUtf8(c.charset, c.utf8, out), c.result) << c.charset << " " << c.utf8;
        EXPECT_EQ(out, c.bytes) << c.charset << " " << c.utf8;
    }
    EXPECT_TRUE(IsKnownCharset("Windows-1250"));
    EXPECT_FALSE(IsKnownCharset("x-no-such-charset"));
}

TEST(Charset, Utf8Helpers) {
    // The rejected inputs are a cut-off sequence, an overlong slash (C0 AF), a surrogate (ED A0
    // 80), a value above U+10FFFF (F4 90 80 80) and a lone continuation byte.
    const struct {
        std::string text;
        bool valid;
    } validity[] = {
        {"", true},      {"abc", true},       {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},
        {"\xC3", false}, {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"\x80", false},
    };
    for (const auto& c : validity) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;

    // max counts bytes, and a character that would straddle it is dropped whole: "ab\xC3\xA9" is
    // four bytes, so 3 gives "ab".
    const struct {
        std::string text;
        std::size_t max;
        std::string prefix;
    } prefixes[] = {
        {"abc", 5, "abc"},
        {"ab\xC3\xA9", 3, "ab"},
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xF0\x9F\x98\x80", 4, "a"},
        {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // not UTF-8: cut where asked
    };
    for (const auto& c : prefixes) EXPECT_EQ(Utf8Prefix(c.text, c.max), c.prefix) << c.text;
}

}  // namespace zp
