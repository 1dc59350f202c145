#include "mail/encodedmsg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mail/dkim.h"
#include "mail/msencoder.h"
#include "util/atomic_file.h"
#include "util/errors.h"

namespace zp {

namespace {

// Room kept in front of a signed message for its DKIM-Signature field, so the field can be put
// before the bytes it covers without moving them. A field with a 8192-bit RSA signature takes
// under 2 KiB; a larger one is still handled, by one copy.
constexpr std::size_t kSignatureRoom = 8192;

[[noreturn]] void FileFailure(const std::string& what, const std::filesystem::path& path) {
    throw EFileError(what + " " + path.string() + ": " + std::strerror(errno));
}

// An unnamed file in `folder`, open for reading and writing, gone when its descriptor closes.
int UnnamedFile(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string path = (folder / "zpmsgXXXXXX").string();
    int made = ::mkostemp(path.data(), O_CLOEXEC);
    if (made < 0) FileFailure("Cannot create a temporary file in", folder);
    ::unlink(path.c_str());
    return made;
}

void WriteAt(int fd, const char* data, std::size_t size, std::uint64_t at,
             const std::filesystem::path& folder) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            FileFailure("Cannot write the encoded message to a temporary file in", folder);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
}

// Feeds a signer on a thread of its own while the encoder goes on: the body hash of a large
// message then costs about nothing more than its encoding, on a machine with a second core. The
// encoder's blocks are copied into a short queue (a few megabytes at most; the encoder waits
// when it is full), and the signer sees them in order, as if it were fed directly.
class TSignerThread : public TmsMessageSigner {
  public:
    explicit TSignerThread(TmsMessageSigner& inner) : inner_(inner) {}
    ~TSignerThread() override { Stop(); }
    TSignerThread(const TSignerThread&) = delete;
    TSignerThread& operator=(const TSignerThread&) = delete;

    void Begin() override {
        inner_.Begin();
        worker_ = std::thread([this] { Work(); });
    }
    void Data(std::string_view bytes) override {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kMostQueued || failure_; });
        if (failure_) return;  // raised by Finish
        std::string block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        block.assign(bytes);
        queue_.push_back(std::move(block));
        ready_.notify_one();
    }
    std::string Finish() override {
        Stop();
        if (failure_) std::rethrow_exception(failure_);
        return inner_.Finish();
    }

  private:
    static constexpr std::size_t kMostQueued = 16;

    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return !queue_.empty() || ending_; });
            if (queue_.empty()) return;
            std::string block = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            lock.unlock();
            try {
                if (!failure_) inner_.Data(block);
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                room_.notify_all();
                continue;
            }
            lock.lock();
            if (spare_.size() < kMostQueued) spare_.push_back(std::move(block));
        }
    }
    // Lets the worker take what is queued, then ends it.
    void Stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        ready_.notify_one();
        worker_.join();
    }

    TmsMessageSigner& inner_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;  // blocks to reuse
    bool ending_ = false;
    std::exception_ptr failure_;
};

}  // namespace

std::string UnstuffedChunk(std::string_view dataForm) {
    std::string chunk;
    chunk.reserve(dataForm.size() + 2);
    for (std::size_t i = 0; i < dataForm.size(); ++i) {
        const bool lineStart = i == 0 || dataForm[i - 1] == '\n';
        if (lineStart && dataForm[i] == '.') ++i;  // every line that begins with "." was stuffed
        if (i < dataForm.size()) chunk += dataForm[i];
    }
    chunk += "\r\n";
    return chunk;
}

// The stream the encoder writes into: memory up to the threshold, then an unnamed temporary
// file. Both keep `room` bytes free in front for lines that go before the message.
class TEncodedMessage::TBuilder : public TStream {
  public:
    TBuilder(std::uint64_t threshold, std::filesystem::path folder, std::size_t room)
        : threshold_(threshold), folder_(std::move(folder)), room_(room) {
        if (folder_.empty()) folder_ = std::filesystem::temp_directory_path();
        memory_.assign(room_, '\0');
    }
    ~TBuilder() override {
        if (fd_ >= 0) ::close(fd_);
    }
    TBuilder(const TBuilder&) = delete;
    TBuilder& operator=(const TBuilder&) = delete;

    using TStream::Write;
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void* buffer, std::size_t count) override {
        const char* data = static_cast<const char*>(buffer);
        if (fd_ < 0 && written_ + count > threshold_) Spill();
        if (fd_ < 0)
            memory_.append(data, count);
        else
            WriteAt(fd_, data, count, room_ + written_, folder_);
        written_ += count;
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        const auto end = static_cast<std::int64_t>(written_);
        const std::int64_t to = origin == SeekOrigin::Begin ? offset : end + offset;
        if (to != end) throw Exception("An encoded message is written front to back only");
        return end;
    }
    std::int64_t Size() override { return static_cast<std::int64_t>(written_); }
    void SetSize(std::int64_t size) override {
        if (size != static_cast<std::int64_t>(written_))
            throw Exception("An encoded message is written front to back only");
    }

    // Puts `leading` in front of what was written and hands the whole over to `into`.
    void Finish(const std::string& leading, TEncodedMessage& into) {
        if (fd_ < 0) {
            if (leading.size() <= room_) {
                const std::size_t start = room_ - leading.size();
                memory_.replace(start, leading.size(), leading);
                into.memory_ = std::move(memory_);
                into.bytes_ = std::string_view(into.memory_).substr(start);
            } else {
                into.memory_ = leading;
                into.memory_.append(memory_, room_);
                into.bytes_ = into.memory_;
            }
            return;
        }
        std::uint64_t start = room_ - std::min(room_, leading.size());
        if (leading.size() <= room_) {
            WriteAt(fd_, leading.data(), leading.size(), start, folder_);
        } else {
            // Never with a real key: the message moves back by the missing room, once.
            const std::size_t shift = leading.size() - room_;
            std::string block(std::size_t{1} << 20, '\0');
            for (std::uint64_t left = written_; left > 0;) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                left -= take;
                if (::pread(fd_, block.data(), take, static_cast<off_t>(room_ + left)) !=
                    static_cast<ssize_t>(take))
                    FileFailure("Cannot read back the encoded message in", folder_);
                WriteAt(fd_, block.data(), take, room_ + shift + left, folder_);
            }
            WriteAt(fd_, leading.data(), leading.size(), 0, folder_);
            start = 0;
        }
        const std::size_t total = static_cast<std::size_t>(start + leading.size() + written_);
        const std::size_t mapped = static_cast<std::size_t>(
            std::max<std::uint64_t>(room_, leading.size()) + written_);
        void* map = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd_, 0);
        if (map == MAP_FAILED) FileFailure("Cannot map the encoded message in", folder_);
        ::madvise(map, mapped, MADV_SEQUENTIAL);
        into.map_ = map;
        into.mapSize_ = mapped;
        into.bytes_ = std::string_view(static_cast<const char*>(map) + start, total - start);
        into.fd_ = fd_;
        into.fileOffset_ = start;
        fd_ = -1;
    }

  private:
    void Spill() {
        fd_ = UnnamedFile(folder_);
        WriteAt(fd_, memory_.data(), memory_.size(), 0, folder_);
        std::string().swap(memory_);
    }

    std::uint64_t threshold_;
    std::filesystem::path folder_;
    std::size_t room_;
    std::string memory_;  // room_ bytes, then what was written (until it spills)
    int fd_ = -1;
    std::uint64_t written_ = 0;
};

TEncodedMessage::~TEncodedMessage() {
    if (map_) ::munmap(map_, mapSize_);
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const TEncodedMessage> TEncodedMessage::Encode(const TmsMessage& message,
                                                               const TOptions& options) {
    std::shared_ptr<TEncodedMessage> encoded(new TEncodedMessage());
    TBuilder builder(options.MapThreshold, options.TempFolder,
                     options.Dkim ? kSignatureRoom : 0);
    TmsMessageEncoder encoder(message);
    if (options.BoundarySource) encoder.BoundarySource = options.BoundarySource;
    std::optional<TDkimSigner> signer;
    std::optional<TSignerThread> signerThread;
    if (options.Dkim) encoder.Signer = &signerThread.emplace(signer.emplace(*options.Dkim));
    encoder.Stream = &builder;
    std::string leading;
    try {
        leading = encoder.EncodeAndSign();
    } catch (const EFileError&) {
        throw;  // the temporary file (an attachment's own trouble is told as the message's)
    } catch (const ECanceledError&) {
        throw;
    } catch (const EMessageError&) {
        throw;
    } catch (const std::exception& e) {
        throw EMessageError(e.what());
    }
    builder.Finish(leading, *encoded);
    if (signer) encoded->bodyHash_ = signer->BodyHash();
    encoded->MakeChunkForm();
    return encoded;
}

std::shared_ptr<const TEncodedMessage> TEncodedMessage::FromBytes(std::string bytes) {
    std::shared_ptr<TEncodedMessage> encoded(new TEncodedMessage());
    encoded->memory_ = std::move(bytes);
    encoded->bytes_ = encoded->memory_;
    encoded->MakeChunkForm();
    return encoded;
}

std::shared_ptr<const TEncodedMessage> TEncodedMessage::FromFile(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FileFailure("Cannot open the message file", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        FileFailure("Cannot read the message file", path);
    }
    std::shared_ptr<TEncodedMessage> encoded(new TEncodedMessage());
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            errno = err;
            FileFailure("Cannot map the message file", path);
        }
        ::madvise(map, size, MADV_SEQUENTIAL);
        encoded->map_ = map;
        encoded->mapSize_ = size;
        encoded->bytes_ = std::string_view(static_cast<const char*>(map), size);
        encoded->fd_ = fd;
    } else {
        ::close(fd);
    }
    encoded->MakeChunkForm();
    return encoded;
}

void TEncodedMessage::MakeChunkForm() {
    if (bytes_.size() <= kChunkFormLimit) chunk_ = UnstuffedChunk(bytes_);
}

void TEncodedMessage::WriteTo(TStream& stream) const {
    stream.Write(bytes_.data(), bytes_.size());
}

}  // namespace zp
