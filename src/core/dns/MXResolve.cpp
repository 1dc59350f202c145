#include "dns/MXResolve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "util/clock.h"
#include "util/random.h"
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
    std::string_view Data() const { return msg_; }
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
    return static_cast<std::uint16_t>(RandomBits() & 0xFFFF);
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

namespace {
std::string BuildQuery(const std::string& name, std::uint16_t id, std::uint16_t type);
}  // namespace

std::string BuildMXQuery(const std::string& name, std::uint16_t id) {
    return BuildQuery(name, id, kTypeMX);
}

std::string BuildTXTQuery(const std::string& name, std::uint16_t id) {
    return BuildQuery(name, id, 16);
}

namespace {

std::string BuildQuery(const std::string& name, std::uint16_t id, std::uint16_t type) {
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
    PutU16(msg, type);
    PutU16(msg, kClassIN);
    return msg;
}

}  // namespace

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

namespace {

constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kRCodeNoSuchName = 3;

// A name as compared: lower case, without one final ".".
std::string NameKey(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

}  // namespace

bool ValidQueryName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return false;
    std::size_t octets = 1;  // the root's zero byte
    for (std::size_t start = 0;;) {
        std::size_t dot = name.find('.', start);
        std::size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
        if (len < 1 || len > 63) return false;
        octets += 1 + len;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return octets <= kMaxNameOctets;
}

TIpVersion IpVersionOf(int setting) {
    return setting == 1 ? TIpVersion::IPv4Only
                        : setting == 2 ? TIpVersion::IPv6Only : TIpVersion::Both;
}

const char* IpVersionText(TIpVersion version) {
    switch (version) {
        case TIpVersion::IPv4Only: return "IPv4 only";
        case TIpVersion::IPv6Only: return "IPv6 only";
        case TIpVersion::Both: break;
    }
    return "both";
}

const char* OutcomeText(TMXOutcome outcome) {
    switch (outcome) {
        case TMXOutcome::Found:
            return "mail exchangers found";
        case TMXOutcome::HostFallback:
            return "no MX records: the domain's own address";
        case TMXOutcome::NoAnswer:
            return "no answer from the name server";
        case TMXOutcome::NoSuchDomain:
            return "no such domain";
        case TMXOutcome::NullMX:
            return "the domain accepts no mail (null MX)";
        case TMXOutcome::NoMailHost:
            return "no MX records and no address";
        case TMXOutcome::BadName:
            return "not a valid domain name";
        case TMXOutcome::HostLookupTimedOut:
            return "no MX records, and the lookup of the domain's address timed out";
        case TMXOutcome::HostLookupFailed:
            return "no MX records, and the lookup of the domain's address failed for now";
    }
    return "";
}

bool TemporaryOutcome(TMXOutcome outcome) {
    return outcome == TMXOutcome::NoAnswer || outcome == TMXOutcome::HostLookupTimedOut ||
           outcome == TMXOutcome::HostLookupFailed;
}

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;  // RFC 3596

// Reads one resource record's fixed part into `rr`. Returns where its data starts, or nothing
// when the record does not fit the message.
std::optional<std::size_t> ReadRecord(Cursor& c, TAnswerRec& rr) {
    c.Name(rr.Name);
    rr.Type = c.U16();
    rr.Class = c.U16();
    rr.TTL = c.U32();
    rr.RDLength = c.U16();
    if (!c.ok()) return std::nullopt;
    const std::size_t rdata = c.pos();
    if (c.Data().size() - rdata < rr.RDLength) return std::nullopt;
    return rdata;
}

// The owners whose records answer a question: the name asked and the CNAME targets reached
// from it, at most eight of them.
class TOwners {
  public:
    explicit TOwners(std::string_view asked) : names_{NameKey(asked)} {}
    bool Hold(const std::string& owner) const {
        return std::find(names_.begin(), names_.end(), NameKey(owner)) != names_.end();
    }
    // Follows a CNAME record whose data the cursor stands at; false for a record that cannot
    // be read or a chain too long.
    bool Follow(Cursor& c) {
        std::string target;
        if (!c.Name(target) || names_.size() > 8) return false;
        names_.push_back(NameKey(target));
        return true;
    }

  private:
    std::vector<std::string> names_;
};

// The A (and, with `out6`, AAAA) records of the additional section whose owner is one of the
// exchangers found (in the order they come, one per name and family); the rest of the section,
// and a section that cannot be read, adds nothing. The cursor stands after the answer records.
void ReadExchangerAddresses(Cursor& c, const TDnsHeader& h, const TMXList& found,
                            TExchangerAddresses* out, TExchangerAddresses* out6) {
    for (int i = 0; i < h.NSCount; ++i) {
        TAnswerRec rr;
        const auto rdata = ReadRecord(c, rr);
        if (!rdata) return;
        c.set_pos(*rdata + rr.RDLength);  // the authority section is not used
    }
    for (int i = 0; i < h.ARCount; ++i) {
        TAnswerRec rr;
        const auto start = ReadRecord(c, rr);
        if (!start) return;
        const std::size_t rdata = *start;
        c.set_pos(rdata + rr.RDLength);
        if (rr.Class != kClassIN) continue;
        TExchangerAddresses* list = nullptr;
        if (rr.Type == kTypeA && rr.RDLength == 4)
            list = out;
        else if (rr.Type == kTypeAAAA && rr.RDLength == 16)
            list = out6;
        if (!list) continue;
        const std::string key = NameKey(rr.Name);
        const auto mx = std::find_if(found.begin(), found.end(), [&key](const TMXRec& r) {
            return !r.Exchange.empty() && NameKey(r.Exchange) == key;
        });
        if (mx == found.end()) continue;
        if (std::any_of(list->begin(), list->end(),
                        [&mx](const auto& a) { return a.first == mx->Exchange; }))
            continue;
        const auto* b = reinterpret_cast<const unsigned char*>(c.Data().data() + rdata);
        if (rr.Type == kTypeA) {
            list->emplace_back(mx->Exchange, std::to_string(b[0]) + "." + std::to_string(b[1]) +
                                                 "." + std::to_string(b[2]) + "." +
                                                 std::to_string(b[3]));
        } else {
            char text[INET6_ADDRSTRLEN];
            if (::inet_ntop(AF_INET6, b, text, sizeof text)) list->emplace_back(mx->Exchange, text);
        }
    }
}

// The socket address of a name server: a dotted IPv4 address, or an IPv6 address with or
// without brackets.
bool NameServerSockAddr(const std::string& text, std::uint16_t port, sockaddr_storage& out,
                        socklen_t& length) {
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    std::string bare = text;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Reads the header and the question of an answer to query `id` for `name` of `type`. Returns
// the verdict when the answer section is not to be read (a foreign or truncated message, an
// error code), nothing when it is.
std::optional<TDnsResponse> ReadHeading(Cursor& c, std::uint16_t id, std::string_view name,
                                        std::uint16_t type, TDnsHeader& h, TDnsHeader* header) {
    h.ID = c.U16();
    h.Flags = c.U16();
    h.QDCount = c.U16();
    h.ANCount = c.U16();
    h.NSCount = c.U16();
    h.ARCount = c.U16();
    if (!c.ok()) return TDnsResponse::Foreign;
    if (header) *header = h;
    TQuerySpec flags{h.Flags};
    if (h.ID != id || !flags.QR() || flags.Opcode() != 0 || h.QDCount != 1)
        return TDnsResponse::Foreign;

    // The question must be the one asked (RFC 5452 9.1: ID, question name, type, class).
    TQuestRec q;
    c.Name(q.Name);
    q.Type = c.U16();
    q.Class = c.U16();
    if (!c.ok() || NameKey(q.Name) != NameKey(name) || q.Type != type || q.Class != kClassIN)
        return TDnsResponse::Foreign;
    if (h.Flags & 0x0200) return TDnsResponse::Truncated;  // TC
    if (flags.RCode() != 0) return TDnsResponse::Answer;
    return std::nullopt;
}

}  // namespace

TDnsResponse ParseMXResponse(std::string_view message, std::uint16_t id, std::string_view name,
                             TMXList& list, TDnsHeader* header, TExchangerAddresses* addresses,
                             TExchangerAddresses* addresses6) {
    Cursor c(message);
    TDnsHeader h;
    if (auto verdict = ReadHeading(c, id, name, kTypeMX, h, header)) return *verdict;
    TOwners owners(name);
    TMXList found;
    for (int i = 0; i < h.ANCount; ++i) {
        TAnswerRec rr;
        const auto start = ReadRecord(c, rr);
        if (!start) return TDnsResponse::Foreign;
        const std::size_t rdata = *start;
        const bool counts = rr.Class == kClassIN && owners.Hold(rr.Name);
        if (rr.Type == kTypeMX) {
            TMXRec mx;
            mx.Preference = c.U16();
            if (!c.Name(mx.Exchange) || c.pos() > rdata + rr.RDLength) return TDnsResponse::Foreign;
            if (counts) found.Add(std::move(mx));
        } else if (rr.Type == kTypeCNAME && counts) {
            if (!owners.Follow(c)) return TDnsResponse::Foreign;
        }
        c.set_pos(rdata + rr.RDLength);
    }
    if (!c.ok()) return TDnsResponse::Foreign;
    for (const auto& mx : found) list.Add(mx);
    if (addresses || addresses6) ReadExchangerAddresses(c, h, found, addresses, addresses6);
    return TDnsResponse::Answer;
}

TDnsResponse ParseTXTResponse(std::string_view message, std::uint16_t id, std::string_view name,
                              std::vector<std::string>& list, TDnsHeader* header) {
    constexpr std::uint16_t kTypeTXT = 16;
    Cursor c(message);
    TDnsHeader h;
    if (auto verdict = ReadHeading(c, id, name, kTypeTXT, h, header)) return *verdict;
    TOwners owners(name);
    std::vector<std::string> found;
    for (int i = 0; i < h.ANCount; ++i) {
        TAnswerRec rr;
        const auto start = ReadRecord(c, rr);
        if (!start) return TDnsResponse::Foreign;
        const std::size_t rdata = *start;
        const bool counts = rr.Class == kClassIN && owners.Hold(rr.Name);
        if (rr.Type == kTypeTXT && counts) {
            // One or more <character-string>s: a length octet and that many octets each.
            std::string text;
            for (std::size_t p = rdata; p < rdata + rr.RDLength;) {
                const std::size_t len = static_cast<unsigned char>(message[p]);
                if (p + 1 + len > rdata + rr.RDLength) return TDnsResponse::Foreign;
                text.append(message.substr(p + 1, len));
                p += 1 + len;
            }
            found.push_back(std::move(text));
        } else if (rr.Type == kTypeCNAME && counts) {
            if (!owners.Follow(c)) return TDnsResponse::Foreign;
        }
        c.set_pos(rdata + rr.RDLength);
    }
    if (!c.ok()) return TDnsResponse::Foreign;
    list.insert(list.end(), found.begin(), found.end());
    return TDnsResponse::Answer;
}

// ---------------------------------------------------------------------------------------------
// TMXResolve

TMXResolve::TMXResolve() = default;

bool TMXResolve::ResolveMX(const std::string& domain, const std::string& dns_address) {
    HostFallback = false;
    NoContact = false;
    FallbackAddress.clear();
    FallbackAddresses.clear();
    MXList.Clear();
    ExchangerAddresses.clear();
    ExchangerAddresses6.clear();
    UsedTcp = false;
    canceled_ = false;
    DNSAddress = dns_address;
    Outcome = TMXOutcome::BadName;

    std::string name = domain;
    if (!name.empty() && name.back() == '.') name.pop_back();
    Domain = name;
    if (!ValidQueryName(name)) return false;

    // One query for the domain itself: mail for a name is never handed to its parent's
    // exchangers (RFC 5321 5.1).
    switch (Query(name)) {
        case TQueryResult::NoAnswer:
            NoContact = true;
            Outcome = TMXOutcome::NoAnswer;
            return false;
        case TQueryResult::NoSuchDomain:
            Outcome = TMXOutcome::NoSuchDomain;
            return false;
        case TQueryResult::Answer:
            break;
    }
    if (MXList.Count() > 0) {
        // RFC 7505: an exchange of "." (read as empty) says the domain takes no mail. A null
        // MX among real ones is a mistake of the zone; the real ones are used.
        TMXList real;
        for (const auto& mx : MXList)
            if (!mx.Exchange.empty()) real.Add(mx);
        if (real.Count() == 0) {
            MXList.Clear();
            ExchangerAddresses.clear();
            ExchangerAddresses6.clear();
            Outcome = TMXOutcome::NullMX;
            return false;
        }
        MXList = std::move(real);
        MXList.Sort();
        Outcome = TMXOutcome::Found;
        return true;
    }

    // RFC 5321 5.1: no MX records, so the domain itself is the exchanger when it is a host.
    Outcome = TMXOutcome::NoMailHost;
    auto stopped = [this] {
        NoContact = true;
        Outcome = TMXOutcome::NoAnswer;
        return false;
    };
    if (Stopped()) return stopped();
    std::string address;
    bool found = false;
    if (HostLookup) {
        found = HostLookup(name, address);
    } else {
        THostNameResolver host;
        host.Name = name;
        host.TimeOut = TimeOut;
        host.StopToken = StopToken;
        host.Lookup = SystemLookup;
        host.IpVersion = IpVersion;
        found = host.Resolve();
        address = host.Address;
        FallbackAddresses = host.Addresses;
        if (!found && (host.Canceled || Stopped())) return stopped();
        // Only "no such host" and "no address" are answers; a lookup that did not end in one
        // may succeed later.
        if (!found && host.TemporaryFailure())
            Outcome = host.TimedOut ? TMXOutcome::HostLookupTimedOut : TMXOutcome::HostLookupFailed;
    }
    if (found) {
        HostFallback = true;
        FallbackAddress = address;
        if (FallbackAddresses.empty()) FallbackAddresses.push_back(address);
        Outcome = TMXOutcome::HostFallback;
        return true;
    }
    return false;
}

TTxtOutcome TMXResolve::ResolveTXT(const std::string& name, const std::string& dns_address) {
    TXTList.clear();
    NoContact = false;
    UsedTcp = false;
    canceled_ = false;
    DNSAddress = dns_address;
    std::string asked = name;
    if (!asked.empty() && asked.back() == '.') asked.pop_back();
    Domain = asked;
    if (!ValidQueryName(asked)) return TTxtOutcome::BadName;
    queryType_ = 16;
    TQueryResult result;
    try {
        result = Query(asked);
    } catch (...) {
        queryType_ = kTypeMX;
        throw;
    }
    queryType_ = kTypeMX;
    switch (result) {
        case TQueryResult::NoAnswer:
            NoContact = true;
            return TTxtOutcome::NoAnswer;
        case TQueryResult::NoSuchDomain:
            return TTxtOutcome::NoSuchName;
        case TQueryResult::Answer:
            break;
    }
    return TXTList.empty() ? TTxtOutcome::NoRecords : TTxtOutcome::Found;
}

TDnsResponse TMXResolve::Classify(std::string_view message, std::uint16_t id,
                                  const std::string& name) {
    if (queryType_ == kTypeMX) {
        TMXList ignored;
        return ParseMXResponse(message, id, name, ignored);
    }
    std::vector<std::string> ignored;
    return ParseTXTResponse(message, id, name, ignored);
}

TMXResolve::TQueryResult TMXResolve::Accept(std::string_view message) {
    TDnsHeader h;
    TMXList list;
    ExchangerAddresses.clear();
    if (queryType_ == kTypeMX) {
        ExchangerAddresses6.clear();
        ParseMXResponse(message, ID, Domain, list, &h,
                        IpVersion == TIpVersion::IPv6Only ? nullptr : &ExchangerAddresses,
                        IpVersion == TIpVersion::IPv4Only ? nullptr : &ExchangerAddresses6);
    } else {
        TXTList.clear();
        ParseTXTResponse(message, ID, Domain, TXTList, &h);
    }
    Flags = h.Flags;
    QDCount = h.QDCount;
    ANCount = h.ANCount;
    NSCount = h.NSCount;
    ARCount = h.ARCount;
    const int rcode = TQuerySpec{h.Flags}.RCode();
    if (rcode == kRCodeNoSuchName) return TQueryResult::NoSuchDomain;
    // SERVFAIL, REFUSED and the rest: this server gave no answer; another may.
    if (rcode != 0) return TQueryResult::NoAnswer;
    MXList = std::move(list);
    return TQueryResult::Answer;
}

TMXResolve::TQueryResult TMXResolve::Query(const std::string& name) {
    Domain = name;
    MXList.Clear();
    Pump();
    if (Stopped()) return TQueryResult::NoAnswer;

    sockaddr_storage to{};
    socklen_t toLength = 0;
    const bool known = NameServerSockAddr(DNSAddress, Port, to, toLength);
    int fd = known ? ::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0)
        return TQueryResult::NoAnswer;

    const std::uint16_t id = RandomId();
    ID = id;
    std::string query = queryType_ == kTypeMX ? BuildMXQuery(name, id) : BuildTXTQuery(name, id);
    if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size()))
        return TQueryResult::NoAnswer;

    // Datagrams until the answer to this query arrives or the time is up; any other datagram
    // (a forged one, a late answer to an earlier query, one above 1024 bytes) is dropped.
    const auto deadline = Now() + std::chrono::seconds(std::max(TimeOut, 1));
    char buf[kMaxDatagram + 1];
    for (;;) {
        Pump();
        if (Stopped() || Now() >= deadline) return TQueryResult::NoAnswer;
        ssize_t got = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return TQueryResult::NoAnswer;  // an ICMP port unreachable, say
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(SliceUntil(deadline).count()));
            continue;
        }
        if (static_cast<std::size_t>(got) > kMaxDatagram) continue;
        const std::string_view message(buf, static_cast<std::size_t>(got));
        switch (Classify(message, id, name)) {
            case TDnsResponse::Foreign:
                continue;
            case TDnsResponse::Truncated:
                return QueryTcp(name, query, id);
            case TDnsResponse::Answer:
                return Accept(message);
        }
    }
}

TMXResolve::TQueryResult TMXResolve::QueryTcp(const std::string& name, const std::string& query,
                                              std::uint16_t id) {
    UsedTcp = true;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    const bool known = NameServerSockAddr(DNSAddress, Port, to, toLength);
    int fd = known ? ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (fd < 0) return TQueryResult::NoAnswer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0 && errno != EINPROGRESS)
        return TQueryResult::NoAnswer;
    const auto deadline = Now() + std::chrono::seconds(std::max(TimeOut, 1));
    // Waits for `events`; false on time-out or cancel.
    auto wait = [&](short events) {
        for (;;) {
            Pump();
            if (Stopped() || Now() >= deadline) return false;
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, static_cast<int>(SliceUntil(deadline).count())) > 0) return true;
        }
    };
    // RFC 1035 4.2.2 / RFC 7766 8: each message is preceded by its length in two bytes.
    std::string out;
    PutU16(out, static_cast<std::uint16_t>(query.size()));
    out += query;
    for (std::size_t sent = 0; sent < out.size();) {
        if (!wait(POLLOUT)) return TQueryResult::NoAnswer;
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return TQueryResult::NoAnswer;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string in;
    std::size_t want = 2;
    for (;;) {
        while (in.size() < want) {
            if (!wait(POLLIN)) return TQueryResult::NoAnswer;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), 0);
            if (n == 0) return TQueryResult::NoAnswer;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return TQueryResult::NoAnswer;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        if (want == 2) {
            want = 2 + ((static_cast<std::size_t>(static_cast<unsigned char>(in[0])) << 8) |
                        static_cast<unsigned char>(in[1]));
            if (want == 2) return TQueryResult::NoAnswer;
            continue;
        }
        break;
    }
    const std::string_view message = std::string_view(in).substr(2);
    if (Classify(message, id, name) != TDnsResponse::Answer) return TQueryResult::NoAnswer;
    return Accept(message);
}

// ---------------------------------------------------------------------------------------------
// Host names

bool THostNameResolver::Resolve() {
    Address.clear();
    Addresses.clear();
    Completed = false;
    ErrorCode = 0;
    TimedOut = false;
    Canceled = false;
    canceled_ = false;
    if (IsDottedAddress(Name) || IsIPv6Address(Name)) {
        Address = Name;
        if (Address.front() == '[') Address = Address.substr(1, Address.size() - 2);
        Addresses = {Address};
        Completed = true;
        return true;
    }
    THostLookup lookup;
    if ((ErrorCode = lookup.Start(Name, Lookup, IpVersion)) != 0) return false;
    auto deadline = Now() + std::chrono::seconds(std::max(TimeOut, 1));
    while (!lookup.Done()) {
        Pump();
        if (canceled_ || StopToken.stop_requested()) {
            Canceled = true;
            return false;  // the lookup is abandoned with `lookup`
        }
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
    Addresses = lookup.Addresses();
    return true;
}

bool THostNameResolver::TemporaryFailure() const {
    if (Canceled) return false;
    if (TimedOut) return true;
    // 11001 host not found, 11004 no address (RFC 1035 answers); the rest (11002 try again,
    // 11003 server failure, system errors) say nothing about the name.
    return ErrorCode != 0 && ErrorCode != 11001 && ErrorCode != 11004;
}

bool HostToAddress(const std::string& name, std::string& address) {
    THostNameResolver r;
    r.Name = name;
    bool ok = r.Resolve();
    address = ok ? r.Address : std::string();
    return ok;
}

}  // namespace zp
