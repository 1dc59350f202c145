// Time stamps of the start-up's steps, for finding where the start-up spends its time. With
// --startup-timing the program prints "startup-step: <step> at=<ns>" on standard error before
// each step (CLOCK_REALTIME nanoseconds, comparable with the "shown-at" marker).
#pragma once

namespace zp::gui {

void EnableStartupTrace();
void StartupStep(const char* step);

}  // namespace zp::gui
