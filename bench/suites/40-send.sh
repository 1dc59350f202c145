#!/usr/bin/env bash
# Encoding and sending a message with one 50 MB attachment.
#   - encode rate: bench_encode writes the message into a temporary file as the SMTP client
#     does; MB (2^20 bytes) of attachment per second of CPU time, median of $runs runs;
#   - encoder memory: growth of the peak resident size while encoding, beyond what the
#     process held before (the attachment included);
#   - zelvapost-cli send: peak resident size of the whole process sending that message to a
#     local SMTP sink (tests/e2e/lib.sh), and that figure less the 50 MB attachment it holds.
#   - zelvapost-cli send against curl smtp:// sending the same message, already encoded, to
#     the same sink: median wall time and median CPU time (user + sys) of the sending process,
#     $runs runs each, the two clients taking turns.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
build=${ZP_BUILD:-$root/build/bench}
runs=${ZP_BENCH_RUNS:-5}
mb=50

json=$(mktemp)
ZP_ENCODE_MB=$mb "$build/bench/bench_encode" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
rate=$(python3 - "$json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("%.1f" % (b["bytes_per_second"] / 2**20))
PY
)
rm -f "$json"
row "encode a message with a $mb MB attachment into a temporary file (MB/s CPU)" "$rate" "-" "-" \
  "-" ">= 300"

peaks=()
for _ in $(seq 3); do
  peaks+=("$(ZP_ENCODE_MB=$mb ZP_ENCODE_PEAK=1 "$build/bench/bench_encode" | awk '{ print $2 }')")
done
extra=$(awk -v kb="$(median "${peaks[@]}")" 'BEGIN { printf "%.1f", kb / 1024 }')
row "encoder's peak memory beyond the $mb MB attachment (MB)" "$extra" "-" "-" "-" "< 32"

# The whole program against a local sink.
source "$root/tests/e2e/lib.sh"
cli=$build/src/cli/zelvapost-cli
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "zelvapost-cli send peak memory" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.53 ns.test"
e2e_resolv 127.0.0.53
e2e_dns_bench_domains 1 127.0.0.20
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 127.0.0.20:25
e2e_wait --timeout 60 dns:127.0.0.53:53:b001.test tcp:127.0.0.20:25
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p "$XDG_CONFIG_HOME"
big="$E2E_DIR/attachment-${mb}M.bin"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$big"
body="$E2E_DIR/body.txt"
echo "A large attachment follows." >"$body"
rss=()
for _ in $(seq 3); do
  e2e_in /usr/bin/time -f "%M" -o "$E2E_DIR/rss.txt" "$cli" send \
    --from "Bench Sender <bench@zelva.test>" --to r1@b001.test --subject "Bench message" \
    --body-file "$body" --attach "$big" --ns1 ns.test --ns2 ns.test --no-dns-warn >/dev/null
  rss+=("$(tail -n 1 "$E2E_DIR/rss.txt")")
done
kb=$(median "${rss[@]}")
total=$(awk -v kb="$kb" 'BEGIN { printf "%.1f", kb / 1024 }')
beyond=$(awk -v kb="$kb" -v mb=$mb 'BEGIN { printf "%.1f", kb / 1024 - mb }')
row "zelvapost-cli send with a $mb MB attachment: peak resident size (MB)" "$total" "-" "-" "-" \
  "-"
row "zelvapost-cli send: peak resident size beyond the $mb MB attachment (MB)" "$beyond" "-" \
  "-" "-" "< 32"

# Send time against curl on the same sink (wall time, and the sender's CPU time, which the
# other work on a shared machine disturbs less).
encoded="$E2E_DIR/message-${mb}M.eml"
"$E2E_PY" "$E2E_LIB_DIR/peers.py" compose --attach "$big" --to r1@b001.test --out "$encoded"
zp_cmd=("$cli" send --from "Bench Sender <bench@zelva.test>" --to r1@b001.test
  --subject "Bench message" --body-file "$body" --attach "$big" --ns1 ns.test --ns2 ns.test
  --no-dns-warn)
curl_cmd=(curl -sS --fail smtp://127.0.0.20 --mail-from bench@zelva.test --mail-rcpt r1@b001.test
  --upload-file "$encoded")
# timed NAME CMD...: one run; appends the wall time to NAME_wall and user + sys to NAME_cpu.
timed() {
  local name=$1 t0 t1
  shift
  t0=$(date +%s%N)
  e2e_in /usr/bin/time -f "%U %S" -o "$E2E_DIR/cpu.txt" "$@" >/dev/null
  t1=$(date +%s%N)
  local -n wall=${name}_wall cpu=${name}_cpu
  wall+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
  cpu+=("$(tail -n 1 "$E2E_DIR/cpu.txt" | awk '{ printf "%.2f", $1 + $2 }')")
}
zp_wall=() zp_cpu=() curl_wall=() curl_cpu=()
for _ in $(seq "$runs"); do
  timed zp "${zp_cmd[@]}"
  timed curl "${curl_cmd[@]}"
done
zw=$(median "${zp_wall[@]}") cw=$(median "${curl_wall[@]}")
zc=$(median "${zp_cpu[@]}") cc=$(median "${curl_cpu[@]}")
row "send a message with a $mb MB attachment to a local SMTP sink (wall)" "$zw s" "curl smtp://" \
  "$cw s" "$(ratio "$zw" "$cw")" "within 1.3x of curl"
row "send a message with a $mb MB attachment: sender CPU time, user + sys" "$zc s" \
  "curl smtp://" "$cc s" "$(ratio "$zc" "$cc")" "-"
sunk=$(grep '"event": "data"' "$E2E_DIR/sink/events.jsonl" | tail -n 1 |
  sed 's/.*"size": \([0-9]*\).*/\1/')
[ "$sunk" = "$(stat -c %s "$encoded")" ] ||
  echo "40-send: the sink received $sunk bytes of a $(stat -c %s "$encoded")-byte message" >&2
