#!/usr/bin/env bash
# "Send Message" through the window: the longest event-loop stall during a send with a 50 MB
# attachment and during a send to 200 domains, and the 200-domain send's wall time through the
# window against the send command alone (bench_send_window: offscreen, loopback peers in the
# same process).
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${ZP_BUILD:-$root/build/bench}
QT_QPA_PLATFORM=offscreen "$build/bench/bench_send_window"
