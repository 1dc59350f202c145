#include "util/clock.h"

#include <utility>

namespace zp {
namespace {
ClockHook& Hook() {
    thread_local ClockHook hook;
    return hook;
}
}  // namespace

ClockHook SetClockHook(ClockHook hook) {
    return std::exchange(Hook(), std::move(hook));
}

std::chrono::steady_clock::time_point Now() {
    return Hook() ? Hook()() : std::chrono::steady_clock::now();
}

}  // namespace zp
