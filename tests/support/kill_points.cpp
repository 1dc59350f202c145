/*
 * Forks a child that runs the test's step over and over, then kills it after a random delay, so a
 * test can check what a sudden death leaves behind. The step count sits in a shared mapping,
 * because after fork the child's writes to ordinary memory never reach the parent.
 */
#include "kill_points.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace zp::test {

KillPoints::KillPoints(std::uint32_t seed) : random_(seed) {
    void* page = ::mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap failed");
    shared_ = static_cast<volatile unsigned*>(page);
}

KillPoints::~KillPoints() {
    ::munmap(const_cast<unsigned*>(shared_), sizeof(unsigned));
}

std::chrono::microseconds KillPoints::KillDuring(const std::function<void(unsigned)>& step,
                                                 std::chrono::microseconds maxDelay) {
    // Both ends are included: a maxDelay of 50ms draws 0 to 50000 microseconds, so a kill may land
    // before the first step.
    std::uniform_int_distribution<long> pick(0, maxDelay.count());
    const std::chrono::microseconds delay(pick(random_));
    *shared_ = 0;
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        try {
            for (unsigned i = 0;; ++i) {
                *shared_ = i + 1;
                step(i);
            }
        } catch (...) {
        }
        ::_exit(3);
    }
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (!WIFSIGNALED(status)) throw std::runtime_error("the writer ended before it was killed");
    return delay;
}

unsigned KillPoints::Steps() const {
    return *shared_;
}

}  // namespace zp::test
