// The saved-message store: messages retrieved from a POP3 server, one folder per
// POP account under "Messages/" of the data directory.
//
//   Messages/<account>/<name>.eml   one message, byte for byte as received after
//                                   the RETR status line (final "." line and
//                                   dot-stuffing included)
//   Messages/<account>/MsgIdx.Idx   the index: one line per stored message, CR LF
//                                   ends, five fields separated by the byte 0xB1:
//                                   subject, sender, size, date, file name
//
//   Messages/<account>/UidlIdx.Idx  the UIDLs of the messages stored: one line per
//                                   message, UIDL and file name separated by 0xB1
//
// The index is UTF-8; a separator is a 0xB1 byte that is not part of a valid
// UTF-8 sequence, so "Año" (41 C3 B1 6F) round-trips.
//
// Mail is private and never lost: folders are 0700 and files 0600; a message file is
// written once under a name no other file has (never replacing one), synced with its
// folder, before its index line is appended (one write and fsync); a crash between the
// two leaves a file that the next use of the folder finds and indexes. Deleting rewrites
// the index atomically (temporary file, fsync, rename).
//
// A transfer of many messages may store them as a batch (TStoreSync::Batch): each message is
// written to a temporary file at once, and FlushSaved then syncs the batch's files, gives them
// their names, syncs the folder once and appends the batch's index lines with one write and
// one fsync. Until then the messages are not durable (nothing may rely on them, e.g. delete
// the server's copy); a crash before the flush leaves only temporary files, which the folder's
// clean-up removes, and never a message file whose bytes did not reach the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/mspop3.h"
#include "util/atomic_file.h"

namespace zp {

// One line of an index.
struct TSavedMessage {
    std::string Subject;
    std::string Sender;
    std::string Size;
    std::string Date;
    std::string FileName;  // without ".eml"
};

// Index lines are read with SplitDelimitedLine (util/delimited_line.h).
// The fields joined by single separators. A field that is not valid UTF-8 is
// taken as ISO-8859-1 and converted, so no byte of it can read as a separator.
std::string JoinIndexLine(const std::vector<std::string>& fields);

// A "Date" header value shown as local-format date and time
// ("YYYY-MM-DD HH:MM:SS", as written, zone not applied), or the text unchanged
// when it cannot be parsed.
std::string DisplayDate(std::string_view dateHeader);
// The display name of a "From" value, or its address when there is none.
std::string DisplaySender(std::string_view fromHeader);

// The file name (without ".eml") a message gets: the UIDL, else the
// Message-ID, each with every character other than a space, a digit or an
// ASCII letter replaced by "_"; else "<day number>-<milliseconds since
// midnight>" of `now` in local time, day 1 being 1 January of year 1.
std::string StoredFileName(const TmsRemoteInfoItem& item,
                           std::chrono::system_clock::time_point now);

// When a message that SaveRetrievedMessage stores becomes durable: before it returns (Now), or
// at the next FlushSaved (Batch).
enum class TStoreSync { Now, Batch };

class TMessageStore {
  public:
    // The "Messages" folder of the data directory (MessagesDir()).
    TMessageStore();
    // Another base folder (tests).
    explicit TMessageStore(std::filesystem::path base);

    const std::filesystem::path& Base() const { return base_; }
    // The folder of `account`. The name must be a plain folder name (no "/",
    // no control characters, not "." or ".."), else zp::Exception.
    std::filesystem::path AccountFolder(std::string_view account) const;
    std::filesystem::path MessageFile(std::string_view account, std::string_view name) const;

    // Stores `bytes` as the message of `item` and adds its index line. Returns the file
    // name without ".eml" (the name the index line holds). The message file is on disk
    // (synced) before the index is touched.
    //
    // A stored message is never replaced. When the name (StoredFileName) is taken by a
    // different message, the message gets the first free name "<name>_2", "<name>_3", ...
    // (a file name no file and no index line has): distinct UIDLs that clean to one name
    // ("a.b", "a/b"), two messages sharing a Message-ID, a faulty server's repeated UIDL or
    // time-based names within one millisecond all keep both messages, in one transfer or
    // across transfers. The same message stored again (same bytes, and the same UIDL when
    // one was recorded for that file) is not stored twice: its name is returned.
    // With TStoreSync::Batch the name returned is the one the file gets at the flush (unless
    // another program takes that very name first; the message then gets the next free one).
    // With Batch, `spool` (from BeginRetrieved, holding exactly `bytes`) becomes the message's
    // temporary file instead of a new copy; when the message is not stored, the spool keeps
    // its file (its destructor removes it).
    std::string SaveRetrievedMessage(std::string_view account, const TmsRemoteInfoItem& item,
                                     std::string_view bytes,
                                     TStoreSync sync = TStoreSync::Now,
                                     TSpoolFile* spool = nullptr);
    // A temporary file in the account's folder (created when missing) that a message being
    // retrieved is written into as it arrives, for SaveRetrievedMessage.
    std::unique_ptr<TSpoolFile> BeginRetrieved(std::string_view account);
    // Makes every message stored with TStoreSync::Batch since the last flush durable and
    // listed: per account folder the files synced and named, one folder sync, then the index
    // lines in one append and fsync, then their UIDL lines. Throws zp::EFileError (what was
    // not done stays pending). Reading or changing a folder (LoadIndex, StoredUidls,
    // DeleteMessage, ...) flushes first; the destructor flushes what is left, ignoring errors.
    void FlushSaved();
    // Whether messages stored with TStoreSync::Batch wait for FlushSaved.
    bool HasUnflushed() const { return !pending_.empty(); }
    ~TMessageStore();
    TMessageStore(const TMessageStore&) = delete;
    TMessageStore& operator=(const TMessageStore&) = delete;
    // Kept for callers that mark the start of a transfer; names never clash across
    // transfers, so there is nothing to reset.
    void BeginTransfer() {}

    // The UIDLs of the messages stored for `account` (remembered also after the stored
    // copy is deleted, so that "copy all new" does not fetch it again).
    std::set<std::string> StoredUidls(std::string_view account) const;
    // A test for TmsRemotePOP::IsAlreadySaved: whether an item's UIDL is among
    // StoredUidls(account) as they are now.
    std::function<bool(const TmsRemoteInfoItem&)> AlreadySavedTest(std::string_view account) const;
    // Brings the index of `account` in line with its folder: a torn last line (a crash in
    // the middle of an append) is dropped, and a message file without an index line (a crash
    // between the file and its line) gets one, from the file's own header lines and size.
    // Runs by itself the first time a folder is used; returns the lines added.
    int RecoverAccount(std::string_view account) const;

    // The names of the account folders, in the order the file system lists them.
    std::vector<std::string> ListAccounts() const;
    // The index of an account folder, in the order the lines were added (empty
    // when there is no index).
    std::vector<TSavedMessage> LoadIndex(std::string_view account) const;
    // Deletes the message file and the first index line naming it; an index
    // left without lines is deleted. A file that cannot be deleted is passed
    // over silently.
    void DeleteMessage(std::string_view account, std::string_view name);
    // Deletes every file of the folder (subfolders stay), then the folder when
    // it is empty.
    void DeleteAccount(std::string_view account);

    // Called when a new message file is on disk, before its index line is written (crash
    // tests stop the process here).
    std::function<void(const std::string& name)> BetweenFileAndIndex;

    // The clock of the time-based file names (replaceable in tests).
    std::function<std::chrono::system_clock::time_point()> Now = [] {
        return std::chrono::system_clock::now();
    };

  private:
    // What the store knows of one account folder; reloaded when the index was changed by
    // another program (its size differs from what this store last saw).
    struct TFolderState {
        bool loaded = false;
        std::uintmax_t indexSize = 0;
        std::set<std::string> indexed;                // field 5 of every index line
        std::map<std::string, std::string> uidlOf;    // file name -> UIDL (UidlIdx.Idx)
        std::set<std::string> uidls;
    };
    TFolderState& Folder(std::string_view account) const;
    void LoadFolder(const std::filesystem::path& folder, TFolderState& state) const;
    int Recover(const std::filesystem::path& folder, TFolderState& state) const;
    void AppendIndexLine(const std::filesystem::path& folder, TFolderState& state,
                         const std::string& line) const;
    void RememberUidl(const std::filesystem::path& folder, TFolderState& state,
                      const std::string& uidl, const std::string& name) const;

    // A message stored as a batch, waiting for FlushSaved.
    struct TPending {
        std::string base, name;      // StoredFileName, and the name reserved for it
        std::filesystem::path temp;  // its temporary file; empty: the file is there already
        bool indexLine = false;      // an index line is due
        std::string uidlKey;         // a UIDL line is due unless empty
        TmsHeaders headers;
        std::int32_t size = 0;
    };
    using TPendingLines = std::vector<TPending>;
    void FlushAccount(const std::string& account) const;
    std::string SaveBatchMessage(const std::string& account, const std::filesystem::path& folder,
                                 TFolderState& state, const TmsRemoteInfoItem& item,
                                 std::string_view bytes, TSpoolFile* spool);

    std::filesystem::path base_;
    mutable std::map<std::string, TFolderState> folders_;
    mutable std::map<std::string, TPendingLines> pending_;
};

}  // namespace zp
