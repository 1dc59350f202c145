/*
 * Installs hooks that make both clocks read their start plus one shared elapsed time, which each
 * pump advances before calling OnPump. The hooks capture `this`, so the destructor must put the
 * old ones back.
 */
#include "fake_time.h"

namespace zp::test {

FakeTime::FakeTime(std::chrono::milliseconds step)
    : start_(std::chrono::steady_clock::now()),
      wallStart_(std::chrono::system_clock::now()),
      step_(step) {
    old_clock_ = SetClockHook([this] { return start_ + elapsed_; });
    old_wall_ = SetWallClockHook([this] { return wallStart_ + elapsed_; });
    old_pump_ = SetPumpHook([this] {
        elapsed_ += step_;
        ++pumps_;
        if (OnPump) OnPump();
    });
}

FakeTime::~FakeTime() {
    SetClockHook(std::move(old_clock_));
    SetWallClockHook(std::move(old_wall_));
    SetPumpHook(std::move(old_pump_));
}

}  // namespace zp::test
