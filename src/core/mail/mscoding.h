// Transfer encodings of the mail format: Base64 and quoted-printable
// (RFC 2045), uuencoding, and encoded words in header texts (RFC 2047).
// The codecs work line by line; line lengths, tolerances and limits are part
// of the message format ZelvaPost writes and reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

namespace zp {

// Base64 of up to 255 bytes, padded with "=" to a multiple of four characters.
std::string EncodeBase64(std::string_view bytes);
// One Base64 line to its bytes; a character outside the alphabet raises
// EMessageParserError("Invalid Character").
std::string DecodeBase64(std::string_view line);

// One UU line of up to 45 bytes (the length character, then the groups).
std::string EncodeUU(std::string_view bytes);
// One UU line to its bytes; EMessageParserError("Invalid Character") on bad input.
std::string DecodeUU(std::string_view line);

// True when `line` starts a uuencoded file ("begin " and a mode).
bool IsUUBegin(std::string_view line);
// The file name of a "begin" line.
std::string UUFileName(std::string_view line);

// One quoted-printable text (the payload of a Q encoded word) to its bytes.
std::string DecodeQPText(std::string_view text);

// A header text as encoded word(s) when it needs them, else the text unchanged.
std::string EncodeWord(std::string_view text);
// A header text with encoded words, decoded to UTF-8.
std::string DecodeWords(std::string_view text);

// Quoted-printable over a stream and a list of lines, neither owned.
class TQuotedPrintable {
public:
    TQuotedPrintable(TStream& stream, std::vector<std::string>& lines)
        : stream_(stream), lines_(lines) {}
    // Reads the stream from its start and appends the encoded lines.
    void Encode();
    // Decodes the lines from the first and appends the bytes at the stream's position.
    void Decode();

private:
    TStream& stream_;
    std::vector<std::string>& lines_;
};

}  // namespace zp
