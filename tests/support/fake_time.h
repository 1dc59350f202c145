// Test time: replaces the clock of the network waits and the pump for one test.
//
// While a FakeTime lives, time stands still except that every Pump() advances it by `step`
// and then runs OnPump (a test may call a component's Cancel() there), and Advance() moves it
// on by hand. The calendar clock (WallNow) moves with it, from the real date at construction. A wait of N seconds
// thus ends after about N / step pumps, each at most one 50 ms poll slice of real time, and
// tests never sleep for the full time-out. The destructor restores the previous hooks.
#pragma once

#include <chrono>
#include <functional>

#include "util/clock.h"
#include "util/pump.h"

namespace zp::test {

class FakeTime {
  public:
    explicit FakeTime(std::chrono::milliseconds step);
    ~FakeTime();
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;

    std::function<void()> OnPump;
    // Fake time passed since construction.
    std::chrono::milliseconds Elapsed() const { return elapsed_; }
    int Pumps() const { return pumps_; }
    // Moves both clocks on without a pump.
    void Advance(std::chrono::milliseconds by) { elapsed_ += by; }
    // The calendar time at construction (WallNow() is this plus Elapsed()).
    std::chrono::system_clock::time_point WallStart() const { return wallStart_; }

  private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::system_clock::time_point wallStart_;
    std::chrono::milliseconds step_;
    std::chrono::milliseconds elapsed_{0};
    int pumps_ = 0;
    ClockHook old_clock_;
    WallClockHook old_wall_;
    PumpHook old_pump_;
};

}  // namespace zp::test
