/*
 * Runs a small DNS server on one background thread and builds the wire messages it sends. Start
 * binds the sockets and launches Run, which polls them, records each query that parses and passes
 * it to the handler; ServeTcp does the same for one TCP connection. The query lists are shared
 * with the test's thread under a mutex. DnsReply appends bytes to one buffer and patches header
 * fields in place, so the order of its calls matters.
 */
#include "dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zp::test {

namespace {

std::uint16_t U16At(const std::string& s, std::size_t at) {
    // The casts stop bytes from 0x80 up being sign-extended: 0x81, 0x80 gives 0x8180. The caller
    // must make sure both bytes exist.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                      static_cast<unsigned char>(s[at + 1]));
}

void PutU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

// Decodes the question of a query (plain labels only, as the resolver sends them).
bool ParseQuery(const std::string& raw, DnsQuery& q) {
    if (raw.size() < 12) return false;
    q.id = U16At(raw, 0);
    std::size_t p = 12;
    while (p < raw.size() && raw[p] != 0) {
        std::size_t len = static_cast<unsigned char>(raw[p]);
        if (p + 1 + len > raw.size()) return false;
        if (!q.name.empty()) q.name += '.';
        q.name.append(raw, p + 1, len);
        p += 1 + len;
    }
    // Five bytes must remain: the name's closing zero, the type and the class. This also rejects a
    // name that ran to the end without its zero.
    if (p + 5 > raw.size()) return false;
    q.type = U16At(raw, p + 1);
    return true;
}

}  // namespace

// Wraps the single-reply handler as a burst of zero or one datagrams, so Run has one form to deal
// with. tcpHandler_ stays empty, and no TCP socket is opened.
DnsResponder::DnsResponder(DnsHandler handler, bool ipv6)
    : handler_([h = std::move(handler)](const DnsQuery& q) {
          std::vector<std::string> out;
          if (auto reply = h(q)) out.push_back(std::move(*reply));
          return out;
      }),
      ipv6_(ipv6) {
    Start();
}

DnsResponder::DnsResponder(DnsBurstHandler udp, DnsHandler tcp, bool ipv6)
    : handler_(std::move(udp)), tcpHandler_(std::move(tcp)), ipv6_(ipv6) {
    Start();
}

void DnsResponder::Start() {
    sockaddr_storage a{};
    socklen_t size = 0;
    if (ipv6_) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        size = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof(sockaddr_in);
    }
    const char* where = ipv6_ ? "::1" : "127.0.0.1";
    fd_ = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = size;
    // The port is still zero here, so the system picks a free one; getsockname writes it into `a`,
    // which the TCP bind below reuses to get the same number.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("cannot bind a UDP socket on ") + where);
    port_ = ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (tcpHandler_) {
        tcpFd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (tcpFd_ < 0 || ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            ::listen(tcpFd_, 4) != 0)
            throw std::runtime_error("cannot listen on TCP port " + std::to_string(port_));
    }
    // Started last, because Run reads the descriptors without a lock.
    thread_ = std::thread([this] { Run(); });
}

DnsResponder::~DnsResponder() {
    stop_ = true;
    // Joining before the closes keeps Run from polling a closed descriptor.
    thread_.join();
    ::close(fd_);
    if (tcpFd_ >= 0) ::close(tcpFd_);
}

std::vector<DnsQuery> DnsResponder::Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::vector<DnsQuery> DnsResponder::TcpQueries() {
    std::lock_guard lock(mutex_);
    return tcpQueries_;
}

// Runs on the responder's thread, so datagrams wait while a connection is served; the two-second
// receive time-out limits each wait for a silent client.
void DnsResponder::ServeTcp() {
    int conn = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[4096];
    std::size_t want = 2;
    while (in.size() < want) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        // Once the length prefix is in, the target becomes the prefix plus the message: a length
        // of 29 makes it 31. A length of zero leaves it at 2, which is ignored below.
        if (in.size() >= 2) want = 2 + U16At(in, 0);
    }
    DnsQuery q;
    if (in.size() >= want && want > 2) {
        q.raw = in.substr(2, want - 2);
        if (ParseQuery(q.raw, q)) {
            {
                std::lock_guard lock(mutex_);
                tcpQueries_.push_back(q);
            }
            if (auto reply = tcpHandler_(q)) {
                std::string out;
                PutU16(out, static_cast<std::uint16_t>(reply->size()));
                out += *reply;
                ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
    }
    ::close(conn);
}

void DnsResponder::Run() {
    while (!stop_) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
        // The 20 ms limit lets the loop notice stop_ when no traffic comes. Without TCP only the
        // first entry is polled.
        if (::poll(p, tcpFd_ >= 0 ? 2 : 1, 20) <= 0) continue;
        if (tcpFd_ >= 0 && (p[1].revents & POLLIN)) ServeTcp();
        if (!(p[0].revents & POLLIN)) continue;
        char buf[4096];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        DnsQuery q;
        q.raw.assign(buf, static_cast<std::size_t>(n));
        if (!ParseQuery(q.raw, q)) continue;
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(q);
        }
        // The lock is already released, so a handler may call Queries() without deadlock. The
        // query was recorded first and is listed even if it gets no reply.
        for (const auto& reply : handler_(q))
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

// Writes the 12 header bytes (ID, flags, four counts) and then the question, so the question name
// begins at offset 12, where Record's default owner points.
DnsReply::DnsReply(const DnsQuery& query) {
    PutU16(msg_, query.id);
    PutU16(msg_, 0x8180);
    PutU16(msg_, 1);
    PutU16(msg_, 0);
    PutU16(msg_, 0);
    PutU16(msg_, 0);
    msg_ += Labels(query.name);
    PutU16(msg_, query.type);
    PutU16(msg_, 1);
}

// Overwrites existing bytes only, so the header setters must come before a Truncate that cuts into
// the header.
void DnsReply::SetU16(std::size_t at, std::uint16_t v) {
    msg_[at] = static_cast<char>(v >> 8);
    msg_[at + 1] = static_cast<char>(v & 0xFF);
}

DnsReply& DnsReply::Id(std::uint16_t id) {
    SetU16(0, id);
    return *this;
}
DnsReply& DnsReply::Flags(std::uint16_t flags) {
    SetU16(2, flags);
    return *this;
}
DnsReply& DnsReply::RCode(int rcode) {
    // Replaces the low four bits and keeps the other flags: 0x8180 with code 3 becomes 0x8183.
    SetU16(2, static_cast<std::uint16_t>((U16At(msg_, 2) & 0xFFF0) | (rcode & 0x0F)));
    return *this;
}
DnsReply& DnsReply::AnswerCount(std::uint16_t count) {
    SetU16(6, count);
    return *this;
}

DnsReply& DnsReply::Record(std::uint16_t type, const std::string& rdata, std::string owner) {
    msg_ += owner.empty() ? Pointer(12) : owner;
    PutU16(msg_, type);
    PutU16(msg_, 1);  // IN
    PutU16(msg_, 0);  // TTL 3600
    PutU16(msg_, 3600);
    PutU16(msg_, static_cast<std::uint16_t>(rdata.size()));
    msg_ += rdata;
    // Writes the true count again after every record, so a false AnswerCount must be set after the
    // last one.
    SetU16(6, ++ancount_);
    return *this;
}

DnsReply& DnsReply::MX(std::uint16_t preference, const std::string& exchange) {
    return MXWire(preference, Labels(exchange));
}

DnsReply& DnsReply::MXWire(std::uint16_t preference, const std::string& exchange_wire) {
    std::string rdata;
    PutU16(rdata, preference);
    rdata += exchange_wire;
    return Record(15, rdata);
}

DnsReply& DnsReply::CNAME(const std::string& target) {
    return Record(5, Labels(target));
}

DnsReply& DnsReply::Truncate(std::size_t n) {
    // Cuts bytes without adjusting counts or lengths; an `n` beyond the size empties the message.
    msg_.resize(n > msg_.size() ? 0 : msg_.size() - n);
    return *this;
}

// Empty text gives just the root's zero byte, and a final dot changes nothing.
std::string DnsReply::Labels(const std::string& dotted) {
    std::string out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<char>(dot - start));
        out.append(dotted, start, dot - start);
        start = dot + 1;
    }
    out.push_back('\0');
    return out;
}

std::string DnsReply::Pointer(std::uint16_t offset) {
    std::string p;
    // The top two bits mark a pointer, so offset 12 becomes 0xC00C and offsets must stay below
    // 0x4000.
    PutU16(p, static_cast<std::uint16_t>(0xC000 | offset));
    return p;
}

}  // namespace zp::test
