// The small value classes every mail component shares: a mail address and an
// owning list of them, an attachment and an owning list of them, the header
// line list, the enumerations of the message model, and the plain functions
// that read RFC 822 header blocks (header values, address lists, parameters,
// addresses, dates, server reply fields) and map file names to MIME types.
//
// Texts are UTF-8. Every Name, Address, FileName and attachment ContentType
// holds at most 255 characters; a longer text is cut at a character boundary
// when stored. Header names, content types and parameter names are compared
// ignoring ASCII letter case.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

namespace zp {

// How a message body and its attachments are written.
enum TMsgEncoding { meMIME = 0, meUU = 1 };
enum TPriority { ptLow = 0, ptNormal = 1, ptHigh = 2 };
// Character set of the message body.
enum TCharSet { csUSASCII = 0, csISO8859 = 1, csISO2022jp = 2 };
// Transfer encoding of one attachment.
enum TAttEncoding { aeSevenBit = 0, aeBase64 = 1, aeQuotedPrintable = 2 };

// The text written after "Content-Transfer-Encoding: " for each TAttEncoding (index = ordinal).
inline constexpr const char* AttEncodingText[] = {"7 bit", "Base64", "Quoted-Printable"};

// Longest Name, Address, FileName, ContentType and Subject, in characters.
inline constexpr std::size_t MaxShortText = 255;

// `text` cut to at most `maxChars` UTF-8 characters, never inside a sequence.
// A byte that does not start a valid UTF-8 sequence counts as one character.
std::string LimitText(std::string_view text, std::size_t maxChars = MaxShortText);

// A display name and a mailbox.
class TmsMailAddress {
  public:
    TmsMailAddress() = default;
    TmsMailAddress(std::string_view address, std::string_view name);

    const std::string& Name() const { return name_; }
    void SetName(std::string_view name) { name_ = LimitText(name); }
    // The mailbox (local part, "@", domain), without angle brackets.
    const std::string& Address() const { return address_; }
    void SetAddress(std::string_view address) { address_ = LimitText(address); }

    void Assign(const TmsMailAddress& source);
    void Clear();

  private:
    std::string name_;
    std::string address_;
};

// An ordered list of addresses that owns its items.
class TmsAddressList {
  public:
    TmsAddressList() = default;
    TmsAddressList(const TmsAddressList&) = delete;
    TmsAddressList& operator=(const TmsAddressList&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // The item at `index` (0-based); std::out_of_range outside the list.
    TmsMailAddress& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    const TmsMailAddress& Items(int index) const {
        return *items_.at(static_cast<std::size_t>(index));
    }
    // Appends `address`, which the list then owns; returns its index.
    int Add(std::unique_ptr<TmsMailAddress> address);
    // Creates an item from the two texts and appends it; returns its index.
    int AddAddress(std::string_view address, std::string_view name);
    void Delete(int index);
    void Clear() { items_.clear(); }
    // Clears, then appends a copy of every item of `source` in order.
    void Assign(const TmsAddressList& source);

  private:
    std::vector<std::unique_ptr<TmsMailAddress>> items_;
};

// One attachment: its bytes (unencoded) and how they are described and written.
class TmsAttItem {
  public:
    TmsAttItem() = default;
    TmsAttItem(const TmsAttItem&) = delete;
    TmsAttItem& operator=(const TmsAttItem&) = delete;

    // The attachment's bytes. Owned; read and written in place (no copies).
    TMemoryStream& Content() { return content_; }
    const TMemoryStream& Content() const { return content_; }

    // On the sending side a full path; after decoding the name the message gave.
    const std::string& FileName() const { return fileName_; }
    // Stores the name and, unless it is empty, derives ContentType from its
    // extension and TransferEncoding from ContentType: quoted-printable for
    // text/plain, text/rtf and text/html, 7 bit for message/rfc822, else Base64.
    void SetFileName(std::string_view fileName);

    const std::string& ContentType() const { return contentType_; }
    void SetContentType(std::string_view type) { contentType_ = LimitText(type); }
    TAttEncoding TransferEncoding() const { return transferEncoding_; }
    void SetTransferEncoding(TAttEncoding e) { transferEncoding_ = e; }

    // The part's Content-ID without its angle brackets (what a "cid:" link of
    // an HTML body names), or empty. Set by the decoder.
    const std::string& ContentID() const { return contentId_; }
    void SetContentID(std::string_view id) { contentId_ = LimitText(id, 998); }
    // The part is meant to be shown with the body (an inline picture of an HTML
    // body) rather than saved. Set by the decoder.
    bool Inline() const { return inline_; }
    void SetInline(bool value) { inline_ = value; }

    // On the sending side, an attachment whose bytes stay in the file FileName names until
    // the encoder reads them (TmsAttList::AddFileReference): SourceSize() bytes, the size the
    // file had when it was added; Content() is then empty.
    bool FromFile() const { return fromFile_; }
    std::uint64_t SourceSize() const { return sourceSize_; }
    void SetSourceFile(std::uint64_t size) {
        fromFile_ = true;
        sourceSize_ = size;
    }

    // Copies the bytes (or the file reference), ContentType, TransferEncoding, FileName,
    // ContentID and Inline of `source`.
    void Assign(const TmsAttItem& source);

  private:
    bool fromFile_ = false;
    std::uint64_t sourceSize_ = 0;
    TMemoryStream content_;
    std::string fileName_;
    std::string contentType_;
    std::string contentId_;
    TAttEncoding transferEncoding_ = aeSevenBit;
    bool inline_ = false;
};

// An ordered list of attachments that owns its items.
class TmsAttList {
  public:
    TmsAttList() = default;
    TmsAttList(const TmsAttList&) = delete;
    TmsAttList& operator=(const TmsAttList&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    TmsAttItem& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    const TmsAttItem& Items(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
    // Appends `item`, which the list then owns; returns its index.
    int Add(std::unique_ptr<TmsAttItem> item);
    // Creates an item named `fileName`, reads the whole file into its Content
    // and appends it. A file error reaches the caller and nothing is appended.
    int AddFile(const std::string& fileName);
    // As AddFile, but the bytes stay in the file (TmsAttItem::FromFile) and are read while the
    // message is encoded: no copy of them in memory. The file must be readable now.
    int AddFileReference(const std::string& fileName);
    void Delete(int index);
    void Clear() { items_.clear(); }
    // Clears, then appends a copy (bytes included) of every item of `source`.
    void Assign(const TmsAttList& source);

  private:
    std::vector<std::unique_ptr<TmsAttItem>> items_;
};

// A header block line by line, exactly as received or as to be written: a
// folded header is its first line followed by continuation lines that begin
// with a space or a tab. Lines hold no line ends.
using TmsHeaders = std::vector<std::string>;

// The unfolded value of the first header called `name` (a ":" is added when
// missing), or empty. Except for Content-Type and X-UIDL the value is decoded
// from RFC 2047 encoded words and limited to 255 characters.
std::string GetHeaderValue(const TmsHeaders& headers, std::string_view name);

// Replaces `list` with the comma-separated items of every header called `name`
// (To, Cc, Bcc). Commas inside double quotes on a header's first line do not
// split; lines without ":" after a header's first line continue it.
void GetHeaderItems(const TmsHeaders& headers, std::string_view name,
                    std::vector<std::string>& list);

// Removes the first header called `name` with its continuation lines.
void DeleteHeader(TmsHeaders& headers, std::string_view name);

// Removes the first empty line and every line after it (the body of a message).
void TrimHeaderBlock(TmsHeaders& headers);

// The value of the parameter `paramName` (written paramName=value or
// paramName="value") inside a header value, or empty.
std::string GetHeaderParam(std::string_view paramName, std::string_view value);

// The text before the first space or semicolon, trimmed: the bare type of a
// Content-Type value.
std::string FirstToken(std::string_view value);

// The trimmed text without leading and trailing double quotes.
std::string StripQuotes(std::string_view text);

// Fills `address` from an address text: "Name" <box@host>, box@host (Name) or
// box@host. A "<" without a following ">" raises zp::Exception
// "Unable to parse email address".
void ParseMailAddress(std::string_view text, TmsMailAddress& address);
// The same as ParseMailAddress, returned as two texts (not limited in length).
void SplitMailAddress(std::string_view text, std::string& addressText, std::string& nameText);

// Reads a Date header value such as "Tue, 4 Aug 1998 13:05:09 -0400" (RFC 822
// section 5). `when` is the date and time as written, the zone not applied
// (counted as if it were UTC); `zone` is the zone text. Two-digit years 51-99
// are 19xx, 0-50 20xx. An unreadable date gives when = sys_seconds{} (0) and
// an empty zone.
void ParseMailDate(std::string_view text, std::chrono::sys_seconds& when, std::string& zone);

// A field of a server reply line: `skip` times the text up to and including
// the first space is dropped (no space: empty); with `toNextSpace` only the
// text before the next space is kept. Trimmed.
std::string GetReplyField(std::string_view reply, int skip, bool toNextSpace);

// The MIME type registered for the extension of `fileName` in the file-type
// table (case ignored); "application/octet-stream" when there is no extension
// or no entry.
std::string ContentTypeOfFile(std::string_view fileName);
// The same against a given table file in mime.types format ("type ext ext ...").
std::string ContentTypeOfFile(std::string_view fileName, const std::string& mimeTypesPath);
// The table ContentTypeOfFile reads: /etc/mime.types (read once) unless set
// for the calling thread (tests).
void SetMimeTypesPath(std::string path);
std::string MimeTypesPath();

}  // namespace zp
