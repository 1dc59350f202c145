// The message object: one mail message in decoded form (sender, recipients,
// subject, body lines, attachments with their bytes, extra header lines) and
// the settings that decide how it is written (body format, character set,
// priority, return receipt).
//
// SaveToStream and LoadFromStream are the message encoder and decoder; their
// definitions live in msmsg_encode.cpp and msmsg_decode.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/msmsgcls.h"
#include "util/stream.h"

namespace zp {

using TmsBody = std::vector<std::string>;

class TmsCustomMessage {
  public:
    TmsCustomMessage() = default;
    TmsCustomMessage(const TmsCustomMessage&) = delete;
    TmsCustomMessage& operator=(const TmsCustomMessage&) = delete;
    virtual ~TmsCustomMessage() = default;

    // The From address.
    TmsMailAddress& Sender() { return sender_; }
    const TmsMailAddress& Sender() const { return sender_; }
    const std::string& Subject() const { return subject_; }
    void SetSubject(std::string_view subject) { subject_ = LimitText(subject); }
    // The message text, one entry per line, unencoded.
    TmsBody& Body() { return body_; }
    const TmsBody& Body() const { return body_; }
    void SetBody(const TmsBody& body) { body_ = body; }
    // The HTML of the message's text/html part (UTF-8), or empty: the HTML
    // alternative of the body, or the HTML the body text was made from. A
    // viewer may show it instead of Body (without loading anything remote).
    const std::string& HtmlBody() const { return htmlBody_; }
    void SetHtmlBody(std::string html) { htmlBody_ = std::move(html); }
    TmsAttList& Attachments() { return attachments_; }
    const TmsAttList& Attachments() const { return attachments_; }
    // Replaces the attachments with copies of `source`'s items (bytes
    // included); the stored content type becomes "text/plain" when the list is
    // empty and "multipart/mixed" otherwise.
    void SetAttachments(const TmsAttList& source);
    // Extra header lines written after the standard ones; after reading, every
    // header line of the message.
    TmsHeaders& Headers() { return headers_; }
    const TmsHeaders& Headers() const { return headers_; }
    void SetHeaders(const TmsHeaders& headers) { headers_ = headers; }

    TMsgEncoding Encoding() const { return encoding_; }
    void SetEncoding(TMsgEncoding e) { encoding_ = e; }
    TCharSet CharSet() const { return charSet_; }
    void SetCharSet(TCharSet c) { charSet_ = c; }
    // After reading: the charset parameter of the part the body came from, as the message
    // declared it (empty when it declared none).
    const std::string& DeclaredCharset() const { return declaredCharset_; }
    void SetDeclaredCharset(std::string charset) { declaredCharset_ = std::move(charset); }

    // The MIME type of the whole message, computed from the body format, the
    // body and the attachments (the encoder chooses the layout by it):
    // empty for uuencoded messages; "multipart/alternative" when every
    // attachment is an "_alt." part; "text/rtf" or "text/html" for a lone
    // "_rtfbody.rtf" or "_htmbody.htm" without body lines; without body lines
    // the one attachment's type, "text/plain" or "multipart/mixed"; with body
    // lines "multipart/mixed" when there are attachments, else the stored type
    // ("text/plain" when none is stored).
    std::string ContentType() const;
    // Stores `type` in lower case.
    void SetContentType(std::string_view type);

    // A free integer for the owner (copied by Assign).
    int Tag = 0;

    // Raises EMessageError when required fields are missing.
    virtual void Validate() const;
    // Writes the message in mail format from position 0 of `stream`.
    virtual void SaveToStream(TStream& stream) = 0;
    // Reads a message in mail format from `stream` into this object (without clearing it first).
    virtual void LoadFromStream(TStream& stream) = 0;
    // Empties the message.
    virtual void Clear();
    // Fills the fields from a header block.
    virtual void ParseHeaders(const TmsHeaders& headers) = 0;
    // Deep copy of the common part; the stored content type becomes `source`'s computed one.
    virtual void Assign(const TmsCustomMessage& source);

    // Clear, then LoadFromStream from the file; file errors reach the caller.
    void LoadMessageFile(const std::string& fileName);
    // Writes the bytes of attachment `index` into `directory` under the final
    // component of the attachment's file name; an existing file is overwritten.
    // Whatever "/", "\" or ".." the name holds, the file lands in `directory`;
    // a name that leaves nothing usable is saved as "attachment". Returns the
    // path written.
    // Names longer than a file system takes are cut to 255 bytes (see FitFileName).
    std::string SaveAttachment(int index, const std::string& directory);
    // The same, but never over an existing file: the name becomes unique in
    // `directory` as UniqueFileName makes it.
    std::string SaveAttachmentUnique(int index, const std::string& directory);

  private:
    TmsMailAddress sender_;
    std::string subject_;
    TmsBody body_;
    std::string htmlBody_;
    TmsAttList attachments_;
    TmsHeaders headers_;
    TMsgEncoding encoding_ = meMIME;
    TCharSet charSet_ = csUSASCII;
    std::string declaredCharset_;
    mutable std::string contentType_;  // as set; "" means none (reading a UU message empties it)
};

// A name for a file of at most `maxBytes` bytes (most file systems take 255):
// a longer name is cut at a UTF-8 character boundary, keeping its extension
// (the text from the last "." when that is at most 32 bytes).
std::string FitFileName(std::string_view name, std::size_t maxBytes = 255);

// `name` (fitted with FitFileName) when no file of that name exists in
// `directory`, else the first free "stem (2).ext", "stem (3).ext", ...
std::string UniqueFileName(const std::string& directory, std::string_view name);

// A mail message.
class TmsMessage : public TmsCustomMessage {
  public:
    // To addresses.
    TmsAddressList& Recipients() { return recipients_; }
    const TmsAddressList& Recipients() const { return recipients_; }
    void SetRecipients(const TmsAddressList& l) { recipients_.Assign(l); }
    TmsAddressList& CC() { return cc_; }
    const TmsAddressList& CC() const { return cc_; }
    void SetCC(const TmsAddressList& l) { cc_.Assign(l); }
    // Used for delivery only, never written into the message.
    TmsAddressList& BCC() { return bcc_; }
    const TmsAddressList& BCC() const { return bcc_; }
    void SetBCC(const TmsAddressList& l) { bcc_.Assign(l); }

    TPriority Priority() const { return priority_; }
    void SetPriority(TPriority p) { priority_ = p; }
    bool ReturnReceipt() const { return returnReceipt_; }
    void SetReturnReceipt(bool r) { returnReceipt_ = r; }

    // A sender address (57100) and one recipient in To, Cc or Bcc (57101) are required.
    void Validate() const override;
    // Runs the message encoder.
    void SaveToStream(TStream& stream) override;
    // Runs the message decoder.
    void LoadFromStream(TStream& stream) override;
    // Also empties the recipient lists; Priority and ReturnReceipt stay.
    void Clear() override;
    // From, To, Cc, Bcc, Subject, X-Priority and Return-receipt-to; Headers
    // becomes a copy of the block. A malformed From raises
    // "Unable to parse email address".
    void ParseHeaders(const TmsHeaders& headers) override;
    // From a TmsMessage also the recipient lists, Priority and ReturnReceipt.
    void Assign(const TmsCustomMessage& source) override;

  private:
    TmsAddressList recipients_;
    TmsAddressList cc_;
    TmsAddressList bcc_;
    TPriority priority_ = ptNormal;
    bool returnReceipt_ = false;
};

}  // namespace zp
