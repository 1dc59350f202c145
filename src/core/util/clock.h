// The clock of the network waits.
//
// Time-outs are deadlines on std::chrono::steady_clock. Tests replace the clock
// (for example with one that advances on every Pump()) so that a time-out of a
// minute costs a few poll slices instead of a minute of sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace zp {

using ClockHook = std::function<std::chrono::steady_clock::time_point()>;

// Installs the calling thread's clock (an empty function restores the steady clock). Returns
// the previous one. Each thread has its own, like the pump hook (util/pump.h).
ClockHook SetClockHook(ClockHook hook);

// The current time of the installed clock.
std::chrono::steady_clock::time_point Now();

// The calendar clock of times that outlive the process (the deferred queue's next attempts).
// Replaceable per thread like the steady clock; an empty function restores the system clock.
using WallClockHook = std::function<std::chrono::system_clock::time_point()>;
WallClockHook SetWallClockHook(WallClockHook hook);
std::chrono::system_clock::time_point WallNow();

}  // namespace zp
