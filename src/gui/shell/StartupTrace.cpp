/*
 * Prints time-stamped steps once switched on; steps reported earlier are dropped, not stored.
 */
#include "shell/StartupTrace.h"

#include <time.h>

#include <cstdio>

namespace zp::gui {

namespace {
bool enabled = false;
}

void EnableStartupTrace() { enabled = true; }

void StartupStep(const char* step) {
    if (!enabled) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are widened before multiplying: 2 s and 5 ns print as 2000000005.
    std::fprintf(stderr, "startup-step: %s at=%lld\n", step,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

}  // namespace zp::gui
