#!/usr/bin/env bash
# The deferred queue with 10,000 recipients over 2,000 domains (bench_deferred_window:
# offscreen, Release): reading, listing and grouping it by domain, the "Deferred Mail" window
# opened on it until painted (medians of $runs), and the peak resident size of the process.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
build=${ZP_BUILD:-$root/build/bench}
bench=$build/bench/bench_deferred_window
export QT_QPA_PLATFORM=offscreen
out=$(mktemp)
trap 'rm -f "$out"' EXIT
/usr/bin/time -f %M -o "$out.rss" env ZP_BENCH_RUNS="$runs" "$bench" 10000 2000 >"$out" ||
  fail "bench_deferred_window failed"
get() { awk -v k="$1" '$1 == k { print $2 }' "$out"; }
row "deferred queue of 10,000 recipients / 2,000 domains: read, list, group by domain (ms, median of $runs)" \
  "$(get load_ms)" "-" "-" "-" "-"
row "open \"Deferred Mail\" on that queue until painted (ms, median of $runs)" \
  "$(get window_ms)" "-" "-" "-" "< 300"
row "peak memory of that process (MB)" "$(kib_mb "$(tail -n 1 "$out.rss")")" "-" "-" "-" "< 150"
rm -f "$out.rss"
