/*
 * Turns a message object into the bytes to be sent: header lines, then a MIME body or a plain body
 * with uuencoded files, with CR LF line ends and leading dots doubled. Run() makes one pass: it
 * writes the headers, picks a body layout from the encoding, type and attachments, and gathers the
 * output in out_, which Flush() writes to the stream or merely counts, and hands to the signer
 * when one is at work. Signing with EncodeMessage() takes two passes, because the signature goes
 * in front of the bytes it covers. Both passes must therefore give identical bytes, so boundaries,
 * date and Message-ID are made once and kept in members.
 */
#include "mail/msencoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "mail/mscoding.h"
#include "util/charset.h"
#include "util/errors.h"
#include "util/random.h"
#include "util/text.h"

namespace zp {

namespace {

constexpr std::string_view kCrLf = "\r\n";

// The name in the form used for comparing with the special names "_htmbody.htm", "_rtfbody.rtf"
// and "_alt.", so their case does not matter.
std::string LowerBaseName(const TmsAttItem& item) {
    return AsciiLower(FileNamePart(item.FileName()));
}

// A header value with every CR and LF replaced by a space, so that no value can end
// its header line (or add one).
std::string OneLine(std::string_view text) {
    std::string out(text);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

// Counts characters by skipping UTF-8 continuation bytes (binary 10xxxxxx): "é" is the two bytes
// C3 A9 and counts as 1.
std::size_t Utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// Quoted-printable lines of `text` (TQuotedPrintable: paragraphs at line ends, pieces
// of at most 65 bytes).
void EncodeQuotedPrintable(std::string text, std::vector<std::string>& lines) {
    TMemoryStream source(std::move(text));
    TQuotedPrintable qp(source, lines);
    qp.Encode();
}

// One generator per thread, seeded from the kernel's: no state shared between threads.
std::mt19937& BoundaryGenerator() {
    // The lambda runs once per thread, at the first call there. The clock value is passed in two
    // halves because seed_seq keeps only 32 bits of each value.
    thread_local std::mt19937 generator = [] {
        const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
        std::seed_seq seed{RandomBits(),
                           RandomBits(),
                           RandomBits(),
                           RandomBits(),
                           static_cast<unsigned>(now),
                           static_cast<unsigned>(now >> 32)};
        return std::mt19937(seed);
    }();
    return generator;
}

}  // namespace

std::string NewBoundary() {
    std::string boundary(8, '0');
    std::uniform_int_distribution<int> digit(0, 8);
    for (char& c : boundary) c = static_cast<char>('0' + digit(BoundaryGenerator()));
    Pump();
    return boundary;
}

// ---- TmsCustomEncoder ----------------------------------------------------------------------

TmsCustomEncoder::TmsCustomEncoder(const TmsCustomMessage& message) : message_(message) {
    // A line counts as long from 256 characters. The byte size is tested first because it is cheap
    // and can't be smaller than the character count: 200 two-byte characters (400 bytes) pass the
    // first test and fail the second. PrepareBody() uses the flag to choose quoted-printable for
    // plain text that would otherwise go out as 7bit.
    for (const auto& line : message.Body()) {
        if (line.size() >= 256 && Utf8Length(line) >= 256) {
            longLines_ = true;
            break;
        }
    }
}

// A measuring pass leaves the stream untouched and adds up sizes only. The signer gets the bytes
// just as they stand in out_, with dots already doubled, and in output order.
void TmsCustomEncoder::Flush() {
    if (out_.empty()) return;
    if (measuring_)
        measured_ += out_.size();
    else
        Stream->Write(out_.data(), out_.size());
    if (signing_) Signer->Data(out_);
    out_.clear();
    pump_.Tick();
}

// `text` must hold no line end; WriteLine() and WriteSevenBitContent() split before they call
// this. ".a" goes out as "..a", which TLineStream undoes on reading.
void TmsCustomEncoder::WriteRawLine(std::string_view text) {
    if (!text.empty() && text.front() == '.') out_ += '.';  // RFC 5321 section 4.5.2
    out_ += text;
    out_ += kCrLf;
    FlushIfFull();
}

// Writes at least one line: empty text gives an empty line, and "a\r\n" gives "a" followed by an
// empty line. A header value with a line end in it would become several lines here, which is why
// such values pass through OneLine() first.
void TmsCustomEncoder::WriteLine(std::string_view text) {
    // CR LF, a bare CR and a bare LF each end a line.
    for (;;) {
        std::size_t end = 0;
        while (end < text.size() && !IsLineEnd(text[end])) ++end;
        WriteRawLine(text.substr(0, end));
        if (end == text.size()) return;
        std::size_t next = end + 1;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
        text.remove_prefix(next);
    }
}

// Only text holding encoded words is folded; other text stays on one line whatever its length.
// `suffix` is added to the last line without a length check, so an address is not separated from
// the end of its name.
void TmsCustomEncoder::WriteHeaderLine(std::string_view prefix, std::string_view text,
                                       std::string_view suffix) {
    constexpr std::size_t kFoldAt = 76;
    std::string line(prefix);
    if (text.find("=?") == std::string_view::npos) {
        line += text;
    } else {
        // Encoded words are separated by single spaces; fold there (RFC 2047 section 2).
        bool first = true;
        while (!text.empty()) {
            std::size_t space = text.find(' ');
            std::string_view word = text.substr(0, space);
            // The 1 is the space before the word: a line of 70 characters takes a word of 5 (76 in
            // all) but folds before a word of 6. The first word stays on the prefix's line even
            // when it is too long.
            if (!first && line.size() + 1 + word.size() > kFoldAt) {
                WriteLine(line);
                // The leading space marks the new line as a continuation of the same header;
                // without it the word would be read as a header of its own.
                line = " ";
            } else if (!first) {
                line += ' ';
            }
            line += word;
            first = false;
            text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
        }
    }
    line += suffix;
    WriteLine(line);
}

// ASCII text goes out unchanged, except in a MIME message with the ISO-2022-JP charset, where even
// ASCII passes through EncodeWord().
std::string TmsCustomEncoder::HeaderText(std::string_view text) const {
    std::string value = OneLine(text);
    const bool jis = message_.CharSet() == csISO2022jp && message_.Encoding() == meMIME;
    if (!jis && IsAscii(value)) return value;
    return EncodeWord(value);
}

std::string TmsCustomEncoder::DisplayText(std::string_view name) const {
    // HeaderText() applies OneLine() too. Doing it here first means that a difference between
    // `encoded` and `value` can only come from the word encoding.
    std::string value = OneLine(name);
    std::string encoded = HeaderText(value);
    if (encoded != value) return encoded;  // encoded words are never put in quotes
    // A dot is not allowed in an unquoted display name, so Sales Dept. becomes "Sales Dept." in
    // quotes. A name that already holds a quote is left as it is, since wrapping it would end the
    // quoted string early.
    if (value.find('.') != std::string::npos && value.find('"') == std::string::npos)
        return '"' + value + '"';
    return value;
}

// Works on a copy and drops the headers that the encoder writes from the message's own fields,
// which would otherwise appear twice. BCC is dropped and not written elsewhere, so those
// recipients stay out of the output. Date and Message-ID are kept, because WriteHeaders() makes
// its own only when they are absent.
TmsHeaders TmsCustomEncoder::RemainingHeaders() const {
    TmsHeaders headers = message_.Headers();
    for (const char* name :
         {"From", "To", "CC", "BCC", "Return-Receipt-To", "X-Priority", "Subject", "Mime-Version",
          "Content-Type", "X-Encoding", "Content-Transfer-Encoding"})
        DeleteHeader(headers, name);
    return headers;
}

// Hands out boundaries by position. Run() sets the position back to 0, so the second pass gets the
// strings of the first, and a new one is made only when a pass asks for more than are stored.
std::string TmsCustomEncoder::Boundary() {
    if (nextBoundary_ == boundaries_.size())
        boundaries_.push_back(BoundarySource ? BoundarySource() : NewBoundary());
    return boundaries_[nextBoundary_++];
}

void TmsCustomEncoder::EncodeMessage() {
    if (!Stream) throw Exception("The encoder has no output stream");
    // A signature already held from MeasureMessage() is used again, so measuring first and
    // encoding afterwards signs once.
    if (Signer && !signed_) MeasureMessage();
    Stream->SetPosition(0);
    measuring_ = false;
    Run();
    // Cuts off what is left of longer earlier content, since writing began again at position 0.
    Stream->SetSize(Stream->Position());
}

// Returns the size EncodeMessage() will write, signature lines included, and needs no Stream. With
// a Signer the whole output is still produced, because the signer must see every byte; without
// one, base64 content is largely counted by arithmetic.
std::uint64_t TmsCustomEncoder::MeasureMessage() {
    measuring_ = true;
    measured_ = 0;
    signing_ = Signer != nullptr;
    signed_ = false;
    leading_.clear();
    try {
        if (signing_) Signer->Begin();
        Run();
        if (signing_) {
            leading_ = Signer->Finish();
            if (!leading_.empty()) leading_ += kCrLf;
            signed_ = true;
        }
    } catch (...) {
        // Without this reset a failed pass would leave the encoder counting or signing. signed_ is
        // still false here, so the next EncodeMessage() starts the signature afresh.
        measuring_ = signing_ = false;
        throw;
    }
    measuring_ = signing_ = false;
    return measured_ + leading_.size();
}

// Writes and signs in a single pass. The signature is known only after the last byte, so its lines
// are returned for the caller to put in front of the output. Unlike EncodeMessage(), this neither
// moves the stream to its start nor cuts it at the end.
std::string TmsCustomEncoder::EncodeAndSign() {
    if (!Stream) throw Exception("The encoder has no output stream");
    measuring_ = false;
    signing_ = Signer != nullptr;
    signed_ = false;
    leading_.clear();  // nothing goes in front of this pass's own output
    std::string leading;
    try {
        if (signing_) Signer->Begin();
        Run();
        if (signing_) {
            leading = Signer->Finish();
            if (!leading.empty()) leading += kCrLf;
        }
    } catch (...) {
        signing_ = false;
        throw;
    }
    signing_ = false;
    return leading;
}

void TmsCustomEncoder::Run() {
    nextBoundary_ = 0;
    // Drops bytes left behind by a pass that ended in an exception.
    out_.clear();
    out_.reserve(kFlushSize + 4096);
    // The signature's lines, in front of the message they sign (not part of what is signed).
    if (!measuring_) out_ += leading_;
    // The header block is still open after this call: each body writer adds its own Content-Type
    // lines, if it has them, and then the empty line that ends the block.
    WriteHeaders();
    if (message_.Encoding() == meUU) {
        WriteUUBody();
    } else {
        const std::string type = message_.ContentType();
        const auto& atts = message_.Attachments();
        if (type == "multipart/mixed") {
            WriteMultipart(false);
        } else if (type == "text/plain") {
            // WriteSinglePart() sends attachment 0 and nothing of Body(), so it serves messages
            // whose content is that one attachment.
            if (atts.Count() > 0)
                WriteSinglePart();
            else
                WritePlainBody();
        } else if (type == "text/html" || type == "text/rtf") {
            // A message made of nothing but an "_htmbody.htm" or "_rtfbody.rtf" attachment
            // carries its body in that attachment: write its bytes as the body.
            if (message_.Body().empty() && atts.Count() == 1)
                WriteSinglePart();
            else
                WriteTextBody();
        } else if (type == "multipart/alternative") {
            WriteMultipart(true);
        } else if (atts.Count() > 0) {
            WriteSinglePart();
        } else {
            WritePlainBody();  // a stored type other than text with no attachment to carry it
        }
    }
    // Sends the tail still waiting in out_; without it the stream, the count and the signature
    // would all miss the end of the message.
    Flush();
}

// Gives the body lines as they are to be written, with the charset to declare and whether they are
// quoted-printable. An empty charset means that none is declared.
TmsCustomEncoder::TBodyText TmsCustomEncoder::PrepareBody(TBodyKind kind) const {
    const auto& body = message_.Body();
    TBodyText t;
    switch (message_.CharSet()) {
        case csUSASCII:
            t.charset = kind == TBodyKind::Plain ? "us-ascii" : "";
            break;
        case csISO8859:
            t.charset = "iso-8859-1";
            break;
        case csISO2022jp:
            t.charset = kind == TBodyKind::Plain    ? "iso-2022-jp"
                        : kind == TBodyKind::Markup ? "iso-8859-1"
                                                    : "";
            break;
    }
    const bool ascii = std::all_of(body.begin(), body.end(),
                                   [](const std::string& line) { return IsAscii(line); });
    bool fits = true;
    // For "é" in a csUSASCII message, Plain and Markup do not fit and fall back to utf-8 below,
    // while UU keeps the bytes because it has no header to name a charset in.
    if (ascii || t.charset.empty() || t.charset == "us-ascii") {
        // ASCII needs no conversion; UU text without a charset goes as it is.
        fits = ascii || (kind == TBodyKind::UU);
        t.lines = body;
    } else {
        std::string converted;
        t.lines.reserve(body.size());
        for (const auto& line : body) {
            if (FromUtf8(t.charset, line, converted) != CharsetResult::Ok) {
                fits = false;
                break;
            }
            t.lines.push_back(converted);
        }
    }
    if (!fits) {
        // The text does not fit the declared charset: keep every character, say so.
        t.charset = "utf-8";
        // Replaces the whole body, including lines already converted, because one part can't mix
        // two charsets.
        t.lines = body;
    }
    // ASCII text in a csISO8859 message is quoted-printable as well, since its charset stays
    // "iso-8859-1". UU text is not encoded, as its header block has no Content-Transfer-Encoding
    // to announce it.
    t.quotedPrintable = kind == TBodyKind::Markup ||
                        (kind == TBodyKind::Plain &&
                         (t.charset == "iso-8859-1" || t.charset == "utf-8" || longLines_));
    if (t.quotedPrintable) {
        std::string text;
        for (const auto& line : t.lines) {
            text += line;
            text += kCrLf;
        }
        t.lines.clear();
        EncodeQuotedPrintable(std::move(text), t.lines);
    }
    return t;
}

// Expects a body prepared as Plain, which has a charset for each of the cases in PrepareBody();
// the other kinds may leave it empty.
void TmsCustomEncoder::WriteTextPartHeader(const TBodyText& body) {
    WriteLine("Content-Type: text/plain; charset=\"" + body.charset + "\"");
    WriteLine(body.quotedPrintable ? "Content-Transfer-Encoding: quoted-printable"
                                   : "Content-Transfer-Encoding: 7bit");
}

void TmsCustomEncoder::WritePlainBody() {
    TBodyText body = PrepareBody(TBodyKind::Plain);
    WriteTextPartHeader(body);
    WriteLine("");
    for (const auto& line : body.lines) WriteLine(line);
}

// Writes text/rtf for any type but text/html, so the caller must admit only these two. The
// transfer encoding is fixed because PrepareBody() makes all Markup quoted-printable.
void TmsCustomEncoder::WriteTextBody() {
    TBodyText body = PrepareBody(TBodyKind::Markup);
    std::string type = message_.ContentType() == "text/html" ? "Content-Type: text/html"
                                                             : "Content-Type: text/rtf";
    if (!body.charset.empty()) type += "; charset=\"" + body.charset + "\"";
    WriteLine(type);
    WriteLine("Content-Transfer-Encoding: quoted-printable");
    WriteLine("");
    for (const auto& line : body.lines) WriteLine(line);
}

// FileName() may be a path that Bytes() opens, hence FileNamePart() before it goes into a header.
// With `showNames` false both the name and the Content-Disposition are left out, so the part does
// not present itself as a file to save.
void TmsCustomEncoder::WriteAttachmentPart(const TmsAttItem& item, bool showNames) {
    std::string name = HeaderText(FileNamePart(item.FileName()));
    std::string type = "Content-Type: " + OneLine(item.ContentType());
    if (showNames) type += "; name=\"" + name + "\"";
    WriteLine(type);
    WriteLine(std::string("Content-Transfer-Encoding: ") +
              AttEncodingText[item.TransferEncoding()]);
    if (showNames) WriteLine("Content-Disposition: attachment; filename=\"" + name + "\"");
    WriteLine("");
    WriteContent(item);
}

// Needs at least one attachment. A lone "_htmbody.htm" or "_rtfbody.rtf" goes out without a name,
// as the message's own text.
void TmsCustomEncoder::WriteSinglePart() {
    const TmsAttItem& item = message_.Attachments().Items(0);
    const std::string name = LowerBaseName(item);
    if (message_.Attachments().Count() == 1 && (name == "_htmbody.htm" || name == "_rtfbody.rtf")) {
        WriteLine(name == "_htmbody.htm" ? "Content-Type: text/html" : "Content-Type: text/rtf");
        WriteLine(std::string("Content-Transfer-Encoding: ") +
                  AttEncodingText[item.TransferEncoding()]);
        WriteLine("");
        WriteContent(item);
    } else {
        WriteAttachmentPart(item, true);
    }
}

// For a mixed message with body text, "_alt.htm" and "pic.gif", with boundaries A and B, the order
// is: --A, the multipart/alternative header, --B, body, --B, _alt.htm, --B--, --A, pic.gif, --A--.
// `boundary` is the level being written and `outer` the one to return to.
void TmsCustomEncoder::WriteMultipart(bool alternative) {
    const auto& atts = message_.Attachments();
    const int count = atts.Count();
    auto isAlt = [&](int i) { return LowerBaseName(atts.Items(i)).starts_with("_alt."); };

    bool firstIsBody = false;
    if (message_.Body().empty() && count > 0) {
        std::string first = LowerBaseName(atts.Items(0));
        firstIsBody = first == "_htmbody.htm" || first == "_rtfbody.rtf";
    }

    std::string boundary = Boundary();
    const std::string outer = boundary;
    WriteLine("Content-Type: " + message_.ContentType() + "; boundary=\"" + boundary + "\"");
    WriteLine("");
    WriteLine(MessageText(msg::MultipartPreamble));
    WriteLine("");
    // The delimiter of the first part is written ahead, here or for the nested level below. That
    // is why the loop writes one only from the second attachment on, and why the body part ends
    // with the delimiter of its successor.
    WriteLine("--" + boundary);

    bool nested = false;
    if (count > 0 && !alternative && isAlt(0)) {
        nested = true;
        boundary = Boundary();
        WriteLine("Content-Type:  multipart/alternative; boundary=\"" + boundary + "\"");
        WriteLine("Content-Transfer-Encoding: 7bit");
        WriteLine("");
        WriteLine("--" + boundary);
    }

    // In a nested message this text lands inside the multipart/alternative, as the first and
    // plainest choice before the "_alt." attachments.
    if (!message_.Body().empty()) {
        TBodyText body = PrepareBody(TBodyKind::Plain);
        WriteTextPartHeader(body);
        WriteLine("");
        for (const auto& line : body.lines) WriteLine(line);
        WriteLine("");
        // With no part after the body this is the closing boundary.
        WriteLine("--" + boundary + (count == 0 ? "--" : ""));
    }

    for (int i = 0; i < count; ++i) {
        // The empty line after the previous part's content ends that content; its
        // line end belongs to this delimiter (RFC 2046 section 5.1.1). A second one
        // would add a line end to the content.
        if (i > 0) WriteLine("--" + boundary);
        const bool showNames = !(alternative || nested || (i == 0 && firstIsBody));
        WriteAttachmentPart(atts.Items(i), showNames);
        WriteLine("");
        // This test must come before the next one, where isAlt(i + 1) would otherwise ask for an
        // attachment past the end.
        if (i == count - 1) {
            WriteLine("--" + boundary + "--");
        } else if (nested && !isAlt(i + 1)) {
            WriteLine("--" + boundary + "--");
            nested = false;
            boundary = outer;
        }
    }
}

// Adds no Content-Type lines: the first empty line ends the header block at once. The files follow
// the text, each between its own "begin" and "end" lines.
void TmsCustomEncoder::WriteUUBody() {
    TBodyText body = PrepareBody(TBodyKind::UU);
    WriteLine("");
    for (const auto& line : body.lines) WriteLine(line);
    const auto& atts = message_.Attachments();
    for (int i = 0; i < atts.Count(); ++i) {
        const TmsAttItem& item = atts.Items(i);
        WriteLine("");
        WriteLine("begin 600 " + OneLine(FileNamePart(item.FileName())));
        std::string loaded;
        WriteUUContent(Bytes(item, loaded));
        WriteLine("`");
        WriteLine("end");
    }
}

namespace {

// Raised when a file's length no longer matches SourceSize(). MeasureMessage() counts a base64
// file from that size alone, so going on would send a different number of bytes than was measured.
[[noreturn]] void AttachmentChanged(const TmsAttItem& item) {
    throw Exception("The attachment " + item.FileName() + " changed while the message was sent");
}

// Reads exactly `size` bytes of `file` into `out`, or reports the attachment changed.
void ReadExactly(TFileStream& file, char* out, std::size_t size, const TmsAttItem& item) {
    // Read() may return fewer bytes than asked for, so it is repeated; 0 means that the file ended
    // too early.
    for (std::size_t got = 0; got < size;) {
        std::size_t n = file.Read(out + got, size - got);
        if (n == 0) AttachmentChanged(item);
        got += n;
    }
}

}  // namespace

// The result refers either to the item's own data or to `loaded`, so the caller must keep `loaded`
// alive and unchanged while using it.
const std::string& TmsCustomEncoder::Bytes(const TmsAttItem& item, std::string& loaded) const {
    if (!item.FromFile()) return item.Content().Data();
    TFileStream file(item.FileName(), TFileStream::Mode::Read);
    loaded.assign(static_cast<std::size_t>(item.SourceSize()), '\0');
    ReadExactly(file, loaded.data(), loaded.size(), item);
    char more;
    // One more byte can be read only if the file has grown.
    if (file.Read(&more, 1) != 0) AttachmentChanged(item);
    return loaded;
}

void TmsCustomEncoder::WriteBase64File(const TmsAttItem& item) {
    // The same lines as WriteBase64Content over the file's bytes.
    constexpr std::size_t kLineBytes = 57;
    // A multiple of 57 makes each block end on a full line, so no padding or short line falls in
    // the middle of the content. It also leaves room for `rest`, which is at most 56 bytes.
    constexpr std::size_t kBlock = kLineBytes * 1024;
    const std::uint64_t size = item.SourceSize();
    const std::uint64_t whole = size / kLineBytes * kLineBytes;
    const std::size_t rest = static_cast<std::size_t>(size - whole);
    if (measuring_ && !signing_) {
        // For 100 bytes: one full line is 78 with its CR LF, the other 43 bytes give 15 groups of
        // 4 characters, and 2 more end the line: 140. The file is not opened here; a signing pass
        // can't take this way because the signer needs the real bytes.
        measured_ += whole / kLineBytes * 78 + (rest + 2) / 3 * 4 + 2;
        return;
    }
    TFileStream file(item.FileName(), TFileStream::Mode::Read);
    std::string block(kBlock, '\0');
    for (std::uint64_t at = 0; at < whole;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, whole - at));
        ReadExactly(file, block.data(), take, item);
        EncodeBase64Lines(out_, std::string_view(block.data(), take));
        FlushIfFull();
        at += take;
    }
    ReadExactly(file, block.data(), rest, item);
    char more;
    if (file.Read(&more, 1) != 0) AttachmentChanged(item);
    WriteRawLine(EncodeBase64(std::string_view(block.data(), rest)));
}

// Base64 files are read block by block; with the other encodings a file is loaded whole.
void TmsCustomEncoder::WriteContent(const TmsAttItem& item) {
    if (item.FromFile() && item.TransferEncoding() == aeBase64) {
        WriteBase64File(item);
        return;
    }
    std::string loaded;
    const std::string& data = Bytes(item, loaded);
    switch (item.TransferEncoding()) {
        case aeBase64:
            WriteBase64Content(data);
            break;
        case aeQuotedPrintable:
            WriteQuotedPrintableContent(data);
            break;
        case aeSevenBit:
            WriteSevenBitContent(data);
            break;
    }
}

void TmsCustomEncoder::WriteBase64Content(std::string_view data) {
    // 57 bytes give one line of 76 characters; the last line holds the rest and is
    // empty when the size is a multiple of 57. Base64 lines never begin with "." nor
    // hold a line end, so they go into the output directly.
    constexpr std::size_t kLineBytes = 57;
    constexpr std::size_t kBlock = kLineBytes * 1024;
    // 100 bytes split into 57 for full lines and 43 for the last line, which is also produced when
    // measuring.
    const std::size_t whole = data.size() / kLineBytes * kLineBytes;
    if (measuring_ && !signing_) {
        measured_ += whole / kLineBytes * 78;  // 76 characters and CR LF
    } else {
        for (std::size_t at = 0; at < whole; at += kBlock) {
            EncodeBase64Lines(out_, data.substr(at, std::min(kBlock, whole - at)));
            FlushIfFull();
        }
    }
    std::string last = EncodeBase64(data.substr(whole));
    WriteRawLine(last);
}

void TmsCustomEncoder::WriteQuotedPrintableContent(std::string_view data) {
    // The codec works on a whole text; feed it slices that end where a line ends, at a
    // place where restarting gives the same lines as going on (the next byte is no line
    // end, or the same line end again), so memory stays bounded by the slice.
    constexpr std::size_t kSlice = 1 << 20;
    std::vector<std::string> lines;
    while (!data.empty()) {
        std::size_t cut = data.size();
        // Data of up to kSlice bytes goes in one piece, as the loop does not run. Longer data is
        // searched from kSlice onwards, so a slice grows until a fitting place turns up. In
        // "a\r\n\r\nb" only the place before "b" fits, which keeps each CR LF pair whole.
        for (std::size_t p = std::min(kSlice, data.size()); p < data.size(); ++p) {
            if (IsLineEnd(data[p - 1]) && (!IsLineEnd(data[p]) || data[p] == data[p - 1])) {
                cut = p;
                break;
            }
        }
        lines.clear();
        EncodeQuotedPrintable(std::string(data.substr(0, cut)), lines);
        for (const auto& line : lines) WriteLine(line);
        data.remove_prefix(cut);
    }
}

// Unlike WriteLine(), "a\r\n" gives one line here and empty content gives none. Content without a
// final line end gets one.
void TmsCustomEncoder::WriteSevenBitContent(std::string_view data) {
    // Lines end at CR LF, CR or LF; a line end closing the content opens no further line.
    while (!data.empty()) {
        std::size_t end = 0;
        while (end < data.size() && !IsLineEnd(data[end])) ++end;
        WriteRawLine(data.substr(0, end));
        if (end == data.size()) break;
        std::size_t next = end + 1;
        if (data[end] == '\r' && next < data.size() && data[next] == '\n') ++next;
        data.remove_prefix(next);
    }
}

void TmsCustomEncoder::WriteUUContent(std::string_view data) {
    // 45-byte pieces while the piece read was full: a size that is a multiple of 45
    // ends with the line of an empty piece ("`").
    constexpr std::size_t kPiece = 45;
    // 100 bytes give pieces of 45, 45 and 10; 90 bytes give 45, 45 and an empty one. Empty content
    // still writes one line.
    for (;;) {
        std::string_view piece = data.substr(0, kPiece);
        WriteRawLine(EncodeUU(piece));
        data.remove_prefix(piece.size());
        if (piece.size() < kPiece) break;
    }
}

// ---- TmsMessageEncoder ---------------------------------------------------------------------

void TmsMessageEncoder::WriteAddressList(std::string_view name, const TmsAddressList& list) {
    // An empty list writes no header at all.
    if (list.Count() == 0) return;
    std::string prefix(name);
    if (prefix.empty() || prefix.back() != ':') prefix += ':';
    // "To:" is padded to ten characters, matching the ten spaces that begin the following lines.
    // Those spaces make each further address a continuation of the same header.
    if (prefix.size() < 10) prefix.resize(10, ' ');
    const std::string indent(10, ' ');
    for (int i = 0; i < list.Count(); ++i) {
        const TmsMailAddress& a = list.Items(i);
        std::string tail = " <" + OneLine(a.Address()) + ">";
        if (i + 1 < list.Count()) tail += ',';
        WriteHeaderLine(i == 0 ? prefix : indent, DisplayText(a.Name()), tail);
    }
}

std::string MailDate(std::time_t when) {
    // Mail dates need English names, while those from strftime would follow the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    ::localtime_r(&when, &local);
    long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    const char sign = offset < 0 ? '-' : '+';
    // The sign is printed separately, so the division and remainder must work on a positive value:
    // -210 minutes gives "-0330", and 330 gives "+0530".
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  days[local.tm_wday % 7], local.tm_mday, months[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 60, offset % 60);
    return text;
}

// Gives "<", 32 hex digits (four times 32 random bits), "@", a domain and ">". The domain is what
// follows the last "@" of `address`, provided it is a plain host name: letters, digits, "-" and
// single inner dots, at most 253 characters. Otherwise, as for an address without "@", a fixed
// name under the reserved top-level domain "invalid" takes its place.
std::string NewMessageId(std::string_view address) {
    std::string_view domain;
    if (auto at = address.rfind('@'); at != std::string_view::npos) domain = address.substr(at + 1);
    bool plain = !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
                 domain.back() != '.' && domain.find("..") == std::string_view::npos;
    for (char c : domain)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.');
    static const char hex[] = "0123456789abcdef";
    std::string id = "<";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits = RandomBits();
        for (int k = 0; k < 8; ++k, bits >>= 4) id += hex[bits & 15];
    }
    id += '@';
    id += plain ? std::string(domain) : std::string("zelvapost.invalid");
    id += '>';
    return id;
}

// `name` is given without its colon and compared without regard to case. The colon must follow
// directly, so "Date" does not match a line beginning "Date-Received:". The length test keeps the
// index inside the line.
bool HasHeader(const TmsHeaders& headers, std::string_view name) {
    for (const auto& line : headers) {
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (AsciiLower(line.substr(0, name.size())) == AsciiLower(name)) return true;
    }
    return false;
}

void TmsMessageEncoder::WriteHeaders() {
    const TmsMessage& m = message_;
    WriteHeaderLine("From:     ", DisplayText(m.Sender().Name()),
                    " <" + OneLine(m.Sender().Address()) + ">");
    WriteAddressList("To", m.Recipients());
    WriteAddressList("CC", m.CC());
    if (m.ReturnReceipt()) WriteLine("Return-Receipt-To: <" + OneLine(m.Sender().Address()) + ">");
    if (m.Priority() == ptLow) WriteLine("X-Priority: 5");
    if (m.Priority() == ptHigh) WriteLine("X-Priority: 1");
    // RFC 5322 3.6 requires Date; receivers mark down mail without Message-ID.
    if (!HasHeader(m.Headers(), "Date")) {
        // Filled on first use and kept, like messageId_ below: a clock read again in the second
        // pass could give another second and break the signature.
        if (date_.empty()) date_ = MailDate(std::time(nullptr));
        WriteLine("Date: " + date_);
    }
    if (!HasHeader(m.Headers(), "Message-ID")) {
        if (messageId_.empty()) messageId_ = NewMessageId(m.Sender().Address());
        WriteLine("Message-ID: " + messageId_);
    }
    // Stored lines are written as they stand, without HeaderText(); WriteLine() splits them where
    // they hold line ends.
    for (const auto& line : RemainingHeaders()) WriteLine(line);
    if (!m.Subject().empty()) WriteHeaderLine("Subject: ", HeaderText(m.Subject()));
    if (m.Encoding() == meMIME) WriteLine("Mime-Version: 1.0");
}

}  // namespace zp
