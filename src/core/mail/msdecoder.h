// The message decoder: reads one message in mail format (RFC 822 header block,
// then a MIME body (RFC 2045, 2046) or a plain body with uuencoded files) into a
// message object: its fields from the header block, `Body` lines and
// `Attachments`.
//
// The decoder is tolerant. When the MIME structure cannot be read (a missing
// delimiter, a bad Base64 character, an attachment that fails to decode), the
// whole input is kept as the attachment "original.eml" and the error text is
// added to the body; only errors of the header block and of the message text
// reach the caller.
//
// A multipart body is read as the tree it is (RFC 2046 section 5.1): every
// part at every level, down to kMaxDepth levels (a deeper multipart is kept
// whole as one attachment) and up to kMaxParts parts (the rest is kept whole
// as one attachment, and the body says so). The body text is the first
// text/plain part along the first branch (in a multipart/alternative the
// text/plain alternative), else a text/html part turned into text; the HTML
// alternative is kept as the message's HtmlBody. Every other leaf becomes an
// attachment with its own name, type, Content-ID and bytes; a message/rfc822
// part is kept as a ".eml" attachment holding the message as it came.
//
// Nothing is cut: lines of any length are read whole, a zero byte is data like
// any other, and attachment lines keep their line ends. Body text and
// attachment names are converted from the charset their part declares to
// UTF-8 (an unknown charset keeps the bytes); attachment names are reduced to
// a safe final component, never a path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/msmsg.h"
#include "util/stream.h"

namespace zp {

// The input of one decoding run, read line by line. Lines end at CR LF, CR or
// LF; the last line needs no line end. The input is a message in its
// transmitted form (a saved POP3 message, or what the encoder writes for
// SMTP), so a line that begins with ".." is read without its first "."
// (byte-stuffing: RFC 1939 section 3, RFC 5321 section 4.5.2). The bytes are
// either a copy of the input stream or, for a TMemoryStream, its own bytes (which must then stay
// unchanged until the decoder is gone).
class TLineStream {
  public:
    explicit TLineStream(TStream& stream);
    TLineStream(const TLineStream&) = delete;
    TLineStream& operator=(const TLineStream&) = delete;

    // The next line, without its line end. At the end of the data `line`
    // becomes four bytes 255, EndOfData() is set and the result is false.
    bool ReadLine(std::string_view& line);
    bool EndOfData() const { return endOfData_; }
    // The line just read was the "." that ends a POP3 transfer: the last line
    // of the data (RFC 1939 section 3).
    bool AtTerminator() const { return atTerminator_; }
    // Back to the first byte.
    void Rewind();
    // The whole input.
    std::string_view Bytes() const { return bytes_; }
    // The offset of the next line in Bytes().
    std::size_t Position() const { return pos_; }
    // Bytes from the next line up to the first line that begins with
    // `delimiter` (to the end when it is empty or absent).
    std::size_t Remaining(std::string_view delimiter) const;

  private:
    std::unique_ptr<char[]> owned_;
    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t nextLf_ = 0;  // position of the next LF at or after pos_ (or size)
    bool lfKnown_ = false;
    bool endOfData_ = false;
    bool atTerminator_ = false;
};

// An attachment file name as it may be used on disk: the final component of
// `name` after any "/" or "\", without control characters; "", "." and ".."
// give "". At most 255 characters.
std::string SafeFileName(std::string_view name);

// Converts `lines` (joined, so stateful charsets such as ISO-2022-JP work)
// from `charset` to UTF-8. Empty or unknown charsets keep the bytes.
void LinesToUtf8(std::string_view charset, TmsBody& lines);

class TmsCustomDecoder {
  public:
    // Multiparts nested deeper than this are kept whole as one attachment.
    static constexpr int kMaxDepth = 32;
    // Parts read from one message; the rest is kept whole as one attachment.
    static constexpr std::size_t kMaxParts = 5000;
    // The name of that attachment.
    static constexpr const char* kRemainingPartsName = "remaining parts.txt";

    // Takes the whole stream from its first byte.
    explicit TmsCustomDecoder(TStream& stream) : reader_(stream) {}
    virtual ~TmsCustomDecoder() = default;
    TmsCustomDecoder(const TmsCustomDecoder&) = delete;
    TmsCustomDecoder& operator=(const TmsCustomDecoder&) = delete;

    // The message to fill (not owned); set before DecodeMessage.
    void SetMessage(TmsCustomMessage* message) { message_ = message; }
    // Fills the message. It does not clear it first.
    void DecodeMessage();

  protected:
    // Fills the message's fields from MessageHeaders.
    virtual void ParseMessageHeaders() = 0;
    TmsCustomMessage& Message() { return *message_; }
    TmsHeaders MessageHeaders;
    TmsHeaders PartHeaders;

  private:
    // One MIME entity of a multipart message: a byte range of the input.
    struct Node {
        std::size_t parent = static_cast<std::size_t>(-1);
        int depth = 0;
        std::size_t begin = 0;      // first byte of its header block
        std::size_t bodyBegin = 0;  // first byte of its body
        std::size_t end = 0;        // one past its last byte
        TmsHeaders headers;
        std::string contentType;  // the Content-Type value
        std::string type;         // its bare type in lower case, with the default filled in
        std::vector<std::size_t> children;
        bool split = false;      // a multipart read into its parts
        bool closed = false;     // its close delimiter was found
        bool delimited = false;  // a delimiter of its parent ended it
    };
    void ReadHeaderBlock(TmsHeaders& headers);
    void DecodeMime();
    void DecodePlain();
    void DecodeMultipart();
    void DecodeSinglePart();
    void DecodeTextBody();
    void DecodeUUFiles(std::string_view beginLine);
    void StoreOriginal(const std::string& text);
    // The MIME tree of a multipart message: splits node `index` at its
    // delimiters and its parts in turn, to the depth and part limits.
    void SplitMultipart(std::size_t index);
    std::size_t AddPart(std::size_t parent, std::size_t begin, std::size_t end);
    // The leaf the body text comes from, or npos.
    std::size_t BodyLeaf() const;
    std::size_t FirstLeaf(std::size_t index) const;
    // The text/html alternative to leaf `body`, or npos.
    std::size_t HtmlAlternative(std::size_t body) const;
    // Fills Body (and the message's charset) from a text/plain leaf.
    void DecodeBodyLeaf(const Node& leaf);
    // The HTML of a text/html leaf, in UTF-8.
    std::string DecodeHtmlLeaf(const Node& leaf);
    // The decoded bytes of a leaf into `out`.
    void DecodeLeafContent(const Node& leaf, std::string& out);
    void AddLeafAttachment(const Node& leaf);
    void AddRemainingParts(std::size_t begin);
    // The body text and attachment-name charset of a Content-Type value.
    static std::string CharsetOf(std::string_view contentType);
    // Sets the name of `item` from a header parameter: encoded words decoded,
    // raw bytes converted from `charset`, reduced to a safe name.
    static void SetReceivedName(TmsAttItem& item, std::string_view raw, std::string_view charset);

    TLineStream reader_;
    TmsCustomMessage* message_ = nullptr;
    std::string bodyCharset_;
    std::string declaredCharset_;  // the charset parameter of the part the body came from
    bool htmlTextBody_ = false;  // a single text/html part: its lines are also the HTML body
    std::vector<Node> nodes_;
    std::size_t partsCapped_ = 0;  // offset of the first part not read when the limit was met
    bool capped_ = false;
};

// The decoder of TmsMessage: the header block goes through TmsMessage::ParseHeaders.
class TmsMessageDecoder : public TmsCustomDecoder {
  public:
    using TmsCustomDecoder::TmsCustomDecoder;

  protected:
    void ParseMessageHeaders() override;
};

}  // namespace zp
