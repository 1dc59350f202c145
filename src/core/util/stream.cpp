/*
 * Implements the shared copy loops of TStream on top of the virtual Read, Write, Size and Seek,
 * and two streams that supply them: one over a string with its own position, one over a file
 * descriptor whose position the kernel keeps. System call failures in the file stream become
 * zp::Exception through Fail(), while the memory stream clamps positions and sizes below zero.
 */
#include "util/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/errors.h"

namespace zp {

// Returns the bytes really copied, which is less than `count` when `src` ends early; that is not
// an error here.
std::int64_t TStream::CopyFrom(TStream& src, std::int64_t count) {
    char buf[64 * 1024];
    std::int64_t done = 0;
    while (count < 0 || done < count) {
        std::size_t want = sizeof buf;
        // Limits the last read so `src` is not moved past the request: for 100000 bytes the reads
        // ask for 65536, then 34464.
        if (count >= 0 && static_cast<std::int64_t>(want) > count - done)
            want = static_cast<std::size_t>(count - done);
        std::size_t got = src.Read(buf, want);
        if (got == 0) break;
        Write(buf, got);
        done += static_cast<std::int64_t>(got);
    }
    return done;
}

std::string TStream::ReadRest() {
    std::string out;
    // The size only serves to reserve memory; the loop below runs until Read returns 0, whatever
    // the size said.
    std::int64_t left = Size() - Position();
    if (left > 0) out.reserve(static_cast<std::size_t>(left));
    char buf[64 * 1024];
    while (std::size_t got = Read(buf, sizeof buf)) out.append(buf, got);
    return out;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    if (pos_ >= data_.size()) return 0;
    std::size_t n = std::min(count, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return;
    // Seek may leave the position past the end; the gap is filled with zeros first, as in a file.
    if (pos_ > data_.size()) data_.resize(pos_, '\0');
    // Part of the write may replace old bytes and the rest extend the string: with 5 bytes held,
    // position 3 and count 4, two are overwritten and two appended, giving 7.
    std::size_t overlap = std::min(count, data_.size() - pos_);
    std::memcpy(data_.data() + pos_, buffer, overlap);
    data_.append(static_cast<const char*>(buffer) + overlap, count - overlap);
    pos_ += count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = origin == SeekOrigin::Begin     ? 0
                        : origin == SeekOrigin::Current ? static_cast<std::int64_t>(pos_)
                                                        : static_cast<std::int64_t>(data_.size());
    std::int64_t p = base + offset;
    if (p < 0) p = 0;
    pos_ = static_cast<std::size_t>(p);
    return p;
}

void TMemoryStream::SetSize(std::int64_t size) {
    data_.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    if (pos_ > data_.size()) pos_ = data_.size();
}

namespace {
// Call it straight after the failed system call, since it reads errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw Exception(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

TFileStream::TFileStream(const std::string& path, Mode mode) : path_(path) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case Mode::ReadWrite: flags |= O_RDWR; break;
    }
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) Fail("Cannot open", path);
}

TFileStream::~TFileStream() {
    // The descriptor is still -1 when a subclass never called Adopt().
    if (fd_ >= 0) ::close(fd_);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, count);
        // May be fewer than `count` before the end of the file; only 0 means the end.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) Fail("Cannot read", path_);
    }
}

void TFileStream::Write(const void* buffer, std::size_t count) {
    const char* p = static_cast<const char*>(buffer);
    while (count > 0) {
        ssize_t n = ::write(fd_, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("Cannot write", path_);
        }
        // write() may take only part of the data, so the loop goes on with the rest.
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    int whence = origin == SeekOrigin::Begin ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    off_t p = ::lseek(fd_, offset, whence);
    if (p < 0) Fail("Cannot seek", path_);
    return p;
}

std::int64_t TFileStream::Size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail("Cannot stat", path_);
    return st.st_size;
}

void TFileStream::SetSize(std::int64_t size) {
    // ftruncate leaves the file position alone, whereas TMemoryStream::SetSize pulls it back to
    // the new end.
    if (::ftruncate(fd_, size) != 0) Fail("Cannot resize", path_);
}

void TFileStream::Sync() {
    if (::fsync(fd_) != 0) Fail("Cannot flush", path_);
}

}  // namespace zp
