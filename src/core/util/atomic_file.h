// Writing data files so that a crash or a full disk never leaves a half-written file:
// the bytes go to a temporary file beside the target, are flushed to disk, and the
// temporary file is then renamed over the target (rename(2) is atomic on one file system).
//
// Also the text-line convention of the data files: lines end in CR LF when written;
// reading accepts CR LF and a lone LF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace zp {

// Raised when a data file cannot be read or written; the message names the file.
class EFileError : public Exception {
  public:
    using Exception::Exception;
};

// Who may read a file written here. The program's data files (mail, indexes, accounts,
// address book, log) are Private: mode 0600 whatever the umask, an existing file tightened
// too. Shared is for files the user chose (an exported list): an existing file keeps its
// mode, a new one gets 0666 less the umask. The umask is read, never set (setting it to read
// it would race with other threads creating files).
enum class TFileAccess { Private, Shared };

// Replaces `path` with `bytes` atomically and durably (file and folder synced). Throws
// zp::EFileError on failure, also when the folder cannot be synced; the old file (if any) is
// then left untouched (or, after a failed folder sync, possibly already replaced) and no
// temporary file remains.
void AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes,
                     TFileAccess access = TFileAccess::Private);

// Writes `bytes` as the new private file `path`, atomically and durably, never replacing a
// file: returns false (and leaves nothing behind) when the name is taken. With `syncFolder`
// false the bytes are synced but the new name is not: the caller syncs the folder (once for
// several files) before it relies on the name.
bool CreateNewFile(const std::filesystem::path& path, std::string_view bytes,
                   bool syncFolder = true);

// A batch of new files made durable together (one journal commit for the batch instead of one
// per file): WriteTemporaryFile writes each to a private temporary file beside its target
// ("." + name + ".XXXXXX", unsynced), SyncFile syncs each, LinkNewFile gives each its name
// (never replacing a file), then the folder is synced once (SyncDirectory). A crash before the
// link leaves only temporary files; their names mark them as leftovers. All throw
// zp::EFileError.
std::filesystem::path WriteTemporaryFile(const std::filesystem::path& path, std::string_view bytes);
void SyncFile(const std::filesystem::path& path);
// false (and `temp` left as it is) when `path` is taken; `temp` is removed once linked.
bool LinkNewFile(const std::filesystem::path& temp, const std::filesystem::path& path);

// A private temporary file beside `path` (named as WriteTemporaryFile's), written piece by
// piece while its bytes arrive, for the same batch steps (SyncFile, LinkNewFile). The write-back
// to the disk is started every few megabytes (sync_file_range), so the SyncFile that makes the
// file durable finds little left to write; nothing here makes it durable by itself. The
// destructor removes the file unless Release() handed it on. All throw zp::EFileError.
class TSpoolFile {
  public:
    explicit TSpoolFile(const std::filesystem::path& path);
    ~TSpoolFile();
    TSpoolFile(const TSpoolFile&) = delete;
    TSpoolFile& operator=(const TSpoolFile&) = delete;
    void Append(std::string_view bytes);
    std::uintmax_t Size() const { return size_; }
    // Writes what is still collected, closes the file and hands it on: from now on the caller removes or links it.
    std::filesystem::path Release();

    // Bytes between two starts of the write-back; bytes collected for one write.
    static constexpr std::uintmax_t kWriteBack = std::uintmax_t{4} << 20;
    static constexpr std::size_t kWriteSize = std::size_t{256} << 10;

  private:
    void Write();

    std::filesystem::path target_, temp_;
    int fd_ = -1;
    std::string buffer_;                     // appended, not written yet
    std::uintmax_t size_ = 0;                // bytes appended
    std::uintmax_t written_ = 0, started_ = 0;  // bytes written; bytes whose write-back started
};

// Appends `bytes` to `path` with one write and an fsync (none with `sync` false); a new file
// is created private and its folder synced. Throws zp::EFileError.
void AppendDurably(const std::filesystem::path& path, std::string_view bytes, bool sync = true);

// fsync of a folder, so that names created, renamed or removed in it survive a crash. Throws
// zp::EFileError (a file system that cannot sync folders, EINVAL, is taken as done).
void SyncDirectory(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with mode 0700 (whatever the umask), each new folder
// made durable in its parent. Returns whether `dir` was created. Throws zp::EFileError.
bool CreatePrivateDirectory(const std::filesystem::path& dir);
// Removes the group and other bits of an existing folder. Returns the old mode when it
// changed anything, else -1. Throws zp::EFileError when the mode cannot be changed.
int TightenDirectory(const std::filesystem::path& dir);

// The process's umask, read without changing it (0022 when it cannot be read).
unsigned CurrentUmask();

// Joins `lines` with a CR LF after each line (the data-file convention).
std::string JoinTextLines(const std::vector<std::string>& lines);
// Splits text at CR LF or LF; a last line without a line end counts, an empty text has no lines.
std::vector<std::string> SplitTextLines(std::string_view text);

// Writes the lines atomically, each followed by CR LF.
void WriteTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    TFileAccess access = TFileAccess::Private);
// Reads the lines of a text file. Throws zp::EFileError when it cannot be opened.
std::vector<std::string> ReadTextLines(const std::filesystem::path& path);
// Reads a whole file. Throws zp::EFileError when it cannot be opened.
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace zp
