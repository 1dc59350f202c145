// An IPv4 host name lookup through the system's resolver that does not block its caller.
//
// getaddrinfo() blocks and cannot be interrupted, so it runs on a helper thread; the caller's
// wait loop polls Done() (WaitSlice() sleeps at most one slice, waking early when the answer
// arrives) and keeps pumping. Abandon() (or destroying the object) leaves a lookup still under
// way to finish on its own: its thread owns the shared state and drops the result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zp {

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
    // with only a loopback interface must still find its IPv4 addresses. Returns 0, or the
    // message number of the error when the lookup cannot be started.
    int Start(const std::string& name, TBlockingLookup lookup = {});

    bool Pending() const { return state_ != nullptr; }
    // True when the lookup has finished (with or without success).
    bool Done() const;
    // Sleeps until the lookup is done or `slice` has passed.
    void WaitSlice(std::chrono::milliseconds slice) const;
    // After Done(): 0 and the first IPv4 address in dotted form, or the message number of the
    // error (11001 host not found, ...).
    int Error() const;
    std::string Address() const;

    // Forgets a lookup in progress; its thread finishes by itself.
    void Abandon();

    struct State;  // shared with the helper thread

  private:
    std::shared_ptr<State> state_;
};

// True when `text` is a dotted IPv4 address of four decimal numbers ("192.0.2.1").
bool IsDottedAddress(const std::string& text);

}  // namespace zp
