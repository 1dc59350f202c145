// TMXResolve: the mail exchangers of a domain, asked straight from a name server over UDP.
//
// ResolveMX(domain, server) sends MX queries (RFC 1035) to the given name server, walking up
// the parents of the domain until one has exchangers, and falls back to the domain's own host
// address (RFC 5321 5.1) when none has. It never throws: the result and NoContact,
// HostFallback, FallbackAddress and MXList tell the outcome.
//
// Each query uses a fresh random 16-bit ID and its own UDP socket connected to the server, so
// only datagrams from that server and port arrive, and a response counts only when it carries
// the query's ID. Every wait polls in slices of at most 50 ms, calls Pump() between them, and
// ends after TimeOut whole seconds on the clock of util/clock.h, or at Cancel().
//
// THostNameResolver / HostToAddress turn a host name into a dotted IPv4 address through the
// system's resolver (getaddrinfo on a helper thread, see net/hostlookup.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dns/qrcls.h"
#include "net/hostlookup.h"

namespace zp {

class TMXResolve {
  public:
    TMXResolve();

    std::uint16_t Port = 53;
    // Name server of the current query. The built-in value (Quad9) is only a placeholder:
    // callers always pass the configured server to ResolveMX.
    std::string DNSAddress = "9.9.9.9";
    std::string Domain;  // name of the current query
    int TimeOut = 45;    // seconds for each wait of a query (at least 1 is used)

    TMXList MXList;
    bool NoContact = false;
    bool HostFallback = false;
    std::string FallbackAddress;
    // Header words of the last response read.
    std::uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;

    // The host lookup of the fallback; HostToAddress unless replaced.
    std::function<bool(const std::string& name, std::string& address)> HostLookup;

    // True when exchangers were found (MXList, sorted) or the domain resolved as a host
    // (HostFallback, FallbackAddress).
    bool ResolveMX(const std::string& domain, const std::string& dns_address);

    // Ends the wait in progress as if the server had not answered (safe from inside the pump).
    void Cancel() { canceled_ = true; }

  private:
    bool Query(const std::string& name);
    bool canceled_ = false;
};

// The query message for `name` (RFC 1035 4.1): header with `id`, flags 0x0100 (standard query,
// recursion desired), one question QTYPE MX, QCLASS IN.
std::string BuildMXQuery(const std::string& name, std::uint16_t id);

// Parses a response to the query with `id`. Appends the MX answers to `list` and returns true
// when the response is usable: ID equal to `id`, QR set, RCODE 0, the question and all ANCOUNT
// answers readable within the message. `header` (optional) receives ID, flags and the counts.
struct TDnsHeader {
    std::uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;
};
bool ParseMXResponse(std::string_view message, std::uint16_t id, TMXList& list,
                     TDnsHeader* header = nullptr);

// Reads a possibly compressed name (RFC 1035 4.1.4) at `pos` of `message`; on success `pos`
// is just past the name's bytes in place and `name` is its labels each followed by "." (the
// root reads as empty). Fails on a name that runs past the message, a pointer that does not
// point before the labels that led to it, more than kMaxNamePointers pointers, or a name longer
// than kMaxNameOctets on the wire (RFC 1035 2.3.4; its text is then at most 254 characters).
inline constexpr int kMaxNamePointers = 16;
inline constexpr std::size_t kMaxNameOctets = 255;
bool ReadDnsName(std::string_view message, std::size_t& pos, std::string& name);

// A host name lookup through the system's resolver with its own time-out (60 s by default).
class THostNameResolver {
  public:
    std::string Name;
    std::string Address;  // dotted IPv4 address of Name after success
    bool Completed = false;
    int ErrorCode = 0;  // message number of the lookup's error
    bool TimedOut = false;
    int TimeOut = 60;

    // Looks Name up; true with Address on success. A dotted address is its own answer.
    bool Resolve();
    // Ends the wait in progress as a failure (safe from inside the pump).
    void Cancel() { canceled_ = true; }

  private:
    bool canceled_ = false;
};

// True with the dotted IPv4 address of `name`; false with an empty `address` on failure.
bool HostToAddress(const std::string& name, std::string& address);

}  // namespace zp
