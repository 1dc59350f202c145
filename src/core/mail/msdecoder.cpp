/*
 * Turns the raw bytes of a mail message into headers, body lines and attachments. DecodeMessage
 * reads the header block through the line reader, then takes the MIME or the plain path from where
 * the reader stands, so the headers must be read first. A multipart is first cut into a flat list
 * of nodes holding byte offsets into the reader's data, and after that its leaves are decoded in
 * list order. The paths leave charset and HTML flags behind, which a closing step applies to the
 * body. A parser error raised on either path keeps what was decoded so far and adds the original
 * message as an attachment.
 */
#include "mail/msdecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mail/htmltext.h"
#include "mail/mscoding.h"
#include "util/charset.h"
#include "util/errors.h"
#include "util/hugepages.h"
#include "util/pump.h"
#include "util/text.h"

namespace zp {

namespace {

// The sizes are compared first, so texts of different length are told apart without building
// lowered copies.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// Decodes quoted-printable lines into text lines (RFC 2045 section 6.7).
void DecodeQPLines(TmsBody& lines) {
    // The vector is both source and destination: the decoded bytes are complete in `out` before
    // lines are written back.
    TMemoryStream out;
    TQuotedPrintable(out, lines).Decode();
    SplitLinesAnyEnd(out.Data(), lines);
}

// SevenBit also stands for a missing header and for values that CteOf does not know, such as
// "8bit" or "binary"; their lines are taken as they come.
enum class Cte { SevenBit, Base64, UU, QuotedPrintable };

// The value is compared whole, apart from UU, where a prefix is enough: "x-uuencode" and "x-uue"
// both match.
Cte CteOf(const TmsHeaders& headers) {
    std::string cte = AsciiLower(GetHeaderValue(headers, "Content-Transfer-Encoding"));
    if (cte == "base64") return Cte::Base64;
    if (cte.starts_with("x-uue")) return Cte::UU;
    if (cte == "quoted-printable") return Cte::QuotedPrintable;
    return Cte::SevenBit;
}

// UU is recorded as aeBase64, so an item's transfer encoding does not tell which of the two the
// content was decoded from.
TAttEncoding AttEncodingOf(Cte cte) {
    switch (cte) {
        case Cte::Base64:
        case Cte::UU:
            return aeBase64;
        case Cte::QuotedPrintable:
            return aeQuotedPrintable;
        default:
            return aeSevenBit;
    }
}

// Room for the decoded bytes of `encoded` input bytes, so a large part is
// written into one allocation instead of a chain of copies.
std::size_t ContentEstimate(Cte cte, std::size_t encoded) {
    // Four characters carry three bytes, and the extra 3 covers the rounding: 78 input bytes (a
    // line of 76 and CR LF) give 78 / 4 * 3 + 3 = 60, enough for the 57 decoded. It is a reserve
    // hint; a string that needs more still grows.
    return cte == Cte::Base64 || cte == Cte::UU ? encoded / 4 * 3 + 3 : encoded;
}

// The line "`" has the length 0 and comes before "end" in a uuencoded file, so whichever is met
// first closes the data.
bool IsUUEnd(std::string_view line) {
    return line == "`" || EqualNoCase(line, "end");
}

}  // namespace

// --- TLineStream ------------------------------------------------------------

TLineStream::TLineStream(TStream& stream) {
    // A memory stream is viewed in place without a copy, so it has to outlive this reader and its
    // data must not change meanwhile.
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
        bytes_ = memory->Data();
    } else {
        // Read straight into one buffer of the stream's size (no zero fill, no
        // bounce buffer): the copy of a large message costs one pass.
        stream.SetPosition(0);
        // One byte more than the size, so the read that finds the end needs no growth.
        std::size_t capacity =
            static_cast<std::size_t>(std::max<std::int64_t>(stream.Size(), 0)) + 1;
        owned_ = std::make_unique_for_overwrite<char[]>(capacity);
        AdviseHugePages(owned_.get(), capacity);
        std::size_t filled = 0;
        for (;;) {
            // Growing before the read keeps the requested length above 0, so a count of 0 from
            // Read can be taken as the end. A stream reporting size 0 starts with capacity 1, then
            // goes to 65536, then 131072.
            if (filled == capacity) {  // the stream grew, or its size was unknown
                std::size_t bigger = std::max<std::size_t>(capacity * 2, 65536);
                auto grown = std::make_unique_for_overwrite<char[]>(bigger);
                if (filled) std::memcpy(grown.get(), owned_.get(), filled);
                owned_ = std::move(grown);
                capacity = bigger;
            }
            std::size_t n = stream.Read(owned_.get() + filled, capacity - filled);
            if (n == 0) break;
            filled += n;
        }
        bytes_ = std::string_view(owned_.get(), filled);
    }
    Rewind();
}

// The cached LF must be forgotten together with the position: an nextLf_ left from further on
// would still be at or after position 0, pass for the next LF, and make the first line swallow the
// ones before it. DecodeTextBody relies on this when it reads the message a second time.
void TLineStream::Rewind() {
    pos_ = 0;
    nextLf_ = 0;
    lfKnown_ = false;
    endOfData_ = false;
    atTerminator_ = false;
}

// Gives the next line as a view into bytes_, without its line end, so no line is copied here. CR
// LF, CR and LF each end a line, and they may be mixed in one message.
bool TLineStream::ReadLine(std::string_view& line) {
    const std::size_t size = bytes_.size();
    atTerminator_ = false;
    if (pos_ >= size) {
        // endOfData_ is set by this failed read and not by reading the last line, so a caller that
        // has just received the last line still finds it false.
        static constexpr char kEnd[] = "\xff\xff\xff\xff";
        line = std::string_view(kEnd, 4);
        endOfData_ = true;
        return false;
    }
    const char* base = bytes_.data();
    // The offset of the next LF is kept between calls and searched again once the position has
    // passed it. Text with bare CR line ends would otherwise scan to the same far LF for every
    // line.
    if (!lfKnown_ || nextLf_ < pos_) {
        lfKnown_ = true;
        const void* lf = std::memchr(base + pos_, '\n', size - pos_);
        nextLf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    }
    // The search for CR stops at the next LF. In "a\r\nb" the LF is at 2 and the CR at 1: the line
    // is "a", the position becomes 2, equals the LF and moves on to 3.
    const void* cr = std::memchr(base + pos_, '\r', nextLf_ - pos_);
    if (cr) {
        auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
        line = bytes_.substr(pos_, at - pos_);
        pos_ = at + 1;
        if (pos_ == nextLf_) ++pos_;  // CR LF
    } else {
        line = bytes_.substr(pos_, nextLf_ - pos_);
        // Without a further LF, nextLf_ is the size and the position becomes size + 1. Tests
        // against the end therefore use >=, and a caller that uses the position as an offset has
        // to limit it.
        pos_ = nextLf_ + 1;
    }
    // The order of the two tests matters: a stuffed ".." on the last line is reduced to the text
    // "." and does not count as the terminator. A lone "." with more data after it is ordinary
    // text too.
    if (line.starts_with("..")) {
        line.remove_prefix(1);  // byte-stuffed (RFC 1939 section 3)
    } else if (line == "." && pos_ >= size) {
        atTerminator_ = true;
    }
    return true;
}

// Counts the unread bytes up to a line that starts with `delimiter`, or all of them when there is
// none or the delimiter is empty. The reading position stays where it is.
std::size_t TLineStream::Remaining(std::string_view delimiter) const {
    if (pos_ >= bytes_.size()) return 0;
    std::string_view rest = bytes_.substr(pos_);
    if (delimiter.empty()) return rest.size();
    // The delimiter at the start of a line (RFC 2046 section 5.1.1).
    for (std::size_t at = 0;;) {
        const void* hit = std::memchr(rest.data() + at, delimiter[0], rest.size() - at);
        if (!hit) return rest.size();
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        // Offset 0 counts as a line start because the reader stands at the beginning of a line
        // between calls. A hit in mid-line is passed over and the search goes on one byte later.
        if ((at == 0 || rest[at - 1] == '\n' || rest[at - 1] == '\r') &&
            rest.substr(at).starts_with(delimiter))
            return at;
        ++at;
    }
}

// --- helpers ----------------------------------------------------------------

std::string SafeFileName(std::string_view name) {
    // Both separators count, whatever the platform, so "C:\docs\a.txt" becomes "a.txt". An empty
    // result means that nothing usable was left; callers take it as the sign to try another source
    // or make up a name.
    std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
    // Leading and trailing blanks say nothing and confuse file managers.
    std::size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    out = out.substr(b, out.find_last_not_of(' ') - b + 1);
    // This test follows the removal of control characters and blanks, so a name that becomes ".."
    // through that removal is refused as well.
    if (out == "." || out == "..") return {};
    return LimitText(out);
}

// The lines are converted as one text, so a character set that switches state by escapes is not
// restarted at each line. With an empty or unknown charset the lines stay as they are.
void LinesToUtf8(std::string_view charset, TmsBody& lines) {
    if (charset.empty() || lines.empty()) return;
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    std::string joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    // ASCII text reads the same in every charset built on ASCII; only the
    // escape-based and wide ones need the converter.
    const std::string name = AsciiLower(charset);
    // ISO-2022-JP and UTF-7 write their foreign characters with ASCII bytes, so IsAscii would be
    // true for them and the shortcut below would leave the escapes in the text.
    const bool asciiBased =
        name.find("2022") == std::string::npos && name.find("utf-7") == std::string::npos &&
        name.find("utf-16") == std::string::npos && name.find("utf-32") == std::string::npos &&
        name.find("ucs") == std::string::npos;
    if (asciiBased && IsAscii(joined)) return;
    std::string out;
    if (ToUtf8(charset, joined, out) == CharsetResult::Unknown) return;
    lines.clear();
    std::size_t start = 0;
    // Text with k line feeds gives k + 1 lines, so "a\n" becomes "a" and an empty line, and empty
    // lines at the end of the body survive the round trip.
    for (;;) {
        std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) {
            lines.emplace_back(out.substr(start));
            break;
        }
        lines.emplace_back(out.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string TmsCustomDecoder::CharsetOf(std::string_view contentType) {
    return GetHeaderParam("charset", contentType);
}

void TmsCustomDecoder::SetReceivedName(TmsAttItem& item, std::string_view raw,
                                       std::string_view charset) {
    std::string name(raw);
    // Encoded words name their own charset, so `charset` is used just for raw bytes of 128 or more
    // outside such words. If that charset is unknown, the bytes are kept.
    if (name.find("=?") != std::string::npos) {
        name =
            DecodeWords(name);  // RFC 2047 words inside a quoted parameter, as mailers write them
    } else if (!IsAscii(name) && !charset.empty()) {
        std::string converted;
        if (ToUtf8(charset, name, converted) != CharsetResult::Unknown) name = converted;
    }
    // The name is cleaned after decoding, because a path separator can be hidden inside an encoded
    // word and would appear only then.
    item.SetFileName(SafeFileName(name));
}

// --- TmsCustomDecoder -------------------------------------------------------

void TmsCustomDecoder::ReadHeaderBlock(TmsHeaders& headers) {
    // Clearing matters on the second call, when DecodeTextBody reads the message again from its
    // start. The loop consumes the empty line too, so the reader is left at the first body line. A
    // folded header stays as several entries, one per line.
    headers.clear();
    std::string_view line;
    while (reader_.ReadLine(line) && !line.empty()) headers.emplace_back(line);
}

// The decode paths fill the body and set bodyCharset_, declaredCharset_, htmlTextBody_ and
// capped_; finishBody then acts on them. Exceptions other than EMessageParserError go through to
// the caller.
void TmsCustomDecoder::DecodeMessage() {
    ReadHeaderBlock(MessageHeaders);
    ParseMessageHeaders();
    TmsCustomMessage& m = Message();
    // A multipart message without MIME-Version is read as MIME too, as every
    // current reader does (the header is often left out by hand-made mail).
    const std::string ct = AsciiLower(GetHeaderValue(MessageHeaders, "Content-Type"));
    // `ct` is lowered here, so the boundary taken from it serves just to test that there is one.
    // Boundaries are case-sensitive, and the splitting reads the value from the unlowered header.
    const bool mime =
        GetHeaderValue(MessageHeaders, "MIME-VERSION").find("1.0") != std::string::npos ||
        (ct.find("multipart/") != std::string::npos && !GetHeaderParam("boundary", ct).empty());
    // The order inside matters: the lines are converted to UTF-8 before HTML is made into text,
    // and the note on capped parts is added last, since the HTML step replaces the whole body.
    auto finishBody = [&] {
        LinesToUtf8(bodyCharset_, m.Body());
        m.SetDeclaredCharset(declaredCharset_);
        if (htmlTextBody_) {
            // A lone text/html part reads as HTML inside multipart does: the body is the text
            // made from the HTML, and HtmlBody the HTML itself.
            std::string html;
            for (std::size_t i = 0; i < m.Body().size(); ++i) {
                if (i) html += '\n';
                html += m.Body()[i];
            }
            m.Body().clear();
            SplitLinesAnyEnd(HtmlToText(html), m.Body());
            if (m.Body().empty()) m.Body().emplace_back();
            m.SetHtmlBody(std::move(html));
        }
        if (capped_) {
            m.Body().push_back("");
            m.Body().push_back("This message has more than " + std::to_string(kMaxParts) +
                               " parts; the rest is kept whole as the attachment \"" +
                               kRemainingPartsName + "\".");
        }
    };
    try {
        if (mime)
            DecodeMime();
        else
            DecodePlain();
        finishBody();
    } catch (const EMessageParserError& e) {
        // Lines decoded before the error get the same charset treatment, and this has to happen
        // before StoreOriginal adds its own text, which must not go through the message's charset.
        finishBody();
        StoreOriginal(e.what());
    }
}

void TmsCustomDecoder::DecodeMime() {
    // With the header deleted the type below is empty, and the message goes to DecodeTextBody
    // unless another branch applies.
    if (GetHeaderValue(MessageHeaders, "X-Mailer") == "V Mailsystem R #0001")
        DeleteHeader(MessageHeaders, "Content-Type");  // that mailer's content type is not trusted
    std::string original = GetHeaderValue(MessageHeaders, "Content-type");
    std::string ct = AsciiLower(original);
    // The type decides the path: multipart is split, another non-text type becomes one attachment,
    // and text becomes the body unless it has a file name. So "text/plain; name=a.txt" ends as an
    // attachment and plain "text/plain", or no type at all, as the body.
    if (ct.find("multipart") != std::string::npos) {
        DecodeMultipart();
    } else if (!ct.empty() && ct.find("text/") == std::string::npos) {
        DecodeSinglePart();
    } else {
        std::string name = GetHeaderParam("name", original);
        // The name "cc:Mail" is treated like a missing file name, so such text stays in the body.
        if (!name.empty() && name != "cc:Mail")
            DecodeSinglePart();
        else
            DecodeTextBody();
    }
}

// --- the MIME tree ------------------------------------------------------------

namespace {

// Stands for "no node": the end of a walk up through the parents, and the answer when no body or
// HTML leaf is found.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The lines of a byte range: ends at CR LF, CR or LF, the last line needs no
// end; a line that begins with ".." loses its first "." (byte-stuffing, as in
// TLineStream).
class RangeLines {
  public:
    explicit RangeLines(std::string_view range) : range_(range) {}
    // Works like TLineStream::ReadLine on a part of the data, but has no terminator: a lone "." is
    // a line like any other here, even at the end of the range.
    bool Next(std::string_view& line) {
        const std::size_t size = range_.size();
        if (pos_ >= size) return false;
        const char* base = range_.data();
        // kUnknown is the largest value and so is not below pos_; it needs its own test to start
        // the first search.
        if (nextLf_ < pos_ || nextLf_ == kUnknown) {
            const void* lf = std::memchr(base + pos_, '\n', size - pos_);
            nextLf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
        }
        const void* cr = std::memchr(base + pos_, '\r', nextLf_ - pos_);
        if (cr) {
            auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
            line = range_.substr(pos_, at - pos_);
            pos_ = at + 1;
            if (pos_ == nextLf_) ++pos_;  // CR LF
        } else {
            line = range_.substr(pos_, nextLf_ - pos_);
            pos_ = nextLf_ + 1;
        }
        // A last line without LF leaves pos_ one past the size: "abc" gives 4. It is brought back
        // to 3 because AddPart uses Position() as an offset into the message.
        if (pos_ > size) pos_ = size;
        if (line.starts_with("..")) line.remove_prefix(1);
        return true;
    }
    // The offset of the next line in the range.
    std::size_t Position() const { return pos_; }

  private:
    static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    std::string_view range_;
    std::size_t pos_ = 0;
    std::size_t nextLf_ = kUnknown;  // the next LF at or after pos_ (or the size)
};

// The range with byte-stuffing undone, line ends as they came.
std::string Unstuffed(std::string_view range) {
    std::string out;
    out.reserve(range.size());
    bool lineStart = true;
    for (std::size_t i = 0; i < range.size(); ++i) {
        char c = range[i];
        if (lineStart && c == '.' && i + 1 < range.size() && range[i + 1] == '.') continue;
        out += c;
        // In CR LF the line starts after the LF, so a CR followed by LF does not count; a CR
        // standing alone does.
        lineStart = c == '\n' || (c == '\r' && !(i + 1 < range.size() && range[i + 1] == '\n'));
    }
    return out;
}

// RFC 822 section 3.2: a header field is a name of printable characters other
// than ":" followed by ":", or a continuation line beginning with white space.
bool IsHeaderLine(std::string_view line) {
    // The colon must come before any space: "Subject: x" is a header line, "Hello you: x" is not,
    // because the space is met first. An empty line is refused here and handled by AddPart itself.
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t') return true;
    for (char c : line) {
        if (c == ':') return true;
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return false;
    }
    return false;
}

std::string DispositionOf(const TmsHeaders& headers) {
    return AsciiLower(FirstToken(GetHeaderValue(headers, "Content-Disposition")));
}

}  // namespace

// Appends a node for the bytes from `begin` up to `end`, both offsets into the whole message, and
// returns its index. The parent must already be in nodes_. The push may move the list, so
// references into nodes_ do not survive this call; links and the split, closed and delimited flags
// are left to the caller.
std::size_t TmsCustomDecoder::AddPart(std::size_t parent, std::size_t begin, std::size_t end) {
    Node n;
    n.parent = parent;
    n.depth = nodes_[parent].depth + 1;
    n.begin = begin;
    n.end = end;
    const std::string_view range = reader_.Bytes().substr(begin, end - begin);
    // The header block ends at an empty line, or before the first line that is
    // no header line (a part whose text follows its headers without one).
    RangeLines lines(range);
    // The offset is noted before each line is read, so a line that is no header still belongs to
    // the body. In "A: b\r\n\r\ntext" it is 0, then 6; the empty line is then read and moves it to
    // 8. In "A: b\r\ntext" it stays at 6.
    std::size_t bodyAt = 0;
    std::string_view line;
    for (;;) {
        bodyAt = lines.Position();
        if (!lines.Next(line)) break;
        if (line.empty()) {
            bodyAt = lines.Position();
            break;
        }
        if (!IsHeaderLine(line)) break;
        n.headers.emplace_back(line);
    }
    n.bodyBegin = begin + bodyAt;
    n.contentType = GetHeaderValue(n.headers, "Content-Type");
    n.type = AsciiLower(FirstToken(n.contentType));
    // A type without "/" is treated like a missing one, so later comparisons can count on a full
    // "type/subtype" or a default.
    if (n.type.empty() || n.type.find('/') == std::string::npos) {
        // RFC 2046 section 5.1.5: the parts of a digest are messages.
        n.type = nodes_[parent].type == "multipart/digest" ? "message/rfc822" : "text/plain";
    }
    nodes_.push_back(std::move(n));
    return nodes_.size() - 1;
}

// Cuts the node into its parts and goes on into nested multiparts at once, so a part's own
// children follow it before its next sibling and index order is the order in the message. Nodes
// are reached by index throughout, since AddPart may move the list.
void TmsCustomDecoder::SplitMultipart(std::size_t index) {
    const std::string_view data = reader_.Bytes();
    const std::size_t bodyBegin = nodes_[index].bodyBegin;
    const std::size_t end = nodes_[index].end;
    const std::string boundary = GetHeaderParam("boundary", nodes_[index].contentType);
    // Without a boundary the node stays unsplit: a nested one is then kept whole as a leaf, while
    // DecodeMultipart raises an error for the root.
    if (boundary.empty()) return;
    const std::string delimiter = "--" + boundary;
    // The search ends with this node's range. As outer parts are cut first, an inner multipart
    // that lost its closing delimiter cannot run into its parent's later parts.
    const std::string_view area = data.substr(0, end);

    // RFC 2046 section 5.1.1: a delimiter line is "--" and the boundary at the
    // start of a line, then "--" for the last one, then only white space. A
    // line that merely begins with it (another boundary that shares its
    // beginning) is not one.
    struct Found {
        std::size_t lineStart;  // the delimiter line
        std::size_t next;       // the line after it
        bool close;
    };
    auto findDelimiter = [&](std::size_t from, Found& f) -> bool {
        PumpThrottle throttle;
        while (from < end) {
            std::size_t at = area.find(delimiter, from);
            if (at == std::string_view::npos) return false;
            throttle.Tick();
            // Moved on before the checks, so each rejected hit still brings the search forward.
            from = at + 1;
            // The start of the body counts as a line start. Testing it first also keeps data[at -
            // 1] from being read at offset 0.
            if (at != bodyBegin && data[at - 1] != '\n' && data[at - 1] != '\r') continue;
            std::size_t k = at + delimiter.size();
            bool close = false;
            if (k + 2 <= end && data[k] == '-' && data[k + 1] == '-') {
                close = true;
                k += 2;
            }
            while (k < end && (data[k] == ' ' || data[k] == '\t')) ++k;
            // For the boundary "abc", "--abc" and "--abc  " pass and "--abc--" closes, while
            // "--abcd" and "--abc--x" are refused because something other than a line end follows.
            if (k < end && data[k] != '\r' && data[k] != '\n') continue;
            // Steps over one line end, two bytes for CR LF and one otherwise, so that empty lines
            // after the delimiter remain part of the next part. At the end of the range `k` stays
            // there.
            if (k < end) k += data[k] == '\r' && k + 1 < end && data[k + 1] == '\n' ? 2 : 1;
            f = {at, k, close};
            return true;
        }
        return false;
    };

    Found f{};
    // Text before the first delimiter is skipped and belongs to no part.
    if (!findDelimiter(bodyBegin, f)) return;  // not a multipart after all
    nodes_[index].split = true;
    // A closing delimiter that comes first gives a split node without children, which BodyLeaf and
    // FirstLeaf have to allow for.
    if (f.close) {
        nodes_[index].closed = true;
        return;
    }
    for (;;) {
        const std::size_t partBegin = f.next;
        Found next{};
        const bool delimited = findDelimiter(partBegin, next);
        std::size_t partEnd = end;
        if (delimited) {
            // The line end before a delimiter belongs to the delimiter.
            partEnd = next.lineStart;
            // LF goes first and CR second, so CR LF is removed as a pair and a lone LF or CR
            // alone. The comparison with partBegin keeps an empty part from ending before it
            // starts.
            if (partEnd > partBegin && data[partEnd - 1] == '\n') --partEnd;
            if (partEnd > partBegin && data[partEnd - 1] == '\r') --partEnd;
        }
        // nodes_ also holds the root, so the test becomes true once kMaxParts parts exist, counted
        // over the whole tree with nested multiparts included. partsCapped_ marks the first part
        // not taken, and capped_ stops the callers up the recursion as well.
        if (nodes_.size() > kMaxParts) {
            capped_ = true;
            partsCapped_ = partBegin;
            return;
        }
        const std::size_t child = AddPart(index, partBegin, std::max(partBegin, partEnd));
        // The node is looked up again here because AddPart may have moved the list.
        nodes_[index].children.push_back(child);
        nodes_[child].delimited = delimited;
        // A multipart at the depth limit is not opened; it stays a leaf that DecodeLeafContent
        // keeps whole. The limit also bounds the recursion.
        if (nodes_[child].type.starts_with("multipart/") && nodes_[child].depth < kMaxDepth) {
            SplitMultipart(child);
            if (capped_) return;
        }
        // The part ran to the end of the range, so `closed` stays false; DecodeMultipart uses
        // these flags for its final checks.
        if (!delimited) return;
        if (next.close) {
            nodes_[index].closed = true;
            return;
        }
        f = next;
    }
}

// Follows the first child at each level. A split node without children is returned itself, so
// callers still test `split` on the result.
std::size_t TmsCustomDecoder::FirstLeaf(std::size_t index) const {
    while (nodes_[index].split && !nodes_[index].children.empty())
        index = nodes_[index].children.front();
    return index;
}

namespace {

bool IsAttachmentPart(const TmsHeaders& headers) {
    return DispositionOf(headers) == "attachment";
}

}  // namespace

// Finds the leaf shown as the message text by going down first children; an alternative is
// searched for plain text, then for HTML. With mixed 0, alternative 1, plain 2, html 3 and pdf 4,
// the walk goes 0, 1 and returns 2. A first leaf of another type, or one marked as attachment,
// gives kNone, and the message has no body leaf.
std::size_t TmsCustomDecoder::BodyLeaf() const {
    auto isText = [&](std::size_t i, std::string_view type) {
        const Node& n = nodes_[i];
        return !n.split && n.type == type && !IsAttachmentPart(n.headers);
    };
    std::size_t index = 0;
    while (nodes_[index].split) {
        const Node& n = nodes_[index];
        if (n.children.empty()) return kNone;
        if (n.type == "multipart/alternative") {
            for (std::size_t child : n.children) {
                // Each alternative is judged by its first leaf, so HTML wrapped in a
                // multipart/related with its pictures is found too.
                std::size_t leaf = FirstLeaf(child);
                if (isText(leaf, "text/plain")) return leaf;
            }
            // RFC 2046 section 5.1.4: the last alternative is the richest.
            for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
                std::size_t leaf = FirstLeaf(*it);
                if (isText(leaf, "text/html")) return leaf;
            }
        }
        index = n.children.front();
    }
    if (index == 0) return kNone;
    return isText(index, "text/plain") || isText(index, "text/html") ? index : kNone;
}

// Looks for the HTML twin of a plain body in the nearest multipart/alternative above it. When that
// one has none, the answer is kNone, even if a further alternative encloses it.
std::size_t TmsCustomDecoder::HtmlAlternative(std::size_t body) const {
    for (std::size_t up = nodes_[body].parent; up != kNone; up = nodes_[up].parent) {
        const Node& n = nodes_[up];
        if (n.type != "multipart/alternative") continue;
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
            std::size_t leaf = FirstLeaf(*it);
            const Node& l = nodes_[leaf];
            if (!l.split && l.type == "text/html" && !IsAttachmentPart(l.headers)) return leaf;
        }
        return kNone;
    }
    return kNone;
}

// Decodes one leaf into `out` for attachments, HTML and encoded text. The charset is left alone.
// The codecs may raise errors of several kinds, which the callers turn into EMessageParserError.
void TmsCustomDecoder::DecodeLeafContent(const Node& leaf, std::string& out) {
    const std::string_view data = reader_.Bytes();
    if (leaf.type.starts_with("multipart/")) {
        // A multipart below the depth limit, or one without delimiters: kept
        // whole, headers and all, so that it can be read on its own.
        out = Unstuffed(data.substr(leaf.begin, leaf.end - leaf.begin));
        return;
    }
    const std::string_view range = data.substr(leaf.bodyBegin, leaf.end - leaf.bodyBegin);
    const Cte cte = CteOf(leaf.headers);
    out.reserve(ContentEstimate(cte, range.size()));
    // The advice concerns the reserved buffer, so it follows the reserve and comes before the
    // first byte is written.
    AdviseHugePages(out.data(), out.capacity());
    RangeLines lines(range);
    std::string_view line;
    TmsBody qpLines;
    PumpThrottle throttle;
    while (lines.Next(line)) {
        throttle.Tick();
        switch (cte) {
            case Cte::Base64:
                // Each line is decoded by itself, so a group of four characters is not carried
                // over a line end.
                if (!line.empty()) DecodeBase64To(out, line);
                break;
            case Cte::UU:
                // The "begin" and "end" lines carry no data. They are skipped and do not stop the
                // loop, so several files in one part run together in `out`.
                if (!line.empty() && !IsUUBegin(line) && !IsUUEnd(line)) out += DecodeUU(line);
                break;
            case Cte::QuotedPrintable:
                // Soft line breaks join neighbouring lines, so these are collected and decoded
                // together after the loop.
                qpLines.emplace_back(line);
                break;
            case Cte::SevenBit:
                out.append(line);
                // Each line gets CR LF, whatever ended it in the message, and so does a last line
                // that had no end.
                out.append("\r\n");
                break;
        }
    }
    if (cte == Cte::QuotedPrintable) {
        TMemoryStream stream;
        TQuotedPrintable(stream, qpLines).Decode();
        out = std::move(stream.Data());
    }
}

// Fills the body with lines still in the part's own charset; bodyCharset_ tells finishBody what to
// convert from. Seven-bit and quoted-printable text is split into lines before decoding, Base64
// and UU after it, since their line ends lie inside the encoded data.
void TmsCustomDecoder::DecodeBodyLeaf(const Node& leaf) {
    TmsCustomMessage& m = Message();
    const std::string charset = CharsetOf(leaf.contentType);
    if (EqualNoCase(charset, "iso-2022-jp")) m.SetCharSet(csISO2022jp);
    const Cte cte = CteOf(leaf.headers);
    if (cte == Cte::QuotedPrintable) m.SetCharSet(csISO8859);
    bodyCharset_ = charset;
    declaredCharset_ = charset;
    TmsBody& body = m.Body();
    body.clear();
    const std::string_view data = reader_.Bytes();
    if (cte == Cte::SevenBit) {
        RangeLines lines(data.substr(leaf.bodyBegin, leaf.end - leaf.bodyBegin));
        std::string_view line;
        while (lines.Next(line)) body.emplace_back(line);
    } else if (cte == Cte::QuotedPrintable) {
        RangeLines lines(data.substr(leaf.bodyBegin, leaf.end - leaf.bodyBegin));
        std::string_view line;
        while (lines.Next(line)) body.emplace_back(line);
        // A paragraph beyond the codec's limit is an error of the message text.
        DecodeQPLines(body);
    } else {
        // Text in Base64 (many clients send UTF-8 text so) is decoded into the body.
        std::string bytes;
        try {
            DecodeLeafContent(leaf, bytes);
        } catch (const EMessageParserError&) {
            // This handler has to stand before the general one, which would replace the specific
            // message with the attachment text. Turning other exceptions into EMessageParserError
            // lets DecodeMessage keep the original message.
            throw;
        } catch (const std::exception&) {
            throw EMessageParserError(MessageText(msg::AttachmentDecode));
        }
        SplitLinesAnyEnd(bytes, body);
    }
    if (body.empty()) body.emplace_back();
}

std::string TmsCustomDecoder::DecodeHtmlLeaf(const Node& leaf) {
    std::string bytes;
    try {
        DecodeLeafContent(leaf, bytes);
    } catch (const EMessageParserError&) {
        throw;
    } catch (const std::exception&) {
        throw EMessageParserError(MessageText(msg::AttachmentDecode));
    }
    const std::string charset = CharsetOf(leaf.contentType);
    if (!charset.empty() && !(IsAscii(bytes) && AsciiLower(charset).find("utf-16") == std::string::npos)) {
        std::string converted;
        // With an unknown charset the decoded bytes are returned unconverted.
        if (ToUtf8(charset, bytes, converted) != CharsetResult::Unknown) bytes = std::move(converted);
    }
    return bytes;
}

// The name comes from the "name" parameter, then from "filename", then, for a forwarded message,
// from its subject, and last from a number. The item joins the message at the very end, so one
// whose content fails to decode is dropped.
void TmsCustomDecoder::AddLeafAttachment(const Node& leaf) {
    TmsCustomMessage& m = Message();
    auto a = std::make_unique<TmsAttItem>();
    const std::string charset = CharsetOf(leaf.contentType);
    const bool isMessage = leaf.type == "message/rfc822";
    SetReceivedName(*a, GetHeaderParam("name", leaf.contentType), charset);
    if (a->FileName().empty()) {
        SetReceivedName(
            *a, GetHeaderParam("filename", GetHeaderValue(leaf.headers, "Content-Disposition")),
            charset);
    }
    if (isMessage) {
        // A forwarded message: named after its subject, kept as a message file.
        std::string name = a->FileName();
        if (name.empty()) {
            TmsHeaders inner;
            RangeLines lines(reader_.Bytes().substr(leaf.bodyBegin, leaf.end - leaf.bodyBegin));
            std::string_view line;
            while (lines.Next(line) && !line.empty() && inner.size() < 1000) inner.emplace_back(line);
            name = GetHeaderValue(inner, "Subject");
            // SafeFileName cuts at the last separator, so they are replaced first: the subject
            // "Re: a/b" gives "Re: a-b" and not just "b".
            for (char& c : name)
                if (c == '/' || c == '\\') c = '-';
            name = SafeFileName(name);
            if (name.empty()) name = "att." + std::to_string(m.Attachments().Count());
        }
        // Four characters are held back for ".eml", so the suffix survives the length limit.
        if (!AsciiLower(name).ends_with(".eml")) name = LimitText(name, MaxShortText - 4) + ".eml";
        a->SetFileName(name);
    }
    if (a->FileName().empty()) {
        const bool alternative =
            leaf.parent != kNone && nodes_[leaf.parent].type == "multipart/alternative";
        // The number is the count of attachments already stored, so the first unnamed part of a
        // message without others is "att.0", or "_alt.0" inside an alternative.
        a->SetFileName(std::string(alternative ? "_alt." : "att.") +
                       std::to_string(m.Attachments().Count()));
        // An unnamed part keeps its own type; a named one takes the type the
        // file-type table gives its name, as a single part does.
        a->SetContentType(leaf.type);
    }
    if (isMessage) a->SetContentType("message/rfc822");
    a->SetTransferEncoding(isMessage ? aeSevenBit : AttEncodingOf(CteOf(leaf.headers)));

    // The ID is kept without its brackets, so "<a@b>" becomes "a@b".
    std::string id = GetHeaderValue(leaf.headers, "Content-ID");
    std::string_view idView = id;
    while (!idView.empty() && (idView.front() == ' ' || idView.front() == '<')) idView.remove_prefix(1);
    while (!idView.empty() && (idView.back() == ' ' || idView.back() == '>')) idView.remove_suffix(1);
    a->SetContentID(idView);
    const std::string disposition = DispositionOf(leaf.headers);
    bool inRelated = false;
    // The whole chain of parents is checked, so a picture nested deeper inside a multipart/related
    // counts as well.
    for (std::size_t up = leaf.parent; up != kNone && !inRelated; up = nodes_[up].parent)
        inRelated = nodes_[up].type == "multipart/related";
    // Without a disposition, a part is inline when it lies in a multipart/related and has an ID by
    // which the HTML can refer to it. A stated disposition other than "inline" rules that out.
    a->SetInline(disposition == "inline" || (disposition.empty() && inRelated && !idView.empty()));

    try {
        DecodeLeafContent(leaf, a->Content().Data());
        a->Content().SetPosition(0);
    } catch (const EMessageParserError&) {
        throw;
    } catch (const std::exception&) {
        throw EMessageParserError(MessageText(msg::AttachmentDecode));
    }
    m.Attachments().Add(std::move(a));
}

// Keeps the unread rest as text from the start of the first part not taken, delimiter lines and
// part headers included, up to the end of the root's range.
void TmsCustomDecoder::AddRemainingParts(std::size_t begin) {
    auto a = std::make_unique<TmsAttItem>();
    a->SetFileName(kRemainingPartsName);
    a->SetContentType("text/plain");
    a->SetTransferEncoding(aeSevenBit);
    const std::string_view data = reader_.Bytes();
    a->Content().Data() = Unstuffed(data.substr(begin, nodes_[0].end - begin));
    Message().Attachments().Add(std::move(a));
}

// Builds the root node from the message headers, splits it, then decodes the leaves in message
// order. The reader must stand just after the header block, since its position becomes the start
// of the root's body.
void TmsCustomDecoder::DecodeMultipart() {
    TmsCustomMessage& m = Message();
    const std::string_view data = reader_.Bytes();
    Node root;
    root.headers = MessageHeaders;
    root.contentType = GetHeaderValue(MessageHeaders, "Content-Type");
    root.type = AsciiLower(FirstToken(root.contentType));
    // The reader's position can be one past the size when the headers run to the end of the data;
    // limiting it keeps the later substr calls and subtractions in range.
    root.bodyBegin = std::min(reader_.Position(), data.size());
    root.end = data.size();
    // The "." that ends a saved POP3 message is not part of the MIME body.
    for (std::string_view end : {"\r\n.\r\n", "\n.\n", "\r\n.", "\n."}) {
        if (data.size() - root.bodyBegin >= end.size() && data.ends_with(end)) {
            // The line end before the dot stays in the body: for "x\r\n.\r\n", 6 bytes, the end is
            // 6 - 5 + 2 = 3, just after "x\r\n".
            root.end = data.size() - end.size() + (end.front() == '\r' ? 2 : 1);
            break;
        }
    }
    nodes_.clear();
    nodes_.push_back(std::move(root));
    SplitMultipart(0);
    // This reference is taken after the splitting, because nodes_ no longer grows from here on.
    const Node& top = nodes_[0];
    if (!top.split) throw EMessageParserError(MessageText(msg::NoBoundary));

    const std::size_t body = BodyLeaf();
    std::size_t htmlAlternative = kNone;
    if (body != kNone && nodes_[body].type == "text/plain") htmlAlternative = HtmlAlternative(body);
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        if (n.split) continue;
        if (i == body) {
            if (n.type == "text/plain") {
                DecodeBodyLeaf(n);
            } else {
                // bodyCharset_ is not set here: the charset was this leaf's concern in
                // DecodeHtmlLeaf, and setting it would make finishBody convert the text a second
                // time.
                declaredCharset_ = CharsetOf(n.contentType);
                std::string html = DecodeHtmlLeaf(n);
                SplitLinesAnyEnd(HtmlToText(html), m.Body());
                if (m.Body().empty()) m.Body().emplace_back();
                m.SetHtmlBody(std::move(html));
            }
            continue;
        }
        // The HTML alternative is stored twice, as HtmlBody and, like other leaves, as an
        // attachment.
        if (i == htmlAlternative) m.SetHtmlBody(DecodeHtmlLeaf(n));
        AddLeafAttachment(n);
    }
    if (capped_) AddRemainingParts(partsCapped_);

    // The message had only its text.
    if (top.children.size() == 1 && top.children[0] == body && nodes_[body].type == "text/plain" &&
        top.closed)
        m.SetContentType(FirstToken(nodes_[body].contentType.empty() ? "text/plain"
                                                                      : nodes_[body].contentType));
    // These checks come after the decoding, so when one raises, the body and attachments found so
    // far stay in the message beside the original. They are skipped for a capped message, whose
    // splitting stopped before its closing delimiter could be seen.
    if (!capped_ && !top.children.empty()) {
        const Node& last = nodes_[top.children.back()];
        // A lone text part running to the end of the data: no delimiter closed it.
        if (top.children.size() == 1 && !last.split && !last.delimited)
            throw EMessageParserError(MessageText(msg::NoBoundary));
        // A nested multipart closed, but the message's own delimiter never came.
        if (last.split && last.closed && !last.delimited)
            throw EMessageParserError(MessageText(msg::NoClosingBoundary));
    }
}

// The whole body becomes one attachment, read through the line reader from just after the headers.
// As in AddLeafAttachment, the item is added last, so a failed decode leaves none behind.
void TmsCustomDecoder::DecodeSinglePart() {
    TmsCustomMessage& m = Message();
    std::string ct = GetHeaderValue(MessageHeaders, "Content-type");
    if (ct.empty()) throw EMessageParserError(MessageText(msg::MissingContentType));
    auto a = std::make_unique<TmsAttItem>();
    const std::string charset = CharsetOf(ct);
    const std::string type = FirstToken(ct);
    SetReceivedName(*a, GetHeaderParam("name", ct), charset);
    a->SetContentType(type);
    const Cte cte = CteOf(MessageHeaders);
    const TAttEncoding enc = AttEncodingOf(cte);
    a->SetTransferEncoding(enc);
    if (a->FileName().empty()) {
        SetReceivedName(
            *a, GetHeaderParam("filename", GetHeaderValue(MessageHeaders, "Content-Disposition")),
            charset);
        if (a->FileName().empty()) a->SetFileName("att." + std::to_string(m.Attachments().Count()));
        a->SetTransferEncoding(enc);
        a->SetContentType(type);
    }

    try {
        std::string& out = a->Content().Data();
        out.reserve(ContentEstimate(cte, reader_.Remaining({})));
        AdviseHugePages(out.data(), out.capacity());
        TmsBody qpLines;
        std::string_view line;
        PumpThrottle throttle;
        while (reader_.ReadLine(line)) {
            throttle.Tick();
            // `continue` goes on to the next line, whereas `break` leaves the switch and reaches
            // the `break` after it, which ends the loop. Base64 and UU take that way out at a "."
            // line, since the dot would raise an error in the Base64 decoder.
            switch (cte) {
                case Cte::Base64:
                    if (line == ".") break;
                    if (!line.empty()) DecodeBase64To(out, line);
                    continue;
                case Cte::UU:
                    if (line == ".") break;
                    if (!line.empty() && !IsUUBegin(line) && !IsUUEnd(line)) out += DecodeUU(line);
                    continue;
                case Cte::QuotedPrintable:
                    qpLines.emplace_back(line);
                    continue;
                case Cte::SevenBit:
                    out.append(line);
                    out.append("\r\n");
                    continue;
            }
            break;  // the line "." of an encoded body
        }
        if (cte == Cte::QuotedPrintable) TQuotedPrintable(a->Content(), qpLines).Decode();
        a->Content().SetPosition(0);
    } catch (const EMessageParserError&) {
        throw;
    } catch (const std::exception&) {
        throw EMessageParserError(MessageText(msg::AttachmentDecode));
    }
    m.Attachments().Add(std::move(a));
}

// Reads the body as text, leaving charset conversion and the HTML step to finishBody through the
// fields set here. If a uuencoded file turns up, what was read is dropped and DecodePlain takes
// over.
void TmsCustomDecoder::DecodeTextBody() {
    TmsCustomMessage& m = Message();
    const std::string ct = GetHeaderValue(MessageHeaders, "Content-Type");
    std::string t = AsciiLower(FirstToken(ct));
    if (t == "text/html") {
        m.SetContentType("text/html");
        htmlTextBody_ = true;  // the body lines are HTML: HtmlBody gets them too
    }
    if (t == "text/rtf") m.SetContentType("text/rtf");
    bodyCharset_ = CharsetOf(ct);
    declaredCharset_ = bodyCharset_;

    TmsBody& body = m.Body();
    body.clear();
    std::string cte = AsciiLower(GetHeaderValue(MessageHeaders, "Content-Transfer-Encoding"));
    bool qp =
        cte == "quoted-printable" ||
        AsciiLower(GetHeaderValue(MessageHeaders, "X-MIME-Autoconverted")).find("quoted-printable") !=
            std::string::npos;
    bool b64 = cte == "base64";
    if (EqualNoCase(GetHeaderParam("CharSet", ct), "iso-2022-jp")) m.SetCharSet(csISO2022jp);
    if (qp) m.SetCharSet(csISO8859);

    std::string_view line;
    PumpThrottle throttle;
    if (!b64) {
        bool uuBegin = false;
        while (reader_.ReadLine(line)) {
            throttle.Tick();
            if (reader_.AtTerminator()) break;  // the "." that ends a saved POP3 message
            body.emplace_back(line);
            if (IsUUBegin(line)) {
                uuBegin = true;
                break;
            }
        }
        if (uuBegin) {
            // A uuencoded file inside a MIME text: read the message again as a UU message.
            reader_.Rewind();
            htmlTextBody_ = false;
            body.clear();
            if (auto* msg = dynamic_cast<TmsMessage*>(&m)) {
                // The headers are about to be parsed a second time, so the address lists are
                // emptied to start that pass afresh.
                msg->Recipients().Clear();
                msg->CC().Clear();
                msg->BCC().Clear();
            }
            ReadHeaderBlock(MessageHeaders);
            ParseMessageHeaders();
            DecodePlain();
            return;
        }
        if (qp) DecodeQPLines(body);
        return;
    }
    std::string bytes;
    while (reader_.ReadLine(line)) {
        throttle.Tick();
        // The "." line is skipped because the dot lies outside the Base64 alphabet and would raise
        // an error.
        if (!line.empty() && line != ".") DecodeBase64To(bytes, line);
    }
    SplitLinesAnyEnd(bytes, body);
}

// Takes lines as body text, without transfer decoding, up to the terminator or the first "begin"
// line; from there DecodeUUFiles reads the rest of the data.
void TmsCustomDecoder::DecodePlain() {
    TmsCustomMessage& m = Message();
    bodyCharset_ = CharsetOf(GetHeaderValue(MessageHeaders, "Content-Type"));
    declaredCharset_ = bodyCharset_;
    std::string_view line;
    PumpThrottle throttle;
    while (reader_.ReadLine(line)) {
        throttle.Tick();
        if (reader_.AtTerminator()) break;  // the "." that ends a saved POP3 message
        if (IsUUBegin(line)) {
            m.SetEncoding(meUU);
            DecodeUUFiles(line);
            return;
        }
        m.Body().emplace_back(line);
    }
}

void TmsCustomDecoder::DecodeUUFiles(std::string_view beginLine) {
    TmsCustomMessage& m = Message();
    PumpThrottle throttle;
    std::string_view line = beginLine;
    // On each turn `line` holds a "begin" line. The flag is set by a failed read, so a "begin"
    // that is the very last line still gives an attachment, an empty one.
    while (!reader_.EndOfData()) {
        auto a = std::make_unique<TmsAttItem>();
        a->SetFileName(SafeFileName(UUFileName(line)));
        if (a->FileName().empty()) a->SetFileName("att." + std::to_string(m.Attachments().Count()));
        try {
            std::string& out = a->Content().Data();
            while (reader_.ReadLine(line)) {
                throttle.Tick();
                if (IsUUEnd(line)) break;
                if (!line.empty()) out += DecodeUU(line);
            }
            a->Content().SetPosition(0);
        } catch (const std::exception&) {
            // Any failure here, a bad character included, is reported with the attachment text.
            // Files decoded earlier stay in the message; the current one is dropped.
            throw EMessageParserError(MessageText(msg::AttachmentDecode));
        }
        m.Attachments().Add(std::move(a));
        // Text between and after the files is not kept.
        while (reader_.ReadLine(line) && !IsUUBegin(line)) throttle.Tick();
    }
}

// Adds to the body and attachments already decoded instead of replacing them, so the reader sees
// the partial result, the reason and the full source.
void TmsCustomDecoder::StoreOriginal(const std::string& text) {
    TmsCustomMessage& m = Message();
    m.Body().emplace_back("The following error has been occured while processing the message:");
    m.Body().emplace_back(text);
    m.Body().emplace_back("The original message will be stored as an attachment");
    try {
        auto a = std::make_unique<TmsAttItem>();
        a->SetFileName("original.eml");
        a->SetTransferEncoding(aeSevenBit);
        a->SetContentType("message/rfc822");
        // The bytes are copied raw, with headers and byte-stuffing as they came.
        a->Content().Data().assign(reader_.Bytes());
        m.Attachments().Add(std::move(a));
    } catch (const std::exception&) {
        // The error text is in the body; the copy is a courtesy.
    }
}

// --- TmsMessageDecoder ------------------------------------------------------

void TmsMessageDecoder::ParseMessageHeaders() {
    // Runs after each ReadHeaderBlock of the whole message, so MessageHeaders is filled by then; a
    // message re-read for UU files passes through here twice.
    Message().ParseHeaders(MessageHeaders);
}

}  // namespace zp
