// TagSocket: one TCP client session of a mail protocol client.
//
// The session finds the server's address and port (Open), connects (Connect), sends command
// lines (SendLine), reads reply lines with their numeric codes and multi-line replies
// (ReadLine, ReadReply), receives dot-terminated data (ReceiveData) and sends a prepared
// message file (SendStream). Every wait goes through Await:
//   - it loops over poll() slices of at most 20 ms and calls Pump() (util/pump.h) before each,
//     so a user interface stays alive and may call Cancel() from inside the pump;
//   - it ends at a time-out of TimeOut() whole seconds, counted by TTimeCounter on the clock of
//     util/clock.h (replaceable in tests), or at a stop (Cancel, RequestCancel, the stop token);
//   - EndWait turns its end into the exceptions of util/errors.h carrying the numbered texts,
//     a stop before a time-out.
// The dot-terminated data of ReceiveData is collected by TDotDataReader (net/dotdata.h).
//
// Reading goes through a session buffer: ReadLine takes bytes only up to and including the
// line feed and leaves the rest for the next ReadLine or ReceiveData, and ReceiveData leaves
// whatever follows the terminating line in the buffer too.
//
// The bytes travel through a TTransport; the default is a non-blocking TCP socket (IPv4 or
// IPv6), and TransportFactory can supply another (an in-process scripted peer, for example).
//
// A server with several addresses (a host name with A and AAAA records, or the addresses an MX
// answer carried) is reached as RFC 8305 section 5 says: the addresses in ConnectionOrder
// (net/hostlookup.h), one connection attempt started every kAttemptDelay (at once when the
// attempts under way have all failed), and the first attempt that connects wins; the others are
// closed.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/hostlookup.h"
#include "util/stream.h"

namespace zp {

class TagSocket;
class TTlsTransport;

// How a session checks the server when it starts TLS (net/agtls.h).
struct TTlsOptions {
    // The name the certificate must carry; a dotted IPv4 address is checked as an address.
    // A name (not an address) is also sent as the server name (SNI, RFC 6066 section 3).
    // Empty: the host part of TagSocket::Server.
    std::string HostName;
    // Stop when the certificate does not verify (unless it is the pinned one).
    bool Verify = true;
    // A SHA-256 fingerprint trusted as it stands (hex, colons and case optional): a self-signed
    // server the user has decided to trust. Empty: none.
    std::string Pin;
    // PEM file of the trust anchors; empty: the system's store (SSL_CERT_FILE and SSL_CERT_DIR
    // override it as OpenSSL defines).
    std::string CAFile;
};

// What a completed TLS handshake saw.
struct TTlsSession {
    std::string Version;      // "TLSv1.3"
    std::string Cipher;       // "TLS_AES_256_GCM_SHA384"
    std::string Fingerprint;  // SHA-256 of the server's certificate, "AB:CD:..."
    std::string VerifyError;  // why the certificate does not verify; empty when it does
    bool Pinned = false;      // the certificate is the pinned one
};

// Events of the mail components. The Sender is the session that raises them.
using TNotifyEvent = std::function<void(TagSocket& Sender)>;
// Raised with the message before every socket, time-out and cancel exception; the handler may
// change the text that a socket error (ESocketError) carries.
using TmsErrorEvent = std::function<void(TagSocket& Sender, std::string& Msg)>;
// Progress of ReceiveData and SendStream: Perc is a percentage or -1 when the size is unknown.
using TmsProgressEvent = std::function<void(TagSocket& Sender, int Perc, std::int64_t Transferred)>;

// Counts the whole seconds of one wait. Start() arms it with TimeOut seconds (at least one
// second, like a one-second timer's first tick); Check() sets TimedOut once that time has
// passed while it runs. TimedOut stays set until the owner clears it (TagSocket::ResetState).
class TTimeCounter {
  public:
    int TimeOut = 60;
    bool TimedOut = false;

    void Start();
    void Stop() { running_ = false; }
    bool Running() const { return running_; }
    // Updates TimedOut from the clock; returns it.
    bool Check();
    // Time left until the deadline (zero when stopped or passed).
    std::chrono::steady_clock::duration Left() const;
    // Whole seconds left, rounded up.
    int Remaining() const;

  private:
    bool running_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

// The byte pipe under a session. Errors are errno values; calls never block.
class TTransport {
  public:
    enum : int { kReadable = 1, kWritable = 2 };
    virtual ~TTransport() = default;
    // Creates the endpoint; 0 or an errno value.
    virtual int Create() = 0;
    // Creates the endpoint for an IPv6 (`ipv6`) or IPv4 connection; 0 or an errno value. The
    // default makes IPv4 endpoints only (Create).
    virtual int CreateFor(bool ipv6) { return ipv6 ? EAFNOSUPPORT : Create(); }
    // Starts connecting to the IPv4 address (network byte order) and port; 0 when connected
    // or under way (EINPROGRESS counts as 0), else an errno value.
    virtual int StartConnect(std::uint32_t address, std::uint16_t port) = 0;
    // The same for an address in text form, IPv4 or IPv6 (of the family the endpoint was made
    // for). The default takes IPv4 addresses only (StartConnect).
    virtual int StartConnectTo(const std::string& address, std::uint16_t port);
    // Once writable after StartConnect: 0 when the connection is made, else its errno value.
    virtual int ConnectResult() = 0;
    // Waits at most `timeout` until one of `events` holds; returns those that hold. An error
    // or hang-up of the endpoint counts as every event asked for (the next call reports it).
    virtual int Wait(int events, std::chrono::milliseconds timeout) = 0;
    // Bytes sent, or -errno (-EAGAIN when the send buffer is full).
    virtual long Send(const char* data, std::size_t size) = 0;
    // Bytes received, 0 when the peer has closed, or -errno (-EAGAIN when nothing is there).
    virtual long Receive(char* data, std::size_t size) = 0;
    // Hands on bytes a Send accepted but kept back (to send them in fewer, larger writes): 0
    // when none are left, -EAGAIN when some are (wait until writable and call again), or
    // -errno. A session calls it until 0 before it waits for a reply.
    virtual long Flush() { return 0; }
    // Whether SendFile works: the bytes then go from the file to the endpoint in the kernel.
    virtual bool CanSendFile() const { return false; }
    // Sends up to `size` bytes of file `fd` from `offset`, leaving the file position alone.
    // Bytes sent, or -errno (-EAGAIN when the send buffer is full).
    virtual long SendFile(int /*fd*/, std::int64_t /*offset*/, std::size_t /*size*/) {
        return -ENOSYS;
    }
    virtual void Close() = 0;
    // The address of the connection's local end (dotted IPv4, or IPv6 in the text form of RFC
    // 5952); empty when unknown.
    virtual std::string LocalAddress() { return {}; }
};

// The normal transport: a non-blocking TCP socket, IPv4 unless made by CreateFor(true).
std::unique_ptr<TTransport> MakeTcpTransport();

class TagSocket {
  public:
    TagSocket();
    virtual ~TagSocket();
    TagSocket(const TagSocket&) = delete;
    TagSocket& operator=(const TagSocket&) = delete;

    // Longest reply line kept by ReadLine, in bytes without the line end. The rest of a
    // longer line is read and dropped up to its line feed, so the session stays in step.
    static constexpr std::size_t kMaxLineLength = 1024;
    // Bulk sizes: receive blocks of ReceiveData, chunks of SendStream.
    static constexpr std::size_t kReceiveBlock = 16384;
    static constexpr std::size_t kSendChunk = 2047;
    // Longest data ReceiveData takes by default (a message, RFC 1939 RETR): the protocols set
    // no limit, and a server that never sends the terminating line must not fill the memory.
    static constexpr std::size_t kMaxDataSize = std::size_t{128} << 20;
    // Most lines of one reply kept by ReadReply(Lines); further lines are read and dropped.
    static constexpr std::size_t kMaxReplyLines = 256;

    // Time between the starts of two connection attempts to a server's addresses (RFC 8305
    // section 5 recommends 250 ms).
    static constexpr std::chrono::milliseconds kAttemptDelay{250};

    // Session properties.
    // Host name, dotted IPv4 address or IPv6 address in brackets ("[2001:db8::25]"), optionally
    // ":" and a port. An IPv6 address without brackets is taken whole, without a port.
    std::string Server;
    // The addresses of Server's host when they are already known (from an MX answer, or looked
    // up ahead), IPv4 or IPv6; Open then makes no lookup of its own. Empty: looked up as usual.
    std::string KnownAddress;
    std::vector<std::string> KnownAddresses;  // more of them; all are put in ConnectionOrder
    // The address families used (the "IP version" setting).
    TIpVersion IpVersion = TIpVersion::Both;
    std::uint16_t DefaultPort = 0;
    std::string ServiceName;  // service whose port is looked up ("smtp", "pop3")
    int TimeOut() const { return counter_.TimeOut; }
    void SetTimeOut(int seconds) { counter_.TimeOut = seconds; }

    TNotifyEvent OnOpen, OnClosing, OnClosed, OnCancel;
    TmsErrorEvent OnError;
    TmsProgressEvent OnProgress;
    // Raised by ReceiveData (not ReceiveDataCut) with each piece of data as it joins the
    // stream, the terminating line included: the data can be passed on (to a file) while
    // the rest arrives. An exception it throws ends ReceiveData.
    std::function<void(TagSocket& Sender, std::string_view Piece)> OnData;

    // Results.
    std::string LastReply;
    std::string LocalHostName;
    // The address connected to (after Connect), or the first one to try (after Open).
    std::string ServerAddress;
    // After Open: every address of the server in the order Connect tries them.
    std::vector<std::string> ServerAddresses;
    std::uint16_t Port = 0;
    bool Canceled = false;
    bool TimedOut() const { return counter_.TimedOut; }
    const TTimeCounter& Counter() const { return counter_; }

    // Limit of ReceiveData in bytes (the terminating line included).
    std::size_t MaxDataSize = kMaxDataSize;

    // Makes the transport of the next Open; empty means MakeTcpTransport.
    std::function<std::unique_ptr<TTransport>()> TransportFactory;

    // Clears Canceled, TimedOut, a pending lookup and the peer-closed state.
    virtual void ResetState();
    // The first three characters of a reply line as a decimal number, or -1.
    virtual int ReplyCode(const std::string& Line);
    // Finds the server's address and port and creates the socket (Connected() from here).
    virtual void Open();
    // Closes the socket if one is open (OnClosing, OnClosed).
    virtual void Close();
    // Sets Canceled, raises OnCancel, drops a pending lookup and closes the socket. Safe to
    // call from inside the pump during a wait, which then raises ECanceledError. Call it on
    // the session's own thread only; from any other thread use RequestCancel.
    virtual void Cancel();
    // Asks the session to stop; safe from any thread and at any time, also repeatedly. The
    // wait under way (or the next one) sees it within one poll slice and ends as after
    // Cancel(), on the session's own thread. Open() clears a request made before it.
    void RequestCancel();
    // A stop token of the owner (one send run's): a stop requested there ends this session's
    // waits as RequestCancel does. Set it on the session's thread, between sessions.
    void SetStopToken(std::stop_token token) { stopToken_ = std::move(token); }
    // True once a stop was asked for through RequestCancel or the stop token.
    bool StopRequested() const;

    // True from the socket's creation in Open until Close.
    bool Connected() const { return transport_ != nullptr; }
    // True when the peer has closed the connection and every byte it sent has been read.
    bool PeerClosed() const { return peer_closed_ && rbuf_.empty(); }
    // Makes the TCP connection of the created socket to one of ServerAddresses (see the top of
    // this file). When every attempt fails, the last failure raises at once (a refused
    // connection is not left to run into the time-out); the time-out covers all attempts.
    void Connect();
    // Sends Text followed by CR LF.
    void SendLine(const std::string& Text);
    // True when the peer has sent bytes that no read has taken yet. Looks without waiting.
    bool InputPending();
    // Waits at most `Limit` (on the clock of util/clock.h) until the peer has sent bytes or
    // closed the connection, with the pump and the stop checks of every wait; true when it
    // has. Runs no time-out of its own: a stop raises ECanceledError.
    bool AwaitInput(std::chrono::milliseconds Limit);
    // Takes over the open connection of `Other` (its transport, unread bytes and addresses),
    // after closing this session's own; `Other` is left without a connection.
    void TakeConnection(TagSocket& Other);
    // The address of the connection's local end (dotted IPv4 or IPv6); empty when unknown.
    std::string LocalAddress() const { return transport_ ? transport_->LocalAddress() : ""; }
    // Reads one reply line (without its CR LF or LF) and returns ReplyCode(Line). When the
    // peer closes before a line feed, Line is empty and the result is -1.
    int ReadLine(std::string& Line);
    // Reads a complete reply into LastReply, following "NNN-" continuation lines to the
    // "NNN " line; returns the first line's code. LastReply holds the last line. The
    // continuation lines must all arrive within TimeOut() seconds of the first line (each line
    // has its own time-out as well), else ETimedOutError. A peer that closes the connection
    // instead of replying raises socket error 57022 (rather than a reply without text).
    int ReadReply();
    // The same, keeping every line of the reply in Lines (line ends removed).
    int ReadReply(std::vector<std::string>& Lines);
    // Appends incoming data to Stream up to and including the terminating line (CR LF "." CR
    // LF, or a lone "." CR LF when that is all the data). ExpectedSize < 1: unknown size.
    // Data longer than MaxDataSize (or `Limit`) closes the session and raises socket error
    // 57020; the stream then holds the first MaxDataSize bytes.
    void ReceiveData(TMemoryStream& Stream, std::int64_t ExpectedSize);
    void ReceiveData(TMemoryStream& Stream, std::int64_t ExpectedSize, std::size_t Limit);
    // As ReceiveData, but keeps only the first `Keep` bytes: the rest is read up to the
    // terminating line and dropped, so the session stays in step. Returns whether data was
    // dropped. The stream then holds no terminating line. Data longer than MaxDataSize in all
    // still raises socket error 57020.
    bool ReceiveDataCut(TMemoryStream& Stream, std::int64_t ExpectedSize, std::size_t Keep);
    // Sends the whole content of Stream, from its start, in 2047-byte chunks, with OnProgress
    // as each chunk has been handed to the socket and (0, 0) at the end. The socket takes the
    // data in large pieces (straight from the file when Stream is a file stream).
    void SendStream(TStream& Stream);
    // Sends `Data` (memory the caller keeps unchanged until it returns, a mapped file
    // included), with the progress and time-outs of SendStream and no copy of its own. When
    // `File` is an open file holding the same bytes at `FileOffset` and the transport can send
    // from files (plain TCP), they go straight from the file instead.
    void SendBuffer(std::string_view Data, int File = -1, std::int64_t FileOffset = 0);
    // Sends the bytes `Produce` writes into the stream it is handed, as they are written (in
    // batches of a few megabytes): a message encoded straight into the session, with no copy
    // of the whole of it. Progress and time-outs are those of SendStream, with `Size` the
    // number of bytes Produce writes. A time-out or Cancel raises out of Produce's Write.
    void SendGenerated(std::int64_t Size, const std::function<void(TStream&)>& Produce);
    // Reports message number Code (0 does nothing) through OnError and raises ESocketError.
    void RaiseSocketError(int Code);

    // Starts TLS on the connected session: at once after Connect for a service that speaks TLS
    // from the start, or after the server's positive reply to STARTTLS/STLS. Bytes the server
    // sent before the handshake are dropped (RFC 3207 section 4.2 / RFC 2595 section 4: they
    // could have been injected on the path in the clear). Waits like every other call; a failed
    // handshake or a refused certificate closes the session and raises ETlsError.
    void StartTLS(const TTlsOptions& Options);
    // True from a completed StartTLS until Close.
    bool TLSActive() const { return tls_ != nullptr; }
    // The last completed handshake's results (kept after Close; cleared by the next StartTLS).
    const TTlsSession& TLS() const { return tls_session_; }

  protected:
    [[noreturn]] void RaiseTimedOut();
    [[noreturn]] void RaiseCanceled();
    // Raises 57008 when no socket is open.
    void CheckConnected();
    // Reports `text` through OnError, closes the session and raises ETlsError.
    [[noreturn]] void RaiseTlsError(const std::string& text, bool certificate);

    // Ends a wait: stops the counter, then raises ECanceledError when a stop was asked for, else
    // ETimedOutError when the counter ran out. The one place a wait's end becomes an error.
    void EndWait();
    // Raises ECanceledError when a stop was asked for (before a wait begins).
    void RaiseIfStopped();

  private:
    // ReceiveData; with `cut` set, bytes past `keep` are dropped and *cut tells whether any were.
    void ReceiveDataImpl(TMemoryStream& Stream, std::int64_t ExpectedSize, std::size_t Limit,
                         bool* cut, std::size_t keep);
    // True when the wait must end: Canceled (a stop asked for from elsewhere is turned into
    // Cancel() here, on the session's thread), or the counter ran out.
    bool Interrupted();
    // Cancel() when a stop was asked for and the session is not cancelled yet; returns Canceled.
    bool TakeStopRequest();
    // The one wait: calls Pump(), then `step`, until `step` returns true (the result is then
    // true) or the wait is Interrupted (false). `step` waits at most one Slice() itself.
    bool Await(const std::function<bool()>& step);
    // Awaits one of `events` on the transport; returns those that hold, 0 when interrupted.
    int AwaitEvents(int events);
    // Waits (with the time-out) until the buffer holds bytes or the peer has closed.
    void AwaitFirstBytes();
    // One poll slice: at most kPumpSlice, never past the counter's deadline. The pump runs
    // between slices, so a window waiting on a slow peer stalls at most that long.
    std::chrono::milliseconds Slice() const;
    static constexpr std::chrono::milliseconds kPumpSlice{20};
    // Waits one slice for data and appends what arrives to the session buffer. Returns the
    // bytes received, 0 when none came, -1 when the peer has closed.
    long FillBuffer();
    void SendAll(const char* data, std::size_t size, bool restart_on_progress);
    // SendAll's loop over any source: `send(done, left)` hands bytes [done, done + left) of
    // the source to the transport and returns its result; `sent(n)` follows every n > 0.
    void SendAllWith(std::size_t size, bool restart_on_progress,
                     const std::function<long(std::size_t, std::size_t)>& send,
                     const std::function<void(std::size_t)>& sent);
    void Progress(int perc, std::int64_t transferred);
    class TSendProgress;
    class TSessionOutStream;
    // A failed transport call (-errno): a TLS failure raises ETlsError, else RaiseSocketError.
    void RaiseTransportError(long n);

    TTimeCounter counter_;
    std::unique_ptr<TTransport> transport_;
    TTlsTransport* tls_ = nullptr;  // transport_ when TLS is on
    TTlsSession tls_session_;
    THostLookup lookup_;
    std::string rbuf_;  // received bytes not yet taken by ReadLine or ReceiveData
    bool peer_closed_ = false;
    mutable std::mutex stopMutex_;  // guards stopSource_ against its replacement in Open
    std::stop_source stopSource_;   // RequestCancel
    std::stop_token stopToken_;     // the owner's
};

// A read-write file stream on a new, empty temporary file named "ms" plus a unique suffix in
// the system's temporary directory; destroying the stream deletes the file.
class TTempFileStream : public TFileStream {
  public:
    TTempFileStream();
    ~TTempFileStream() override;
};

}  // namespace zp
