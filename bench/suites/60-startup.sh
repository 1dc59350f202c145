#!/usr/bin/env bash
# Start-up of the desktop program against Debian's Claws Mail, under Xvfb on a private display
# and session bus, median of $runs starts each:
# - ZelvaPost: from just before the process is started until the main window is first exposed,
#   as the program reports it with --startup-timing ("shown-at" in CLOCK_REALTIME ns), minus the
#   time it waited for the splash's one second ("splash-wait-ms"). Settings are complete, so no
#   setup and no not-default question.
# - Claws Mail: from just before the process is started until its first window is visible,
#   polled every 10 ms with `xdotool search --onlyvisible --pid` (with a fresh configuration
#   folder this first window is its setup assistant).
# - Idle memory: resident set (VmRSS) of each, 2 s after its window showed, median of the runs.
# Both run without an accessibility bridge (QT_ACCESSIBILITY=0, NO_AT_BRIDGE=1), so that no
# accessibility bus is started on the private session bus. Every process started here is ended
# by its PID.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ -z "${ZP_STARTUP_INSIDE:-}" ]; then
  exec xvfb-run -a -n $((200 + RANDOM % 20000)) -s "-screen 0 1280x1024x24 -noreset" \
    dbus-run-session -- env ZP_STARTUP_INSIDE=1 bash "$0" "$@"
fi
source "$root/bench/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
build=${ZP_BUILD:-$root/build/bench}
zp=$build/src/gui/zelvapost
[ -x "$zp" ] || fail "$zp is not built"
command -v claws-mail >/dev/null || fail "claws-mail is not installed (tools/deps.sh)"
command -v xdotool >/dev/null || fail "xdotool is not installed (tools/deps.sh)"
tmp=$(mktemp -d "${ZP_BENCH_TMP:-/tmp}/startup.XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
now_ns() { date +%s%N; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Ends the process started last: TERM, and KILL when it is still there after 5 s.
stop() {
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

zp_ms=() zp_kib=() claws_ms=() claws_kib=()
for i in $(seq "$runs"); do
  # ZelvaPost
  d=$tmp/zp$i
  mkdir -p "$d/config/Tarnwex" "$d/home" "$d/data"
  printf '[Settings]\nEmail=me@example.test\nName=Me\nMakeDefault=0\n' >"$d/config/Tarnwex/ZelvaPost.ini"
  t0=$(now_ns)
  QT_ACCESSIBILITY=0 XDG_CONFIG_HOME=$d/config ZELVAPOST_HOME=$d/home XDG_DATA_HOME=$d/data \
    "$zp" --startup-timing >"$d/out" 2>"$d/err" &
  pid=$!
  for _ in $(seq 3000); do
    grep -q '^startup-timing:' "$d/out" && break
    kill -0 "$pid" 2>/dev/null || fail "zelvapost ended: $(tail -n 3 "$d/err")"
    sleep 0.01
  done
  line=$(grep '^startup-timing:' "$d/out") || fail "no start-up marker from zelvapost in 30 s"
  shown=$(sed 's/.*shown-at=\([0-9]*\).*/\1/' <<<"$line")
  splash=$(sed 's/.*splash-wait-ms=\([0-9]*\).*/\1/' <<<"$line")
  zp_ms+=("$(awk -v a="$t0" -v b="$shown" -v s="$splash" 'BEGIN { printf "%.1f", (b - a) / 1e6 - s }')")
  sleep 2
  zp_kib+=("$(rss_kib "$pid")")
  stop

  # Claws Mail
  c=$tmp/claws$i
  mkdir -p "$c/home"
  t0=$(now_ns)
  NO_AT_BRIDGE=1 HOME=$c/home claws-mail --alternate-config-dir "$c/home/.claws-mail" >"$c/out" 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 3000); do
    if [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true)" ]; then
      shown=$(now_ns)
      break
    fi
    kill -0 "$pid" 2>/dev/null || fail "claws-mail ended: $(tail -n 3 "$c/out")"
    sleep 0.01
  done
  [ -n "$shown" ] || fail "no visible Claws Mail window in 30 s"
  claws_ms+=("$(awk -v a="$t0" -v b="$shown" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
  sleep 2
  claws_kib+=("$(rss_kib "$pid")")
  stop
done

echo "zelvapost start-up ms: ${zp_ms[*]}; claws-mail: ${claws_ms[*]}" >&2
echo "zelvapost idle RSS KiB: ${zp_kib[*]}; claws-mail: ${claws_kib[*]}" >&2
zt=$(median "${zp_ms[@]}") ct=$(median "${claws_ms[@]}")
zk=$(median "${zp_kib[@]}") ck=$(median "${claws_kib[@]}")
row "start-up to main window, splash second excluded (ms, median of $runs, Xvfb)" "$zt" \
  "claws-mail (first window visible)" "$ct" "$(ratio "$zt" "$ct")" "< 300 ms and ratio <= 0.50"
row "idle resident memory after start-up (MB)" "$(kib_mb "$zk")" "claws-mail" "$(kib_mb "$ck")" \
  "$(ratio "$zk" "$ck")" "reported"
