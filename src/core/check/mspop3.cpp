#include "check/mspop3.h"

#include <algorithm>
#include <charconv>

#include "util/errors.h"
#include "util/hugepages.h"
#include "util/text.h"

namespace zp {

namespace {

// Decimal text as a number, the whole text or nothing.
bool ParseInt(std::string_view text, std::int32_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::int32_t ToInt(std::string_view text) {
    std::int32_t value = 0;
    if (!ParseInt(text, value)) {
        // The text comes from the server: a control byte (a zero byte would end what() there)
        // is shown as "?".
        std::string shown(text);
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 32) c = '?';
        throw Exception("'" + shown + "' is not a valid integer value");
    }
    return value;
}

// The reply without its first four characters ("+OK ").
std::string_view AfterStatus(std::string_view reply) {
    return reply.size() > 4 ? reply.substr(4) : std::string_view{};
}

}  // namespace

// --- TmsRemoteInfo ----------------------------------------------------------

int TmsRemoteInfo::Add(std::unique_ptr<TmsRemoteInfoItem> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
}

void TmsRemoteInfo::Clear() {
    while (!items_.empty()) items_.pop_back();
}

// --- TmsCustomPOP -----------------------------------------------------------

TmsCustomPOP::TmsCustomPOP() {
    DefaultPort = 110;
    ServiceName = "pop3";
}

int TmsCustomPOP::ReplyCode(const std::string& Line) {
    if (Line.empty()) return 0;
    if (Line[0] == '+') return 1;
    if (Line[0] == '-') return -1;
    return 0;
}

void TmsCustomPOP::CheckProperties() {
    if (UserName.empty()) RaiseSocketError(msg::UserNameRequired);
    if (Password.empty()) RaiseSocketError(msg::PasswordRequired);
}

void TmsCustomPOP::Open() {
    CheckProperties();
    ResetState();
    const bool implicit = Security == TPopSecurity::Tls;
    DefaultPort = implicit ? 995 : 110;  // RFC 8314 section 7.3
    ServiceName = implicit ? "pop3s" : "pop3";
    TmsMailBase::Open();
}

void TmsCustomPOP::SecureSession() {
    TTlsOptions options = Tls;
    options.Verify = true;  // a password never goes to a server that is not the one named
    StartTLS(options);
}

void TmsCustomPOP::ReadReplyLine() {
    ReadLine(LastReply);
    // A server that closed the connection sent no reply: say so rather than raising a server
    // error without text.
    if (LastReply.empty() && PeerClosed()) RaiseSocketError(msg::ConnectionClosed);
}

void TmsCustomPOP::Command(const std::string& command) {
    SendLine(command);
    ReadReplyLine();
    if (ReplyCode(LastReply) != 1) throw EServerError(LastReply);
}

void TmsCustomPOP::Login() {
    ResetState();
    try {
        Connect();
        if (Security == TPopSecurity::Tls) SecureSession();
        ReadReplyLine();
        if (ReplyCode(LastReply) != 1) throw EServerError(LastReply);
        if (Security == TPopSecurity::StartTls) {
            // RFC 2595 section 4. A refusal ends the session: going on in the clear would
            // hand the password to anyone who can strip the STLS from the path.
            SendLine("STLS");
            ReadReplyLine();
            if (ReplyCode(LastReply) != 1)
                RaiseTlsError("The server refused STLS (" + LastReply +
                                  "); the password is not sent without TLS",
                              false);
            SecureSession();
        }
        Command("USER " + UserName);
        Command("PASS " + Password);
        ReadMailboxStatus();
    } catch (const ESocketError&) {
        Close();
        throw;
    }
}

void TmsCustomPOP::Logout() {
    if (!Connected()) return;
    SendLine("QUIT");
    ReadReplyLine();
    if (ReplyCode(LastReply) != 1) throw EServerError(LastReply);
}

void TmsCustomPOP::ReadMailboxStatus() {
    Command("STAT");
    std::string_view rest = AfterStatus(LastReply);
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return;  // both keep their values
    std::int32_t count = ToInt(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    std::int32_t size = ToInt(rest.substr(0, rest.find(' ')));
    if (count > kMaxMessages) RaiseSocketError(msg::TooManyMessages);  // Login closes
    MessageCount = count;
    MailboxSize = size;
}

void TmsCustomPOP::GetMessageInfo(int i, TmsRemoteInfoItem& item, bool wantUIDL, bool wantHeaders,
                                  bool& uidlSupported) {
    const std::string n = std::to_string(i + 1);
    if (wantUIDL) {
        item.UIDL.clear();
        SendLine("UIDL " + n);
        ReadReplyLine();
        if (ReplyCode(LastReply) == 1)
            item.UIDL = GetReplyField(LastReply, 2, true);  // "+OK n uid"
        else
            uidlSupported = false;
    }
    if (wantHeaders) {
        Command("LIST " + n);
        std::string_view rest = AfterStatus(LastReply);
        std::size_t space = rest.find(' ');
        std::int32_t size = 0;
        if (space == std::string_view::npos || !ParseInt(rest.substr(space + 1), size)) size = 0;
        item.Size = size;
        Command("TOP " + n + " 1");
        TMemoryStream data;
        ReceiveData(data, 0, kMaxHeaderBlock);
        data.SetPosition(0);
        SplitLinesAnyEnd(data.Data(), item.Headers);
        TrimHeaderBlock(item.Headers);
    }
}

void TmsCustomPOP::RetrieveMessage(int i) {
    const std::string n = std::to_string(i + 1);
    Command("LIST " + n);
    std::string_view rest = AfterStatus(LastReply);
    std::size_t space = rest.find(' ');
    std::int32_t size = 0;
    if (space == std::string_view::npos || !ParseInt(rest.substr(space + 1), size)) size = 0;
    if (OnRetrieving) OnRetrieving(*this, i);
    Command("RETR " + n);
    auto contents = std::make_unique<TMemoryStream>();
    if (size > 0) {
        // LIST may lie: never reserve beyond what ReceiveData would accept.
        contents->Data().reserve(std::min(static_cast<std::size_t>(size), MaxDataSize) + 64);
        AdviseHugePages(contents->Data().data(), contents->Data().capacity());
    }
    ReceiveData(*contents, size);
    SaveMessage(i, *contents);
    contents.reset();
    if (OnRetrieved) OnRetrieved(*this, i);
}

void TmsCustomPOP::DeleteMessage(int i) {
    if (OnDeleting) OnDeleting(*this, i);
    SendLine("DELE " + std::to_string(i + 1));
    ReadLine(LastReply);  // a refused DELE does not stop the transfer
}

// --- TmsRemotePOP -----------------------------------------------------------

void TmsRemotePOP::SetMessageDirectory(const std::string& dir) {
    messageDirectory_ = dir;
    if (!dir.empty() && dir.back() != '/') messageDirectory_ += '/';
}

void TmsRemotePOP::UpdateInfo() {
    OpenSession();
    if (OnUpdatingInfo) OnUpdatingInfo(*this);
    RemoteInfo.Clear();
    bool uidlSupported = true;
    std::size_t headerBytes = 0;
    for (int i = 0; i < MessageCount; ++i) {
        auto item = std::make_unique<TmsRemoteInfoItem>();
        GetMessageInfo(i, *item, uidlSupported, true, uidlSupported);
        for (const auto& line : item->Headers) headerBytes += line.size() + sizeof(std::string);
        if (headerBytes > kMaxHeaderTotal) {
            Close();
            RaiseSocketError(msg::DataTooLarge);
        }
        int index = RemoteInfo.Add(std::move(item));
        if (OnNextInfoUpdated) OnNextInfoUpdated(*this, index);
    }
    CloseSession();
    if (OnInfoUpdated) OnInfoUpdated(*this);
}

void TmsRemotePOP::VerifyMessage(int i) {
    TmsRemoteInfoItem scratch;
    bool ignored = true;
    GetMessageInfo(i, scratch, true, true, ignored);
}

void TmsRemotePOP::TransferData() {
    if (RemoteInfo.Count() == 0) return;
    OpenSession();
    if (OnTransferringData) OnTransferringData(*this);
    for (int i = 0; i < RemoteInfo.Count(); ++i) {
        const TmsRemoteInfoItem& item = RemoteInfo.Items(i);
        if (item.RetrieveMarked()) {
            VerifyMessage(i);
            RetrieveMessage(i);
        }
        if (item.DeleteMarked()) {
            VerifyMessage(i);
            DeleteMessage(i);
        }
    }
    if (OnDataTransfered) OnDataTransfered(*this);
    // RFC 1939 section 6: the server deletes marked messages only now, in the UPDATE state.
    CloseSession();
}

void TmsRemotePOP::SaveMessage(int Num, TMemoryStream& Contents) {
    if (OnUserMessageSave) {
        OnUserMessageSave(*this, Num, Contents);
        return;
    }
    TFileStream file(messageDirectory_ + "msg_" + std::to_string(Num) + ".eml",
                     TFileStream::Mode::Create);
    file.Write(Contents.Data());
    file.Sync();
}

}  // namespace zp
