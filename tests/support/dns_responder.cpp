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
    if (p + 5 > raw.size()) return false;
    q.type = U16At(raw, p + 1);
    return true;
}

}  // namespace

DnsResponder::DnsResponder(DnsHandler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

DnsResponder::~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::vector<DnsQuery> DnsResponder::Queries() {
    std::lock_guard lock(mutex_);
    return queries_;
}

void DnsResponder::Run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        sockaddr_in from{};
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
        if (auto reply = handler_(q))
            ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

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
    msg_.resize(n > msg_.size() ? 0 : msg_.size() - n);
    return *this;
}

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
    PutU16(p, static_cast<std::uint16_t>(0xC000 | offset));
    return p;
}

}  // namespace zp::test
