// The message encoder: writes a message object in mail format (RFC 822 headers, MIME
// with Base64 and quoted-printable parts, or uuencoded attachments) into a byte stream,
// ready to be sent unchanged as the DATA of one SMTP transaction.
//
// What every written line obeys:
//   - it ends in CR LF and holds no other CR or LF byte: a bare CR, a bare LF or a CR LF
//     inside a body line or 7 bit content becomes a line break, and a header value that
//     holds one has it replaced by a space;
//   - a line that begins with "." gets one more "." in front (RFC 5321 section 4.5.2),
//     so no line of the message can end the DATA section early.
//
// Text inside the program is UTF-8. The body is written in the message's character set
// when every character fits; otherwise the text part is labelled charset="utf-8" and
// written quoted-printable. Display names and the subject with non-ASCII characters
// become RFC 2047 encoded words (UTF-8).
//
// The encoder reads the message and never changes it, so one message object can be
// written for several SMTP sessions in a row. Attachment bytes are encoded piece by
// piece straight into the output (through a small buffer), never as a whole copy.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/msmsg.h"
#include "util/pump.h"
#include "util/stream.h"

namespace zp {

// A new MIME boundary: eight digits, each from 0 to 8, drawn from a generator seeded
// from the system's entropy source and the clock.
std::string NewBoundary();

// The value of a Date header for `when` (RFC 5322 3.3) with the local time zone's offset:
// "Tue, 15 Dec 2026 21:16:30 +0100".
std::string MailDate(std::time_t when);
// A new Message-ID value (RFC 5322 3.6.4): "<" 128 random bits in hex "@" domain ">". The
// domain is the text after the last "@" of `address`, or "zelvapost.invalid" when that is not
// a plain domain name.
std::string NewMessageId(std::string_view address);
// Whether the header block holds a header called `name` (ASCII case ignored).
bool HasHeader(const TmsHeaders& headers, std::string_view name);

// Sees a message as the encoder writes it and gives header lines to go in front of it (a
// signature over the message, mail/dkim.h). The encoder calls Begin, then Data with every byte
// of the message in order (in its DATA form: lines end in CR LF, a line beginning with "." has
// one more "." in front), then Finish, which returns the lines to write first (joined by CR
// LF, without the final CR LF; empty for none).
class TmsMessageSigner {
  public:
    virtual ~TmsMessageSigner() = default;
    virtual void Begin() = 0;
    virtual void Data(std::string_view bytes) = 0;
    virtual std::string Finish() = 0;
};

// The encoder of the parts all message kinds share; subclasses write the header block.
// Construct, set Stream, EncodeMessage (MeasureMessage first when the size is wanted up front).
class TmsCustomEncoder {
  public:
    // Where multipart boundaries come from (NewBoundary unless set; tests give fixed ones).
    using TBoundarySource = std::function<std::string()>;

    explicit TmsCustomEncoder(const TmsCustomMessage& message);
    virtual ~TmsCustomEncoder() = default;
    TmsCustomEncoder(const TmsCustomEncoder&) = delete;
    TmsCustomEncoder& operator=(const TmsCustomEncoder&) = delete;

    // The output; not owned. Written from position 0 and cut after the last byte written.
    TStream* Stream = nullptr;
    TBoundarySource BoundarySource;
    // Not owned. When set, MeasureMessage passes the message through it (so that pass encodes
    // in full instead of only counting) and every later EncodeMessage writes the lines it gave
    // in front of the message; their size is part of MeasureMessage's count. EncodeMessage
    // without a MeasureMessage first runs one.
    TmsMessageSigner* Signer = nullptr;

    // True when some body line holds 256 characters or more: the plain body is then
    // written quoted-printable.
    bool LongLines() const { return longLines_; }

    // Writes the whole message into Stream.
    void EncodeMessage();
    // The number of bytes EncodeMessage writes, found without writing anything (Stream is not
    // used, and Base64 content is counted rather than encoded). One encoder draws its
    // boundaries (and a message encoder its Date and Message-ID) once, on its first run, so
    // every run of MeasureMessage and EncodeMessage on it agrees to the byte.
    std::uint64_t MeasureMessage();
    // One pass that both writes and signs: the message goes into Stream at its position (the
    // stream is neither rewound nor cut) and, when Signer is set, every byte written goes to
    // it as well. Returns the lines Signer gave, each ending in CR LF, which belong in front of
    // what was written (empty without a Signer). A message encoded once for many sessions
    // (mail/encodedmsg.h) is made this way.
    std::string EncodeAndSign();

  protected:
    virtual void WriteHeaders() = 0;

    // Writes `text` as one or more lines (see the rules at the top of this file).
    void WriteLine(std::string_view text);
    // A header line "prefix + text + suffix" where `text` may be RFC 2047 encoded words:
    // a line that grows long is folded at the spaces between the words.
    void WriteHeaderLine(std::string_view prefix, std::string_view text,
                         std::string_view suffix = {});
    // The display form of a name: quoted when it holds a "." and no double quote; as
    // encoded words when it holds non-ASCII characters (or, under ISO-2022-JP with MIME,
    // when it is ISO-2022-JP text).
    std::string DisplayText(std::string_view name) const;
    // A subject or similar header text: encoded words under the same condition.
    std::string HeaderText(std::string_view text) const;
    // The message's extra header lines without the standard names (the first header of
    // each of From, To, CC, BCC, Return-Receipt-To, X-Priority, Subject, Mime-Version,
    // Content-Type, X-Encoding, Content-Transfer-Encoding is left out).
    TmsHeaders RemainingHeaders() const;

    const TmsCustomMessage& Message() const { return message_; }

  private:
    // The body as it is to be written: its charset label, whether it goes quoted-printable,
    // and its lines (already encoded when it does).
    struct TBodyText {
        std::string charset;  // "us-ascii", "iso-8859-1", "iso-2022-jp" or "utf-8"
        bool quotedPrintable = false;
        std::vector<std::string> lines;
    };
    enum class TBodyKind { Plain, Markup, UU };
    TBodyText PrepareBody(TBodyKind kind) const;

    void WritePlainBody();
    void WriteTextBody();
    void WriteSinglePart();
    void WriteMultipart(bool alternative);
    void WriteUUBody();
    void WriteTextPartHeader(const TBodyText& body);
    void WriteAttachmentPart(const TmsAttItem& item, bool showNames);
    void WriteContent(const TmsAttItem& item);
    void WriteBase64Content(std::string_view data);
    // The Base64 of an attachment that stays in its file, read a block at a time.
    void WriteBase64File(const TmsAttItem& item);
    // The bytes of an attachment: its content, or its whole file (into `loaded`).
    const std::string& Bytes(const TmsAttItem& item, std::string& loaded) const;
    void WriteQuotedPrintableContent(std::string_view data);
    void WriteSevenBitContent(std::string_view data);
    void WriteUUContent(std::string_view data);
    // The next boundary of this run: drawn on the first run, the same ones again after it.
    std::string Boundary();
    void Run();

    // One line known to hold no CR or LF.
    void WriteRawLine(std::string_view text);
    void FlushIfFull() {
        if (out_.size() >= kFlushSize) Flush();
    }
    void Flush();

    static constexpr std::size_t kFlushSize = 256 * 1024;

    const TmsCustomMessage& message_;
    bool longLines_ = false;
    std::string out_;  // written, not yet passed to Stream
    bool measuring_ = false;     // MeasureMessage: count the output instead of writing it
    bool signing_ = false;       // pass the output to Signer (counted, or also written)
    bool signed_ = false;        // leading_ holds what Signer gave
    std::string leading_;        // the lines Signer gave, with their CR LF
    std::uint64_t measured_ = 0;  // bytes counted so far by MeasureMessage
    std::vector<std::string> boundaries_;  // drawn by the first run
    std::size_t nextBoundary_ = 0;
    // Looked at after every flush (a quarter of a megabyte of output): reading the clock that
    // often costs nothing, and a coarser stride would leave tens of megabytes between pumps.
    PumpThrottle pump_{std::chrono::milliseconds(10), 1};
};

// The encoder of a mail message (TmsMessage): From, To, CC, Return-Receipt-To,
// X-Priority, Date and Message-ID (RFC 5322 3.6; each only when the extra headers do not
// hold one already), the extra headers, Subject and Mime-Version. Bcc is never written.
class TmsMessageEncoder : public TmsCustomEncoder {
  public:
    explicit TmsMessageEncoder(const TmsMessage& message)
        : TmsCustomEncoder(message), message_(message) {}

  protected:
    void WriteHeaders() override;

  private:
    // "To:" or "CC:" padded to ten characters, the first address on that line and every
    // further one on its own line indented by ten spaces, separated by ",".
    void WriteAddressList(std::string_view name, const TmsAddressList& list);

    const TmsMessage& message_;
    // The Date and Message-ID values written when the message has none (drawn once).
    std::string date_, messageId_;
};

}  // namespace zp
