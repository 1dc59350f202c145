/*
 * Writes files so that a name appears with its full contents, keeps folders private, and turns
 * text into lines and back. Whole files go through WriteTemporary and then take their final name
 * by a rename, which replaces, or a hard link, which refuses a taken name. A batch splits this
 * into WriteTemporaryFile or TSpoolFile, then SyncFile, LinkNewFile and one SyncDirectory; the
 * caller must keep that order, since a name synced before its bytes could survive a crash without
 * them. System call failures end as EFileError.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zp {

namespace {

std::string SysText(int err) {
    return std::strerror(err);
}

// Writes all bytes to fd; returns false with errno set on failure.
bool WriteAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than offered, so p and left move on by n until nothing remains:
    // of 10 bytes with 4 taken first, the second round offers the last 6. Empty input makes no
    // call and succeeds.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

unsigned CurrentUmask() {
    // Linux 4.7 and later show it in /proc; umask(2) itself can only read it by setting it.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // For "Umask:\t0027" substr(6) leaves the tab and the digits; stoul skips the tab and
        // reads base 8, giving 027. Text that does not parse throws and ends at the fallback
        // below.
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777u;
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 0022;
}

void SyncDirectory(const std::filesystem::path& dir) {
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw EFileError("Cannot open the folder " + d.string() + ": " + SysText(errno));
    int err = 0;
    // Kept in err because close may overwrite errno before the message is built.
    if (::fsync(dfd) != 0 && errno != EINVAL) err = errno;
    ::close(dfd);
    if (err != 0) throw EFileError("Cannot sync the folder " + d.string() + ": " + SysText(err));
}

namespace {

// A temporary file beside `path` holding `bytes`, synced (unless `sync` is false), with `mode`;
// returns its name.
std::string WriteTemporary(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode, bool sync = true) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary name is the target's, shortened so that it stays within the 255 bytes a
    // file name may have (NAME_MAX) even when the target's name is that long.
    std::string templ =
        (dir / ("." + path.filename().string().substr(0, 200) + ".XXXXXX")).string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // created 0600
    if (fd < 0)
        throw EFileError("Cannot create a temporary file for " + path.string() + ": " +
                         SysText(errno));
    int err = 0;
    // fchmod ignores the umask, so the file has exactly this mode before any byte is in it. The
    // chain stops at the first failure, which leaves errno from that step.
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || (sync && ::fsync(fd) != 0))
        err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(templ.c_str());
        throw EFileError("Cannot write " + path.string() + ": " + SysText(err));
    }
    return templ;
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

void AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes,
                     TFileAccess access) {
    // The rename puts the temporary file in the target's place, so this mode becomes the target's.
    // Under Shared an existing 0640 stays 0640, and a new file with umask 0022 gets 0666 & ~0022 =
    // 0644.
    mode_t mode = 0600;
    if (access == TFileAccess::Shared) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            mode = st.st_mode & 07777;  // keep the mode of an existing target
        else
            mode = 0666 & ~static_cast<mode_t>(CurrentUmask());
    }
    // The bytes are synced before the rename below; the other order could leave the name on an
    // incomplete file after a crash.
    const std::string temp = WriteTemporary(path, bytes, mode);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw EFileError("Cannot write " + path.string() + ": " + SysText(err));
    }
    // Make the rename itself durable.
    SyncDirectory(FolderOf(path));
}

bool CreateNewFile(const std::filesystem::path& path, std::string_view bytes, bool syncFolder) {
    const std::string temp = WriteTemporary(path, bytes, 0600);
    // A hard link fails with EEXIST instead of replacing, on every local file system.
    int linked = ::link(temp.c_str(), path.c_str());
    // These codes are how a system without usable hard links answers. RENAME_NOREPLACE also fails
    // with EEXIST when the name is taken, so both routes share the check below.
    if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS))
        linked = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (linked != 0) {
        // Saved first: unlink may change errno, and EEXIST decides between false and an exception.
        int err = errno;
        ::unlink(temp.c_str());
        if (err == EEXIST) return false;
        throw EFileError("Cannot write " + path.string() + ": " + SysText(err));
    }
    ::unlink(temp.c_str());
    // The temporary name is gone by now, so one sync covers the new name and that removal.
    if (syncFolder) SyncDirectory(FolderOf(path));
    return true;
}

std::filesystem::path WriteTemporaryFile(const std::filesystem::path& path,
                                         std::string_view bytes) {
    return WriteTemporary(path, bytes, 0600, false);
}

TSpoolFile::TSpoolFile(const std::filesystem::path& path) : target_(path) {
    std::filesystem::path dir = FolderOf(path);
    // A dot, up to 200 bytes of the name, a dot and six X make at most 208 bytes. Using the
    // target's folder keeps both names on one file system, as link and rename require.
    std::string templ = (dir / ("." + path.filename().string().substr(0, 200) + ".XXXXXX")).string();
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);  // created 0600
    if (fd_ < 0)
        throw EFileError("Cannot create a temporary file for " + path.string() + ": " +
                         SysText(errno));
    temp_ = templ;
}

TSpoolFile::~TSpoolFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void TSpoolFile::Append(std::string_view bytes) {
    if (fd_ < 0) throw EFileError("Cannot write " + target_.string() + ": the file is closed");
    if (buffer_.capacity() < kWriteSize) buffer_.reserve(kWriteSize);
    // Counts collected bytes too: after a successful call size_ equals written_ plus
    // buffer_.size().
    size_ += bytes.size();
    // Small pieces are collected into writes of kWriteSize; a large one goes as it is.
    if (buffer_.size() + bytes.size() <= kWriteSize) {
        buffer_ += bytes;
        if (buffer_.size() == kWriteSize) Write();
        return;
    }
    // With 200000 bytes collected and 100000 arriving, the sum passes kWriteSize (262144), so the
    // 200000 are written and the 100000 collected. Writing the older bytes first keeps the file in
    // order.
    Write();
    if (bytes.size() < kWriteSize) {
        buffer_ += bytes;
        return;
    }
    buffer_ = bytes;
    Write();
}

void TSpoolFile::Write() {
    if (buffer_.empty()) return;
    if (!WriteAll(fd_, buffer_))
        throw EFileError("Cannot write " + target_.string() + ": " + SysText(errno));
    written_ += buffer_.size();
    buffer_.clear();
    // The range started is from started_ up to written_. Full buffers of 256 KiB reach 4 MiB after
    // 16 writes; started_ then catches up, so the next range begins where this one ended.
    if (written_ - started_ >= kWriteBack) {
        // Only a start: the bytes are durable after SyncFile. A file system without it
        // simply writes them back later.
        ::sync_file_range(fd_, static_cast<off_t>(started_),
                          static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
}

std::filesystem::path TSpoolFile::Release() {
    if (fd_ < 0) throw EFileError("Cannot write " + target_.string() + ": the file is closed");
    int err = 0;
    try {
        Write();
    } catch (const EFileError&) {
        // EIO keeps err nonzero if errno reads 0, so the failure is still reported below.
        err = errno ? errno : EIO;
    }
    if (::close(fd_) != 0 && err == 0) err = errno;
    // Linux gives up the descriptor even when close reports an error, so it must not be closed
    // again.
    fd_ = -1;
    std::filesystem::path temp = std::move(temp_);
    // A moved-from path has an unspecified value; clearing it stops the destructor from unlinking
    // the file the caller now owns.
    temp_.clear();
    if (err != 0) {
        ::unlink(temp.c_str());
        throw EFileError("Cannot write " + target_.string() + ": " + SysText(err));
    }
    return temp;
}

void SyncFile(const std::filesystem::path& path) {
    // fsync works on the file, not on the descriptor that wrote it, so a fresh read-only one also
    // flushes bytes written earlier through TSpoolFile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EFileError("Cannot open " + path.string() + ": " + SysText(errno));
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) throw EFileError("Cannot write " + path.string() + ": " + SysText(err));
}

bool LinkNewFile(const std::filesystem::path& temp, const std::filesystem::path& path) {
    // The same two routes as in CreateNewFile, but a failure leaves temp to the caller, and the
    // folder is not synced here.
    int linked = ::link(temp.c_str(), path.c_str());
    if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS))
        linked = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (linked != 0) {
        if (errno == EEXIST) return false;
        throw EFileError("Cannot write " + path.string() + ": " + SysText(errno));
    }
    ::unlink(temp.c_str());  // gone already after a rename
    return true;
}

void AppendDurably(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    bool created = false;
    // Tried without O_CREAT first to learn whether the file is new: a new one needs its mode fixed
    // and its folder synced, an existing one keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0) throw EFileError("Cannot open " + path.string() + ": " + SysText(errno));
    int err = 0;
    if (created && ::fchmod(fd, 0600) != 0) err = errno;
    // fdatasync is enough for an append, as it also flushes the new file size needed to read the
    // bytes back.
    if (err == 0 && (!WriteAll(fd, bytes) || (sync && ::fdatasync(fd) != 0))) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) throw EFileError("Cannot write " + path.string() + ": " + SysText(err));
    if (created) SyncDirectory(FolderOf(path));
}

bool CreatePrivateDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return false;
    const std::filesystem::path parent = dir.parent_path();
    // The recursion ends at an existing folder, an empty path or the root, whose parent is itself.
    // For a/b/c with just a present, b is made and synced into a before c is made in b.
    if (!parent.empty() && parent != dir) CreatePrivateDirectory(parent);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Another process may have made the folder since the check above; a plain file of that
        // name is still an error.
        if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return false;
        throw EFileError("Cannot create the folder " + dir.string() + ": " + SysText(errno));
    }
    // mkdir applies the umask; a umask such as 0277 must not leave the owner locked out.
    if (::chmod(dir.c_str(), 0700) != 0)
        throw EFileError("Cannot set the mode of " + dir.string() + ": " + SysText(errno));
    SyncDirectory(FolderOf(dir));
    return true;
}

int TightenDirectory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        throw EFileError("Cannot read the mode of " + dir.string() + ": " + SysText(errno));
    const mode_t old = st.st_mode & 07777;
    // For 0755 the test gives 055, so the mode becomes 0700 and 0755 is returned. The mask 0700
    // below also drops the setuid, setgid and sticky bits.
    if ((old & 077) == 0) return -1;
    if (::chmod(dir.c_str(), old & 0700) != 0)
        throw EFileError("Cannot set the mode of " + dir.string() + ": " + SysText(errno));
    return static_cast<int>(old);
}

std::string JoinTextLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\n\r\nb" gives "a", "" and "b". After a final LF start equals the size, so no extra
    // empty line follows.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // end > start keeps the test inside the current line; without it an empty line would look
        // at the byte before its start.
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

void WriteTextLines(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    TFileAccess access) {
    AtomicWriteFile(path, JoinTextLines(lines), access);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EFileError("Cannot open " + path.string());
    std::ostringstream out;
    // An empty file sets failbit on out, not on in, and the result is simply an empty string.
    out << in.rdbuf();
    if (in.bad()) throw EFileError("Cannot read " + path.string());
    return out.str();
}

std::vector<std::string> ReadTextLines(const std::filesystem::path& path) {
    return SplitTextLines(ReadWholeFile(path));
}

}  // namespace zp
