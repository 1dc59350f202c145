/*
 * Keeps one mail message in memory, works out its MIME type from body and attachments, checks that
 * a sender and a recipient are present, and writes attachments to disk. Header lines become fields
 * through ParseHeaders, which adds to the recipient lists, so a message that is reused has to be
 * cleared first. Saving an attachment reduces its received name to a last component that fits a
 * file system, makes it unique in the folder if asked to, and then writes the bytes. TmsMessage
 * adds recipients, priority and receipt flag to the common part and calls the base versions of
 * Validate, Clear and Assign for the rest.
 */
#include "mail/msmsg.h"

#include <algorithm>
#include <filesystem>

#include "util/errors.h"
#include "util/text.h"

namespace zp {

namespace {

// An entry whose address is empty does not count, so a list of such entries is treated like an
// empty one.
bool HasAddress(const TmsAddressList& list) {
    for (int i = 0; i < list.Count(); ++i)
        if (!list.Items(i).Address().empty()) return true;
    return false;
}

// Adds to whatever `list` already holds. An address is parsed before it is added, so when a
// malformed one throws, the items before it stay in the list and the bad one is not among them.
void AppendAddresses(const TmsHeaders& headers, std::string_view name, TmsAddressList& list) {
    std::vector<std::string> items;
    GetHeaderItems(headers, name, items);
    for (const auto& item : items) {
        auto address = std::make_unique<TmsMailAddress>();
        ParseMailAddress(item, *address);
        list.Add(std::move(address));
    }
}

}  // namespace

// --- TmsCustomMessage -------------------------------------------------------

void TmsCustomMessage::SetAttachments(const TmsAttList& source) {
    attachments_.Assign(source);
    contentType_ = attachments_.Count() == 0 ? "text/plain" : "multipart/mixed";
}

void TmsCustomMessage::SetContentType(std::string_view type) {
    contentType_ = LimitText(AsciiLower(type));
}

std::string TmsCustomMessage::ContentType() const {
    if (encoding_ == meUU) {
        // This clearing lasts: after a switch back to meMIME, a message with body lines and no
        // attachments reports "text/plain", whatever type was stored before.
        contentType_.clear();
        return {};
    }
    const int n = attachments_.Count();
    auto name = [&](int i) { return AsciiLower(FileNamePart(attachments_.Items(i).FileName())); };

    // Parts the decoder found in a multipart/alternative message.
    bool allAlternative = n > 0;
    for (int i = 0; i < n && allAlternative; ++i) allAlternative = name(i).starts_with("_alt.");
    if (allAlternative) return "multipart/alternative";

    // Must come before the general n == 1 case below, which would return the type stored with the
    // attachment instead of one chosen by its name.
    if (n == 1 && body_.empty()) {
        std::string only = name(0);
        if (only == "_rtfbody.rtf") return "text/rtf";
        if (only == "_htmbody.htm") return "text/html";
    }
    if (body_.empty()) {
        if (n == 1) return attachments_.Items(0).ContentType();
        return n == 0 ? "text/plain" : "multipart/mixed";
    }
    if (n > 0) return "multipart/mixed";
    return contentType_.empty() ? "text/plain" : contentType_;
}

void TmsCustomMessage::Validate() const {
    if (sender_.Address().empty()) throw EMessageError(MessageText(msg::SenderRequired));
}

// Tag keeps its value, as it belongs to the owner and not to the message.
void TmsCustomMessage::Clear() {
    body_.clear();
    htmlBody_.clear();
    attachments_.Clear();
    sender_.Clear();
    headers_.clear();
    subject_.clear();
    encoding_ = meMIME;
    charSet_ = csUSASCII;
    declaredCharset_.clear();
    contentType_.clear();
}

void TmsCustomMessage::Assign(const TmsCustomMessage& source) {
    if (&source == this) return;
    sender_.Assign(source.sender_);
    subject_ = source.subject_;
    encoding_ = source.encoding_;
    charSet_ = source.charSet_;
    declaredCharset_ = source.declaredCharset_;
    headers_ = source.headers_;
    body_ = source.body_;
    htmlBody_ = source.htmlBody_;
    attachments_.Assign(source.attachments_);
    // Takes the computed type, not the stored one: a source with body lines and an attachment
    // gives "multipart/mixed" even if "text/plain" was stored. For a uuencoded source the call
    // also empties the source's own stored type.
    contentType_ = source.ContentType();
    Tag = source.Tag;
}

void TmsCustomMessage::LoadMessageFile(const std::string& fileName) {
    // Runs before the file is opened, so a file that cannot be opened still leaves the message
    // empty.
    Clear();
    TFileStream file(fileName, TFileStream::Mode::Read);  // closed on every way out
    LoadFromStream(file);
}

namespace {

// The file-name part of an attachment's name as it may be used in a folder.
std::string AttachmentFileName(const TmsAttItem& item) {
    // Only the final component of the received name is used, so that no name a
    // message carries ("../x", "/etc/x", "..\\x") can write outside the folder.
    std::string_view name = FileNamePart(item.FileName());
    // System calls end a path at the first NUL byte, so the name is cut there before its length
    // and emptiness are tested.
    name = name.substr(0, name.find('\0'));
    std::string fileName = FitFileName(name);
    if (fileName.empty() || fileName == "." || fileName == "..") fileName = "attachment";
    return fileName;
}

std::string JoinPath(const std::string& directory, const std::string& fileName) {
    std::string path = directory;
    // An empty directory adds no slash, as "/name" would point to the root; the bare name is
    // relative to the current folder.
    if (!path.empty() && path.back() != '/') path += '/';
    return path + fileName;
}

void WriteAttachment(const TmsAttItem& item, const std::string& path) {
    TFileStream file(path, TFileStream::Mode::Create);
    const std::string& bytes = item.Content().Data();
    file.Write(bytes.data(), bytes.size());
}

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// `text` cut to at most `maxBytes` bytes, never inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t maxBytes) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t len = SequenceLength(static_cast<unsigned char>(text[at]));
        std::size_t k = 1;
        while (k < len && at + k < text.size() &&
               (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80)
            ++k;
        if (k != len) k = 1;  // a broken sequence counts byte by byte
        // With "aé" (3 bytes) and a limit of 2, "a" takes the first byte, the two bytes of "é"
        // would reach 3, and the result is "a".
        if (at + k > maxBytes) break;
        at += k;
    }
    return text.substr(0, at);
}

}  // namespace

std::string FitFileName(std::string_view name, std::size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    std::string_view ext;
    std::size_t dot = name.rfind('.');
    // The extension is kept only when it leaves room for at least one byte of stem, so the
    // subtraction below cannot wrap. A 300-byte ASCII name ending in ".pdf" keeps those 4 bytes
    // and the first 251 of its stem, 255 in all. A dot at the very start does not begin an
    // extension.
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32 &&
        name.size() - dot < maxBytes)
        ext = name.substr(dot);
    std::string_view stem = name.substr(0, name.size() - ext.size());
    std::string out(CutAtCharacter(stem, maxBytes - ext.size()));
    out += ext;
    return out;
}

std::string UniqueFileName(const std::string& directory, std::string_view name) {
    std::string fitted = FitFileName(name);
    std::error_code ec;
    if (!std::filesystem::exists(JoinPath(directory, fitted), ec)) return fitted;
    std::string_view ext;
    std::size_t dot = fitted.rfind('.');
    if (dot != std::string::npos && dot > 0 && fitted.size() - dot <= 32)
        ext = std::string_view(fitted).substr(dot);
    std::string_view stem = std::string_view(fitted).substr(0, fitted.size() - ext.size());
    // Numbering starts at 2 because the plain name counts as the first. For a name ending in
    // ".txt", " (2)" and the extension take 8 bytes, so the stem may use up to 247.
    for (int n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // The stem gives way so that the number and the extension always fit.
        std::string candidate(CutAtCharacter(stem, 255 - suffix.size() - ext.size()));
        candidate += suffix;
        candidate += ext;
        if (!std::filesystem::exists(JoinPath(directory, candidate), ec)) return candidate;
    }
}

std::string TmsCustomMessage::SaveAttachment(int index, const std::string& directory) {
    const TmsAttItem& item = attachments_.Items(index);
    std::string path = JoinPath(directory, AttachmentFileName(item));
    WriteAttachment(item, path);
    return path;
}

std::string TmsCustomMessage::SaveAttachmentUnique(int index, const std::string& directory) {
    const TmsAttItem& item = attachments_.Items(index);
    std::string path = JoinPath(directory, UniqueFileName(directory, AttachmentFileName(item)));
    WriteAttachment(item, path);
    return path;
}

// --- TmsMessage -------------------------------------------------------------

void TmsMessage::Validate() const {
    TmsCustomMessage::Validate();
    if (!HasAddress(recipients_) && !HasAddress(cc_) && !HasAddress(bcc_))
        throw EMessageError(MessageText(msg::RecipientRequired));
}

void TmsMessage::Clear() {
    TmsCustomMessage::Clear();
    recipients_.Clear();
    cc_.Clear();
    bcc_.Clear();
}

void TmsMessage::Assign(const TmsCustomMessage& source) {
    if (&source == this) return;
    // A source of another type has no recipients to give, so the lists, the priority and the
    // receipt flag of this object then stay as they are.
    if (auto* m = dynamic_cast<const TmsMessage*>(&source)) {
        recipients_.Assign(m->recipients_);
        cc_.Assign(m->cc_);
        bcc_.Assign(m->bcc_);
        priority_ = m->priority_;
        returnReceipt_ = m->returnReceipt_;
    }
    TmsCustomMessage::Assign(source);
}

void TmsMessage::ParseHeaders(const TmsHeaders& headers) {
    // Missing lines are handled field by field: without From the sender becomes empty, without
    // Subject the old subject stays, without X-Priority the priority becomes normal, and the
    // receipt flag can be turned on here but not off.
    ParseMailAddress(GetHeaderValue(headers, "FROM"), Sender());
    AppendAddresses(headers, "TO", recipients_);
    AppendAddresses(headers, "CC", cc_);
    AppendAddresses(headers, "BCC", bcc_);
    std::string subject = GetHeaderValue(headers, "Subject");
    if (!subject.empty()) SetSubject(subject);
    // X-Priority: exactly "1" is high, exactly "5" is low, anything else normal.
    std::string priority = GetHeaderValue(headers, "X-Priority");
    priority_ = priority == "1" ? ptHigh : priority == "5" ? ptLow : ptNormal;
    if (!GetHeaderValue(headers, "Return-receipt-to").empty()) returnReceipt_ = true;
    // The block may be this object's own Headers(), which then needs no copy.
    if (&headers != &Headers()) SetHeaders(headers);
}

}  // namespace zp
