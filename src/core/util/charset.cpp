/*
 * Converts text between named charsets and UTF-8 with iconv, and checks and cuts UTF-8. ToUtf8 and
 * FromUtf8 take similar paths: CleanName vets the label, input that needs no conversion is copied,
 * and otherwise Iconv::Run is called repeatedly, with a substitute written at each stop, until the
 * input ends and Flush completes the output. A label that cannot be used gives Unknown and an
 * unchanged copy; a substitution gives Lossy. Each call builds its own converter, so calls share
 * no conversion state.
 */
#include "util/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace zp {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The iconv name of a charset label, or an empty string when it cannot be one.
std::string CleanName(std::string_view charset) {
    if (auto star = charset.find('*'); star != std::string_view::npos)
        charset = charset.substr(0, star);  // RFC 2231 section 5: charset*language
    std::string name;
    for (char c : charset) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
        // One bad character rejects the whole label. The slash is among them, so glibc suffixes
        // such as //IGNORE do not reach iconv_open.
        if (!ok) return {};
        name += c;
    }
    return name;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

class Iconv {
  public:
    Iconv(const std::string& to, const std::string& from)
        : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    // A copy would close the same descriptor a second time.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of [in, in+left) as possible, appending to `out`.
    // Returns 0 when all input is consumed, else the errno that stopped it.
    int Run(const char*& in, std::size_t& left, std::string& out) {
        char buf[4096];
        // E2BIG just means that buf is full, so another round follows and output of any length
        // fits. On other errors in and left, being references, already stand at the offending
        // bytes, and what was converted before them is in out.
        for (;;) {
            char* dst = buf;
            std::size_t room = sizeof buf;
            char* src = const_cast<char*>(in);
            std::size_t r = iconv(cd_, in ? &src : nullptr, in ? &left : nullptr, &dst, &room);
            int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            if (in) in = src;
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (err == E2BIG) continue;
            return err;
        }
    }
    // Writes the sequence returning a stateful charset to its initial state.
    void Flush(std::string& out) {
        const char* none = nullptr;
        std::size_t zero = 0;
        Run(none, zero, out);
    }

  private:
    iconv_t cd_;
};

std::size_t Utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could start nothing but overlong forms. They get 1, as do continuation bytes and
    // F5 to FF, and IsValidUtf8 takes 1 for a non-ASCII byte as invalid.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

bool IsUtf8Name(std::string_view n) {
    return SameName(n, "UTF-8") || SameName(n, "UTF8");
}
bool IsAsciiName(std::string_view n) {
    return SameName(n, "US-ASCII") || SameName(n, "ASCII");
}

}  // namespace

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = Utf8SequenceLength(c);
        // The length is tested before p[1] is read, so a sequence cut off by the end is refused
        // without reading past it.
        if (n == 1 || static_cast<std::size_t>(end - p) < n) return false;
        // RFC 3629 section 4: exclude overlong forms, surrogates and values above U+10FFFF.
        unsigned char c1 = p[1];
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F))
            return false;
        for (std::size_t i = 1; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Step back over continuation bytes (at most three) to the start of the cut character.
    std::size_t back = 0;
    // text[cut] is the first byte left out, and exists because the text is longer than max_bytes.
    // For "a\xC3\xA9" and a limit of 2 it is A9; one step back reaches C3, cut becomes 1 and the
    // result is "a".
    while (cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max_bytes;  // not UTF-8
    return text.substr(0, cut);
}

CharsetResult ToUtf8(std::string_view charset, std::string_view bytes, std::string& out) {
    std::string name = CleanName(charset);
    if (!name.empty() && (IsUtf8Name(name) || IsAsciiName(name)) && IsValidUtf8(bytes) &&
        (IsUtf8Name(name) || IsAscii(bytes))) {
        out.assign(bytes);
        return CharsetResult::Ok;
    }
    Iconv cd(name.empty() ? std::string() : "UTF-8", name);
    if (name.empty() || !cd.ok()) {
        out.assign(bytes);
        return CharsetResult::Unknown;
    }
    // bytes must not be a view into out, which is emptied here before the input is read.
    out.clear();
    out.reserve(bytes.size() + bytes.size() / 2);
    bool lossy = false;
    const char* in = bytes.data();
    std::size_t left = bytes.size();
    // For "a\xE9" "b" labelled US-ASCII, Run converts a and stops with EILSEQ, U+FFFD is added, E9
    // is skipped, and the next Run takes b. A round either ends the loop or uses up input, so the
    // loop terminates.
    while (left > 0) {
        int err = cd.Run(in, left, out);
        if (err == 0) break;
        lossy = true;
        out += kReplacement;
        if (err == EILSEQ) {
            ++in;  // skip the offending byte and go on
            --left;
        } else {
            break;  // EINVAL: a truncated sequence at the end
        }
    }
    cd.Flush(out);
    return lossy ? CharsetResult::Lossy : CharsetResult::Ok;
}

CharsetResult FromUtf8(std::string_view charset, std::string_view text, std::string& out) {
    std::string name = CleanName(charset);
    if (!name.empty() && IsUtf8Name(name) && IsValidUtf8(text)) {
        out.assign(text);
        return CharsetResult::Ok;
    }
    Iconv cd(name, name.empty() ? std::string() : "UTF-8");
    if (name.empty() || !cd.ok()) {
        out.assign(text);
        return CharsetResult::Unknown;
    }
    out.clear();
    out.reserve(text.size());
    bool lossy = false;
    const char* in = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        int err = cd.Run(in, left, out);
        if (err == 0) break;
        lossy = true;
        // Unrepresentable or invalid: write "?" through the converter (so a
        // stateful charset switches to ASCII first) and skip one character.
        const char* q = "?";
        std::size_t qn = 1;
        cd.Run(q, qn, out);
        // The whole rest is skipped for a character truncated at the end, giving one "?". For
        // EILSEQ a valid character is skipped whole, so the two bytes C3 A9 give one "?" in
        // US-ASCII, while a malformed sequence loses one byte and the next is tried afresh.
        std::size_t skip = left;
        if (err == EILSEQ) {
            skip = Utf8SequenceLength(static_cast<unsigned char>(*in));
            if (skip > left || !IsValidUtf8(std::string_view(in, skip))) skip = 1;
        }
        in += skip;
        left -= skip;
    }
    // Without this, ISO-2022-JP output ending in Japanese would leave a reader in that mode for
    // whatever follows.
    cd.Flush(out);
    return lossy ? CharsetResult::Lossy : CharsetResult::Ok;
}

bool IsKnownCharset(std::string_view charset) {
    std::string name = CleanName(charset);
    if (name.empty()) return false;
    // ToUtf8 and FromUtf8 need opposite converters, so a charset counts as known when both open.
    Iconv to("UTF-8", name), from(name, "UTF-8");
    return to.ok() && from.ok();
}

}  // namespace zp
