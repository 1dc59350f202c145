// TEncodedMessage: a message encoded once, as the bytes every SMTP session of a send hands over
// (each with its own envelope). Immutable once made, so any number of sessions on any threads
// read it at the same time through a shared pointer, and nothing about the message can differ
// between two sessions or between the bytes that were signed and the bytes that go out.
//
//   auto encoded = TEncodedMessage::Encode(message, {.Dkim = &signing});
//   smtp.Encoded = encoded;                     // every session of the send
//   ...
//   queue.Add(encoded->Bytes(), ...);           // kept for a retry, byte for byte
//   auto again = TEncodedMessage::FromFile(queueFolder / (id + ".msg"));
//
// The bytes are in their DATA form (what the message encoder writes, mail/msencoder.h): every
// line ends in CR LF, a line that begins with "." has one more "." in front (RFC 5321 4.5.2),
// and the end-of-data line is not part of them. A DKIM signature, when the message is signed,
// is the first header field, and covers exactly the bytes after it.
//
// Where the bytes live: a message of at most MapThreshold bytes in memory; a larger one in an
// unnamed temporary file (already unlinked, so nothing is left behind by a crash) that is
// mapped read-only. The kernel can drop and reread the pages of a clean file mapping under
// memory pressure; anonymous memory of the same size could only go to swap.
//
// Encoding reads each attachment once. The DKIM body hash is computed in that same pass, over
// the very bytes written (block by block on a second thread, while the encoder goes on). An attachment file that changes size while it is read fails the
// encoding (EMessageError: "The attachment ... changed while the message was sent"); a change
// after the pass changes nothing that is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mail/msmsg.h"
#include "util/stream.h"

namespace zp {

struct TDkimSigning;

class TEncodedMessage {
  public:
    // Messages above this size are kept in a mapped temporary file (see above). 4 MiB: a
    // message below it costs little as one shared copy in memory, and the file costs a few
    // system calls, nothing next to encoding megabytes.
    static constexpr std::uint64_t kMapThreshold = std::uint64_t{4} << 20;
    // Messages up to this size also carry their BDAT form (ChunkBytes): a chunk that goes out
    // whole within the envelope's flight (send/mssmtp.h).
    static constexpr std::uint64_t kChunkFormLimit = std::uint64_t{256} << 10;

    struct TOptions {
        // Sign with DKIM (not owned; used only while Encode runs). Null: unsigned.
        const TDkimSigning* Dkim = nullptr;
        // Larger messages go to a mapped temporary file.
        std::uint64_t MapThreshold = kMapThreshold;
        // Multipart boundaries (the encoder's own unless set; tests give fixed ones).
        std::function<std::string()> BoundarySource;
        // The folder of the temporary file (the system's temporary folder when empty).
        std::filesystem::path TempFolder;
    };

    // Encodes `message` once (one pass over every attachment, signed in the same pass when
    // options.Dkim is set). The message is not kept. Throws EMessageError when the message
    // cannot be produced (an attachment unreadable or changed while read), EFileError when the
    // temporary file cannot be written.
    static std::shared_ptr<const TEncodedMessage> Encode(const TmsMessage& message,
                                                         const TOptions& options);
    static std::shared_ptr<const TEncodedMessage> Encode(const TmsMessage& message) {
        return Encode(message, TOptions{});
    }
    // Bytes already encoded (in the DATA form above), held in memory.
    static std::shared_ptr<const TEncodedMessage> FromBytes(std::string bytes);
    // A file of encoded bytes (a deferred queue entry's message), mapped read-only and not
    // copied; the file may be removed or replaced afterwards without changing what this holds
    // as long as it is replaced by a rename, not rewritten in place. Throws EFileError.
    static std::shared_ptr<const TEncodedMessage> FromFile(const std::filesystem::path& path);

    ~TEncodedMessage();
    TEncodedMessage(const TEncodedMessage&) = delete;
    TEncodedMessage& operator=(const TEncodedMessage&) = delete;

    // The whole message in its DATA form.
    std::string_view Bytes() const { return bytes_; }
    std::uint64_t Size() const { return bytes_.size(); }
    // True when the bytes are a file mapping rather than memory of the process's heap.
    bool Mapped() const { return map_ != nullptr; }
    // The open file behind a mapping (-1 when in memory), and where Bytes() begin in it: a
    // plain TCP session sends straight from the file (sendfile), without touching the mapping,
    // so the process holds none of its pages. Reads at an offset only, never moving the file's
    // position, so any number of sessions use it at once.
    int FileHandle() const { return fd_; }
    std::uint64_t FileOffset() const { return fileOffset_; }
    // The message as one BDAT chunk carries it (RFC 3030 2: the dot-stuffing undone, and the
    // line end that stands before the end-of-data "." in the DATA form); empty when the
    // message is larger than kChunkFormLimit.
    std::string_view ChunkBytes() const { return chunk_; }
    // The body hash (bh=) of the DKIM signature made by Encode; empty when unsigned or not
    // made by Encode.
    const std::string& DkimBodyHash() const { return bodyHash_; }
    // Writes the bytes to `stream` at its position.
    void WriteTo(TStream& stream) const;

  private:
    TEncodedMessage() = default;
    class TBuilder;
    void MakeChunkForm();

    std::string memory_;       // the bytes (with unused room in front) when in memory
    void* map_ = nullptr;      // the mapping when in a file
    std::size_t mapSize_ = 0;
    int fd_ = -1;              // the mapped file, kept open
    std::uint64_t fileOffset_ = 0;
    std::string_view bytes_;   // within memory_ or the mapping
    std::string chunk_;
    std::string bodyHash_;
};

// The BDAT form (see ChunkBytes) of bytes in the DATA form.
std::string UnstuffedChunk(std::string_view dataForm);

}  // namespace zp
