// The POP3 client (RFC 1939) of the CHECK tab. It works in two separate
// connections, each opened and closed by one call:
//   - UpdateInfo: log in, read CAPA and STAT, then one "UIDL" and one "LIST" listing for
//     the whole mailbox and "TOP n 1" of every message into RemoteInfo; log out.
//   - TransferData: log in again, find the marked messages in one "UIDL" (and "LIST")
//     listing, retrieve them (the raw bytes go to OnUserMessageSave) and/or delete them;
//     log out.
// The server applies deletions only on QUIT, so a transfer that stops with an
// error (a failed RETR, a message the owner could not store) deletes nothing.
//
// Pipelining (RFC 2449 section 6.6): when the server announces PIPELINING in its CAPA
// reply, TOP, RETR and DELE are sent up to PipelineDepth ahead of their replies, so that a
// long round trip is waited for once per window instead of once per command; without it
// every command waits for the reply of the one before. The window is kept full: each reply
// taken makes room for the next command at once, so the server never runs out of work while
// a reply is on its way. Replies are still taken in order, and every event comes in the same
// order per message as without pipelining. A DELE for a retrieved message is sent only once
// the message is stored and flushed (OnFlushSaved); a failure or Cancel in the middle of a
// window sends no further command but RSET: the replies still due are read and dropped (or
// the connection is closed when that fails), the DELEs sent are taken back with RSET, and
// without QUIT the server applies no DELE at all.
//
// QUIT goes out with the last commands of a window when nothing could still need taking back:
// at the end of the header phase's TOPs, and at the end of a transfer's RETRs when the
// transfer sends no DELE at all. Its reply then follows the last reply of the window instead
// of costing a round trip of its own. A failure after such a QUIT closes the connection (no
// DELE was sent, so the server has nothing to apply). A transfer that deletes sends QUIT only
// after every DELE has its reply, as one at a time.
//
// Security (RFC 2595, RFC 8314): None speaks in the clear on port 110; StartTls sends STLS after
// the greeting and starts TLS on its "+OK"; Tls starts TLS at once (POP3S, port 995). Under
// StartTls and Tls the user name and password go only over a verified TLS session: a refused
// STLS, a failed handshake or a certificate that does not verify (and is not pinned) ends the
// session before USER.
//
// Message numbering: item i of RemoteInfo (0-based) is POP3 message i + 1;
// every event that carries Num passes the 0-based index.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail/msmsgcls.h"
#include "net/msmb.h"
#include "util/stream.h"

namespace zp {

enum class TPopSecurity { None, StartTls, Tls };

using TmsNumNotifyEvent = std::function<void(TagSocket& Sender, int Num)>;
// Stores one retrieved message. Throwing stops the transfer before QUIT.
using TmsUserMsgSaveEvent =
    std::function<void(TagSocket& Sender, int Num, TMemoryStream& Contents)>;
// A marked message the transfer left alone because it could not be matched to the listed one;
// Reason is a sentence for the log ("not on the server any more", ...).
using TmsSkipEvent = std::function<void(TagSocket& Sender, int Num, const std::string& Reason)>;

// One server message as seen in the header phase.
class TmsRemoteInfoItem {
  public:
    static constexpr std::uint8_t kRetrieve = 1;
    static constexpr std::uint8_t kDelete = 2;

    std::uint8_t Marks = 0;
    std::int32_t Size = 0;
    TmsHeaders Headers;
    std::string UIDL;
    // The header phase kept only the start of this message's header lines (a header block
    // above TmsCustomPOP::kMaxHeaderBlock, or the phase's kMaxHeaderTotal used up).
    bool Cut = false;
    // The message is in the saved-message store already (set through
    // TmsRemotePOP::IsAlreadySaved in the header phase; only for messages with a UIDL).
    bool AlreadySaved = false;

    bool RetrieveMarked() const { return (Marks & kRetrieve) != 0; }
    bool DeleteMarked() const { return (Marks & kDelete) != 0; }
};

// An ordered list that owns its items.
class TmsRemoteInfo {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    TmsRemoteInfoItem& Items(int index) { return *items_.at(static_cast<std::size_t>(index)); }
    const TmsRemoteInfoItem& Items(int index) const {
        return *items_.at(static_cast<std::size_t>(index));
    }
    int Add(std::unique_ptr<TmsRemoteInfoItem> item);
    // Frees every item, last first.
    void Clear();
    ~TmsRemoteInfo() { Clear(); }

  private:
    std::vector<std::unique_ptr<TmsRemoteInfoItem>> items_;
};

class TmsCustomPOP : public TmsMailBase {
  public:
    TmsCustomPOP();

    // Limits RFC 1939 leaves open, so that a hostile server cannot make the client loop or
    // fill the memory (a message itself is limited by TagSocket::MaxDataSize):
    // - a STAT count above kMaxMessages raises socket error 57021 (the session is closed);
    // - of the data of one TOP n 1 (a header block and a body line) the first kMaxHeaderBlock
    //   bytes are kept, and one header phase keeps at most kMaxHeaderTotal bytes of header
    //   lines; the rest is read and dropped and the item marked Cut, so one odd message never
    //   stops the listing. TOP data above MaxDataSize in all raises socket error 57020.
    static constexpr std::int32_t kMaxMessages = 100000;
    static constexpr std::size_t kMaxHeaderBlock = std::size_t{1} << 20;
    static constexpr std::size_t kMaxHeaderTotal = std::size_t{64} << 20;
    // Of a CAPA reply the first kMaxCapabilities bytes are kept.
    static constexpr std::size_t kMaxCapabilities = 64 * 1024;

    // With PIPELINING: at most this many TOP and RETR commands (and DELEs of messages not
    // retrieved) wait for their replies (at least 1). The DELEs of retrieved messages go out
    // besides, in batches of up to half of it.
    int PipelineDepth = 256;
    // With PIPELINING: RETR commands wait ahead only while their messages (by their LIST
    // sizes) add up to at most this many bytes; one RETR may always wait.
    std::size_t PipelineBytes = std::size_t{2} << 20;

    std::string UserName;
    std::string Password;
    // How the session is protected (see above). The port without one in Server: 995 for Tls
    // (service "pop3s"), else 110 ("pop3").
    TPopSecurity Security = TPopSecurity::None;
    // The certificate check under StartTls and Tls (HostName empty: the host of Server;
    // Verify is always on).
    TTlsOptions Tls;
    TmsNumNotifyEvent OnRetrieving, OnRetrieved, OnDeleting;
    std::int32_t MessageCount = -1;
    std::int32_t MailboxSize = -1;

    // "+..." is 1, "-..." is -1, anything else (an empty line too) 0.
    int ReplyCode(const std::string& Line) override;
    // CheckProperties, ResetState, then the socket's Open.
    void Open() override;

    // The CAPA lines (RFC 2449) of the last session, without the final "."; empty when the
    // server refused CAPA.
    const std::vector<std::string>& Capabilities() const { return capabilities_; }
    // Whether the last session's CAPA announced PIPELINING.
    bool Pipelining() const { return pipelining_; }

  protected:
    void Login() override;
    void Logout() override;
    // Stores a retrieved message (item index Num).
    virtual void SaveMessage(int Num, TMemoryStream& Contents) = 0;
    // UserName (57103) and Password (57104) are required.
    virtual void CheckProperties();

    // StartTLS with Tls, the certificate always verified.
    void SecureSession();
    // CAPA once the user is logged in: Capabilities and Pipelining.
    void ReadCapabilities();
    // STAT: MessageCount and MailboxSize.
    void ReadMailboxStatus();
    // Reads one reply line into LastReply; a server that closed instead raises socket error
    // 57022.
    void ReadReplyLine();
    // Sends `command`, reads one line; raises EServerError unless it is positive.
    void Command(const std::string& command);
    // Sends the command lines in one write.
    void SendCommands(const std::vector<std::string>& commands);
    // How many commands may wait for their replies: PipelineDepth with PIPELINING, else 1.
    int Window() const;

    // The listings of the whole mailbox, each line as (number, text after it).
    struct TListings {
        bool UidlOk = false, SizesOk = false;
        std::string SizesReply;  // the reply to LIST
        std::vector<std::pair<int, std::string>> Uidls, Sizes;
    };
    // Sends "UIDL" and/or "LIST" (both at once with PIPELINING) and reads the listings; a
    // refusal leaves the listing empty and its flag false.
    TListings ReadListings(bool uidl, bool sizes);
    // The header lines of a positive "TOP n 1" reply (after its status line), cut at
    // kMaxHeaderBlock.
    void ReadTopData(TmsRemoteInfoItem& item);
    // "TOP n 1" for every number of `numbers`, a window ahead: `got(k, item, ok)` for reply
    // k in order (ok false for a negative reply, in LastReply). An exception (from `got` too)
    // ends the window (see AbandonReplies) and goes on. With `quitAfter` (and PIPELINING),
    // QUIT goes out with the last TOP (see above).
    void TopWindow(const std::vector<int>& numbers,
                   const std::function<void(std::size_t, TmsRemoteInfoItem&, bool)>& got,
                   bool quitAfter = false);
    // Adds QUIT to `commands`, the last of the session: Logout then only reads its reply.
    void QuitAhead(std::vector<std::string>& commands);
    // Whether QUIT has gone out (QuitAhead) and its reply is not read yet.
    bool QuitSent() const { return quitSent_; }
    // After a failure with QUIT already sent: reads and drops the replies still due and
    // QUIT's (as AbandonReplies), then closes the connection.
    void EndAfterQuit(std::deque<bool> due, bool inStep);
    // After a failure with replies still due (true: a multi-line reply when positive): reads
    // and drops them so that the session is in step again, silently; when that fails, or
    // when the failure came in the middle of a reply (inStep false), closes the connection.
    void AbandonReplies(const std::deque<bool>& due, bool inStep);
    // RSET, quietly, when the session is open and in step: the DELEs sent in it are taken back.
    // A refusal or failure closes the connection.
    void ResetDeletions();

  private:
    std::vector<std::string> capabilities_;
    bool pipelining_ = false;
    bool quitSent_ = false;
};

class TmsRemotePOP : public TmsCustomPOP {
  public:
    TmsRemotePOP() = default;

    TmsRemoteInfo RemoteInfo;
    TNotifyEvent OnUpdatingInfo, OnInfoUpdated, OnTransferringData, OnDataTransfered;
    TmsNumNotifyEvent OnNextInfoUpdated;
    TmsUserMsgSaveEvent OnUserMessageSave;
    // Raised while message Num is retrieved, with each piece of its raw bytes as it arrives
    // (the same bytes OnUserMessageSave then gets whole), to write them out early.
    std::function<void(TagSocket& Sender, int Num, std::string_view Piece)> OnMessageData;
    // Makes every message OnUserMessageSave has taken so far durable (one flush for several
    // messages). Called before the DELE of any of them is sent and at the end of the transfer,
    // also when it stops early. Leave it unset when OnUserMessageSave stores durably itself.
    // A copy that deletes nothing flushes once, at the end: its QUIT has gone with the last
    // RETR, so the flush overlaps QUIT's round trip.
    TNotifyEvent OnFlushSaved;
    // Raised by TransferData for each marked message it leaves alone (see below).
    TmsSkipEvent OnMessageSkipped;
    // Asked by UpdateInfo for every message with a UIDL before OnNextInfoUpdated; true sets
    // the item's AlreadySaved (TMessageStore::AlreadySavedTest gives one for an account).
    std::function<bool(const TmsRemoteInfoItem&)> IsAlreadySaved;

    const std::string& MessageDirectory() const { return messageDirectory_; }
    // Appends "/" unless the value is empty or ends with one.
    void SetMessageDirectory(const std::string& dir);

    // The header phase.
    void UpdateInfo();
    // The transfer phase; nothing at all when RemoteInfo is empty.
    //
    // Message numbers hold within one session only (RFC 1939 section 4), and the mailbox may
    // have changed since the header phase. Before a marked message is retrieved or deleted it
    // is matched to its listed item: by UIDL when the listing and this session both give one
    // (its number in this session's full "UIDL" listing), else by its size and the header
    // lines the listing saw (at its listed number, else among the messages of the same size
    // in this session's full "LIST", by "TOP n 1"). A message that is gone, does not match,
    // or matches more than one message is skipped: no RETR or DELE, OnMessageSkipped,
    // counted in Skipped(). Every marked message is matched before the first RETR.
    void TransferData();
    // The marked messages the last TransferData skipped, as item indexes in ascending order.
    const std::vector<int>& Skipped() const { return skipped_; }
    int SkippedCount() const { return static_cast<int>(skipped_.size()); }

    // "Copy all new": every item that is not AlreadySaved is marked for copy (its marks
    // cleared, then retrieve); the others keep their marks. Returns the indexes marked.
    std::vector<int> MarkAllNewForCopy();

    void MarkForRetrieve(int index) {
        RemoteInfo.Items(index).Marks |= TmsRemoteInfoItem::kRetrieve;
    }
    void MarkForDelete(int index) { RemoteInfo.Items(index).Marks |= TmsRemoteInfoItem::kDelete; }
    void ClearMarks(int index) { RemoteInfo.Items(index).Marks &= ~std::uint8_t{3}; }

  protected:
    // OnUserMessageSave, or the file "msg_<Num>.eml" in MessageDirectory.
    void SaveMessage(int Num, TMemoryStream& Contents) override;

  private:
    // A marked item found in this session: message N, its LIST size (0: unknown).
    struct TFound {
        int Item;
        int N;
        std::int32_t Size;
    };
    // Matches every marked item to a message of this session (see TransferData).
    std::vector<TFound> LocateMarked();
    // RETR and DELE of the found messages, a window ahead.
    void RunTransfer(const std::vector<TFound>& found);
    // "TOP n 1" of the numbers not fetched yet in this transfer, into tops_.
    void FetchTops(const std::vector<int>& numbers);
    // Whether message n of this session (size from LIST, header lines from TOP) is item i.
    bool MatchesAt(int i, int n);
    void SkipMessage(int i, const std::string& reason);
    // Whether `seen` (fetched in this session) is the listed item i.
    bool Matches(int i, const TmsRemoteInfoItem& seen, bool seenUidl) const;
    bool UsesUidl(int i) const;

    std::string messageDirectory_;
    std::vector<int> skipped_;
    // Per transfer: UIDLs that several listed items share, message numbers already matched,
    // the LIST sizes and the TOP replies of this session (nullopt: refused).
    std::set<std::string> sharedUidls_;
    std::set<int> claimed_;
    std::map<int, std::int32_t> sizes_;
    std::map<int, std::optional<TmsRemoteInfoItem>> tops_;
};

}  // namespace zp
