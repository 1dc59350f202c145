#include "mail/msmsg.h"

#include <algorithm>

#include "util/errors.h"
#include "util/text.h"

namespace zp {

namespace {

bool HasAddress(const TmsAddressList& list) {
    for (int i = 0; i < list.Count(); ++i)
        if (!list.Items(i).Address().empty()) return true;
    return false;
}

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
        contentType_.clear();
        return {};
    }
    const int n = attachments_.Count();
    auto name = [&](int i) { return AsciiLower(FileNamePart(attachments_.Items(i).FileName())); };

    // Parts the decoder found in a multipart/alternative message.
    bool allAlternative = n > 0;
    for (int i = 0; i < n && allAlternative; ++i) allAlternative = name(i).starts_with("_alt.");
    if (allAlternative) return "multipart/alternative";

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

void TmsCustomMessage::Clear() {
    body_.clear();
    attachments_.Clear();
    sender_.Clear();
    headers_.clear();
    subject_.clear();
    encoding_ = meMIME;
    charSet_ = csUSASCII;
    contentType_.clear();
}

void TmsCustomMessage::Assign(const TmsCustomMessage& source) {
    if (&source == this) return;
    sender_.Assign(source.sender_);
    subject_ = source.subject_;
    encoding_ = source.encoding_;
    charSet_ = source.charSet_;
    headers_ = source.headers_;
    body_ = source.body_;
    attachments_.Assign(source.attachments_);
    contentType_ = source.ContentType();
    Tag = source.Tag;
}

void TmsCustomMessage::LoadMessageFile(const std::string& fileName) {
    Clear();
    TFileStream file(fileName, TFileStream::Mode::Read);  // closed on every way out
    LoadFromStream(file);
}

std::string TmsCustomMessage::SaveAttachment(int index, const std::string& directory) {
    const TmsAttItem& item = attachments_.Items(index);
    // Only the final component of the received name is used, so that no name a
    // message carries ("../x", "/etc/x", "..\\x") can write outside `directory`.
    std::string_view name = FileNamePart(item.FileName());
    name = name.substr(0, name.find('\0'));
    std::string fileName(name);
    if (fileName.empty() || fileName == "." || fileName == "..") fileName = "attachment";

    std::string path = directory;
    if (!path.empty() && path.back() != '/') path += '/';
    path += fileName;
    TFileStream file(path, TFileStream::Mode::Create);
    const std::string& bytes = item.Content().Data();
    file.Write(bytes.data(), bytes.size());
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
    if (&headers != &Headers()) SetHeaders(headers);
}

}  // namespace zp
