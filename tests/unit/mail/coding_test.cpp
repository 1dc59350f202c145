/*
 * Checks the Base64, uuencoding, quoted-printable and RFC 2047 word coders against tables of exact
 * results and by round trips over repeatable pseudo-random bytes. Two small wrappers turn the
 * stream and line vector of the quoted-printable class into plain function calls. Its decoder is
 * also compared, on generated lines full of escapes, with a slow model that works one character at
 * a time. Where a coder has several inner loops, a test selects each in turn and ends by selecting
 * Best, because the selection outlasts the call and would otherwise carry over into later tests.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/mscoding.h"
#include "util/charset.h"
#include "util/errors.h"
#include "util/stream.h"

namespace zp {
namespace {

struct Case {
    std::string in;
    std::string out;
};

// Deterministic bytes for round trips.
std::string Bytes(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        // The state wraps modulo 2^32 by unsigned arithmetic, and the byte is taken from the top
        // because the low bits of such a generator repeat after short periods. The same n and seed
        // give the same bytes on each run.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void ExpectInvalidCharacter(const std::function<void()>& f, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << "no error for " << what;
    } catch (const EMessageParserError& e) {
        EXPECT_STREQ(e.what(), "Invalid Character") << what;
    }
}

std::vector<std::string> QPEncode(const std::string& bytes) {
    TMemoryStream stream(bytes);
    stream.Seek(0, SeekOrigin::End);  // Encode starts at the beginning anyway
    std::vector<std::string> lines;
    TQuotedPrintable(stream, lines).Encode();
    return lines;
}

std::string QPDecode(std::vector<std::string> lines) {
    TMemoryStream stream;
    TQuotedPrintable(stream, lines).Decode();
    return stream.Data();
}

// ---- Base64 -----------------------------------------------------------------

TEST(Base64, EncodeAndDecodeTable) {
    // The high-byte rows reach the last two letters of the alphabet: FF FE FD splits into 63, 63,
    // 59, 61, written //79, and FB EF BE into four times 62, written ++++.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"\xFF\xFE\xFD", "//79"},
        {"\xFB\xEF\xBE", "++++"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
        EXPECT_EQ(DecodeBase64(c.out), c.in) << c.out;
    }
}

TEST(Base64, RoundTripsEveryLengthUpTo255) {
    for (std::size_t n = 0; n <= 255; ++n) {
        std::string bytes = Bytes(n, static_cast<unsigned>(n));
        std::string enc = EncodeBase64(bytes);
        ASSERT_EQ(enc.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(DecodeBase64(enc), bytes) << n;
    }
    EXPECT_EQ(EncodeBase64(Bytes(57)).size(), 76u);
}

TEST(Base64, LinesOf76CharactersDecodeBack) {
    // 115 bytes make two full lines of 76 characters and a last one for a single byte, four
    // characters with its padding.
    std::string data = Bytes(57 * 2 + 1);
    std::string text;
    EncodeBase64Lines(text, data);
    std::string back;
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        std::size_t eol = text.find("\r\n", pos);
        ASSERT_NE(eol, std::string::npos);
        std::string_view line(text.data() + pos, eol - pos);
        EXPECT_EQ(line.size(), lines < 2 ? 76u : 4u);
        DecodeBase64To(back, line);
        pos = eol + 2;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(back, data);
    std::string none;
    EncodeBase64Lines(none, "");
    EXPECT_EQ(none, "");
}

TEST(Base64, EveryLineEncoderPathAgreesWithTheWholeBufferEncoder) {
    // The reference: each 57-byte slice through EncodeBase64 (the table loop), CR LF after it.
    auto reference = [](const std::string& data) {
        std::string out;
        for (std::size_t at = 0; at < data.size(); at += 57)
            out += EncodeBase64(std::string_view(data).substr(at, 57)) + "\r\n";
        return out;
    };
    std::string everyValue;  // each byte value at each position of a line, over the lines
    for (int i = 0; i < 256 * 57; ++i) everyValue += static_cast<char>((i * 7 + i / 57) & 0xFF);
    for (Base64EncodePath path : {Base64EncodePath::Portable, Base64EncodePath::Avx2}) {
        if (!SelectBase64EncodePath(path)) continue;  // not on this CPU
        // Lengths 0 to 172 cover the empty input, partial lines and the first byte after a full
        // one. The text already in out must stay in front.
        for (std::size_t n = 0; n <= 57 * 3 + 1; ++n) {
            const std::string data = Bytes(n, static_cast<unsigned>(n + 7));
            std::string out = "kept";
            EncodeBase64Lines(out, data);
            ASSERT_EQ(out, "kept" + reference(data)) << static_cast<int>(path) << ' ' << n;
        }
        for (const std::string& data : {everyValue, std::string(57 * 40, '\xFF'),
                                        std::string(57 * 40 + 5, '\0'), Bytes(57 * 1000 + 56)}) {
            std::string out;
            EncodeBase64Lines(out, data);
            ASSERT_EQ(out, reference(data)) << static_cast<int>(path) << ' ' << data.size();
        }
    }
    EXPECT_TRUE(SelectBase64EncodePath(Base64EncodePath::Best));
}

TEST(Base64, LinesNotAMultipleOfFourDecodeTheirWholeGroupsAndTail) {
    // Four characters carry three bytes, and a tail yields just the bytes it completes: 12 bits
    // give one, 18 give two, 6 give none. Padding at the end then takes bytes away, so YQ= gives
    // two minus one, and ==== stops at zero. In the middle it counts as zero bits and removes
    // nothing.
    const Case cases[] = {
        {"YWJjYQ", "abca"},    // two-character tail: one byte
        {"YWJjYWI", "abcab"},  // three-character tail: two bytes
        {"YWJjY", "abc"},      // one-character tail: nothing
        {"Y", ""},
        {"YQ=", "a"},                              // tail holding padding
        {"====", ""},                              // more padding than bytes
        {"YQ==YWJj", std::string("a\0\0abc", 6)},  // "=" inside counts as 0
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
    std::string out = "keep";
    DecodeBase64To(out, "YWI");
    EXPECT_EQ(out, "keepab");
}

TEST(Base64, CharactersOutsideTheAlphabetAreInvalid) {
    for (const std::string& bad :
         std::vector<std::string>{"YWJj ", " YWJj", "YW\tJ", "YWJ!", "YWJj\r\n", "Y ", "YWJjY-",
                                  std::string("YW\0j", 4), "\xC3\xA9YW"}) {
        ExpectInvalidCharacter([&] { DecodeBase64(bad); }, bad);
        // In the entry of YWJj and a blank the first group is good, yet none of it may be left in
        // the output after the error.
        std::string out = "x";
        ExpectInvalidCharacter([&] { DecodeBase64To(out, bad); }, bad);
        EXPECT_EQ(out, "x") << "output left as it was for " << bad;
    }
}

// ---- uuencoding -------------------------------------------------------------

TEST(UU, EncodeTable) {
    // The first character is 32 plus the byte count, so one byte starts with !. The byte 61 hex
    // splits into 24 and 16, written 8 and 0. Characters that would only pad the group are left
    // out, and zero is written as a grave accent instead of a space.
    const Case cases[] = {
        {"", "`"},
        {"a", "!80"},
        {"ab", "\"86("},
        {"abc", "#86)C"},
        {std::string("\0\0\0", 3), "#````"},
        {"Cat", "#0V%T"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeUU(c.in), c.out) << c.in;
        EXPECT_EQ(DecodeUU(c.out), c.in) << c.out;
    }
    std::string line = EncodeUU(Bytes(45));
    // 45 bytes are 15 groups of four characters plus the count, and 32 + 45 is the code of M. One
    // byte more is refused.
    EXPECT_EQ(line.size(), 61u);
    EXPECT_EQ(line[0], 'M');
    EXPECT_THROW(EncodeUU(Bytes(46)), std::invalid_argument);
}

TEST(UU, RoundTripsEveryLengthUpTo45) {
    for (std::size_t n = 0; n <= 45; ++n) {
        std::string bytes = Bytes(n, static_cast<unsigned>(n + 7));
        std::string line = EncodeUU(bytes);
        ASSERT_EQ(line.size(), 1 + (n * 4 + 2) / 3) << n;
        ASSERT_EQ(DecodeUU(line), bytes) << n;
    }
}

TEST(UU, DecodeToleratesSpacesAndShortLines) {
    // The count decides how many bytes come out, so characters past it add none. In #86) the low
    // six bits of the third byte are missing and read as 0, which turns c (63 hex) into @ (40
    // hex).
    const Case cases[] = {
        {"#    ", std::string(3, '\0')},  // a space is the grave accent
        {"#", std::string(3, '\0')},      // missing characters count as 0
        {"#86)", "ab@"},                  // last character dropped in transit
        {"", ""},
        {"!80``", "a"},  // padding characters of other encoders
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeUU(c.in), c.out) << c.in;
    // Valid codes run from the space to the grave accent, so a small letter fails. The CR after
    // !80 fails too, although the count needs only the two characters before it.
    for (std::string bad : std::vector<std::string>{"#86)a", "#86)\x7F", "\t", "#86~C", "!80\r"})
        ExpectInvalidCharacter([&] { DecodeUU(bad); }, bad);
}

TEST(UU, BeginLines) {
    // A null name marks a line that is no begin line, for which UUFileName is not asked. A mode of
    // digits is required, but the name may be absent. An unquoted name ends at the first blank,
    // and an opening quote without its partner gives an empty name.
    const struct {
        const char* line;
        bool begin;
        const char* name;
    } cases[] = {
        {"begin 644 file.txt", true, "file.txt"},
        {"BEGIN 600 Report.PDF", true, "Report.PDF"},
        {"Begin 644 my file.txt", true, "my"},
        {"begin 644 \"my file.txt\" rest", true, "my file.txt"},
        {"begin 644 \"unterminated", true, ""},
        {"begin 644", true, ""},
        {"begin 64x file", false, nullptr},
        {"begins 644 f", false, nullptr},
        {"begin    ", false, nullptr},
        {"begin", false, nullptr},
        {"hello 644 file", false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUUBegin(c.line), c.begin) << c.line;
        if (c.name) {
            EXPECT_EQ(UUFileName(c.line), c.name) << c.line;
        }
    }
    std::string longName = "begin 644 " + std::string(300, 'n');
    EXPECT_EQ(UUFileName(longName).size(), 255u);
}

// ---- quoted-printable -------------------------------------------------------

TEST(QuotedPrintable, EncodeTable) {
    // A paragraph of 65 bytes already gets a soft break, leaving an empty last line, while 64 stay
    // whole. Where a space lies before the limit, the cut moves back in front of it: 60 letters
    // end the line and the space opens the next. Tabs are escaped, but spaces are not, even at the
    // end of a line.
    const std::string a65(65, 'a'), a70(70, 'a');
    const struct {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {a70, {a65 + "=", "aaaaa"}},
        {a65, {a65 + "=", ""}},
        {std::string(64, 'a'), {std::string(64, 'a')}},
        {std::string(60, 'a') + " " + std::string(10, 'b'),
         {std::string(60, 'a') + "=", " " + std::string(10, 'b')}},
        {"a=b\tc", {"a=3Db=09c"}},
        {"caf\xC3\xA9 \x7F", {"caf=C3=A9 \x7F"}},
        {"trailing  ", {"trailing  "}},
        {"line1\r\nline2\r\n", {"line1", "line2"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\n\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"\r\n", {""}},
        {"", {}},
        {"=", {"=3D"}},
    };
    // CR LF and LF CR each count as one line end, two LF as two. EncodeTo must append the same
    // lines, each with CR LF, after the text already there.
    for (const auto& c : cases) {
        EXPECT_EQ(QPEncode(c.in), c.lines) << c.in;
        std::string joined, text = "kept";
        for (const auto& l : c.lines) joined += l + "\r\n";
        TMemoryStream stream(c.in);
        TQuotedPrintable::EncodeTo(stream, text);
        EXPECT_EQ(text, "kept" + joined) << c.in;
    }
}

TEST(QuotedPrintable, EncodeEscapesBeforeCutting) {
    // The 65-byte limit counts bytes before escaping, so lines may pass 76 characters.
    auto lines = QPEncode(std::string(70, '\xFF'));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 65u * 3 + 1);
    EXPECT_EQ(lines[1], "=FF=FF=FF=FF=FF");
}

TEST(QuotedPrintable, DecodeTable) {
    // A lone hex digit after = at the end of a line is taken as the whole value, so =A gives LF,
    // while =Z stays as it is. In ab== just the last = is the soft break. After a line whose
    // decoded text ends in 1A hex, no CR LF is written.
    const struct {
        std::vector<std::string> lines;
        std::string out;
    } cases[] = {
        {{"a=3D"}, "a=\r\n"},
        {{"abc=", "def"}, "abcdef\r\n"},
        {{"=41=4a=4A"}, "AJJ\r\n"},
        {{"a=ZZb", "=4G"}, "a=ZZb\r\n=4G\r\n"},
        {{"ab=A"}, "ab\n\r\n"},
        {{"ab=Z"}, "ab=Z\r\n"},
        {{"ab=="}, "ab="},
        {{"x=1A", "y"}, "x\x1Ay\r\n"},
        {{"", ""}, "\r\n\r\n"},
        {{"open="}, "open"},
        {{"tab=09 space "}, "tab\t space \r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(QPDecode(c.lines), c.out) << c.lines[0];
}

// The rules of quoted-printable line decoding, one character at a time.
std::string ReferenceQPLine(const std::string& line) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Needs a character that hex has accepted; 0x20 folds A to a, so both give 10.
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    const std::size_t n = line.size();
    const bool soft = n > 0 && line[n - 1] == '=';
    std::string out;
    for (std::size_t i = 0; i < (soft ? n - 1 : n); ++i) {
        // The test against n is enough on soft lines too: their last character is =, which is no
        // hex digit and so cannot be taken into an escape.
        if (line[i] == '=' && i + 2 < n && hex(line[i + 1]) && hex(line[i + 2])) {
            out += static_cast<char>(val(line[i + 1]) * 16 + val(line[i + 2]));
            i += 2;
        } else if (line[i] == '=' && i + 2 == n && hex(line[i + 1])) {
            out += static_cast<char>(val(line[i + 1]));
            i += 1;
        } else {
            out += line[i];
        }
    }
    if (!soft && !(!out.empty() && out.back() == '\x1A')) out += "\r\n";
    return out;
}

TEST(QuotedPrintable, DecodeAgreesWithTheRulesOnMixedLines) {
    // Lines dense in "=", hex digits and near-misses, of every length up to 40,
    // so escapes fall on every position of the eight-byte scan and its tail.
    const char alphabet[] = "==aF0g9 x\t=A";
    std::uint32_t x = 12345;
    for (int k = 0; k < 4000; ++k) {
        std::string line;
        std::size_t len = static_cast<std::size_t>(k % 41);
        for (std::size_t i = 0; i < len; ++i) {
            x = x * 1664525u + 1013904223u;
            // The state runs on from line to line, so equal lengths get different text. Letters
            // that stand more than once in the alphabet turn up more often, and the - 1 keeps its
            // closing NUL out.
            line += alphabet[(x >> 24) % (sizeof alphabet - 1)];
        }
        ASSERT_EQ(QPDecode({line}), ReferenceQPLine(line)) << '"' << line << '"';
    }
}

TEST(QuotedPrintable, DecodeAgreesWithTheRulesOnLongLines) {
    // Long lines are decoded in blocks of 256 positions: escapes that straddle
    // a block boundary, at every offset around the first and second boundary.
    const char alphabet[] = "=AF=0x=9=";
    std::uint32_t x = 777;
    // Lengths go up by one from 250 to 270 and from 508 on, close to 256 and 512, and by 17
    // between.
    for (std::size_t len = 250; len < 530; len += (len < 270 || len > 505) ? 1 : 17) {
        for (int k = 0; k < 8; ++k) {
            std::string line;
            for (std::size_t i = 0; i < len; ++i) {
                x = x * 1664525u + 1013904223u;
                line += alphabet[(x >> 24) % (sizeof alphabet - 1)];
            }
            ASSERT_EQ(QPDecode({line}), ReferenceQPLine(line)) << len << " \"" << line << '"';
        }
    }
}

TEST(QuotedPrintable, EveryDecodePathAgreesWithTheRules) {
    // Each inner loop this CPU runs, forced in turn: lines of every length up
    // to 200, dense in escapes and near-misses, so escapes straddle the
    // 64-position steps of the SIMD path and its masked last step.
    const char alphabet[] = "==aF0g9 x\t=A=3d";
    for (QPDecodePath path : {QPDecodePath::Portable, QPDecodePath::Avx512}) {
        if (!SelectQPDecodePath(path)) continue;  // not on this CPU
        // Starting again from the same state gives both paths the same lines.
        std::uint32_t x = 4242;
        for (std::size_t len = 0; len <= 200; ++len) {
            for (int k = 0; k < 20; ++k) {
                std::string line;
                for (std::size_t i = 0; i < len; ++i) {
                    x = x * 1664525u + 1013904223u;
                    line += alphabet[(x >> 24) % (sizeof alphabet - 1)];
                }
                ASSERT_EQ(QPDecode({line}), ReferenceQPLine(line))
                    << static_cast<int>(path) << " \"" << line << '"';
            }
        }
    }
    EXPECT_TRUE(SelectQPDecodePath(QPDecodePath::Best));
}

TEST(QuotedPrintable, DecodeAppendsAtTheStreamPosition) {
    TMemoryStream stream(std::string("XYZ"));
    stream.Seek(0, SeekOrigin::End);
    std::vector<std::string> lines = {"=41"};
    TQuotedPrintable(stream, lines).Decode();
    EXPECT_EQ(stream.Data(), "XYZA\r\n");
}

TEST(QuotedPrintable, RoundTripOfTextWithCrLfLines) {
    std::string text;
    for (unsigned l = 0; l < 300; ++l) {
        std::string line = Bytes(l % 180, l);
        // CR and LF would split the line, and 1A hex at its end would cost the CR LF on decoding,
        // so these three are replaced.
        for (auto& c : line)
            if (c == '\r' || c == '\n' || c == '\x1A') c = ' ';
        // The literal =3D has to come back as text: its = is escaped, giving =3D3D.
        if (l % 7 == 0) line += " word with spaces = and =3D ";
        text += line + "\r\n";
    }
    EXPECT_EQ(QPDecode(QPEncode(text)), text);
}

TEST(QuotedPrintable, ParagraphLimit) {
    auto expectTooLarge = [](const std::function<void()>& f, const char* what) {
        // The error must be an Exception but not an EMessageParserError; that handler stands first
        // so that a derived object cannot fall into the general one.
        try {
            f();
            ADD_FAILURE() << "no error for " << what;
        } catch (const EMessageParserError&) {
            ADD_FAILURE() << "wrong class for " << what;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Paragraph is too large") << what;
        }
    };
    // 24575 bytes are the most one paragraph may have: 378 lines of 65 and one of 5. The 30000
    // case shows that the limit also holds for a later paragraph.
    EXPECT_EQ(QPEncode(std::string(24575, 'x')).size(), 24575u / 65 + 1);
    expectTooLarge([] { QPEncode(std::string(24576, 'x')); }, "encode 24576");
    expectTooLarge([] { QPEncode("short\r\n" + std::string(30000, 'x')); }, "encode 30000");

    // Decoding: a paragraph (with its CR LF) must stay below 24575 bytes.
    auto softLines = [](std::size_t bytes) {
        // The closed paragraph in front does not count toward the limit. The rest is one paragraph
        // of soft lines with 60 bytes each, ended by a hard line.
        std::vector<std::string> lines = {"first"};
        for (; bytes > 60; bytes -= 60) lines.push_back(std::string(60, 'x') + "=");
        lines.push_back(std::string(bytes, 'x'));
        return lines;
    };
    // 24572 bytes and their CR LF come to 24574, just inside; one more makes 24575 and fails. The
    // 7 is the first line with its CR LF.
    EXPECT_EQ(QPDecode(softLines(24572)).size(), 7 + 24572 + 2u);
    TMemoryStream stream;
    auto lines = softLines(24573);
    expectTooLarge([&] { TQuotedPrintable(stream, lines).Decode(); }, "decode 24573");
    EXPECT_EQ(stream.Data(), "first\r\n") << "closed paragraphs are written";
}

TEST(QuotedPrintable, DecodeQPText) {
    // Only the text before the first line end is returned, so a=0D=0Ab gives a, and no CR LF is
    // added.
    const Case cases[] = {
        {"caf=C3=A9", "caf\xC3\xA9"}, {"a=0D=0Ab", "a"}, {"abc=", "abc"}, {"x=3D", "x="}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeQPText(c.in), c.out) << c.in;
    EXPECT_EQ(DecodeQPText(std::string(300, 'q')).size(), 255u);
}

// ---- RFC 2047 encoded words -------------------------------------------------

TEST(EncodedWords, DecodeTable) {
    // Blanks between two encoded words vanish, but stay next to plain text. The underscore stands
    // for a space, and a real one is written =5F. The two halves of é in separate words show that
    // their bytes are joined before conversion. A word with an unknown encoding letter is dropped,
    // and an unfinished one takes the rest of the text with it.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
        {"=?iso-8859-1?q?a_b?=", "a b"},
        {"=?UTF-8?B?Y2Fmw6k=?=", "caf\xC3\xA9"},
        {"=?utf-8?b?Y2Fmw6k=?=", "caf\xC3\xA9"},
        {"=?windows-1252?Q?=80?=", "\xE2\x82\xAC"},
        {"=?US-ASCII?Q?a?= =?US-ASCII?Q?b?=", "ab"},
        {"=?US-ASCII?Q?a?=\r\n =?US-ASCII?Q?b?=\t=?ISO-8859-1?Q?=E9?=", "ab\xC3\xA9"},
        {"=?US-ASCII?Q?a?= x =?US-ASCII?Q?b?=", "a x b"},
        {"Re: =?US-ASCII?Q?a?= end", "Re: a end"},
        {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9?=", "\xC3\xA9"},  // character split over two words
        {"=?UTF-8?Q?=C3=A9t=C3=A9?=", "\xC3\xA9t\xC3\xA9"},
        {"=?UTF-8?q?=C3=A9?=", "\xC3\xA9"},
        {"=?US-ASCII?Q?a=5Fb?=", "a_b"},
        {"=?UTF-8*en?Q?hi?=", "hi"},
        {"=?x-unknown?Q?=E9?=", "\xE9"},  // unknown charset: bytes kept
        {"x=?UTF-8?X?abc?=y", "xy"},
        {"=?UTF-8?B?a b?= z", "=?UTF-8?B?a b?= z"},  // undecodable word kept
        {"Hello =?UTF-8?B?abc", "Hello "},
        {"Hello =? there", "Hello "},
        {"a =?UTF-8?Q?b?= =?UTF-8?Q", "a b "},
        {"=?UTF-8?B?PT8=?= tail", "=? tail"},  // decoded text is not scanned again
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeWords(c.in), c.out) << c.in;
}

TEST(EncodedWords, DecodeResultStopsAt255BytesOnACharacterBoundary) {
    std::string word = "=?UTF-8?Q?";
    for (int i = 0; i < 200; ++i) word += "=C3=A9";
    word += "?=";
    std::string out = DecodeWords(word);
    // The 400 decoded bytes are cut to 127 characters of two bytes, since a 255th byte would be
    // half a character.
    EXPECT_EQ(out.size(), 254u);
    EXPECT_TRUE(IsValidUtf8(out));
}

TEST(EncodedWords, EncodeLeavesAsciiAndWritesUtf8Words) {
    const Case cases[] = {
        {"", ""},
        {"Hello, World", "Hello, World"},
        {"caf\xC3\xA9", "=?UTF-8?B?Y2Fmw6k=?="},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeWord(c.in), c.out) << c.in;
}

void ExpectWordsOfAtMost75(const std::string& encoded, std::size_t minWords) {
    std::size_t words = 0;
    // Words are separated by one space, and pos passes the size after the last word, which ends
    // the loop.
    for (std::size_t pos = 0; pos <= encoded.size(); ++words) {
        std::size_t sp = encoded.find(' ', pos);
        if (sp == std::string::npos) sp = encoded.size();
        std::string word = encoded.substr(pos, sp - pos);
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_EQ(word.substr(0, 2), "=?");
        EXPECT_TRUE(IsValidUtf8(DecodeWords(word))) << "each word holds whole characters: " << word;
        pos = sp + 1;
    }
    EXPECT_GE(words, minWords);
}

TEST(EncodedWords, LongTextBecomesSeveralWordsThatDecodeBack) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "\xC3\xA9\xE2\x82\xAC ";  // "é€ " (6 bytes)
    std::string enc = EncodeWord(text);
    // Beside 12 characters of framing, 60 of Base64 fit in a word. That is 45 bytes, so 360 bytes
    // need at least 8 words.
    ExpectWordsOfAtMost75(enc, 8);
    // Decoding stops at 255 bytes, so only that prefix can be compared. The 240 bytes below are 40
    // whole repeats and come back complete.
    EXPECT_EQ(DecodeWords(enc), Utf8Prefix(text, 255));
    std::string shorter(text.substr(0, 240));
    EXPECT_EQ(DecodeWords(EncodeWord(shorter)), shorter);
}

TEST(EncodedWords, Iso2022JpTextBecomesIso2022JpWords) {
    std::string utf8;
    for (int i = 0; i < 20; ++i) utf8 += "\xE6\x97\xA5\xE6\x9C\xAC";  // two kanji
    std::string jis;
    ASSERT_EQ(FromUtf8("ISO-2022-JP", utf8, jis), CharsetResult::Ok);
    // This charset uses only 7-bit bytes, so high bytes cannot tell it from ASCII; the escape
    // character does.
    ASSERT_EQ(jis[0], '\x1B');
    std::string enc = EncodeWord(jis);
    EXPECT_EQ(enc.rfind("=?ISO-2022-JP?B?", 0), 0u);
    // 40 kanji take 80 bytes even without escapes, and a word has room for 56 Base64 characters,
    // or 42 bytes, so one word cannot hold them.
    ExpectWordsOfAtMost75(enc, 2);
    EXPECT_EQ(DecodeWords(enc), utf8);

    std::string small;
    ASSERT_EQ(FromUtf8("ISO-2022-JP", "\xE6\x97\xA5", small), CharsetResult::Ok);
    EXPECT_EQ(EncodeWord(small), "=?ISO-2022-JP?B?" + EncodeBase64(small) + "?=");
}

}  // namespace
}  // namespace zp
