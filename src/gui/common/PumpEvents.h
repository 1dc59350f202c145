// The desktop program's pump hook: lets the event loop run (painting, input, the Cancel buttons)
// from inside long core work. It runs the loop at most about every 15 ms: a fast exchange with a
// server calls the pump after every step, and painting the window each time would cost more than
// the exchange itself, while 15 ms is far below what the eye or a Cancel click notices.
#pragma once

namespace zp::gui {

void PumpEvents();

}  // namespace zp::gui
