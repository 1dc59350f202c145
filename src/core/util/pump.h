// The pump hook: how long-running core work keeps a user interface alive.
//
// Every network wait loops over short poll() slices and calls Pump() between
// them; CPU-bound loops (codecs, encoder, decoder) go through a PumpThrottle so
// the hook runs at most about every 10 ms, never once per byte. Neither the
// desktop program nor the command line installs one: their runs stop through
// stop tokens. The send engine's own threads install hooks that pass a stop
// on to the parts that do not watch the token themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zp {

using PumpHook = std::function<void()>;

// Installs the calling thread's hook (an empty function removes it). Returns the previous one.
// Each thread has its own: a delivery session on its own thread watches its cancel flag and
// never reaches the window's hook.
PumpHook SetPumpHook(PumpHook hook);

// Calls the calling thread's hook, if any.
void Pump();

// Calls Pump() from a hot loop at most every `interval`. Reading the clock is
// itself amortised: the clock is looked at only every `stride` calls of Tick().
class PumpThrottle {
public:
    explicit PumpThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(10),
                          std::uint32_t stride = 256);
    void Tick() {
        if (++calls_ >= stride_) Check();
    }

private:
    void Check();
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point last_;
    std::uint32_t stride_;
    std::uint32_t calls_ = 0;
};

}  // namespace zp
