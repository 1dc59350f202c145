// Killing a writer at random points, for crash-safety tests.
//
//   zp::test::KillPoints kills(/*seed=*/7);
//   for (int round = 0; round < 30; ++round) {
//       kills.KillDuring([&](unsigned i) { book[i % 2].SaveToFile(path); }, 50ms);
//       ... the file must now hold one whole version ...
//   }
//
// KillDuring forks a child that calls `step` with 0, 1, 2, ... without end, lets it run for a
// random time (drawn from a seeded generator), kills it with SIGKILL and reaps it. The child never
// returns into the test: it is ended by the signal, or leaves through _exit when `step` throws.
// Steps() tells how many steps the child had begun (counted through a shared page), to show that
// kills land in the middle of the work and not only before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace zp::test {

class KillPoints {
  public:
    explicit KillPoints(std::uint32_t seed);
    ~KillPoints();
    KillPoints(const KillPoints&) = delete;
    KillPoints& operator=(const KillPoints&) = delete;

    // Runs `step` in a child for a random time of up to `maxDelay`, then kills the child.
    // Returns the delay used. Throws std::runtime_error when the child ended by itself (`step`
    // threw).
    std::chrono::microseconds KillDuring(const std::function<void(unsigned)>& step,
                                         std::chrono::microseconds maxDelay);

    // Steps the last child began.
    unsigned Steps() const;

  private:
    std::mt19937 random_;
    volatile unsigned* shared_ = nullptr;
};

}  // namespace zp::test
