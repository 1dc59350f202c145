// A host name lookup through the system's resolver that does not block its caller.
//
// getaddrinfo() blocks and cannot be interrupted, so it runs on a helper thread; the caller's
// wait loop polls Done() (WaitSlice() sleeps at most one slice, waking early when the answer
// arrives) and keeps pumping. Abandon() (or destroying the object) leaves a lookup still under
// way to finish on its own: its thread owns the shared state and drops the result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace zp {

// The address families used to reach a server: the "IP version" setting (0 both, 1 IPv4
// only, 2 IPv6 only).
enum class TIpVersion : std::uint8_t { Both = 0, IPv4Only = 1, IPv6Only = 2 };

// A blocking lookup of a host name: 0 and the dotted IPv4 address, or the message number of
// the error (11001 host not found, ...). It runs on THostLookup's helper thread, so it must
// use nothing the caller may destroy meanwhile. Empty: the system's resolver (getaddrinfo).
using TBlockingLookup = std::function<int(const std::string& name, std::string& address)>;

class THostLookup {
  public:
    THostLookup() = default;
    ~THostLookup();
    THostLookup(const THostLookup&) = delete;
    THostLookup& operator=(const THostLookup&) = delete;

    // Starts looking up `name`. One trailing "." is removed first (exchanger names arrive
    // as "mx1.example.org.", which the hosts file does not match). No AI_ADDRCONFIG: a host
    // with only a loopback interface must still find its addresses. The system's resolver is
    // asked for the families `version` allows (IPv4 only unless told otherwise). Returns 0, or
    // the message number of the error when the lookup cannot be started.
    int Start(const std::string& name, TBlockingLookup lookup = {},
              TIpVersion version = TIpVersion::IPv4Only);

    bool Pending() const { return state_ != nullptr; }
    // True when the lookup has finished (with or without success).
    bool Done() const;
    // Sleeps until the lookup is done or `slice` has passed.
    void WaitSlice(std::chrono::milliseconds slice) const;
    // After Done(): 0 and the first address (dotted IPv4, or IPv6 in the text form of RFC
    // 5952), or the message number of the error (11001 host not found, ...).
    int Error() const;
    std::string Address() const;
    // After Done() without error: every address found, in the resolver's order (RFC 6724), each
    // once. A replaced lookup gives its one address.
    std::vector<std::string> Addresses() const;

    // Forgets a lookup in progress; its thread finishes by itself.
    void Abandon();

    struct State;  // shared with the helper thread

  private:
    std::shared_ptr<State> state_;
};

// True when `text` is a dotted IPv4 address of four decimal numbers ("192.0.2.1").
bool IsDottedAddress(const std::string& text);

// True when `text` is an IPv6 address, with or without enclosing brackets ("[::1]").
bool IsIPv6Address(const std::string& text);

// The addresses of one server in the order to try them (RFC 8305 section 4): those of the
// families `version` allows, each once, the families interleaved and starting with the family
// of the first address; within a family the given order is kept. Brackets around an IPv6
// address are removed; anything that is not an address is dropped.
std::vector<std::string> ConnectionOrder(const std::vector<std::string>& addresses,
                                         TIpVersion version);

}  // namespace zp
