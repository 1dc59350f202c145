#include "check/mspop3.h"

#include <algorithm>
#include <cctype>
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
    capabilities_.clear();
    pipelining_ = false;
    quitSent_ = false;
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
        ReadCapabilities();
        ReadMailboxStatus();
    } catch (const ESocketError&) {
        Close();
        throw;
    }
}

void TmsCustomPOP::Logout() {
    if (!Connected()) return;
    if (!quitSent_) SendLine("QUIT");
    quitSent_ = false;
    ReadReplyLine();
    if (ReplyCode(LastReply) != 1) throw EServerError(LastReply);
}

void TmsCustomPOP::ReadCapabilities() {
    // Asked once the user is logged in: what a server offers may change at the log-in (RFC
    // 2449 section 5), and the transaction state is where pipelining is used.
    capabilities_.clear();
    pipelining_ = false;
    SendLine("CAPA");
    ReadReplyLine();
    if (ReplyCode(LastReply) != 1) return;  // a server from before RFC 2449
    TMemoryStream data;
    ReceiveDataCut(data, 0, kMaxCapabilities);
    TmsHeaders lines;
    SplitLinesAnyEnd(data.Data(), lines);
    for (auto& line : lines) {
        if (line == ".") break;
        std::string keyword = line.substr(0, line.find(' '));
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (keyword == "PIPELINING") pipelining_ = true;
        capabilities_.push_back(std::move(line));
    }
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

void TmsCustomPOP::SendCommands(const std::vector<std::string>& commands) {
    if (commands.empty()) return;
    std::string text;
    for (const auto& c : commands) {
        if (!text.empty()) text += "\r\n";
        text += c;
    }
    SendLine(text);
}

int TmsCustomPOP::Window() const {
    return pipelining_ ? std::max(PipelineDepth, 1) : 1;
}

void TmsCustomPOP::QuitAhead(std::vector<std::string>& commands) {
    commands.emplace_back("QUIT");
    quitSent_ = true;
}

void TmsCustomPOP::EndAfterQuit(std::deque<bool> due, bool inStep) {
    quitSent_ = false;
    due.push_back(false);  // QUIT's own reply
    AbandonReplies(due, inStep);
    Close();
}

namespace {

// The lines of a listing's data as (number, text after it); lines that do not start with a
// number are left out.
std::vector<std::pair<int, std::string>> ListingLines(const std::string& data) {
    std::vector<std::pair<int, std::string>> out;
    TmsHeaders lines;
    SplitLinesAnyEnd(data, lines);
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
    return out;
}

}  // namespace

TmsCustomPOP::TListings TmsCustomPOP::ReadListings(bool uidl, bool sizes) {
    TListings out;
    std::vector<std::string> commands;
    if (uidl) commands.emplace_back("UIDL");
    if (sizes) commands.emplace_back("LIST");
    auto read = [&](bool& ok, std::vector<std::pair<int, std::string>>& lines) {
        ReadReplyLine();
        ok = ReplyCode(LastReply) == 1;
        if (!ok) return;
        TMemoryStream data;
        ReceiveData(data, 0);
        lines = ListingLines(data.Data());
    };
    if (Window() > 1) SendCommands(commands);
    for (const auto& command : commands) {
        if (Window() == 1) SendLine(command);
        if (command == "UIDL") {
            read(out.UidlOk, out.Uidls);
        } else {
            read(out.SizesOk, out.Sizes);
            out.SizesReply = LastReply;
        }
    }
    return out;
}

void TmsCustomPOP::ReadTopData(TmsRemoteInfoItem& item) {
    TMemoryStream data;
    // A header block (or first body line) past the cap is cut, not an error: one odd
    // message must not make every header phase fail.
    item.Cut = ReceiveDataCut(data, 0, kMaxHeaderBlock);
    data.SetPosition(0);
    SplitLinesAnyEnd(data.Data(), item.Headers);
    TrimHeaderBlock(item.Headers);
}

void TmsCustomPOP::TopWindow(const std::vector<int>& numbers,
                             const std::function<void(std::size_t, TmsRemoteInfoItem&, bool)>& got,
                             bool quitAfter) {
    const std::size_t window = static_cast<std::size_t>(Window());
    std::deque<bool> due;  // a multi-line reply when positive, per TOP sent
    std::size_t sent = 0, done = 0;
    bool inStep = true;
    try {
        while (done < numbers.size()) {
            if (Canceled) RaiseCanceled();  // Cancel from an event handler
            // Every free place of the window is filled before the next reply is waited for,
            // in one write.
            if (sent < numbers.size() && due.size() < window) {
                std::vector<std::string> commands;
                while (sent < numbers.size() && due.size() < window) {
                    commands.push_back("TOP " + std::to_string(numbers[sent++]) + " 1");
                    due.push_back(true);
                }
                if (sent == numbers.size() && quitAfter && window > 1) QuitAhead(commands);
                SendCommands(commands);
            }
            TmsRemoteInfoItem item;
            inStep = false;
            ReadReplyLine();
            const bool ok = ReplyCode(LastReply) == 1;
            if (ok) ReadTopData(item);
            due.pop_front();
            inStep = true;
            got(done++, item, ok);
        }
    } catch (...) {
        if (quitSent_)
            EndAfterQuit(due, inStep);
        else
            AbandonReplies(due, inStep);
        throw;
    }
}

void TmsCustomPOP::AbandonReplies(const std::deque<bool>& due, bool inStep) {
    if (!Connected() || due.empty()) return;
    if (!inStep) {
        Close();  // no QUIT: the server applies nothing
        return;
    }
    // Read quietly: the failure that got here is the one to report.
    TmsErrorEvent onError = std::move(OnError);
    OnError = nullptr;
    const std::string reply = LastReply;
    try {
        for (bool multiLine : due) {
            ReadReplyLine();
            if (multiLine && ReplyCode(LastReply) == 1) {
                TMemoryStream dropped;
                ReceiveDataCut(dropped, 0, 0);
            }
        }
    } catch (const std::exception&) {
        Close();
    }
    OnError = std::move(onError);
    LastReply = reply;
}

void TmsCustomPOP::ResetDeletions() {
    if (!Connected()) return;
    TmsErrorEvent onError = std::move(OnError);
    OnError = nullptr;
    const std::string reply = LastReply;
    try {
        SendLine("RSET");
        ReadReplyLine();
        if (ReplyCode(LastReply) != 1) Close();  // no QUIT can follow now
    } catch (const std::exception&) {
        Close();
    }
    OnError = std::move(onError);
    LastReply = reply;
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
    const int count = std::max(MessageCount, 0);
    if (count > 0) {
        TListings listings = ReadListings(true, true);
        if (!listings.SizesOk) throw EServerError(listings.SizesReply);
        std::vector<std::string> uidls(static_cast<std::size_t>(count) + 1);
        std::vector<std::int32_t> sizes(static_cast<std::size_t>(count) + 1, 0);
        for (const auto& [n, text] : listings.Uidls)
            if (n >= 1 && n <= count) uidls[static_cast<std::size_t>(n)] = GetReplyField(text, 0, true);
        for (const auto& [n, text] : listings.Sizes) {
            std::int32_t size = 0;
            if (n >= 1 && n <= count && ParseInt(text, size)) sizes[static_cast<std::size_t>(n)] = size;
        }
        std::vector<int> numbers(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i + 1;
        std::size_t headerBytes = 0;
        const auto got = [&](std::size_t k, TmsRemoteInfoItem& top, bool ok) {
            if (!ok) throw EServerError(LastReply);
            auto item = std::make_unique<TmsRemoteInfoItem>(std::move(top));
            item->UIDL = uidls[k + 1];
            item->Size = sizes[k + 1];
            // Past the phase's budget the item keeps only the lines that fit (none at all once
            // it is used up); the listing goes on.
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
        };
        // Nothing of the header phase needs taking back: QUIT rides with the last TOP.
        TopWindow(numbers, got, true);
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

void TmsRemotePOP::FetchTops(const std::vector<int>& numbers) {
    std::vector<int> wanted;
    for (int n : numbers)
        if (!tops_.count(n)) {
            tops_[n];  // asked once, even when a number comes twice
            wanted.push_back(n);
        }
    TopWindow(wanted, [&](std::size_t k, TmsRemoteInfoItem& item, bool ok) {
        // A negative reply: no such message (any more).
        if (ok) tops_[wanted[k]] = std::move(item);
    });
}

bool TmsRemotePOP::MatchesAt(int i, int n) {
    auto size = sizes_.find(n);
    auto top = tops_.find(n);
    if (size == sizes_.end() || top == tops_.end() || !top->second) return false;
    TmsRemoteInfoItem seen = *top->second;
    seen.Size = size->second;
    return Matches(i, seen, false);
}

void TmsRemotePOP::SkipMessage(int i, const std::string& reason) {
    skipped_.push_back(i);
    if (OnMessageSkipped) OnMessageSkipped(*this, i, reason);
}

std::vector<TmsRemotePOP::TFound> TmsRemotePOP::LocateMarked() {
    std::vector<int> marked;
    bool anyUidl = false;
    for (int i = 0; i < RemoteInfo.Count(); ++i) {
        const TmsRemoteInfoItem& item = RemoteInfo.Items(i);
        if (!item.RetrieveMarked() && !item.DeleteMarked()) continue;
        marked.push_back(i);
        anyUidl = anyUidl || UsesUidl(i);
    }
    if (marked.empty()) return {};

    // One listing of each kind for the whole mailbox: UIDLs find the messages (RFC 1939
    // section 7), sizes give RETR its progress and, with header lines, find a message
    // without a UIDL.
    TListings listings = ReadListings(anyUidl, true);
    std::map<std::string, std::vector<int>> byUidl;
    for (const auto& [n, text] : listings.Uidls) byUidl[GetReplyField(text, 0, true)].push_back(n);
    for (const auto& [n, text] : listings.Sizes) {
        std::int32_t size = 0;
        if (ParseInt(text, size)) sizes_[n] = size;
    }
    auto sizeIs = [&](int n, std::int32_t size) {
        auto it = sizes_.find(n);
        return it != sizes_.end() && it->second == size;
    };
    auto byUidlHere = [&](int i) { return UsesUidl(i) && listings.UidlOk; };

    // The header lines of every message found by size at its listed number, in one window.
    std::vector<int> atListed;
    for (int i : marked)
        if (!byUidlHere(i) && sizeIs(i + 1, RemoteInfo.Items(i).Size)) atListed.push_back(i + 1);
    FetchTops(atListed);

    std::vector<TFound> found;
    auto take = [&](int i, int n) {
        claimed_.insert(n);
        auto size = sizes_.find(n);
        found.push_back({i, n, size == sizes_.end() ? 0 : size->second});
    };
    for (int i : marked) {
        const TmsRemoteInfoItem& listed = RemoteInfo.Items(i);
        const int listedNum = i + 1;
        // A guess is never acted on: no match or several matches skip the message.
        if (byUidlHere(i)) {
            const auto it = byUidl.find(listed.UIDL);
            if (it == byUidl.end())
                SkipMessage(i, "not on the server any more");
            else if (it->second.size() > 1)
                SkipMessage(i, "its UIDL names more than one message on the server");
            else if (claimed_.count(it->second.front()))
                SkipMessage(i, "does not match the listed message");
            else
                take(i, it->second.front());
            continue;
        }
        if (!claimed_.count(listedNum) && MatchesAt(i, listedNum)) {
            take(i, listedNum);
            continue;
        }
        // Not at its listed number: among the other messages of its size.
        std::vector<int> candidates;
        for (const auto& [n, size] : sizes_)
            if (n != listedNum && !claimed_.count(n) && size == listed.Size)
                candidates.push_back(n);
        FetchTops(candidates);
        std::vector<int> matching;
        for (int n : candidates)
            if (MatchesAt(i, n)) matching.push_back(n);
        if (matching.size() == 1)
            take(i, matching.front());
        else if (matching.size() > 1)
            SkipMessage(i, "matches more than one message on the server");
        else
            SkipMessage(i, !candidates.empty() || !listings.Sizes.empty()
                               ? "does not match the listed message"
                               : "not on the server any more");
    }
    return found;
}

void TmsRemotePOP::RunTransfer(const std::vector<TFound>& found) {
    const std::size_t window = static_cast<std::size_t>(Window());
    struct TDue {
        std::size_t entry;  // in `found`
        bool retr;
        bool inWindow;  // a RETR, or the DELE of a message not retrieved
    };
    std::deque<TDue> due;
    std::size_t next = 0;        // the next entry of `found` to send a command for
    std::size_t retrDue = 0;     // RETRs among `due`
    std::size_t windowDue = 0;   // entries of `due` in the window
    std::size_t bytesAhead = 0;  // LIST sizes of the RETRs waiting
    std::vector<std::size_t> toDelete;  // stored, their DELE not sent yet
    bool deleSent = false;
    bool unflushed = false;             // messages saved since the last OnFlushSaved
    bool inStep = true;
    auto item = [&](std::size_t e) -> const TmsRemoteInfoItem& {
        return RemoteInfo.Items(found[e].Item);
    };
    auto flush = [&] {
        if (unflushed && OnFlushSaved) OnFlushSaved(*this);
        unflushed = false;
    };
    // A transfer that deletes nothing has nothing to take back: its QUIT goes with the last
    // RETR.
    const bool quitAhead =
        window > 1 && std::none_of(found.begin(), found.end(), [&](const TFound& f) {
            return RemoteInfo.Items(f.Item).DeleteMarked();
        });
    // DELEs of stored messages go out in batches of half a window (one at a time without
    // pipelining), or once no RETR is due any more: the messages are made durable first,
    // with one flush for the batch. They wait besides the window's RETRs (their replies are
    // one short line each), so the RETRs stay a full window ahead.
    const std::size_t batch = std::max<std::size_t>(window / 2, 1);
    try {
        for (;;) {
            if (Canceled) RaiseCanceled();
            std::vector<std::string> commands;
            if (!toDelete.empty() && (toDelete.size() >= batch || retrDue == 0)) {
                flush();
                for (std::size_t e : toDelete) {
                    if (OnDeleting) OnDeleting(*this, found[e].Item);
                    commands.push_back("DELE " + std::to_string(found[e].N));
                    due.push_back({e, false, false});
                    deleSent = true;
                }
                toDelete.clear();
            }
            // Every free place of the window is filled before the next reply is waited for.
            // Without pipelining, one command at a time: none besides a DELE.
            while (next < found.size() && windowDue < window && (window > 1 || due.empty())) {
                const TFound& f = found[next];
                if (item(next).RetrieveMarked()) {
                    const auto size = static_cast<std::size_t>(std::max(f.Size, 0));
                    if (bytesAhead > 0 && bytesAhead + size > PipelineBytes) break;
                    bytesAhead += size;
                    commands.push_back("RETR " + std::to_string(f.N));
                    due.push_back({next, true, true});
                    ++retrDue;
                    ++windowDue;
                } else {
                    if (OnDeleting) OnDeleting(*this, f.Item);
                    commands.push_back("DELE " + std::to_string(f.N));
                    due.push_back({next, false, true});
                    ++windowDue;
                    deleSent = true;
                }
                ++next;
            }
            if (quitAhead && next == found.size() && !commands.empty() && !QuitSent())
                QuitAhead(commands);
            SendCommands(commands);
            if (due.empty()) break;
            const TDue d = due.front();
            const TFound& f = found[d.entry];
            if (!d.retr) {
                inStep = false;
                ReadLine(LastReply);  // a refused DELE does not stop the transfer
                if (d.inWindow) --windowDue;
                due.pop_front();
                inStep = true;
                continue;
            }
            if (OnRetrieving) OnRetrieving(*this, f.Item);
            inStep = false;
            ReadReplyLine();
            if (ReplyCode(LastReply) != 1) {
                due.pop_front();
                --retrDue;
                --windowDue;
                inStep = true;
                throw EServerError(LastReply);
            }
            auto contents = std::make_unique<TMemoryStream>();
            if (f.Size > 0) {
                // LIST may lie: never reserve beyond what ReceiveData would accept.
                contents->Data().reserve(std::min(static_cast<std::size_t>(f.Size), MaxDataSize) +
                                         64);
                AdviseHugePages(contents->Data().data(), contents->Data().capacity());
            }
            if (OnMessageData) {
                const int num = f.Item;
                OnData = [this, num](TagSocket& s, std::string_view piece) {
                    OnMessageData(s, num, piece);
                };
            }
            try {
                ReceiveData(*contents, f.Size);
            } catch (...) {
                OnData = nullptr;
                throw;
            }
            OnData = nullptr;
            due.pop_front();
            --retrDue;
            --windowDue;
            inStep = true;
            bytesAhead -= static_cast<std::size_t>(std::max(f.Size, 0));
            unflushed = true;
            SaveMessage(f.Item, *contents);
            contents.reset();
            if (OnRetrieved) OnRetrieved(*this, f.Item);
            if (item(d.entry).DeleteMarked()) toDelete.push_back(d.entry);
        }
        flush();
    } catch (...) {
        // What was stored stays stored (its DELE is never sent now).
        try {
            flush();
        } catch (const std::exception&) {
            // The files are there; the store indexes them at its next use.
        }
        std::deque<bool> replies;
        for (const TDue& d : due) replies.push_back(d.retr);
        if (QuitSent()) {
            // No DELE was sent in this transfer: nothing for the server to apply.
            EndAfterQuit(replies, inStep);
            throw;
        }
        AbandonReplies(replies, inStep);
        // The transfer failed: the DELEs sent are taken back (RFC 1939 section 5, RSET), so
        // that a QUIT the owner may still send deletes nothing either.
        if (deleSent) ResetDeletions();
        throw;
    }
}

void TmsRemotePOP::TransferData() {
    if (RemoteInfo.Count() == 0) return;
    skipped_.clear();
    claimed_.clear();
    sharedUidls_.clear();
    sizes_.clear();
    tops_.clear();
    {
        std::set<std::string> seen;
        for (int i = 0; i < RemoteInfo.Count(); ++i) {
            const std::string& uidl = RemoteInfo.Items(i).UIDL;
            if (!uidl.empty() && !seen.insert(uidl).second) sharedUidls_.insert(uidl);
        }
    }
    OpenSession();
    if (OnTransferringData) OnTransferringData(*this);
    RunTransfer(LocateMarked());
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
