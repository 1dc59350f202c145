// Charset conversion over iconv(3), and small UTF-8 helpers.
//
// Text inside ZelvaPost is UTF-8. Received header words and body parts are
// converted from their declared charset (us-ascii, iso-8859-x, windows-125x,
// utf-8, iso-2022-jp, whatever the system's iconv knows) to UTF-8; outgoing
// text is converted from UTF-8 to the message's charset.
//
// Charset names are matched ignoring case; an RFC 2231 language suffix
// ("utf-8*en") is ignored. Names holding characters other than letters,
// digits and "-_.:+" (iconv option suffixes such as "//TRANSLIT") are unknown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zp {

enum class CharsetResult {
    Ok,       // every byte / character converted
    Unknown,  // the charset is not known; `out` holds the input unchanged
    Lossy,    // converted, but some input was invalid or did not fit (see below)
};

// Converts `bytes` in `charset` to UTF-8 into `out` (replacing its content).
// Invalid or truncated input sequences become U+FFFD and give Lossy.
CharsetResult ToUtf8(std::string_view charset, std::string_view bytes, std::string& out);

// Converts UTF-8 `text` to `charset` into `out` (replacing its content).
// A character the charset cannot hold, or an invalid UTF-8 sequence, becomes
// "?" and gives Lossy. Stateful charsets (ISO-2022-JP) end in their initial state.
CharsetResult FromUtf8(std::string_view charset, std::string_view text, std::string& out);

// True when iconv knows `charset` (in both directions to and from UTF-8).
bool IsKnownCharset(std::string_view charset);

bool IsAscii(std::string_view text);
bool IsValidUtf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence (only continuation bytes are stepped back over).
std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes);

}  // namespace zp
