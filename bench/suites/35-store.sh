#!/usr/bin/env bash
# The saved-message store: 10,000 small messages stored one after another into one account
# folder (bench_store.cpp). Each store syncs the message file and its folder and appends one
# index line; the time per message at the end of the run is compared with the start.
set -euo pipefail
source "$ZP_ROOT/bench/lib.sh"
count=${ZP_BENCH_STORE_COUNT:-10000}
dir="${ZP_BENCH_TMP:-/tmp}/store"
read -r first last n < <("$ZP_BUILD/bench/bench_store" "$count" "$dir")
[ "$n" = "$count" ] || fail "bench_store stored $n of $count messages"
row "store $count small messages in one folder: time per message, first 500 (median)" \
  "${first} us" "-" "-" "-" "-"
row "the same, last 500 of $count (median)" "${last} us" "first 500" "${first} us" \
  "$(ratio "$last" "$first")x" "no growth (about 1x)"
