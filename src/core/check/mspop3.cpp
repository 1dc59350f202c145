#include "check/mspop3.h"

#include <algorithm>
#include <charconv>

#include "util/atomic_file.h"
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
    GetMessageInfoAt(i + 1, item, wantUIDL, wantHeaders, uidlSupported);
}

void TmsCustomPOP::GetMessageInfoAt(int num, TmsRemoteInfoItem& item, bool wantUIDL,
                                    bool wantHeaders, bool& uidlSupported) {
    const std::string n = std::to_string(num);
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
        // A header block (or first body line) past the cap is cut, not an error: one odd
        // message must not make every header phase fail.
        item.Cut = ReceiveDataCut(data, 0, kMaxHeaderBlock);
        data.SetPosition(0);
        SplitLinesAnyEnd(data.Data(), item.Headers);
        TrimHeaderBlock(item.Headers);
    }
}

void TmsCustomPOP::RetrieveMessage(int i) {
    RetrieveMessage(i, i + 1);
}

void TmsCustomPOP::RetrieveMessage(int i, int num) {
    const std::string n = std::to_string(num);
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
    DeleteMessage(i, i + 1);
}

void TmsCustomPOP::DeleteMessage(int i, int num) {
    if (OnDeleting) OnDeleting(*this, i);
    SendLine("DELE " + std::to_string(num));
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
        // Past the phase's budget the item keeps only the lines that fit (none at all once it
        // is used up); the listing goes on.
        std::size_t kept = 0;
        for (const auto& line : item->Headers) {
            const std::size_t cost = line.size() + sizeof(std::string);
            if (headerBytes + cost > kMaxHeaderTotal) break;
            headerBytes += cost;
            ++kept;
        }
        if (kept < item->Headers.size()) {
            item->Headers.resize(kept);
            item->Cut = true;
        }
        if (IsAlreadySaved && !item->UIDL.empty()) item->AlreadySaved = IsAlreadySaved(*item);
        int index = RemoteInfo.Add(std::move(item));
        if (OnNextInfoUpdated) OnNextInfoUpdated(*this, index);
    }
    CloseSession();
    if (OnInfoUpdated) OnInfoUpdated(*this);
}

std::vector<int> TmsRemotePOP::MarkAllNewForCopy() {
    std::vector<int> marked;
    for (int i = 0; i < RemoteInfo.Count(); ++i) {
        if (RemoteInfo.Items(i).AlreadySaved) continue;
        ClearMarks(i);
        MarkForRetrieve(i);
        marked.push_back(i);
    }
    return marked;
}

bool TmsRemotePOP::UsesUidl(int i) const {
    const std::string& uidl = RemoteInfo.Items(i).UIDL;
    return !uidl.empty() && sharedUidls_.count(uidl) == 0;
}

bool TmsRemotePOP::Matches(int i, const TmsRemoteInfoItem& seen, bool seenUidl) const {
    const TmsRemoteInfoItem& listed = RemoteInfo.Items(i);
    if (UsesUidl(i) && seenUidl && !seen.UIDL.empty()) return seen.UIDL == listed.UIDL;
    if (seen.Size != listed.Size) return false;
    // A listing that was cut saw only the start of the header lines.
    if (listed.Cut)
        return seen.Headers.size() >= listed.Headers.size() &&
               std::equal(listed.Headers.begin(), listed.Headers.end(), seen.Headers.begin());
    return seen.Cut == listed.Cut && seen.Headers == listed.Headers;
}

bool TmsRemotePOP::VerifyMessage(int i) {
    return VerifyMessage(i, i + 1);
}

bool TmsRemotePOP::VerifyMessage(int i, int n) {
    TmsRemoteInfoItem seen;
    bool uidlGiven = true;
    try {
        GetMessageInfoAt(n, seen, true, true, uidlGiven);
    } catch (const EServerError&) {
        return false;  // -ERR to LIST or TOP: no such message (any more)
    }
    return Matches(i, seen, uidlGiven);
}

bool TmsRemotePOP::ReadListing(const char* command,
                               std::vector<std::pair<int, std::string>>& out) {
    out.clear();
    SendLine(command);
    ReadReplyLine();
    if (ReplyCode(LastReply) != 1) return false;
    TMemoryStream data;
    ReceiveData(data, 0);
    TmsHeaders lines;
    SplitLinesAnyEnd(data.Data(), lines);
    for (const auto& line : lines) {
        if (line == ".") break;
        std::size_t space = line.find(' ');
        std::int32_t n = 0;
        if (space == std::string::npos || !ParseInt(std::string_view(line).substr(0, space), n))
            continue;
        std::string rest = line.substr(space + 1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.pop_back();
        out.emplace_back(n, std::move(rest));
    }
    return true;
}

void TmsRemotePOP::SkipMessage(int i, const std::string& reason) {
    skipped_.push_back(i);
    if (OnMessageSkipped) OnMessageSkipped(*this, i, reason);
}

int TmsRemotePOP::LocateMessage(int i) {
    const TmsRemoteInfoItem& listed = RemoteInfo.Items(i);
    const int listedNum = i + 1;
    if (claimed_.count(listedNum) == 0 && VerifyMessage(i, listedNum)) return listedNum;

    // Not at its listed number: look for it by UIDL (RFC 1939 section 7), else by size and
    // header lines. A guess is never acted on: no match or several matches skip it.
    if (UsesUidl(i)) {
        if (!uidlListingRead_) {
            uidlListingRead_ = true;
            uidlListingOk_ = ReadListing("UIDL", uidlListing_);
        }
        if (uidlListingOk_) {
            std::vector<int> found;
            for (const auto& [n, uid] : uidlListing_)
                if (uid == listed.UIDL) found.push_back(n);
            if (found.empty()) {
                SkipMessage(i, "not on the server any more");
                return 0;
            }
            if (found.size() > 1) {
                SkipMessage(i, "its UIDL names more than one message on the server");
                return 0;
            }
            const int n = found.front();
            if (n == listedNum || claimed_.count(n) || !VerifyMessage(i, n)) {
                SkipMessage(i, "does not match the listed message");
                return 0;
            }
            return n;
        }
    }
    if (!sizeListingRead_) {
        sizeListingRead_ = true;
        if (!ReadListing("LIST", sizeListing_)) sizeListing_.clear();
    }
    std::vector<int> found;
    bool sameSize = false;
    for (const auto& [n, sizeText] : sizeListing_) {
        std::int32_t size = 0;
        if (n == listedNum || claimed_.count(n) || !ParseInt(sizeText, size) ||
            size != listed.Size)
            continue;
        sameSize = true;
        if (VerifyMessage(i, n)) found.push_back(n);
        if (found.size() > 1) break;
    }
    if (found.size() == 1) return found.front();
    if (found.size() > 1)
        SkipMessage(i, "matches more than one message on the server");
    else
        SkipMessage(i, sameSize || !sizeListing_.empty() ? "does not match the listed message"
                                                           : "not on the server any more");
    return 0;
}

void TmsRemotePOP::TransferData() {
    if (RemoteInfo.Count() == 0) return;
    skipped_.clear();
    claimed_.clear();
    sharedUidls_.clear();
    uidlListingRead_ = uidlListingOk_ = sizeListingRead_ = false;
    uidlListing_.clear();
    sizeListing_.clear();
    {
        std::set<std::string> seen;
        for (int i = 0; i < RemoteInfo.Count(); ++i) {
            const std::string& uidl = RemoteInfo.Items(i).UIDL;
            if (!uidl.empty() && !seen.insert(uidl).second) sharedUidls_.insert(uidl);
        }
    }
    OpenSession();
    if (OnTransferringData) OnTransferringData(*this);
    for (int i = 0; i < RemoteInfo.Count(); ++i) {
        const TmsRemoteInfoItem& item = RemoteInfo.Items(i);
        if (!item.RetrieveMarked() && !item.DeleteMarked()) continue;
        const int n = LocateMessage(i);
        if (n == 0) continue;
        claimed_.insert(n);
        if (item.RetrieveMarked()) {
            RetrieveMessage(i, n);
            if (item.DeleteMarked() && !VerifyMessage(i, n)) {
                SkipMessage(i, "changed on the server during the transfer");
                continue;
            }
        }
        if (item.DeleteMarked()) DeleteMessage(i, n);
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
    // Mail is private (0600), and written whole or not at all.
    AtomicWriteFile(messageDirectory_ + "msg_" + std::to_string(Num) + ".eml", Contents.Data());
}

}  // namespace zp
