#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace zp {

std::uint32_t RandomBits() {
    std::uint32_t bits = 0;
    for (;;) {
        const ssize_t got = ::getrandom(&bits, sizeof bits, 0);
        if (got == static_cast<ssize_t>(sizeof bits)) return bits;
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    // No getrandom (an old kernel, a sandbox that forbids it): a generator of this thread's
    // own, seeded from the clock and the thread.
    thread_local std::mt19937 generator(static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id()))));
    return static_cast<std::uint32_t>(generator());
}

}  // namespace zp
