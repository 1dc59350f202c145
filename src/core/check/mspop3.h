// The POP3 client (RFC 1939) of the CHECK tab. It works in two separate
// connections, each opened and closed by one call:
//   - UpdateInfo: log in, read STAT, and for every message its UIDL, size (LIST)
//     and header lines (TOP n 1) into RemoteInfo; log out.
//   - TransferData: log in again and, for every marked message, retrieve it
//     (the raw bytes go to OnUserMessageSave) and/or delete it; log out.
// The server applies deletions only on QUIT, so a transfer that stops with an
// error (a failed RETR, a message the owner could not store) deletes nothing.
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
#include <functional>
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

  protected:
    void Login() override;
    void Logout() override;
    // Stores a retrieved message (item index Num).
    virtual void SaveMessage(int Num, TMemoryStream& Contents) = 0;
    // UserName (57103) and Password (57104) are required.
    virtual void CheckProperties();

    // StartTLS with Tls, the certificate always verified.
    void SecureSession();
    // STAT: MessageCount and MailboxSize.
    void ReadMailboxStatus();
    // Reads one reply line into LastReply; a server that closed instead raises socket error
    // 57022.
    void ReadReplyLine();
    // Sends `command`, reads one line; raises EServerError unless it is positive.
    void Command(const std::string& command);
    // UIDL, LIST and TOP for item index i (message i + 1); see the .cpp.
    void GetMessageInfo(int i, TmsRemoteInfoItem& item, bool wantUIDL, bool wantHeaders,
                        bool& uidlSupported);
    // The same for message number n of this session.
    void GetMessageInfoAt(int n, TmsRemoteInfoItem& item, bool wantUIDL, bool wantHeaders,
                          bool& uidlSupported);
    // LIST n, RETR n, SaveMessage(i): item i is message n of this session (n = i + 1 when
    // not given).
    void RetrieveMessage(int i);
    void RetrieveMessage(int i, int n);
    // DELE n; the reply is not checked.
    void DeleteMessage(int i);
    void DeleteMessage(int i, int n);
};

class TmsRemotePOP : public TmsCustomPOP {
  public:
    TmsRemotePOP() = default;

    TmsRemoteInfo RemoteInfo;
    TNotifyEvent OnUpdatingInfo, OnInfoUpdated, OnTransferringData, OnDataTransfered;
    TmsNumNotifyEvent OnNextInfoUpdated;
    TmsUserMsgSaveEvent OnUserMessageSave;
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
    // (found at its listed number, else by its new number from a full "UIDL" listing), else
    // by its size and the header lines the listing saw (at its listed number, else among the
    // messages of the same size in a full "LIST"). A message that is gone, does not match, or
    // matches more than one message is skipped: no RETR or DELE, OnMessageSkipped, counted in
    // Skipped().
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
    // UIDL, LIST and TOP of message n (i + 1 when not given) of this session, compared with
    // item i: true when they match. A negative LIST or TOP reply is a mismatch.
    bool VerifyMessage(int i);
    bool VerifyMessage(int i, int n);

  private:
    // The number item i has in this session, or 0 after it was reported skipped.
    int LocateMessage(int i);
    void SkipMessage(int i, const std::string& reason);
    // Whether `seen` (fetched in this session) is the listed item i.
    bool Matches(int i, const TmsRemoteInfoItem& seen, bool seenUidl) const;
    bool UsesUidl(int i) const;
    // The lines of a multi-line "UIDL" or "LIST" reply as (number, text after it); false
    // when the server refused the command.
    bool ReadListing(const char* command, std::vector<std::pair<int, std::string>>& out);

    std::string messageDirectory_;
    std::vector<int> skipped_;
    // Per transfer: UIDLs that several listed items share, message numbers already matched,
    // and the full listings once fetched.
    std::set<std::string> sharedUidls_;
    std::set<int> claimed_;
    bool uidlListingRead_ = false, uidlListingOk_ = false, sizeListingRead_ = false;
    std::vector<std::pair<int, std::string>> uidlListing_, sizeListing_;
};

}  // namespace zp
