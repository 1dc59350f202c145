/*
 * Turns the text of a mailto link into recipient rows, a subject and a body. HandOffText cuts that
 * text out of the command line, TakeParamStr fetches a stored one, and AddParamAddresses parses it
 * and fills the lists. Parsing splits at "?", "&", "=" and "," while the text is still encoded and
 * decodes each piece afterwards, so an encoded separator stays part of its value.
 */
#include "addresses/mailto.h"

#include "settings/MiscProcs.h"
#include "util/charset.h"

namespace zp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoded UTF-8 text; invalid sequences become U+FFFD.
std::string DecodeUtf8(std::string_view text) {
    // Escapes stand for bytes, not characters, so they are all decoded before the UTF-8 check:
    // "%C3%A9" is two bytes that form one letter.
    std::string bytes = PercentDecode(text), out;
    ToUtf8("UTF-8", bytes, out);
    return out;
}

// CR and LF in a one-line value (a subject, an address) become blanks, so a link cannot add
// header lines to the message.
std::string OneLine(std::string s) {
    for (char& c : s) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return s;
}

void AddAddresses(std::string_view encoded, std::vector<std::string>& into) {
    // RFC 6068 section 2: addresses are separated by commas; a comma inside an address is
    // percent-encoded, so the split comes before the decoding.
    std::size_t start = 0;
    // For "a,b" start goes 0, 2, 4 and the loop ends because 4 exceeds the size 3. An empty text
    // or a trailing comma gives one empty piece, which is dropped below.
    while (start <= encoded.size()) {
        std::size_t comma = encoded.find(',', start);
        if (comma == std::string_view::npos) comma = encoded.size();
        // OneLine runs before the trimming, so line breaks at either end become blanks and are
        // trimmed too.
        std::string one =
            StripOuterSpaces(OneLine(DecodeUtf8(encoded.substr(start, comma - start))));
        if (!one.empty()) into.push_back(one);
        start = comma + 1;
    }
}

}  // namespace

std::string HandOffText(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += args[i];
    }
    // The lower-case copy serves only for the search; the result is cut from `joined`, which keeps
    // its case. The 7 below is the length of "mailto:".
    std::size_t p = LowerCase(joined).find("mailto:");
    if (p == std::string::npos) return {};
    return joined.substr(p + 7);
}

std::optional<std::string> TakeParamStr(TRegIni& ini) {
    std::string text = ini.LastParamStr();
    if (text.empty()) return std::nullopt;
    ini.ClearLastParamStr();
    return text;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end stays as it is. "%41" gives 4 *
        // 16 + 1 = 65, the letter A. Decoded bytes are not scanned again: "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

TParamRequest ParseParamAddresses(std::string_view text) {
    TParamRequest r;
    std::string_view addr = text, query;
    // Only the first "?" divides the text; later ones belong to the query.
    if (std::size_t q = text.find('?'); q != std::string_view::npos) {
        addr = text.substr(0, q);
        query = text.substr(q + 1);
    }
    AddAddresses(addr, r.To);

    // Flags rather than a test for empty text, so that a first "subject=" with no value still
    // counts and a later one is ignored.
    bool haveSubject = false, haveBody = false;
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view field = query.substr(start, amp - start);
        // Moved on before the `continue` below; otherwise a field without "=" would be read
        // forever.
        start = amp + 1;
        std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        // Field names are case-insensitive (RFC 6068 section 2).
        const std::string name = LowerCase(DecodeUtf8(field.substr(0, eq)));
        const std::string_view value = field.substr(eq + 1);
        if (name == "to") {
            AddAddresses(value, r.To);
        } else if (name == "cc") {
            AddAddresses(value, r.Cc);
        } else if (name == "bcc") {
            AddAddresses(value, r.Bcc);
        } else if (name == "subject" && !haveSubject) {
            r.Subject = StripOuterSpaces(OneLine(DecodeUtf8(value)));
            haveSubject = true;
        } else if (name == "body" && !haveBody) {
            const std::string body = DecodeUtf8(value);
            for (std::size_t i = 0; i < body.size(); ++i) {
                // Drops a CR only when an LF follows; a lone CR stays in the body.
                if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
                r.Body += body[i];
            }
            haveBody = true;
        }
    }
    return r;
}

std::optional<TParamRequest> AddParamAddresses(std::string_view text, TRecipientList& to,
                                               TRecipientList& cc, TRecipientList& bcc) {
    TParamRequest r = ParseParamAddresses(text);
    if (!r.HasAddress()) return std::nullopt;
    for (const auto& a : r.To) to.Append(a + "|" + a);
    for (const auto& a : r.Cc) cc.Append(a + "|" + a);
    for (const auto& a : r.Bcc) bcc.Append(a + "|" + a);
    return r;
}

}  // namespace zp
