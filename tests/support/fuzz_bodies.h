// The bodies of the fuzz targets, shared by the libFuzzer executables under fuzz/ and by the
// unit test that replays every corpus file and every input that ever failed (unit_robust).
//
// Each body feeds arbitrary bytes to one family of parsers, swallows only the errors those
// parsers document (with their documented texts), and checks invariants that hold for every
// input: bounded result sizes, round trips of the encoders through the decoders, sorted
// lists. A broken invariant throws InvariantError; any other exception escaping a body is a
// fault as well (the fuzz driver lets it terminate the process, the replay test fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zp::fuzz {

struct InvariantError : std::logic_error {
    using std::logic_error::logic_error;
};

// ParseMXResponse and ReadDnsName on a datagram; the ID asked for is the datagram's own, so
// parsing goes past the header.
void DnsResponse(std::string_view data);
// GetHeaderValue, GetHeaderItems, DeleteHeader, TrimHeaderBlock, GetHeaderParam,
// ParseMailAddress, SplitMailAddress, ParseMailDate, GetReplyField and DecodeWords on the
// lines of the input taken as a header block.
void HeaderFunctions(std::string_view data);
// DecodeBase64, DecodeUU, IsUUBegin, UUFileName, DecodeQPText and TQuotedPrintable.Decode on
// the input and its lines, plus encoder-to-decoder round trips of the input.
void Codecs(std::string_view data);

// A TagSocket session whose server is an in-process peer serving the input (the first byte
// chooses the chunk size of the peer's writes, the second what the peer does when the bytes
// run out): greeting and replies through ReadReply and ReadLine, a block of data through
// ReceiveData.
void SessionReplies(std::string_view data);
// TmsMessage::LoadFromStream (the message decoder) on the input as a message file.
void MessageDecoder(std::string_view data);
// TmsRemotePOP: the header phase, then a transfer of every listed message (retrieve and
// delete), both against an in-process peer serving the input as the server's replies (first
// two bytes as for SessionReplies).
void Pop3Client(std::string_view data);
// TmsSMTP::Send of a small message to two recipients against an in-process peer serving the
// input as the server's replies (first two bytes as for SessionReplies; bit 1 of the second
// byte lets a refused recipient go on, bits 2 and 3 choose the STARTTLS policy: off,
// opportunistic, required, opportunistic). The replies are split at kReplySeparator: the peer
// hands out the first chunk at the greeting and one more each time the client sends (a
// command, the message), as a server answers; without separators it sends everything at once.
inline constexpr char kReplySeparator = '\x1e';
void SmtpClient(std::string_view data);
// SmtpClient's run; true when the server took the message (the replay test checks that the
// seeds reach the end of the dialogue).
bool SmtpDialogue(std::string_view data);

// TagSocket::StartTLS against an in-process TLS server (OpenSSL, the certificate of a test CA)
// whose records reach the client cut in chunks and with chosen bytes altered, or against raw
// bytes from no TLS server at all; then, when the handshake is done, replies and data over TLS
// as SessionReplies reads them. The first bytes choose the chunk size, the TLS version, the
// certificate checks and the alterations (see the body). Checks that raw bytes never complete
// a handshake, that an unaltered handshake ends as its certificate says, and that no line the
// server did not write is ever read.
void TlsHandshake(std::string_view data);
// TlsHandshake's run; true when the handshake was completed.
bool TlsDialogue(std::string_view data);

// Runs `body` on the bytes for a libFuzzer entry point: an InvariantError is printed and
// aborts, so libFuzzer records the input.
void RunForFuzzer(void (*body)(std::string_view), const std::uint8_t* data, std::size_t size);

}  // namespace zp::fuzz
