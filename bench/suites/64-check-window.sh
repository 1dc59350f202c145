#!/usr/bin/env bash
# The CHECK tab and its windows (bench_check_window: offscreen, Release):
#   - "Get Headers" of a mailbox of 5,000 small messages on Dovecot (inside a network
#     namespace, tests/e2e/lib.sh) through the tab until every row shows, against a python3
#     poplib script issuing the same commands (USER, PASS, STAT, then UIDL n, LIST n, TOP n 1
#     for every message, QUIT) in the same run; both timed inside their process from the
#     connection to the last reply; and the longest event-loop stall during the tab's run;
#   - the "Saved Messages" window opened on a folder of 10,000 stored messages;
#   - "Zelva View" opened on a 50 MB stored message.
# Medians of $runs, the tab and poplib taking turns. The header phase needs root (namespace).
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
count=${ZP_BENCH_POP_COUNT:-5000}
build=${ZP_BUILD:-$root/build/bench}
bench=$build/bench/bench_check_window
export QT_QPA_PLATFORM=offscreen
get() { awk -v k="$1" '$1 == k { print $2 }' <<<"$2"; }

saved=$(ZP_BENCH_RUNS=$runs "$bench" saved 10000)
row "open \"Saved Messages\" on a folder of 10,000 stored messages (ms, median of $runs)" \
  "$(get saved_ms "$saved")" "-" "-" "-" "< 300"
viewer=$(ZP_BENCH_RUNS=$runs "$bench" viewer 50)
row "open a 50 MB message in \"Zelva View\" (ms, median of $runs)" "$(get viewer_ms "$viewer")" \
  "-" "-" "-" "< 500"

what="Get Headers of $count messages from Dovecot"
source "$root/tests/e2e/lib.sh"
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "$what" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.110 pop.test"
e2e_start_pop 127.0.0.110 bench:bench
"$E2E_PY" - "$E2E_POP_DIR/mail/bench" "$count" <<'PY'
import os, shutil, sys
box, count = sys.argv[1], int(sys.argv[2])
for sub in ("cur", "new", "tmp"):
    shutil.rmtree(os.path.join(box, sub), ignore_errors=True)
    os.makedirs(os.path.join(box, sub))
for f in os.listdir(box):
    if f.startswith("dovecot"):
        os.remove(os.path.join(box, f))
for i in range(count):
    body = "".join("line %d of message %d, some words to fill it\n" % (j, i) for j in range(30))
    text = ("From: Sender %d <s%d@example.test>\nTo: zelva@pop.test\nSubject: message %d\n"
            "Date: Tue, 15 Dec 2026 12:%02d:00 +0000\nMessage-ID: <m%d@example.test>\n\n%s"
            % (i % 97, i % 97, i, i % 60, i, body))
    with open(os.path.join(box, "new", "%010d.M%d.bench" % (1700000000 + i, i)), "w") as f:
        f.write(text)
for d, _, files in os.walk(box):
    os.chown(d, 65534, 65534)
    for f in files:
        os.chown(os.path.join(d, f), 65534, 65534)
PY
e2e_wait --timeout 60 tcp:127.0.0.110:110
cat >"$E2E_DIR/peer.py" <<'PY'
import poplib, sys, time
host, count = sys.argv[1], int(sys.argv[2])
t0 = time.monotonic()
p = poplib.POP3(host, 110, timeout=60)
p.user("bench")
p.pass_("bench")
n, _ = p.stat()
for i in range(1, n + 1):
    p.uidl(i)
    p.list(i)
    p.top(i, 1)
p.quit()
ms = (time.monotonic() - t0) * 1000
if n != count:
    sys.exit("poplib listed %d messages, expected %d" % (n, count))
print("peer_ms %.0f" % ms)
PY
ours=() stalls=() cpus=() peer=()
# One untimed pass each first, so that Dovecot has built its index before either is timed.
e2e_in "$E2E_PY" "$E2E_DIR/peer.py" 127.0.0.110 "$count" >/dev/null
for i in $(seq "$runs"); do
  out=$(e2e_in "$E2E_PY" "$E2E_DIR/peer.py" 127.0.0.110 "$count") || fail "poplib run $i failed"
  peer+=("$(get peer_ms "$out")")
  out=$(e2e_in env QT_QPA_PLATFORM=offscreen "$bench" headers 127.0.0.110 bench bench "$count") ||
    fail "tab run $i failed"
  ours+=("$(get headers_ms "$out")")
  stalls+=("$(get headers_stall_ms "$out")")
  cpus+=("$(get headers_stall_cpu_ms "$out")")
done
o=$(median "${ours[@]}") p=$(median "${peer[@]}")
row "$what through the tab until every row shows (ms, median of $runs)" "$o" \
  "python3 poplib, same commands" "$p" "$(ratio "$o" "$p")" "< 1.20"
row "longest event-loop stall during Get Headers (ms, median of $runs; max)" \
  "$(median "${stalls[@]}"); $(printf '%s\n' "${stalls[@]}" | sort -g | tail -1)" "-" "-" "-" "< 50"
row "the same stall counted in this thread's processor time (ms, median of $runs; max)" \
  "$(median "${cpus[@]}"); $(printf '%s\n' "${cpus[@]}" | sort -g | tail -1)" "-" "-" "-" "-"
