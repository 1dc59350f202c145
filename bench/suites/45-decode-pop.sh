#!/usr/bin/env bash
# The message decoder and the POP3 client on a 50 MB message with a Base64 attachment (the
# Dovecot bench message of tests/e2e/peers.py).
# - Decoding: bench_decode (TmsMessage::LoadMessageFile) against python3's email.parser
#   parsing the same file and decoding every part's payload; wall time in process, median of
#   $runs; peak memory = maximum resident set of a one-run process (time -f %M).
# - Retrieving: `zelvapost-cli check --copy 1` (header phase, verification, RETR, store with
#   fsync) against `curl pop3://` RETR into a file, from Dovecot inside a network namespace
#   (tests/e2e/lib.sh); wall time of the whole command, median of $runs. Needs root.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
build=${ZP_BUILD:-$root/build/bench}
cli=$build/src/cli/zelvapost-cli
tmp=${ZP_BENCH_TMP:-/tmp}/decode-pop
rm -rf "$tmp"
mkdir -p "$tmp"

# The message as the store keeps it: CR LF line ends and the final "." line.
python3 "$root/tests/e2e/peers.py" mailbox "$tmp/maildir" --bench-mb 50
msg="$tmp/message-50M.eml"
python3 - "$tmp/maildir/new" "$msg" <<'PY'
import os, sys
d = sys.argv[1]
data = open(os.path.join(d, os.listdir(d)[0]), "rb").read().replace(b"\n", b"\r\n")
open(sys.argv[2], "wb").write(data + b".\r\n")
PY
size_mb=$(awk -v b="$(stat -c %s "$msg")" 'BEGIN { printf "%.1f", b / 1048576 }')

cat > "$tmp/parse.py" <<'PY'
import email, email.parser, email.policy, statistics, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t = time.perf_counter()
    with open(path, "rb") as f:
        m = email.parser.BytesParser(policy=email.policy.compat32).parse(f)
    n = sum(len(p.get_payload(decode=True) or b"") for p in m.walk() if not p.is_multipart())
    times.append(time.perf_counter() - t)
print("%.3f %d" % (statistics.median(times), n))
PY

read -r ours_t ours_n ours_bytes < <("$build/bench/bench_decode" "$msg" "$runs")
read -r py_t py_bytes < <(python3 "$tmp/parse.py" "$msg" "$runs")
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }  # KiB
ours_kb=$(peak "$build/bench/bench_decode" "$msg" 1)
py_kb=$(peak python3 "$tmp/parse.py" "$msg" 1)
mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
speedup=$(ratio "$py_t" "$ours_t")
[ "$ours_bytes" -gt 0 ] || echo "45-decode-pop: no attachment bytes decoded" >&2
row "decode a $size_mb MB message, Base64 attachment (wall s, median of $runs)" "$ours_t s" \
  "python3 email.parser + payload decode" "$py_t s" "${speedup}x faster" ">= 10x faster"
row "decode a $size_mb MB message: peak memory (max RSS)" \
  "$(mb "$ours_kb") MB = $(awk -v k="$ours_kb" -v s="$size_mb" 'BEGIN { printf "%.2f", k / 1024 / s }')x message" \
  "python3 email.parser + payload decode" "$(mb "$py_kb") MB" "$(ratio "$ours_kb" "$py_kb")" \
  "< 3x message size"

rm -rf "$tmp"

# Retrieving over POP3 from Dovecot.
source "$root/tests/e2e/lib.sh"
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "retrieve a 50 MB message over POP3 into the store" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.110 pop.test"
e2e_start_pop 127.0.0.110 bench:bench:50
e2e_wait --timeout 60 tcp:127.0.0.110:110
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p "$XDG_CONFIG_HOME"
printf 'bench' >"$E2E_DIR/pop.pass"

median_time() {
  local times=() i t0 t1
  for i in $(seq "$runs"); do
    t0=$(date +%s%N)
    e2e_in "$@" >/dev/null
    t1=$(date +%s%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
  done
  median "${times[@]}"
}
curl_t=$(median_time curl -sS --fail -u bench:bench pop3://127.0.0.110/1 -o "$E2E_DIR/curl.eml")
ours_t=$(median_time "$cli" check --server pop.test --user bench --password-file "$E2E_DIR/pop.pass" \
  --account bench --copy 1)
stored=$(find "$ZELVAPOST_HOME/Messages/bench" -name '*.eml' -printf '%s\n' | head -n 1)
[ -n "$stored" ] && [ "$stored" -gt "$(stat -c %s "$E2E_DIR/curl.eml")" ] ||
  echo "45-decode-pop: stored ${stored:-no} bytes, curl $(stat -c %s "$E2E_DIR/curl.eml")" >&2
# The store flushes every message file to disk before it goes on; curl does not. The same
# download followed by an fsync of curl's file (coreutils sync FILE) shows what that costs.
curl_sync_t=$(median_time sh -c "curl -sS --fail -u bench:bench pop3://127.0.0.110/1 -o '$E2E_DIR/curl.eml' && sync '$E2E_DIR/curl.eml'")
row "retrieve a 50 MB message from Dovecot into the store (wall s, median of $runs)" "$ours_t s" \
  "curl pop3:// RETR to a file" "$curl_t s" "$(ratio "$ours_t" "$curl_t")" "within 1.3x of curl"
row "retrieve a 50 MB message from Dovecot into the store (wall s, median of $runs)" "$ours_t s" \
  "curl pop3:// RETR to a file, then fsync it" "$curl_sync_t s" "$(ratio "$ours_t" "$curl_sync_t")" \
  "within 1.3x of curl"
