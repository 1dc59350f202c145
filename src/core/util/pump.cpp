/*
 * Holds one pump hook per thread, which Pump() calls if set, and the slow path of PumpThrottle.
 */
#include "util/pump.h"

#include <utility>

namespace zp {
namespace {
PumpHook& Hook() {
    thread_local PumpHook hook;
    return hook;
}
}  // namespace

PumpHook SetPumpHook(PumpHook hook) { return std::exchange(Hook(), std::move(hook)); }

void Pump() {
    if (Hook()) Hook()();
}

// A stride of 0 becomes 1, so the clock is read on every Tick().
PumpThrottle::PumpThrottle(std::chrono::milliseconds interval, std::uint32_t stride)
    : interval_(interval), last_(std::chrono::steady_clock::now()), stride_(stride ? stride : 1) {}

void PumpThrottle::Check() {
    calls_ = 0;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) {
        // Set before Pump(), so the interval counts from the start of the hook, not its end.
        last_ = now;
        Pump();
    }
}

}  // namespace zp
