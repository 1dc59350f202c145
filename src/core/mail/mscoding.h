// Transfer encodings of the mail format: Base64 and quoted-printable
// (RFC 2045), uuencoding, and encoded words in header texts (RFC 2047).
// The codecs work line by line; line lengths, tolerances and limits are part
// of the message format ZelvaPost writes and reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

namespace zp {

// Base64 (RFC 2045 section 6.8) of the bytes, padded with "=" to a multiple
// of four characters. Any length is accepted; the encoder gives 57 bytes a line.
std::string EncodeBase64(std::string_view bytes);
// Appends the Base64 of `bytes` to `out`.
void EncodeBase64To(std::string& out, std::string_view bytes);
// Appends `data` as Base64 lines of 76 characters (57 bytes), each ending in
// CR LF; the last line may be shorter. Nothing for empty data.
void EncodeBase64Lines(std::string& out, std::string_view data);

// One Base64 line to its bytes. Each group of four characters gives three
// bytes; "=" counts as the value 0 and, for each "=" ending the line, one byte
// is removed from the end of the result. A line whose length is not a multiple
// of four decodes its whole groups, then a tail of two or three characters
// gives one or two bytes and a tail of one character nothing. A character
// outside the alphabet (a space, a tab, a line end included) raises
// EMessageParserError("Invalid Character").
std::string DecodeBase64(std::string_view line);
// Appends the bytes of one Base64 line to `out` (same rules).
void DecodeBase64To(std::string& out, std::string_view line);

// One UU line of 0 to 45 bytes: the length character, then four characters
// per group of three bytes (a last group of one or two bytes gives two or three
// characters, no padding). Value 0 is written "`". More than 45 bytes throws
// std::invalid_argument.
std::string EncodeUU(std::string_view bytes);
// One UU line to its bytes: "!" to "_" are 1 to 63, "`" and the space 0, any
// other character raises EMessageParserError("Invalid Character"). The result
// has the length the first character gives; characters missing at the end of
// the line (trailing spaces removed in transit) count as 0. An empty line gives
// nothing.
std::string DecodeUU(std::string_view line);

// True when `line`, ignoring case, starts with "begin", is at least 9
// characters long and, after "begin" and white space, holds a three-digit mode.
bool IsUUBegin(std::string_view line);
// The file name of a "begin 644 name" line: the text after the first ten
// characters up to a space, or, when it begins with a double quote, up to the
// next double quote (empty when there is none). At most 255 bytes.
std::string UUFileName(std::string_view line);

// One quoted-printable text (the payload of a Q encoded word) decoded as one
// line, up to its first line break; at most 255 bytes.
std::string DecodeQPText(std::string_view text);

// A header text (UTF-8) as RFC 2047 encoded words, or the text unchanged.
// - Pure ASCII text comes back unchanged.
// - Text starting with the escape byte (27) is ISO-2022-JP: it becomes
//   "=?ISO-2022-JP?B?...?=" words; each word holds whole characters and ends
//   in the ASCII state (RFC 1468), so it decodes by itself.
// - Any other text holding a byte of 128 or more becomes "=?UTF-8?B?...?="
//   words, each holding whole UTF-8 characters (invalid bytes are kept as they
//   are).
// Every word is at most 75 characters (RFC 2047 section 2); several words are
// joined by one space, where a header writer may fold the line.
std::string EncodeWord(std::string_view text);

// A header text with RFC 2047 encoded words "=?charset?B|Q?data?=", decoded
// to UTF-8. Never fails:
// - B data is Base64; Q data is quoted-printable where "_" stands for a space
//   (so "=5F" stays an underscore, RFC 2047 section 4.2). Another encoding
//   letter gives an empty text. A B word with a character outside the Base64
//   alphabet is kept as it stands.
// - The bytes are converted from the word's charset to UTF-8 (an RFC 2231
//   language suffix is ignored); with an unknown charset the bytes are kept.
//   Adjacent words of the same charset are joined before conversion, so a
//   character split over two words survives.
// - White space between two encoded words is dropped (RFC 2047 section 6.2);
//   other text stays as it is. Decoded text is not scanned again.
// - An "=?" without a complete word after it cuts the text just before it.
// The result is at most 255 bytes, cut at a UTF-8 character boundary.
std::string DecodeWords(std::string_view text);

// The quoted-printable line decoder's inner loop: the fastest this CPU runs
// (Best, the default), the portable scalar loop, or AVX-512 (BW + VBMI2). All
// give the same bytes; tests select each in turn. The choice holds for the
// calling thread only (the process's choice is made once, at first use).
// Returns false, changing nothing, when this CPU cannot run the path.
enum class QPDecodePath { Best, Portable, Avx512 };
bool SelectQPDecodePath(QPDecodePath path);
// The same choice for the Base64 line encoder (EncodeBase64Lines): Best, the portable
// table loop, or AVX2.
enum class Base64EncodePath { Best, Portable, Avx2 };
bool SelectBase64EncodePath(Base64EncodePath path);

// Quoted-printable over a stream and a list of lines, neither owned. Both
// directions work paragraph by paragraph with a paragraph limit of 24575
// bytes; beyond it they raise zp::Exception("Paragraph is too large").
class TQuotedPrintable {
  public:
    static constexpr std::size_t kParagraphBuffer = 24576;
    static constexpr std::size_t kPieceLength = 65;

    TQuotedPrintable(TStream& stream, std::vector<std::string>& lines)
        : stream_(stream), lines_(lines) {}
    // Reads the stream from its start and appends the encoded lines.
    // Paragraphs end at CR LF, LF CR, CR or LF; a line end closing the stream
    // opens no further paragraph. Each paragraph is cut into pieces of at most
    // 65 bytes, before the last space within reach when there is one; every
    // piece but the last ends in a soft break "=". Bytes below 32, "=" and
    // bytes of 128 or more are written as "=XX"; spaces are never encoded. An
    // empty paragraph gives an empty line.
    void Encode();
    // The same lines, each ending in CR LF, appended to `out` (no list of
    // lines: the message encoder's path for large parts).
    static void EncodeTo(TStream& stream, std::string& out);
    // Decodes the lines from the first and appends the bytes at the stream's
    // position. "=XX" (either case) is a byte; at the line's last-but-one place
    // "=X" is the byte X; any other "=" stays. A line ending in "=" continues
    // the paragraph; any other line gets CR LF, unless its last decoded byte is
    // 26 (end-of-file). A paragraph that would reach 24575 bytes raises. Lines
    // of any length are decoded; a paragraph left open by a final soft break is
    // written too.
    void Decode();

  private:
    TStream& stream_;
    std::vector<std::string>& lines_;
};

}  // namespace zp
