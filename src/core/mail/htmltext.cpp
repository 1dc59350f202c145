/*
 * Turns HTML into plain text in one forward scan, without building a document tree. HtmlToText
 * gathers characters into a word and passes each finished word to a TextBuilder, while tags ask
 * the builder for breaks, spaces or list bullets. The builder holds those requests back until more
 * text arrives, so repeated ones collapse and those before the first or after the last text are
 * not written. Character references are decoded on the way to UTF-8. A no-break space keeps its
 * own bytes until a last pass makes it an ordinary space.
 */
#include "mail/htmltext.h"

#include <cstdint>

#include "util/text.h"

namespace zp {

namespace {

// The name is stored without "&" and ";" and compared with letter case significant, because
// "Agrave" and "agrave" are different characters. The code is a Unicode code point.
struct NamedEntity {
    const char* name;
    std::uint32_t code;
};

// The named references mail actually uses (HTML 4 Latin-1, symbols and punctuation).
constexpr NamedEntity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"iexcl", 0xA1},    {"cent", 0xA2},    {"pound", 0xA3},   {"curren", 0xA4},
    {"yen", 0xA5},     {"brvbar", 0xA6},   {"sect", 0xA7},    {"uml", 0xA8},     {"copy", 0xA9},
    {"ordf", 0xAA},    {"laquo", 0xAB},    {"not", 0xAC},     {"shy", 0xAD},     {"reg", 0xAE},
    {"macr", 0xAF},    {"deg", 0xB0},      {"plusmn", 0xB1},  {"sup2", 0xB2},    {"sup3", 0xB3},
    {"acute", 0xB4},   {"micro", 0xB5},    {"para", 0xB6},    {"middot", 0xB7},  {"cedil", 0xB8},
    {"sup1", 0xB9},    {"ordm", 0xBA},     {"raquo", 0xBB},   {"frac14", 0xBC},  {"frac12", 0xBD},
    {"frac34", 0xBE},  {"iquest", 0xBF},   {"Agrave", 0xC0},  {"Aacute", 0xC1},  {"Acirc", 0xC2},
    {"Atilde", 0xC3},  {"Auml", 0xC4},     {"Aring", 0xC5},   {"AElig", 0xC6},   {"Ccedil", 0xC7},
    {"Egrave", 0xC8},  {"Eacute", 0xC9},   {"Ecirc", 0xCA},   {"Euml", 0xCB},    {"Igrave", 0xCC},
    {"Iacute", 0xCD},  {"Icirc", 0xCE},    {"Iuml", 0xCF},    {"ETH", 0xD0},     {"Ntilde", 0xD1},
    {"Ograve", 0xD2},  {"Oacute", 0xD3},   {"Ocirc", 0xD4},   {"Otilde", 0xD5},  {"Ouml", 0xD6},
    {"times", 0xD7},   {"Oslash", 0xD8},   {"Ugrave", 0xD9},  {"Uacute", 0xDA},  {"Ucirc", 0xDB},
    {"Uuml", 0xDC},    {"Yacute", 0xDD},   {"THORN", 0xDE},   {"szlig", 0xDF},   {"agrave", 0xE0},
    {"aacute", 0xE1},  {"acirc", 0xE2},    {"atilde", 0xE3},  {"auml", 0xE4},    {"aring", 0xE5},
    {"aelig", 0xE6},   {"ccedil", 0xE7},   {"egrave", 0xE8},  {"eacute", 0xE9},  {"ecirc", 0xEA},
    {"euml", 0xEB},    {"igrave", 0xEC},   {"iacute", 0xED},  {"icirc", 0xEE},   {"iuml", 0xEF},
    {"eth", 0xF0},     {"ntilde", 0xF1},   {"ograve", 0xF2},  {"oacute", 0xF3},  {"ocirc", 0xF4},
    {"otilde", 0xF5},  {"ouml", 0xF6},     {"divide", 0xF7},  {"oslash", 0xF8},  {"ugrave", 0xF9},
    {"uacute", 0xFA},  {"ucirc", 0xFB},    {"uuml", 0xFC},    {"yacute", 0xFD},  {"thorn", 0xFE},
    {"yuml", 0xFF},    {"OElig", 0x152},   {"oelig", 0x153},  {"Scaron", 0x160}, {"scaron", 0x161},
    {"Yuml", 0x178},   {"fnof", 0x192},    {"circ", 0x2C6},   {"tilde", 0x2DC},  {"ensp", 0x2002},
    {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwnj", 0x200C},  {"zwj", 0x200D},   {"ndash", 0x2013},
    {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032}, {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
    {"euro", 0x20AC},  {"trade", 0x2122},  {"larr", 0x2190},  {"rarr", 0x2192},  {"minus", 0x2212},
};

void AppendUtf8(std::string& out, std::uint32_t c) {
    // Zero, surrogates and values past the Unicode range become the replacement character, so a
    // reference such as "&#0;" cannot put a NUL or malformed UTF-8 into the text.
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC gives E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The no-break space is left out on purpose: it must not end a word.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes the character reference at html[i] ("&...;"); returns the bytes
// consumed, or 0 when it is not one (the "&" then stands for itself).
std::size_t DecodeReference(std::string_view html, std::size_t i, std::uint32_t& code) {
    std::size_t j = i + 1;
    if (j < html.size() && html[j] == '#') {
        ++j;
        bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
        if (hex) ++j;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Eight digits at most, leading zeros included, so the value fits in 32 bits even for
        // "&#xFFFFFFFF;". Further digits are left in the input as text.
        for (; j < html.size() && digits < 8; ++j, ++digits) {
            char c = html[j];
            int d = c >= '0' && c <= '9'             ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
            if (d < 0) break;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (digits == 0) return 0;
        // The semicolon is optional. With it, "&#8364;" consumes 7 bytes and gives 0x20AC.
        if (j < html.size() && html[j] == ';') ++j;
        // Windows-1252 numbers in the C1 range, as browsers read them.
        static constexpr std::uint16_t kC1[32] = {
            0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6,  0x2030, 0x160,
            0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
            0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
        // "&#150;" is 0x96, so entry 22 of the table turns it into 0x2013, an en dash.
        code = value >= 0x80 && value < 0xA0 ? kC1[value - 0x80] : value;
        return j - i;
    }
    // The longest name in the table has 6 characters, so stopping at 10 loses no match and bounds
    // the scan on a long run of letters.
    std::size_t start = j;
    while (j < html.size() && j - start < 10 && IsAlnum(html[j])) ++j;
    std::string_view name = html.substr(start, j - start);
    if (name.empty()) return 0;
    for (const auto& e : kEntities) {
        // The whole run of letters and digits has to match: "&amp x" is decoded, but "&ampx" is
        // not and stays as written.
        if (name == e.name) {
            code = e.code;
            if (j < html.size() && html[j] == ';') ++j;
            return j - i;
        }
    }
    return 0;
}

// Builds the text: words joined by single spaces, breaks requested by tags
// applied before the next word.
class TextBuilder {
  public:
    void Word(std::string_view w) {
        // An empty word leaves pending breaks and spaces as they are, so callers may end a word at
        // any point without checking.
        if (w.empty()) return;
        // Breaks go out before the space is considered: if they added a line end, the test below
        // drops the space and the new line does not start with one.
        Flush();
        if (pendingSpace_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
        pendingSpace_ = false;
        out_ += w;
    }
    void Raw(char c) {  // inside <pre>
        // CR LF inside <pre> becomes a bare line feed.
        if (c == '\r') return;
        Flush();
        out_ += c;
        if (c == '\n') pendingSpace_ = false;
    }
    void Space() { pendingSpace_ = true; }
    // 1: a line break; 2: an empty line between blocks.
    void Break(int lines, bool evenWhenEmptyLine = false) {
        if (lines == 1 && evenWhenEmptyLine) {
            ++forcedBreaks_;  // <br>: every one counts
            return;
        }
        // Block requests take the largest instead of adding up: "</p><p>" asks twice for 2 and
        // still gives one empty line.
        if (lines > wantBreaks_) wantBreaks_ = lines;
    }
    // Breaks still pending are dropped, as only Flush writes them. The text is moved out, so the
    // builder is spent after this call.
    std::string Finish() {
        while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
        return std::move(out_);
    }

  private:
    void Flush() {
        if (out_.empty()) {
            // Nothing has been written yet, so breaks asked for by opening tags are forgotten and
            // the text does not start with empty lines.
            wantBreaks_ = forcedBreaks_ = 0;
            return;
        }
        int have = 0;
        for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++have;
        // Forced breaks add to the line ends already there, while wantBreaks_ is a total that
        // counts them. "a<br><br>b" gets 2 line ends; <pre> text that ends in one line end,
        // followed by a request for 2, gets just one more.
        int want = forcedBreaks_ > 0 ? have + forcedBreaks_ : 0;
        if (wantBreaks_ > want) want = wantBreaks_;
        for (int i = have; i < want; ++i) out_ += '\n';
        wantBreaks_ = forcedBreaks_ = 0;
    }
    std::string out_;
    bool pendingSpace_ = false;
    int wantBreaks_ = 0;
    int forcedBreaks_ = 0;
};

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first `needle` (lower case) in `hay` at or after `from`, letter case ignored.
std::size_t FindNoCase(std::string_view hay, std::string_view needle, std::size_t from) {
    // Only `hay` is lowered, so a needle with a capital letter would not match. Writing the bound
    // as a sum avoids an unsigned underflow when the needle is longer than what is left.
    for (std::size_t at = from; at + needle.size() <= hay.size(); ++at) {
        std::size_t k = 0;
        while (k < needle.size() && Lower(hay[at + k]) == needle[k]) ++k;
        if (k == needle.size()) return at;
    }
    return std::string_view::npos;
}

bool In(std::string_view tag, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (tag == s) return true;
    return false;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
    TextBuilder text;
    std::string word;
    int preDepth = 0;
    std::size_t i = 0;
    const std::size_t n = html.size();
    auto endWord = [&] {
        text.Word(word);
        word.clear();
    };
    while (i < n) {
        char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                std::size_t end = html.find("-->", i + 4);
                // A comment that is not closed swallows the rest of the input.
                i = end == std::string_view::npos ? n : end + 3;
                continue;
            }
            std::size_t j = i + 1;
            bool closing = j < n && html[j] == '/';
            if (closing) ++j;
            // "-" and ":" belong to the name, so "<o:p>" is read as "o:p" and is not taken for a
            // paragraph.
            std::size_t nameStart = j;
            while (j < n && (IsAlnum(html[j]) || html[j] == '-' || html[j] == ':')) ++j;
            // "a < b" keeps its "<" as text, while "<!DOCTYPE ...>" and "<?xml ...?>" pass with an
            // empty name and are skipped like an unknown tag.
            if (j == nameStart && !(j < n && (html[j] == '!' || html[j] == '?'))) {
                word += c;  // a "<" that starts no tag is text
                ++i;
                continue;
            }
            std::string tag = AsciiLower(html.substr(nameStart, j - nameStart));
            // The end of the tag: the next ">" outside quotes.
            char quote = 0;
            // Quotes are tracked so that the ">" in title="x > y" does not end the tag. If no end
            // is found, the scan stops at the end of the input.
            while (j < n && (quote || html[j] != '>')) {
                if (quote) {
                    if (html[j] == quote) quote = 0;
                } else if (html[j] == '"' || html[j] == '\'') {
                    quote = html[j];
                }
                ++j;
            }
            i = j < n ? j + 1 : n;
            // This branch, like tags not listed below, does not end the current word, so
            // "w<b>or</b>d" comes out as "word".
            if (!closing && In(tag, {"script", "style", "head", "title"})) {
                // Their content is not text: skip to the matching end tag.
                std::size_t end = FindNoCase(html, "</" + tag, i);
                if (end == std::string_view::npos) {
                    i = n;
                } else {
                    std::size_t close = html.find('>', end);
                    i = close == std::string_view::npos ? n : close + 1;
                }
                continue;
            }
            if (In(tag, {"br"})) {
                endWord();
                text.Break(1, true);
            } else if (In(tag, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "ul", "ol",
                                "table", "hr", "dl"})) {
                endWord();
                text.Break(2);
            } else if (In(tag, {"div", "tr", "li", "dt", "dd", "section", "article", "header",
                                "footer", "center", "address", "caption", "form", "fieldset"})) {
                endWord();
                text.Break(1);
                // The bullet goes through Word, which first writes the pending break.
                // "x<ul><li>a<li>b</ul>" gives "x", an empty line, "* a" and "* b".
                if (tag == "li" && !closing) text.Word("*"), text.Space();
            } else if (In(tag, {"td", "th"})) {
                endWord();
                // Opening and closing cell tags both ask for a space, but only one is kept:
                // "<td>a</td><td>b</td>" gives "a b".
                text.Space();
            } else if (tag == "pre") {
                endWord();
                text.Break(2);
                // A stray "</pre>" leaves the depth at 0; a negative depth would make the next
                // <pre> count as ordinary text.
                preDepth += closing ? (preDepth > 0 ? -1 : 0) : 1;
            }
            continue;
        }
        if (c == '&') {
            std::uint32_t code = 0;
            std::size_t used = DecodeReference(html, i, code);
            if (used) {
                if (code == 0xA0 && preDepth == 0) {
                    word += "\xC2\xA0";  // a no-break space keeps words together
                } else {
                    std::string ch;
                    AppendUtf8(ch, code);
                    if (preDepth > 0) {
                        endWord();
                        for (char b : ch) text.Raw(b);
                    } else {
                        // Decoded characters are not scanned again: "&lt;b&gt;" yields the text
                        // "<b>", and "&amp;lt;" yields "&lt;". A decoded space also becomes part
                        // of the word and does not collapse.
                        word += ch;
                    }
                }
                i += used;
                continue;
            }
        }
        if (preDepth > 0) {
            // Inside <pre> the word can hold only a "<" that started no tag; it has to go out
            // before this character to keep the order.
            endWord();
            text.Raw(c);
        } else if (IsSpace(c)) {
            endWord();
            text.Space();
        } else {
            // UTF-8 sequences pass through byte by byte unchanged, since none of their bytes
            // equals an ASCII space, "<" or "&".
            word += c;
        }
        ++i;
    }
    // Input that ends in the middle of a word has nothing after it to push the word out.
    endWord();
    std::string out = text.Finish();
    // A no-break space reads as a space in plain text.
    std::string result;
    result.reserve(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        // At the last byte the comparison sees a single character and fails, so nothing is read
        // past the end. "10&nbsp;km" becomes "10 km".
        if (out.compare(k, 2, "\xC2\xA0") == 0) {
            result += ' ';
            ++k;
        } else {
            result += out[k];
        }
    }
    return result;
}

}  // namespace zp
