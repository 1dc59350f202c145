#include "dns/MXResolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "util/clock.h"
#include "util/pump.h"

namespace zp {

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kTypeMX = 15;
constexpr std::uint16_t kClassIN = 1;
constexpr std::size_t kMaxDatagram = 1024;

// Reads big-endian fields from a DNS message; every read checks the bounds and a failed read
// leaves the cursor failed (all later reads fail too).
class Cursor {
  public:
    Cursor(std::string_view msg, std::size_t pos = 0) : msg_(msg), pos_(pos) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    void set_pos(std::size_t p) {
        if (p > msg_.size())
            ok_ = false;
        else
            pos_ = p;
    }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
    bool Name(std::string& out) {
        if (!ok_ || !ReadDnsName(msg_, pos_, out)) ok_ = false;
        return ok_;
    }

  private:
    std::uint64_t Take(std::size_t n) {
        if (!ok_ || msg_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(msg_[pos_++]);
        return v;
    }
    std::string_view msg_;
    std::size_t pos_;
    bool ok_ = true;
};

void PutU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::uint16_t RandomId() {
    static std::random_device rd;  // the kernel's random source
    return static_cast<std::uint16_t>(rd() & 0xFFFF);
}

std::chrono::milliseconds SliceUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now());
    return std::clamp(left, 0ms, 50ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

void TMXList::Sort() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        std::uint16_t min = items_[i].Preference;
        for (std::size_t j = i + 1; j < items_.size(); ++j) {
            if (items_[j].Preference < min) {
                std::swap(items_[i], items_[j]);
                min = items_[i].Preference;
            }
        }
    }
}

std::string BuildMXQuery(const std::string& name, std::uint16_t id) {
    std::string msg;
    PutU16(msg, id);
    TQuerySpec flags;
    flags.SetOpcode(0);
    flags.SetRD(true);
    PutU16(msg, flags.Value);
    PutU16(msg, 1);  // QDCOUNT
    PutU16(msg, 0);  // ANCOUNT
    PutU16(msg, 0);  // NSCOUNT
    PutU16(msg, 0);  // ARCOUNT
    // QNAME: "." + name, then from the end each "." becomes the length of the label after it.
    std::string qname = "." + name;
    std::size_t count = 0;
    for (std::size_t i = qname.size(); i-- > 0;) {
        if (qname[i] == '.') {
            qname[i] = static_cast<char>(static_cast<unsigned char>(count));
            count = 0;
        } else {
            ++count;
        }
    }
    msg += qname;
    msg.push_back('\0');
    PutU16(msg, kTypeMX);
    PutU16(msg, kClassIN);
    return msg;
}

bool ReadDnsName(std::string_view message, std::size_t& pos, std::string& name) {
    name.clear();
    std::size_t p = pos;
    std::size_t run_start = pos;  // start of the labels read since the last jump
    std::size_t after = 0;        // where the caller continues, once a pointer was followed
    int jumps = 0;
    std::size_t octets = 1;  // length on the wire: the labels with their length bytes, the root
    for (;;) {
        if (p >= message.size()) return false;
        auto len = static_cast<unsigned char>(message[p]);
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= message.size()) return false;
            std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) |
                                 static_cast<unsigned char>(message[p + 1]);
            // Only pointers to labels before the current ones: every jump goes strictly
            // backwards, so no pointer chain can loop; the jump count is capped as well.
            if (target >= run_start || ++jumps > kMaxNamePointers) return false;
            if (jumps == 1) after = p + 2;
            p = target;
            run_start = target;
            continue;
        }
        if (len == 0) {
            pos = jumps ? after : p + 1;
            return true;
        }
        if (message.size() - (p + 1) < len) return false;
        // RFC 1035 2.3.4: a name is at most 255 octets (pointers could otherwise repeat
        // labels into names of several kilobytes).
        octets += 1 + len;
        if (octets > kMaxNameOctets) return false;
        name.append(message.substr(p + 1, len));
        name.push_back('.');
        p += 1 + len;
    }
}

bool ParseMXResponse(std::string_view message, std::uint16_t id, TMXList& list,
                     TDnsHeader* header) {
    Cursor c(message);
    TDnsHeader h;
    h.ID = c.U16();
    h.Flags = c.U16();
    h.QDCount = c.U16();
    h.ANCount = c.U16();
    h.NSCount = c.U16();
    h.ARCount = c.U16();
    if (!c.ok()) return false;
    if (header) *header = h;
    TQuerySpec flags{h.Flags};
    if (h.ID != id || !flags.QR() || flags.RCode() != 0) return false;

    // Exactly one question, read and ignored.
    TQuestRec q;
    c.Name(q.Name);
    q.Type = c.U16();
    q.Class = c.U16();
    if (!c.ok()) return false;

    for (int i = 0; i < h.ANCount; ++i) {
        TAnswerRec rr;
        c.Name(rr.Name);
        rr.Type = c.U16();
        rr.Class = c.U16();
        rr.TTL = c.U32();
        rr.RDLength = c.U16();
        if (!c.ok()) return false;
        std::size_t rdata = c.pos();
        if (message.size() - rdata < rr.RDLength) return false;
        if (rr.Type == kTypeMX) {
            TMXRec mx;
            mx.Preference = c.U16();
            if (!c.Name(mx.Exchange)) return false;
            list.Add(std::move(mx));
        }
        c.set_pos(rdata + rr.RDLength);
    }
    return c.ok();
}

// ---------------------------------------------------------------------------------------------
// TMXResolve

TMXResolve::TMXResolve() : HostLookup(HostToAddress) {}

bool TMXResolve::ResolveMX(const std::string& domain, const std::string& dns_address) {
    HostFallback = false;
    NoContact = false;
    FallbackAddress.clear();
    canceled_ = false;
    DNSAddress = dns_address;

    // Walk up the parents: a.b.c.d, b.c.d, c.d (a parent without a "." ends the walk).
    std::string name = domain;
    bool found = false;
    while (!found && !name.empty()) {
        found = Query(name);
        if (found) break;
        std::size_t dot = name.find('.');
        name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        if (name.find('.') == std::string::npos) name.clear();
        if (canceled_) break;
    }
    if (found) return true;

    // RFC 5321 5.1: no MX records, so the domain itself is the exchanger when it is a host.
    if (canceled_) return false;
    std::string address;
    if (HostLookup && HostLookup(domain, address)) {
        HostFallback = true;
        FallbackAddress = address;
        return true;
    }
    return false;
}

bool TMXResolve::Query(const std::string& name) {
    Domain = name;
    MXList.Clear();
    Pump();
    NoContact = false;
    if (canceled_) {
        NoContact = true;
        return false;
    }

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    if (fd < 0 || ::inet_pton(AF_INET, DNSAddress.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        NoContact = true;
        return false;
    }

    const std::uint16_t id = RandomId();
    std::string query = BuildMXQuery(name, id);
    if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(query.size())) {
        NoContact = true;
        return false;
    }

    // Wait for the answer, then read one datagram (a longer one than 1024 bytes is an error).
    auto timeout = std::chrono::seconds(std::max(TimeOut, 1));
    auto deadline = Now() + timeout;
    char buf[kMaxDatagram + 1];
    ssize_t got = -1;
    bool readable = false;
    for (;;) {
        Pump();
        if (canceled_ || Now() >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        if (!readable) {
            if (::poll(&p, 1, static_cast<int>(SliceUntil(deadline).count())) <= 0) continue;
            readable = true;
            deadline = Now() + timeout;
        }
        got = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        ::poll(&p, 1, static_cast<int>(SliceUntil(deadline).count()));
    }
    if (got < 0 || static_cast<std::size_t>(got) > kMaxDatagram) {
        NoContact = true;
        return false;
    }

    TDnsHeader h;
    bool usable =
        ParseMXResponse(std::string_view(buf, static_cast<std::size_t>(got)), id, MXList, &h);
    ID = h.ID;
    Flags = h.Flags;
    QDCount = h.QDCount;
    ANCount = h.ANCount;
    NSCount = h.NSCount;
    ARCount = h.ARCount;
    if (!usable || MXList.Count() == 0) return false;
    MXList.Sort();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Host names

bool THostNameResolver::Resolve() {
    Address.clear();
    Completed = false;
    ErrorCode = 0;
    TimedOut = false;
    canceled_ = false;
    if (IsDottedAddress(Name)) {
        Address = Name;
        Completed = true;
        return true;
    }
    THostLookup lookup;
    if ((ErrorCode = lookup.Start(Name)) != 0) return false;
    auto deadline = Now() + std::chrono::seconds(std::max(TimeOut, 1));
    while (!lookup.Done()) {
        Pump();
        if (canceled_) return false;
        if (Now() >= deadline) {
            TimedOut = true;
            return false;  // the lookup is abandoned with `lookup`
        }
        lookup.WaitSlice(SliceUntil(deadline));
    }
    Completed = true;
    ErrorCode = lookup.Error();
    if (ErrorCode != 0) return false;
    Address = lookup.Address();
    return true;
}

bool HostToAddress(const std::string& name, std::string& address) {
    THostNameResolver r;
    r.Name = name;
    bool ok = r.Resolve();
    address = ok ? r.Address : std::string();
    return ok;
}

}  // namespace zp
