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
    void ReadHeaderBlock(TmsHeaders& headers);
    void DecodeMime();
    void DecodePlain();
    void DecodeMultipart();
    void DecodeFirstPart();
    void DecodeParts();
    void DecodeSinglePart();
    void DecodeTextBody();
    void DecodeUUFiles(std::string_view beginLine);
    void StoreOriginal(const std::string& text);
    // Reads lines up to one equal to Boundary (trailing white space ignored);
    // raises `code` at the end of the data.
    void SkipToBoundary(int code, bool prefix);
    bool IsDelimiter(std::string_view line) const;
    bool IsCloseDelimiter(std::string_view line) const;
    // The body text and attachment-name charset of a Content-Type value.
    static std::string CharsetOf(std::string_view contentType);
    // Sets the name of `item` from a header parameter: encoded words decoded,
    // raw bytes converted from `charset`, reduced to a safe name.
    static void SetReceivedName(TmsAttItem& item, std::string_view raw, std::string_view charset);

    TLineStream reader_;
    TmsCustomMessage* message_ = nullptr;
    std::string Boundary;
    std::string OuterBoundary;
    bool InnerAlternative = false;
    bool TopAlternative = false;
    bool firstPartIsAttachment_ = false;
    std::string bodyCharset_;
    std::string_view lastLine_;  // the line that ended the last content loop
};

// The decoder of TmsMessage: the header block goes through TmsMessage::ParseHeaders.
class TmsMessageDecoder : public TmsCustomDecoder {
  public:
    using TmsCustomDecoder::TmsCustomDecoder;

  protected:
    void ParseMessageHeaders() override;
};

}  // namespace zp
