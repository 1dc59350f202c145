// Byte streams: the small seekable stream abstraction the mail components share
// (message text, attachment contents, temporary files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zp {

enum class SeekOrigin { Begin, Current, End };

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to `count` bytes; returns how many were read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes all `count` bytes or throws zp::Exception.
    virtual void Write(const void* buffer, std::size_t count) = 0;
    // Moves the position; returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Size() = 0;
    // Cuts or extends the stream to `size` bytes.
    virtual void SetSize(std::int64_t size) = 0;

    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::int64_t pos) { Seek(pos, SeekOrigin::Begin); }
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    // Copies `count` bytes (all remaining bytes when count is negative) from `src` at its position.
    std::int64_t CopyFrom(TStream& src, std::int64_t count = -1);
    // The bytes from the current position to the end.
    std::string ReadRest();
};

// A stream over an owned byte string.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}
    using TStream::Write;

    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    void SetSize(std::int64_t size) override;

    const std::string& Data() const { return data_; }
    std::string& Data() { return data_; }
    void Clear() {
        data_.clear();
        pos_ = 0;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// A stream over a file descriptor it owns.
class TFileStream : public TStream {
public:
    enum class Mode { Read, Create, ReadWrite };
    TFileStream(const std::string& path, Mode mode);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    using TStream::Write;

    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t size) override;

    // Flushes the file's data to the disk (fsync).
    void Sync();
    const std::string& Path() const { return path_; }
    int Handle() const { return fd_; }

protected:
    TFileStream() = default;  // for subclasses that open the descriptor themselves
    void Adopt(int fd, std::string path) {
        fd_ = fd;
        path_ = std::move(path);
    }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace zp
