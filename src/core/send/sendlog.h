// The send log: the on-screen list of the last 50 events of a send, and the optional disk log
// "ZelvaLog.txt" in the data directory with a header block per send and one time-stamped line
// per event. Errors of the disk log never stop a send: they are swallowed here.
#pragma once

#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "send/sendlog_kinds.h"
#include "util/prompts.h"

namespace zp {

// The prefix of `kind` followed directly by `message`; empty for a kind outside 0..6.
std::string EntryText(int kind, const std::string& message);

inline constexpr const char* kLogFileName = "ZelvaLog.txt";
inline constexpr std::size_t kMaxLogEntries = 50;

struct TLogEntry {
    TLogKind Kind;
    std::string Text;  // EntryText of the kind and the message
};

// The entries of the on-screen list: at most 50, the oldest dropped first.
class TSendLogList {
  public:
    // Appends EntryText(kind, message); a kind outside 0..6 adds nothing. Returns whether an
    // entry was added.
    bool AddEntry(int kind, const std::string& message);
    void Clear() { entries_.clear(); }
    const std::deque<TLogEntry>& Entries() const { return entries_; }

  private:
    std::deque<TLogEntry> entries_;
};

// Local date and time in the locale's short date and long time format, joined by a blank.
std::string LogTimeStamp(std::time_t t);

// The disk log. Every operation ignores file errors (the send goes on) and returns whether
// the file was written.
class TSendLogFile {
  public:
    explicit TSendLogFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Lines of the message body for the next header (filled by the caller when the mail text
    // is to be included).
    std::vector<std::string> MailText;
    // The time stamp source (LogTimeStamp of the current time unless replaced).
    std::function<std::string()> Now = [] { return LogTimeStamp(std::time(nullptr)); };

    const std::filesystem::path& Path() const { return path_; }

    // At the start of a send: with `logAppend` off the old file is deleted.
    void StartSend(bool logAppend);
    // The header block of a send. The To, Cc and Bcc texts are the recipient summaries; an
    // empty one, or one beginning with "(", writes no line.
    bool WriteSessionHeader(const std::string& toText, bool includeMailText,
                            const std::string& bccText, const std::string& ccText);
    // One entry line: "[" time stamp "]" EntryText(kind, message).
    bool AppendToLogFile(int kind, const std::string& message);

    // "View Log File": true when the file exists and can be opened with the user's viewer;
    // otherwise shows "No log file found!" and returns false.
    bool CheckViewLogFile(TUserPrompts& prompts) const;
    // "Clear Current Log": asks, deletes, and reports. Returns whether the file was deleted.
    bool ClearLogFile(TUserPrompts& prompts) const;

  private:
    bool Append(const std::vector<std::string>& lines, const char* newFileFirstLine);

    std::filesystem::path path_;
};

}  // namespace zp
