#include "net/agsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "net/dotdata.h"
#include "net/agtls.h"
#include "net/sockerrors.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/hostname.h"
#include "util/pump.h"

namespace zp {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// TTimeCounter

void TTimeCounter::Start() {
    deadline_ = Now() + std::chrono::seconds(std::max(TimeOut, 1));
    running_ = true;
}

bool TTimeCounter::Check() {
    if (running_ && Now() >= deadline_) TimedOut = true;
    return TimedOut;
}

std::chrono::steady_clock::duration TTimeCounter::Left() const {
    if (!running_) return {};
    auto left = deadline_ - Now();
    return left.count() > 0 ? left : std::chrono::steady_clock::duration{};
}

int TTimeCounter::Remaining() const {
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(Left()).count());
}

// ---------------------------------------------------------------------------------------------
// The TCP transport

namespace {

class TcpTransport : public TTransport {
  public:
    ~TcpTransport() override { Close(); }

    int Create() override { return CreateFor(false); }

    int CreateFor(bool ipv6) override {
        Close();
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return errno;
        // The protocols here are lock-step: a command line, then wait for the reply.
        // With Nagle's algorithm a short line written right after a large one (the
        // end-of-data line after the message) waits for the peer's delayed ACK,
        // about 40 ms per session. Every write here is a whole line or a large
        // block, so there is nothing for Nagle to coalesce.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return 0;
    }

    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = address;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return 0;
        return errno == EINPROGRESS ? 0 : errno;
    }

    int StartConnectTo(const std::string& address, std::uint16_t port) override {
        in6_addr six{};
        if (::inet_pton(AF_INET6, address.c_str(), &six) != 1)
            return TTransport::StartConnectTo(address, port);
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_addr = six;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0) return 0;
        return errno == EINPROGRESS ? 0 : errno;
    }

    int ConnectResult() override {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }

    int Wait(int events, std::chrono::milliseconds timeout) override {
        pollfd p{fd_, 0, 0};
        if (events & kReadable) p.events |= POLLIN;
        if (events & kWritable) p.events |= POLLOUT;
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n <= 0) return 0;
        int ready = 0;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return events;
        if (p.revents & POLLIN) ready |= kReadable;
        if (p.revents & POLLOUT) ready |= kWritable;
        return ready & events;
    }

    long Send(const char* data, std::size_t size) override {
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        return static_cast<long>(n);
    }

    bool CanSendFile() const override { return true; }

    long SendFile(int fd, std::int64_t offset, std::size_t size) override {
        off_t at = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(fd_, fd, &at, size);
        if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        // The file ended early (it shrank): nothing more can come of it.
        if (n == 0 && size > 0) return -EIO;
        return static_cast<long>(n);
    }

    long Receive(char* data, std::size_t size) override {
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        return static_cast<long>(n);
    }

    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string LocalAddress() override {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return {};
        char text[INET6_ADDRSTRLEN] = {};
        const char* done = nullptr;
        if (local.ss_family == AF_INET)
            done = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text,
                               sizeof text);
        else if (local.ss_family == AF_INET6)
            done = ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr,
                               text, sizeof text);
        return done ? text : std::string();
    }

  private:
    int fd_ = -1;
};

// Delphi-style StrToIntDef(text, 0): a decimal number, or 0 when the text is not one.
long NumberOrZero(const std::string& text) {
    if (text.empty() || text.size() > 18) return 0;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return 0;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return 0;
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::unique_ptr<TTransport> MakeTcpTransport() {
    return std::make_unique<TcpTransport>();
}

int TTransport::StartConnectTo(const std::string& address, std::uint16_t port) {
    in_addr four{};
    if (::inet_pton(AF_INET, address.c_str(), &four) != 1) return EAFNOSUPPORT;
    return StartConnect(four.s_addr, port);
}

// ---------------------------------------------------------------------------------------------
// TagSocket: state

TagSocket::TagSocket() = default;

TagSocket::~TagSocket() {
    lookup_.Abandon();
    if (transport_) transport_->Close();
}

void TagSocket::ResetState() {
    Canceled = false;
    counter_.TimedOut = false;
    lookup_.Abandon();
    peer_closed_ = false;
}

int TagSocket::ReplyCode(const std::string& Line) {
    if (Line.size() < 3) return -1;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        char c = Line[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

bool TagSocket::StopRequested() const {
    if (stopToken_.stop_requested()) return true;
    std::lock_guard lock(stopMutex_);
    return stopSource_.stop_requested();
}

bool TagSocket::TakeStopRequest() {
    if (!Canceled && StopRequested()) Cancel();
    return Canceled;
}

bool TagSocket::Interrupted() {
    return TakeStopRequest() || counter_.Check();
}

bool TagSocket::Await(const std::function<bool()>& step) {
    for (;;) {
        Pump();
        if (Interrupted()) return false;
        if (step()) return true;
    }
}

int TagSocket::AwaitEvents(int events) {
    int ready = 0;
    Await([&] {
        CheckConnected();
        ready = transport_->Wait(events, Slice()) & events;
        return ready != 0;
    });
    return ready;
}

void TagSocket::EndWait() {
    counter_.Stop();
    if (TakeStopRequest()) RaiseCanceled();
    if (counter_.TimedOut) RaiseTimedOut();
}

void TagSocket::RaiseIfStopped() {
    if (TakeStopRequest()) RaiseCanceled();
}

void TagSocket::RequestCancel() {
    std::lock_guard lock(stopMutex_);
    stopSource_.request_stop();
}

std::chrono::milliseconds TagSocket::Slice() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(counter_.Left());
    if (!counter_.Running()) left = kPumpSlice;
    return std::clamp(left, 0ms, kPumpSlice);
}

void TagSocket::CheckConnected() {
    if (!Connected()) RaiseSocketError(msg::NotConnected);
}

// ---------------------------------------------------------------------------------------------
// Failures

void TagSocket::RaiseSocketError(int Code) {
    if (Code == 0) return;
    counter_.Stop();
    std::string text = MessageText(Code);
    if (OnError) OnError(*this, text);
    // A reset connection is gone; data over the limit leaves the session out of step with the
    // server, so no further command may follow on it.
    if (Code == 10054 || Code == msg::DataTooLarge) Close();
    throw ESocketError(text);
}

void TagSocket::RaiseTransportError(long n) {
    if (tls_ && n == -EPROTO) RaiseTlsError("TLS failure: " + tls_->Error(), false);
    RaiseSocketError(SocketErrorCode(static_cast<int>(-n)));
}

void TagSocket::RaiseTlsError(const std::string& text, bool certificate) {
    counter_.Stop();
    std::string shown = text;
    if (OnError) OnError(*this, shown);
    Close();  // nothing more may travel on this connection
    throw ETlsError(shown, certificate);
}

void TagSocket::RaiseTimedOut() {
    counter_.Stop();
    std::string text = MessageText(msg::TimedOut);
    if (OnError) OnError(*this, text);
    lookup_.Abandon();
    Close();
    throw ETimedOutError(MessageText(msg::TimedOut));
}

void TagSocket::RaiseCanceled() {
    counter_.Stop();
    std::string text = MessageText(msg::Canceled);
    if (OnError) OnError(*this, text);
    throw ECanceledError(MessageText(msg::Canceled));
}

// ---------------------------------------------------------------------------------------------
// Open, Close, Cancel

void TagSocket::Open() {
    {
        std::lock_guard lock(stopMutex_);
        if (stopSource_.stop_requested()) stopSource_ = std::stop_source();
    }
    if (OnOpen) OnOpen(*this);
    if (Server.empty()) RaiseSocketError(msg::ServerRequired);

    // Server: "host", "host:port", "[IPv6]", "[IPv6]:port", or a bare IPv6 address.
    std::string host;
    std::string portText;
    bool hasPort = false;
    if (Server.front() == '[' && Server.find(']') != std::string::npos) {
        const std::string::size_type close = Server.find(']');
        host = Server.substr(1, close - 1);
        hasPort = close + 1 < Server.size() && Server[close + 1] == ':';
        if (hasPort) portText = Server.substr(close + 2);
    } else if (std::count(Server.begin(), Server.end(), ':') > 1) {
        host = Server;
    } else {
        const std::string::size_type colon = Server.find(':');
        host = Server.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) portText = Server.substr(colon + 1);
    }

    LocalHostName = ThisHostName().empty() ? host : ThisHostName();

    // The server's addresses: an address as it stands, else those known already, else a
    // lookup (RFC 1123 2.1) of the families allowed.
    std::vector<std::string> found;
    std::vector<std::string> known{KnownAddress};
    known.insert(known.end(), KnownAddresses.begin(), KnownAddresses.end());
    if (IsDottedAddress(host) || IsIPv6Address(host)) {
        found.push_back(host);
    } else if (!ConnectionOrder(known, IpVersion).empty()) {
        found = known;
    } else {
        if (int err = lookup_.Start(host, {}, IpVersion)) RaiseSocketError(err);
        counter_.Start();
        const bool done = lookup_.Done() || Await([&] {
            lookup_.WaitSlice(Slice());
            return lookup_.Done();
        });
        counter_.Stop();
        int err = done ? lookup_.Error() : 0;
        if (done) found = lookup_.Addresses();
        lookup_.Abandon();
        RaiseSocketError(err);
        EndWait();
    }
    ServerAddresses = ConnectionOrder(found, IpVersion);
    ServerAddress = ServerAddresses.empty() ? std::string() : ServerAddresses.front();
    if (ServerAddresses.empty()) RaiseSocketError(msg::ResolveRemoteHost);

    // The port: from Server, else the service table, else DefaultPort.
    long number = hasPort ? NumberOrZero(portText) : 0;
    if ((number & 0xFFFF) != 0) {
        Port = static_cast<std::uint16_t>(number & 0xFFFF);
    } else {
        if (ServiceName.empty()) RaiseSocketError(msg::ServiceNameRequired);
        RaiseIfStopped();
        // /etc/services is a local file: read at once, no wait needed.
        servent entry{};
        servent* found = nullptr;
        char buf[1024];
        if (::getservbyname_r(ServiceName.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
            found)
            Port = ntohs(static_cast<std::uint16_t>(found->s_port));
        else
            Port = DefaultPort;
    }

    auto transport = TransportFactory ? TransportFactory() : MakeTcpTransport();
    if (int err = transport->CreateFor(IsIPv6Address(ServerAddress)))
        RaiseSocketError(SocketErrorCode(err));
    transport_ = std::move(transport);
    rbuf_.clear();
    peer_closed_ = false;
}

void TagSocket::Close() {
    if (transport_) {
        if (OnClosing) OnClosing(*this);
        transport_->Close();
        transport_.reset();
        tls_ = nullptr;
        rbuf_.clear();
        if (OnClosed) OnClosed(*this);
    }
}

void TagSocket::Cancel() {
    Canceled = true;
    if (OnCancel) OnCancel(*this);
    lookup_.Abandon();
    Close();
}

// ---------------------------------------------------------------------------------------------
// Connect

void TagSocket::Connect() {
    RaiseIfStopped();
    CheckConnected();
    const std::vector<std::string> order =
        ServerAddresses.empty() ? std::vector<std::string>{ServerAddress} : ServerAddresses;
    // The attempts started so far, by index into `order`. The first one uses the endpoint Open
    // made (transport_); the others get endpoints of their own.
    struct Attempt {
        std::unique_ptr<TTransport> own;
        bool running = false;
    };
    std::vector<Attempt> attempts(order.size());
    auto endpoint = [&](std::size_t i) {
        return i == 0 ? transport_.get() : attempts[i].own.get();
    };
    std::size_t next = 0;
    std::size_t running = 0;
    int lastError = 0;
    std::ptrdiff_t winner = -1;
    auto nextStart = Now();

    // Starts the attempt on order[i]; a failure at the start counts as a failed attempt.
    auto start = [&](std::size_t i) {
        const bool six = IsIPv6Address(order[i]);
        if (i > 0) {
            attempts[i].own = TransportFactory ? TransportFactory() : MakeTcpTransport();
            if (int err = attempts[i].own->CreateFor(six)) {
                lastError = err;
                return;
            }
        }
        if (int err = endpoint(i)->StartConnectTo(order[i], Port)) {
            lastError = err;
            return;
        }
        attempts[i].running = true;
        ++running;
    };

    counter_.Start();
    const bool ended = Await([&] {
        CheckConnected();
        // RFC 8305 section 5: the next attempt starts once the delay has passed since the last
        // start, or at once when every attempt under way has failed.
        while (next < order.size() && (running == 0 || Now() >= nextStart)) {
            start(next++);
            nextStart = Now() + kAttemptDelay;
        }
        if (running == 0) return true;  // every address failed
        std::chrono::milliseconds slice = Slice();
        if (next < order.size())
            slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextStart - Now()),
                               0ms, slice);
        // Every attempt under way is looked at; the newest waits out the slice.
        for (std::size_t i = 0; i < next; ++i) {
            if (!attempts[i].running) continue;
            const bool newest = running == 1 || i + 1 == next;
            if (!(endpoint(i)->Wait(TTransport::kWritable, newest ? slice : 0ms) &
                  TTransport::kWritable))
                continue;
            const int err = endpoint(i)->ConnectResult();
            if (err == 0) {
                winner = static_cast<std::ptrdiff_t>(i);
                return true;
            }
            // A refused or failed attempt ends at once with its own number ("[10061]
            // Connection refused"), not left to run into the time-out.
            lastError = err;
            attempts[i].running = false;
            --running;
            if (i > 0) attempts[i].own.reset();
        }
        return running == 0 && next == order.size();
    });
    if (ended && winner > 0) {
        transport_ = std::move(attempts[static_cast<std::size_t>(winner)].own);
        rbuf_.clear();
        peer_closed_ = false;
    }
    attempts.clear();  // the attempts that lost are closed
    if (ended && winner >= 0) ServerAddress = order[static_cast<std::size_t>(winner)];
    if (ended && winner < 0) RaiseSocketError(SocketErrorCode(lastError));
    EndWait();
}

// ---------------------------------------------------------------------------------------------
// TLS

void TagSocket::StartTLS(const TTlsOptions& Options) {
    RaiseIfStopped();
    CheckConnected();
    if (tls_) return;
    tls_session_ = {};
    // Whatever came before the handshake is not the server's to say over TLS.
    rbuf_.clear();
    if (peer_closed_) RaiseSocketError(msg::ConnectionClosed);
    TTlsOptions options = Options;
    if (options.HostName.empty()) options.HostName = Server.substr(0, Server.find(':'));
    auto tls = std::make_unique<TTlsTransport>(std::move(transport_), options);
    tls_ = tls.get();
    transport_ = std::move(tls);
    counter_.Start();
    const bool done = Await([&] {
        CheckConnected();
        TTlsTransport::Step step = tls_->Handshake();
        if (step == TTlsTransport::Step::Done) return true;
        if (step == TTlsTransport::Step::Failed) {
            tls_session_ = tls_->Session();
            RaiseTlsError(tls_->Error(), tls_->CertificateRefused());
        }
        tls_->WaitHandshake(Slice());
        return false;
    });
    counter_.Stop();
    if (done) tls_session_ = tls_->Session();
    EndWait();
}

// ---------------------------------------------------------------------------------------------
// Receiving

long TagSocket::FillBuffer() {
    if (peer_closed_) {
        // Nothing more will come; sleep the slice instead of spinning on the closed socket.
        ::poll(nullptr, 0, static_cast<int>(Slice().count()));
        return -1;
    }
    CheckConnected();
    if (!(transport_->Wait(TTransport::kReadable, Slice()) & TTransport::kReadable)) return 0;
    char buf[kReceiveBlock];
    long n = transport_->Receive(buf, sizeof buf);
    if (n > 0) {
        rbuf_.append(buf, static_cast<std::size_t>(n));
        return n;
    }
    if (n == 0) {
        peer_closed_ = true;
        return -1;
    }
    if (n == -EAGAIN || Canceled) return 0;
    RaiseTransportError(n);
    return 0;
}

int TagSocket::ReadLine(std::string& Line) {
    CheckConnected();
    Line.clear();
    // Wait until data is there (or the peer closed, which also ends the wait).
    AwaitFirstBytes();

    counter_.Start();
    std::string text;  // at most kMaxLineLength + 2 bytes: the cap plus a CR LF
    bool got_lf = false;
    // Takes the buffer's bytes up to a line feed; true when the line is complete or no more
    // will come.
    auto take_line = [&] {
        std::size_t lf = rbuf_.find('\n');
        std::size_t take = lf == std::string::npos ? rbuf_.size() : lf + 1;
        std::size_t room = kMaxLineLength + 2 - std::min(text.size(), kMaxLineLength + 2);
        text.append(rbuf_, 0, std::min(take, room));
        rbuf_.erase(0, take);
        got_lf = lf != std::string::npos;
        return got_lf || peer_closed_;
    };
    if (!take_line()) Await([&] {
        FillBuffer();
        return take_line();
    });
    counter_.Stop();

    int code = -1;
    if (got_lf) {
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (text.size() > kMaxLineLength) text.resize(kMaxLineLength);
        Line = std::move(text);
        code = ReplyCode(Line);
    }
    EndWait();
    return code;
}

bool TagSocket::InputPending() {
    if (!rbuf_.empty()) return true;
    if (!transport_ || peer_closed_) return false;
    if (!(transport_->Wait(TTransport::kReadable, 0ms) & TTransport::kReadable)) return false;
    char buf[kReceiveBlock];
    long n = transport_->Receive(buf, sizeof buf);
    if (n > 0) {
        rbuf_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0) peer_closed_ = true;
    return false;  // an error shows at the next read
}

bool TagSocket::AwaitInput(std::chrono::milliseconds Limit) {
    const auto end = Now() + Limit;
    for (;;) {
        RaiseIfStopped();
        CheckConnected();
        if (!rbuf_.empty() || peer_closed_) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Now());
        if (left <= 0ms) return false;
        Pump();
        if (transport_ && (transport_->Wait(TTransport::kReadable, std::min(left, kPumpSlice)) &
                           TTransport::kReadable))
            return true;
    }
}

void TagSocket::TakeConnection(TagSocket& Other) {
    Close();
    transport_ = std::move(Other.transport_);
    tls_ = std::exchange(Other.tls_, nullptr);
    rbuf_ = std::exchange(Other.rbuf_, std::string());
    peer_closed_ = std::exchange(Other.peer_closed_, false);
    ServerAddress = Other.ServerAddress;
    ServerAddresses = Other.ServerAddresses;
    Port = Other.Port;
}

int TagSocket::ReadReply() {
    std::vector<std::string> lines;
    return ReadReply(lines);
}

int TagSocket::ReadReply(std::vector<std::string>& Lines) {
    Lines.clear();
    int code = ReadLine(LastReply);
    Lines.push_back(LastReply);
    if (code < 0 && LastReply.empty() && PeerClosed()) RaiseSocketError(msg::ConnectionClosed);
    // RFC 5321 4.2.1: "NNN-text" lines continue the reply up to the "NNN text" line. The
    // RFC sets no limit on their number, so the whole reply gets one time-out: a server that
    // sends continuation lines without end is timed out like a silent one.
    if (code > 0 && LastReply.find('-') == 3) {
        const auto deadline = Now() + std::chrono::seconds(std::max(counter_.TimeOut, 1));
        for (;;) {
            if (peer_closed_ && rbuf_.empty()) break;
            if (Now() >= deadline) {
                counter_.TimedOut = true;
                EndWait();
            }
            int next = ReadLine(LastReply);
            if (Lines.size() < kMaxReplyLines) Lines.push_back(LastReply);
            // The last line is "NNN text", or the bare code "NNN" when it has no text.
            if (next == code && (LastReply.size() == 3 || LastReply[3] == ' ')) break;
        }
    }
    return code;
}

void TagSocket::Progress(int perc, std::int64_t transferred) {
    if (OnProgress) OnProgress(*this, perc, transferred);
}

void TagSocket::ReceiveData(TMemoryStream& Stream, std::int64_t ExpectedSize) {
    ReceiveData(Stream, ExpectedSize, MaxDataSize);
}

void TagSocket::ReceiveData(TMemoryStream& Stream, std::int64_t ExpectedSize, std::size_t Limit) {
    ReceiveDataImpl(Stream, ExpectedSize, Limit, nullptr, 0);
}

bool TagSocket::ReceiveDataCut(TMemoryStream& Stream, std::int64_t ExpectedSize,
                               std::size_t Keep) {
    bool cut = false;
    ReceiveDataImpl(Stream, ExpectedSize, MaxDataSize, &cut, Keep);
    return cut;
}

void TagSocket::AwaitFirstBytes() {
    if (!rbuf_.empty() || peer_closed_) return;
    counter_.Start();
    Await([&] { return FillBuffer() != 0; });
    EndWait();
}

void TagSocket::ReceiveDataImpl(TMemoryStream& Stream, std::int64_t ExpectedSize,
                                std::size_t Limit, bool* cut, std::size_t keep) {
    CheckConnected();
    AwaitFirstBytes();

    TDotDataReader reader(Stream.Data(), Limit, cut ? keep : TDotDataReader::kKeepAll);
    auto step = [&] {
        if (rbuf_.empty()) FillBuffer();  // sleeps one slice once the peer has closed
        bool done = false;
        if (!rbuf_.empty()) {
            const auto count = static_cast<std::int64_t>(reader.Count());
            if (reader.Cut() || ExpectedSize < 1)
                Progress(-1, count);
            else
                Progress(static_cast<int>(std::llround(static_cast<double>(count) * 100.0 /
                                                       static_cast<double>(ExpectedSize))),
                         count);
            const TDotDataReader::TStep taken = reader.Take(rbuf_);
            if (cut) *cut = reader.Cut();
            Stream.Seek(0, SeekOrigin::End);
            if (taken == TDotDataReader::TStep::TooLarge) RaiseSocketError(msg::DataTooLarge);
            if (!cut && OnData && !reader.Piece().empty()) OnData(*this, reader.Piece());
            done = taken == TDotDataReader::TStep::Done;
            counter_.Start();  // the time-out counts from the last data received
        }
        Stream.Seek(0, SeekOrigin::End);
        return done;
    };
    counter_.Start();
    if (step() || Await(step))
        counter_.Stop();
    else
        EndWait();
}

// ---------------------------------------------------------------------------------------------
// Sending

void TagSocket::SendAll(const char* data, std::size_t size, bool restart_on_progress) {
    SendAllWith(
        size, restart_on_progress,
        [&](std::size_t done, std::size_t left) { return transport_->Send(data + done, left); },
        nullptr);
}

void TagSocket::SendAllWith(std::size_t size, bool restart_on_progress,
                            const std::function<long(std::size_t, std::size_t)>& send,
                            const std::function<void(std::size_t)>& sent) {
    std::size_t done = 0;
    if (size > 0 && !Await([&] {
            CheckConnected();
            long n = send(done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                if (restart_on_progress) counter_.Start();
                if (sent) sent(static_cast<std::size_t>(n));
            } else if (n == -EAGAIN || n == 0) {
                transport_->Wait(TTransport::kWritable, Slice());
            } else if (!Canceled) {
                RaiseTransportError(n);
            }
            return done >= size;
        }))
        return;
    // Bytes the transport kept back go out before the caller waits for a reply.
    if (Interrupted()) return;  // a progress handler may have cancelled
    Await([&] {
        CheckConnected();
        long n = transport_->Flush();
        if (n == 0) return true;
        if (n != -EAGAIN) {
            if (!Canceled) RaiseTransportError(n);
            return true;
        }
        transport_->Wait(TTransport::kWritable, Slice());
        return false;
    });
}

void TagSocket::SendLine(const std::string& Text) {
    CheckConnected();
    std::string data = Text + "\r\n";
    counter_.Start();  // once for the whole line
    SendAll(data.data(), data.size(), false);
    EndWait();
}

// Progress of a send counted in 2047-byte chunks: one event for each whole chunk as soon as
// the socket has taken it, then one for the last, shorter chunk, which is empty when the size
// is a multiple of the chunk size.
class TagSocket::TSendProgress {
  public:
    TSendProgress(TagSocket& socket, std::int64_t size) : socket_(socket), size_(size) {}
    // The socket took n more bytes.
    void Taken(std::size_t n) {
        sent_ += static_cast<std::int64_t>(n);
        Report(false);
    }
    void Report(bool atEnd) {
        while (!socket_.Canceled) {
            std::int64_t next = reported_ + static_cast<std::int64_t>(kSendChunk);
            if (next > sent_) {
                if (!atEnd) return;
                next = sent_;
            }
            reported_ = next;
            int perc = size_ > 0 ? static_cast<int>(std::llround(static_cast<double>(reported_) *
                                                                 100.0 / static_cast<double>(size_)))
                                 : 100;
            socket_.Progress(perc, reported_);
            if (next == sent_ && atEnd) return;
        }
    }

  private:
    TagSocket& socket_;
    std::int64_t size_;
    std::int64_t sent_ = 0;      // bytes the socket has taken
    std::int64_t reported_ = 0;  // bytes covered by progress events so far
};

void TagSocket::SendStream(TStream& Stream) {
    CheckConnected();
    Stream.SetPosition(0);
    const std::int64_t size = Stream.Size();
    TSendProgress progress(*this, size);
    auto taken = [&](std::size_t n) { progress.Taken(n); };

    auto* file = dynamic_cast<TFileStream*>(&Stream);
    if (file && transport_->CanSendFile()) {
        // Straight from the file (the temporary file holding an encoded message) to the
        // socket: no copy through user space, as much at a time as the send buffer takes.
        const int fd = file->Handle();
        counter_.Start();
        SendAllWith(
            static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), true,
            [&](std::size_t done, std::size_t left) {
                return transport_->SendFile(fd, static_cast<std::int64_t>(done), left);
            },
            taken);
        counter_.Stop();
        if (!Interrupted()) progress.Report(true);
    } else {
        std::vector<char> block(kSendChunk * 512);
        for (;;) {
            std::size_t got = 0;
            while (got < block.size()) {
                std::size_t n = Stream.Read(block.data() + got, block.size() - got);
                if (n == 0) break;
                got += n;
            }
            counter_.Start();
            SendAllWith(
                got, true,
                [&](std::size_t done, std::size_t left) {
                    return transport_->Send(block.data() + done, left);
                },
                taken);
            counter_.Stop();
            if (Interrupted()) break;
            if (got < block.size()) {
                progress.Report(true);
                break;
            }
        }
    }
    EndWait();
    Progress(0, 0);
}

void TagSocket::SendBuffer(std::string_view Data, int File, std::int64_t FileOffset) {
    CheckConnected();
    RaiseIfStopped();
    TSendProgress progress(*this, static_cast<std::int64_t>(Data.size()));
    // At most a few megabytes per call, so a TLS transport never holds a whole message.
    constexpr std::size_t kMostPerCall = std::size_t{4} << 20;
    const bool fromFile = File >= 0 && transport_->CanSendFile();
    counter_.Start();
    SendAllWith(
        Data.size(), true,
        [&](std::size_t done, std::size_t left) {
            if (fromFile)
                return transport_->SendFile(File, FileOffset + static_cast<std::int64_t>(done),
                                            std::min(left, kMostPerCall));
            return transport_->Send(Data.data() + done, std::min(left, kMostPerCall));
        },
        [&](std::size_t n) { progress.Taken(n); });
    counter_.Stop();
    if (!Interrupted()) progress.Report(true);
    EndWait();
    Progress(0, 0);
}

// The stream a producer writes into for SendGenerated. Its bytes go to the socket in batches
// of kBatch: a producer that writes a little at a time (an encoder flushing every quarter
// megabyte) would otherwise leave the receiver waiting between writes, and a receiver that
// keeps going to sleep and waking costs far more than one that takes the data in long runs.
// It only ever grows; reading and seeking elsewhere than its end are refused.
class TagSocket::TSessionOutStream : public TStream {
  public:
    static constexpr std::size_t kBatch = std::size_t{4} << 20;

    TSessionOutStream(TagSocket& socket, TSendProgress& progress)
        : socket_(socket), progress_(progress) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    void Write(const void* buffer, std::size_t count) override {
        if (count == 0) return;
        socket_.RaiseIfStopped();  // asked for from the producer's own pump
        socket_.CheckConnected();
        if (batch_.capacity() < kBatch) batch_.reserve(kBatch);
        const char* data = static_cast<const char*>(buffer);
        written_ += static_cast<std::int64_t>(count);
        while (count > 0) {
            const std::size_t take = std::min(count, kBatch - batch_.size());
            batch_.append(data, take);
            data += take;
            count -= take;
            if (batch_.size() == kBatch) Send();
        }
    }
    // Sends what the batch holds.
    void Send() {
        TagSocket& s = socket_;
        if (batch_.empty()) return;
        s.CheckConnected();
        s.counter_.Start();
        s.SendAllWith(
            batch_.size(), true,
            [&](std::size_t done, std::size_t left) {
                return s.transport_->Send(batch_.data() + done, left);
            },
            [&](std::size_t n) { progress_.Taken(n); });
        s.EndWait();
        batch_.clear();
    }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        // The position is always the end.
        const std::int64_t to = origin == SeekOrigin::Begin ? offset : written_ + offset;
        if (to != written_) throw Exception("A stream sent as it is written cannot be repositioned");
        return written_;
    }
    std::int64_t Size() override { return written_; }
    void SetSize(std::int64_t size) override {
        if (size != written_) throw Exception("A stream sent as it is written cannot be resized");
    }

  private:
    TagSocket& socket_;
    TSendProgress& progress_;
    std::string batch_;        // written, not sent yet
    std::int64_t written_ = 0;  // bytes written in all
};

void TagSocket::SendGenerated(std::int64_t Size,
                              const std::function<void(TStream&)>& Produce) {
    CheckConnected();
    RaiseIfStopped();
    TSendProgress progress(*this, Size);
    TSessionOutStream out(*this, progress);
    Produce(out);
    out.Send();
    progress.Report(true);
    Progress(0, 0);
}

// ---------------------------------------------------------------------------------------------
// TTempFileStream

TTempFileStream::TTempFileStream() {
    std::string path = (std::filesystem::temp_directory_path() / "msXXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0)
        throw Exception("Cannot create a temporary file in " + path + ": " + std::strerror(errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    Adopt(fd, path);
}

TTempFileStream::~TTempFileStream() {
    ::unlink(Path().c_str());
}

}  // namespace zp
