#include "mail/msdecoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mail/mscoding.h"
#include "util/charset.h"
#include "util/errors.h"
#include "util/hugepages.h"
#include "util/pump.h"
#include "util/text.h"

namespace zp {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// RFC 2046 section 5.1.1: a delimiter line may carry white space after the boundary.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decodes quoted-printable lines into text lines (RFC 2045 section 6.7).
void DecodeQPLines(TmsBody& lines) {
    TMemoryStream out;
    TQuotedPrintable(out, lines).Decode();
    SplitLinesAnyEnd(out.Data(), lines);
}

enum class Cte { SevenBit, Base64, UU, QuotedPrintable };

Cte CteOf(const TmsHeaders& headers) {
    std::string cte = AsciiLower(GetHeaderValue(headers, "Content-Transfer-Encoding"));
    if (cte == "base64") return Cte::Base64;
    if (cte.starts_with("x-uue")) return Cte::UU;
    if (cte == "quoted-printable") return Cte::QuotedPrintable;
    return Cte::SevenBit;
}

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
    return cte == Cte::Base64 || cte == Cte::UU ? encoded / 4 * 3 + 3 : encoded;
}

bool IsUUEnd(std::string_view line) {
    return line == "`" || EqualNoCase(line, "end");
}

}  // namespace

// --- TLineStream ------------------------------------------------------------

TLineStream::TLineStream(TStream& stream) {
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

void TLineStream::Rewind() {
    pos_ = 0;
    nextLf_ = 0;
    lfKnown_ = false;
    endOfData_ = false;
    atTerminator_ = false;
}

bool TLineStream::ReadLine(std::string_view& line) {
    const std::size_t size = bytes_.size();
    atTerminator_ = false;
    if (pos_ >= size) {
        static constexpr char kEnd[] = "\xff\xff\xff\xff";
        line = std::string_view(kEnd, 4);
        endOfData_ = true;
        return false;
    }
    const char* base = bytes_.data();
    if (!lfKnown_ || nextLf_ < pos_) {
        lfKnown_ = true;
        const void* lf = std::memchr(base + pos_, '\n', size - pos_);
        nextLf_ = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : size;
    }
    const void* cr = std::memchr(base + pos_, '\r', nextLf_ - pos_);
    if (cr) {
        auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
        line = bytes_.substr(pos_, at - pos_);
        pos_ = at + 1;
        if (pos_ == nextLf_) ++pos_;  // CR LF
    } else {
        line = bytes_.substr(pos_, nextLf_ - pos_);
        pos_ = nextLf_ + 1;
    }
    if (line.starts_with("..")) {
        line.remove_prefix(1);  // byte-stuffed (RFC 1939 section 3)
    } else if (line == "." && pos_ >= size) {
        atTerminator_ = true;
    }
    return true;
}

std::size_t TLineStream::Remaining(std::string_view delimiter) const {
    if (pos_ >= bytes_.size()) return 0;
    std::string_view rest = bytes_.substr(pos_);
    if (delimiter.empty()) return rest.size();
    // The delimiter at the start of a line (RFC 2046 section 5.1.1).
    for (std::size_t at = 0;;) {
        const void* hit = std::memchr(rest.data() + at, delimiter[0], rest.size() - at);
        if (!hit) return rest.size();
        at = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        if ((at == 0 || rest[at - 1] == '\n' || rest[at - 1] == '\r') &&
            rest.substr(at).starts_with(delimiter))
            return at;
        ++at;
    }
}

// --- helpers ----------------------------------------------------------------

std::string SafeFileName(std::string_view name) {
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
    if (out == "." || out == "..") return {};
    return LimitText(out);
}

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
    const bool asciiBased =
        name.find("2022") == std::string::npos && name.find("utf-7") == std::string::npos &&
        name.find("utf-16") == std::string::npos && name.find("utf-32") == std::string::npos &&
        name.find("ucs") == std::string::npos;
    if (asciiBased && IsAscii(joined)) return;
    std::string out;
    if (ToUtf8(charset, joined, out) == CharsetResult::Unknown) return;
    lines.clear();
    std::size_t start = 0;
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
    if (name.find("=?") != std::string::npos) {
        name =
            DecodeWords(name);  // RFC 2047 words inside a quoted parameter, as mailers write them
    } else if (!IsAscii(name) && !charset.empty()) {
        std::string converted;
        if (ToUtf8(charset, name, converted) != CharsetResult::Unknown) name = converted;
    }
    item.SetFileName(SafeFileName(name));
}

// --- TmsCustomDecoder -------------------------------------------------------

void TmsCustomDecoder::ReadHeaderBlock(TmsHeaders& headers) {
    headers.clear();
    std::string_view line;
    while (reader_.ReadLine(line) && !line.empty()) headers.emplace_back(line);
}

bool TmsCustomDecoder::IsDelimiter(std::string_view line) const {
    return TrimRight(line) == Boundary;
}

bool TmsCustomDecoder::IsCloseDelimiter(std::string_view line) const {
    line = TrimRight(line);
    return line.size() == Boundary.size() + 2 && line.starts_with(Boundary) && line.ends_with("--");
}

void TmsCustomDecoder::SkipToBoundary(int code, bool prefix) {
    std::string_view line;
    PumpThrottle throttle;
    while (reader_.ReadLine(line)) {
        throttle.Tick();
        if (prefix ? line.starts_with(Boundary) : IsDelimiter(line)) {
            lastLine_ = line;
            return;
        }
    }
    throw EMessageParserError(MessageText(code));
}

void TmsCustomDecoder::DecodeMessage() {
    ReadHeaderBlock(MessageHeaders);
    ParseMessageHeaders();
    TmsCustomMessage& m = Message();
    try {
        if (GetHeaderValue(MessageHeaders, "MIME-VERSION").find("1.0") != std::string::npos)
            DecodeMime();
        else
            DecodePlain();
        LinesToUtf8(bodyCharset_, m.Body());
    } catch (const EMessageParserError& e) {
        LinesToUtf8(bodyCharset_, m.Body());
        StoreOriginal(e.what());
    }
}

void TmsCustomDecoder::DecodeMime() {
    if (GetHeaderValue(MessageHeaders, "X-Mailer") == "V Mailsystem R #0001")
        DeleteHeader(MessageHeaders, "Content-Type");  // that mailer's content type is not trusted
    std::string original = GetHeaderValue(MessageHeaders, "Content-type");
    std::string ct = AsciiLower(original);
    if (ct.find("multipart/alternative") != std::string::npos) {
        TopAlternative = true;
        DecodeMultipart();
    } else if (ct.find("multipart") != std::string::npos) {
        DecodeMultipart();
    } else if (!ct.empty() && ct.find("text/") == std::string::npos) {
        DecodeSinglePart();
    } else {
        std::string name = GetHeaderParam("name", original);
        if (!name.empty() && name != "cc:Mail")
            DecodeSinglePart();
        else
            DecodeTextBody();
    }
}

void TmsCustomDecoder::DecodeMultipart() {
    Boundary = "--" + GetHeaderParam("Boundary", GetHeaderValue(MessageHeaders, "Content-Type"));
    SkipToBoundary(msg::NoBoundary, false);
    DecodeFirstPart();
    DecodeParts();
}

void TmsCustomDecoder::DecodeFirstPart() {
    TmsCustomMessage& m = Message();
    ReadHeaderBlock(PartHeaders);
    std::string ct = GetHeaderValue(PartHeaders, "Content-Type");
    if (EqualNoCase(GetHeaderParam("CharSet", ct), "iso-2022-jp")) m.SetCharSet(csISO2022jp);

    if (AsciiLower(ct).find("multipart/alternative") != std::string::npos) {
        InnerAlternative = true;
        OuterBoundary = Boundary;
        Boundary = "--" + GetHeaderParam("boundary", ct);
        SkipToBoundary(msg::NoBoundary, false);
        ReadHeaderBlock(PartHeaders);
    }
    bodyCharset_ = CharsetOf(GetHeaderValue(PartHeaders, "Content-Type"));

    std::string cte = AsciiLower(GetHeaderValue(PartHeaders, "Content-Transfer-Encoding"));
    if (cte == "base64" && m.CharSet() != csISO2022jp) {
        // Base64 text is kept as it came: the part becomes the first attachment.
        PartHeaders.push_back("Content-Transfer-Encoding: Base64");
        firstPartIsAttachment_ = true;
        return;
    }
    TmsBody& body = m.Body();
    body.clear();
    if (cte == "quoted-printable") m.SetCharSet(csISO8859);

    std::string_view line;
    bool ended = false;  // a delimiter ended the part
    PumpThrottle throttle;
    if (cte != "base64") {
        while (reader_.ReadLine(line)) {
            throttle.Tick();
            if (IsDelimiter(line) || IsCloseDelimiter(line)) {
                ended = true;
                break;
            }
            body.emplace_back(line);
        }
        // The line end before a delimiter belongs to the delimiter (RFC 2046
        // section 5.1.1): an empty line right before it is not text.
        if (ended && !body.empty() && body.back().empty()) body.pop_back();
        if (body.empty()) body.emplace_back();
        if (cte == "quoted-printable") DecodeQPLines(body);
    } else {
        std::string bytes;
        while (reader_.ReadLine(line)) {
            throttle.Tick();
            if (line.starts_with(Boundary)) {
                ended = true;
                break;
            }
            if (!line.empty()) DecodeBase64To(bytes, line);
        }
        SplitLinesAnyEnd(bytes, body);
    }

    if (ended && IsCloseDelimiter(line)) {
        m.SetContentType(FirstToken(GetHeaderValue(PartHeaders, "Content-Type")));
        if (!InnerAlternative) {
            while (reader_.ReadLine(line)) {
            }
            return;
        }
        // The nested alternative held only the text: the outer parts follow.
        InnerAlternative = false;
        Boundary = OuterBoundary;
        SkipToBoundary(msg::NoClosingBoundary, true);
        if (IsCloseDelimiter(lastLine_)) {
            while (reader_.ReadLine(line)) {
            }
        }
        return;
    }
    if (!ended) throw EMessageParserError(MessageText(msg::NoBoundary));
}

void TmsCustomDecoder::DecodeParts() {
    TmsCustomMessage& m = Message();
    PumpThrottle throttle;
    bool first = true;
    while (!reader_.EndOfData()) {
        if (!(first && firstPartIsAttachment_)) {
            ReadHeaderBlock(PartHeaders);
            if (reader_.EndOfData() && PartHeaders.empty()) break;  // nothing after the delimiter
        }
        first = false;

        auto a = std::make_unique<TmsAttItem>();
        std::string ct = GetHeaderValue(PartHeaders, "Content-type");
        if (ct.empty()) ct = "text/plain";
        const std::string charset = CharsetOf(ct);
        const std::string type = FirstToken(ct);
        a->SetContentType(type);
        SetReceivedName(*a, GetHeaderParam("name", ct), charset);
        const Cte cte = CteOf(PartHeaders);
        const TAttEncoding enc = AttEncodingOf(cte);
        a->SetTransferEncoding(enc);
        if (a->FileName().empty()) {
            SetReceivedName(
                *a, GetHeaderParam("filename", GetHeaderValue(PartHeaders, "Content-Disposition")),
                charset);
            a->SetTransferEncoding(enc);
            if (a->FileName().empty()) {
                a->SetFileName(std::string(InnerAlternative || TopAlternative ? "_alt." : "att.") +
                               std::to_string(m.Attachments().Count()));
                a->SetTransferEncoding(enc);
                a->SetContentType(type);
            }
        }

        std::string_view line;
        bool delimited = false;
        try {
            std::string& out = a->Content().Data();
            out.reserve(ContentEstimate(cte, reader_.Remaining(Boundary)));
            AdviseHugePages(out.data(), out.capacity());
            TmsBody qpLines;
            std::size_t blankLines = 0;  // 7 bit empty lines not yet appended
            while (reader_.ReadLine(line)) {
                throttle.Tick();
                if (line.starts_with(Boundary)) {
                    delimited = true;
                    break;
                }
                switch (cte) {
                    case Cte::Base64:
                        if (!line.empty()) DecodeBase64To(out, line);
                        break;
                    case Cte::UU:
                        if (!line.empty() && !IsUUBegin(line) && !IsUUEnd(line))
                            out += DecodeUU(line);
                        break;
                    case Cte::QuotedPrintable:
                        qpLines.emplace_back(line);
                        break;
                    case Cte::SevenBit:
                        if (line.empty()) {
                            ++blankLines;
                            break;
                        }
                        for (; blankLines; --blankLines) out.append("\r\n");
                        out.append(line);
                        out.append("\r\n");
                        break;
                }
            }
            // The line end before a delimiter belongs to the delimiter (RFC 2046
            // section 5.1.1): an empty line right before it is not content.
            if (delimited && blankLines) --blankLines;
            for (; blankLines; --blankLines) out.append("\r\n");
            if (delimited && !qpLines.empty() && qpLines.back().empty()) qpLines.pop_back();
            if (cte == Cte::QuotedPrintable) TQuotedPrintable(a->Content(), qpLines).Decode();
            a->Content().SetPosition(0);
        } catch (const EMessageParserError&) {
            throw;
        } catch (const std::exception&) {
            throw EMessageParserError(MessageText(msg::AttachmentDecode));
        }
        m.Attachments().Add(std::move(a));

        if (delimited && !IsCloseDelimiter(line)) continue;
        if (!InnerAlternative) break;
        // The nested alternative is over; the outer parts follow.
        InnerAlternative = false;
        Boundary = OuterBoundary;
        SkipToBoundary(msg::NoClosingBoundary, true);
        if (IsCloseDelimiter(lastLine_)) break;
    }
}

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

void TmsCustomDecoder::DecodeTextBody() {
    TmsCustomMessage& m = Message();
    const std::string ct = GetHeaderValue(MessageHeaders, "Content-Type");
    std::string t = AsciiLower(FirstToken(ct));
    if (t == "text/html") m.SetContentType("text/html");
    if (t == "text/rtf") m.SetContentType("text/rtf");
    bodyCharset_ = CharsetOf(ct);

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
            body.clear();
            if (auto* msg = dynamic_cast<TmsMessage*>(&m)) {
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
        if (!line.empty() && line != ".") DecodeBase64To(bytes, line);
    }
    SplitLinesAnyEnd(bytes, body);
}

void TmsCustomDecoder::DecodePlain() {
    TmsCustomMessage& m = Message();
    bodyCharset_ = CharsetOf(GetHeaderValue(MessageHeaders, "Content-Type"));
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
            throw EMessageParserError(MessageText(msg::AttachmentDecode));
        }
        m.Attachments().Add(std::move(a));
        // Text between and after the files is not kept.
        while (reader_.ReadLine(line) && !IsUUBegin(line)) throttle.Tick();
    }
}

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
        a->Content().Data().assign(reader_.Bytes());
        m.Attachments().Add(std::move(a));
    } catch (const std::exception&) {
        // The error text is in the body; the copy is a courtesy.
    }
}

// --- TmsMessageDecoder ------------------------------------------------------

void TmsMessageDecoder::ParseMessageHeaders() {
    Message().ParseHeaders(MessageHeaders);
}

}  // namespace zp
