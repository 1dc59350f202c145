/*
 * Keeps one steady and one wall clock hook per thread; while a hook is empty, Now() or WallNow()
 * reads the real clock. Setters hand back the old hook, so a caller can restore it.
 */
#include "util/clock.h"

#include <utility>

namespace zp {
namespace {
ClockHook& Hook() {
    thread_local ClockHook hook;
    return hook;
}
WallClockHook& WallHook() {
    thread_local WallClockHook hook;
    return hook;
}
}  // namespace

ClockHook SetClockHook(ClockHook hook) {
    return std::exchange(Hook(), std::move(hook));
}

std::chrono::steady_clock::time_point Now() {
    return Hook() ? Hook()() : std::chrono::steady_clock::now();
}

WallClockHook SetWallClockHook(WallClockHook hook) {
    return std::exchange(WallHook(), std::move(hook));
}

std::chrono::system_clock::time_point WallNow() {
    return WallHook() ? WallHook()() : std::chrono::system_clock::now();
}

}  // namespace zp
