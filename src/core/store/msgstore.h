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
// The index is UTF-8; a separator is a 0xB1 byte that is not part of a valid
// UTF-8 sequence, so "Año" (41 C3 B1 6F) round-trips. Every file is replaced
// atomically (temporary file, fsync, rename), and a message file is on disk
// before its index line is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/mspop3.h"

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

    // Stores `bytes` as the message of `item` and adds its index line, unless a
    // line with the same file name exists already (the file is replaced, the
    // older line stays). Returns the file name without ".eml". The message
    // file is flushed to disk before the index is touched.
    //
    // Within one transfer a name is written once: when the name of a message was
    // already written since BeginTransfer, the message gets the first name
    // "<name>_2", "<name>_3", ... that is neither written in this transfer nor
    // on disk. Two messages with one UIDL (a faulty server), with one Message-ID
    // and no UIDL, or with time-based names within one millisecond thus keep
    // both their files, where replacing would lose one after the server deleted
    // it.
    std::string SaveRetrievedMessage(std::string_view account, const TmsRemoteInfoItem& item,
                                     std::string_view bytes);
    // Starts a new transfer (construction starts the first one).
    void BeginTransfer() { written_.clear(); }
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

    // The clock of the time-based file names (replaceable in tests).
    std::function<std::chrono::system_clock::time_point()> Now = [] {
        return std::chrono::system_clock::now();
    };

  private:
    std::filesystem::path base_;
    std::set<std::filesystem::path> written_;  // message files written in this transfer
};

}  // namespace zp
