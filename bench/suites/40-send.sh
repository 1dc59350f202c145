#!/usr/bin/env bash
# Encoding and sending a message with one 50 MB attachment.
#   - encode rate: bench_encode writes the message into a temporary file as the SMTP client
#     does; MB (2^20 bytes) of attachment per second of CPU time, median of $runs runs;
#   - encoder memory: growth of the peak resident size while encoding, beyond what the
#     process held before (the attachment included), median of $runs runs;
#   - zelvapost-cli send (MX lookup at dnsmasq, encoding, SMTP) against curl smtp:// sending
#     the same message already encoded (peers.py compose), both to the same fast SMTP sink in
#     a network namespace (tests/e2e/lib.sh): wall time of the whole command and peak resident
#     size, median of $runs runs, the two clients taking turns so both see the same load;
#   - zelvapost-cli send of a message with a 10 MB attachment to one recipient in each of 200
#     domains (all served by the same sink), at the default "Sessions at once" and at the most
#     allowed (--parallel 100): wall time and peak resident size, median of $runs runs, against
#     the goal of a peak under twice the encoded message's size plus 100 MB (every session sends
#     the one encoded copy).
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
[ -n "$rate" ] || fail "bench_encode gave no median"
row "encode a message with a $mb MB attachment into a temporary file (MB/s CPU, median of $runs)" \
  "$rate" "-" "-" "-" ">= 300"

peaks=()
for _ in $(seq "$runs"); do
  peaks+=("$(ZP_ENCODE_MB=$mb ZP_ENCODE_PEAK=1 "$build/bench/bench_encode" | awk '{ print $2 }')")
done
row "encoder's peak memory beyond the $mb MB attachment (MB, median of $runs)" \
  "$(kib_mb "$(median "${peaks[@]}")")" "-" "-" "-" "< 32"

# The whole program against curl, on one local sink.
source "$root/tests/e2e/lib.sh"
cli=$build/src/cli/zelvapost-cli
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "send a message with a $mb MB attachment to a local SMTP sink" "skipped" "-" "-" "-" \
    "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.53 ns.test"
e2e_resolv 127.0.0.53
e2e_dns_bench_domains 200 127.0.0.20
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 127.0.0.20:25
e2e_wait --timeout 60 dns:127.0.0.53:53:b001.test tcp:127.0.0.20:25
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p "$XDG_CONFIG_HOME"
big="$E2E_DIR/attachment-${mb}M.bin"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$big"
body="$E2E_DIR/body.txt"
echo "A large attachment follows." >"$body"
encoded="$E2E_DIR/message-${mb}M.eml"
"$E2E_PY" "$E2E_LIB_DIR/peers.py" compose --attach "$big" --to r1@b001.test --out "$encoded"
encoded_size=$(stat -c %s "$encoded")

# sunk: the size the sink logged for the last message it took in.
events="$E2E_DIR/sink/events.jsonl"
sunk() { grep '"event": "data"' "$events" | tail -n 1 | sed 's/.*"size": \([0-9]*\).*/\1/'; }
messages() { grep -c '"event": "data"' "$events" || true; }

ours_t=() ours_kb=() curl_t=() curl_kb=()
for i in $(seq "$runs"); do
  read -r t kb < <(wall_rss e2e_in curl -sS --fail smtp://127.0.0.20 --mail-from bench@zelva.test \
    --mail-rcpt r1@b001.test --upload-file "$encoded")
  curl_t+=("$t") curl_kb+=("$kb")
  [ "$(messages)" = $((2 * i - 1)) ] || fail "curl run $i: the sink has $(messages) messages"
  # curl sends the file as it stands (CR LF lines, no dot to stuff in Base64).
  [ "$(sunk)" = "$encoded_size" ] ||
    fail "curl run $i: the sink took in $(sunk) bytes of a $encoded_size-byte message"
  read -r t kb < <(wall_rss e2e_in "$cli" send --from "Bench Sender <bench@zelva.test>" \
    --to r1@b001.test --subject "Bench message" --body-file "$body" --attach "$big" \
    --ns1 ns.test --ns2 ns.test --no-dns-warn)
  ours_t+=("$t") ours_kb+=("$kb")
  [ "$(messages)" = $((2 * i)) ] || fail "send run $i: the sink has $(messages) messages"
  # Our encoding differs from python's in its headers and boundaries only: the Base64 body is
  # the same size, so the two messages must agree to within a few kilobytes.
  diff=$(($(sunk) - encoded_size))
  [ "${diff#-}" -lt 16384 ] ||
    fail "send run $i: the sink took in $(sunk) bytes, curl's encoding of the same message is $encoded_size"
done
ot=$(median "${ours_t[@]}") ct=$(median "${curl_t[@]}")
okb=$(median "${ours_kb[@]}") ckb=$(median "${curl_kb[@]}")
row "send a message with a $mb MB attachment to a local SMTP sink (wall s, median of $runs)" \
  "$ot s" "curl smtp://, same message pre-encoded" "$ct s" "$(ratio "$ot" "$ct")" \
  "within 1.3x of curl"
row "send a message with a $mb MB attachment: peak resident size (MB, median of $runs)" \
  "$(kib_mb "$okb")" "curl smtp://" "$(kib_mb "$ckb")" "$(ratio "$okb" "$ckb")" "-"
row "zelvapost-cli send: peak resident size beyond the $mb MB attachment (MB)" \
  "$(awk -v kb="$okb" -v mb=$mb 'BEGIN { printf "%.1f", kb / 1024 - mb }')" "-" "-" "-" "< 32"

# One message with a 10 MB attachment to 200 domains: the sessions share one encoded copy.
fan_mb=10 fan_domains=200
fan_big="$E2E_DIR/attachment-${fan_mb}M.bin"
head -c $((fan_mb * 1024 * 1024)) /dev/urandom >"$fan_big"
fan=(send --from "Bench Sender <bench@zelva.test>" --subject "Bench message" --body-file "$body"
  --attach "$fan_big" --ns1 ns.test --ns2 ns.test --no-dns-warn --to r1@b001.test)
for n in $(seq -f '%03g' 2 "$fan_domains"); do fan+=(--bcc "r1@b$n.test"); done
for parallel in default 100; do
  fan_t=() fan_kb=()
  extra=()
  [ "$parallel" = default ] || extra=(--parallel "$parallel")
  for i in $(seq "$runs"); do
    before=$(messages)
    read -r t kb < <(wall_rss e2e_in "$cli" "${fan[@]}" "${extra[@]}")
    fan_t+=("$t") fan_kb+=("$kb")
    [ "$(messages)" = $((before + fan_domains)) ] ||
      fail "10 MB to $fan_domains domains, run $i: the sink took $(($(messages) - before)) messages"
  done
  fan_size=$(sunk)
  fan_limit_kb=$(((2 * fan_size / 1024) + 100 * 1024))
  fkb=$(median "${fan_kb[@]}")
  what="send a message with a $fan_mb MB attachment to $fan_domains domains, sessions at once: $parallel"
  row "$what (wall s, median of $runs)" "$(median "${fan_t[@]}") s" "-" "-" "-" "-"
  row "$what: peak resident size (MB, median of $runs)" "$(kib_mb "$fkb")" \
    "2 x the encoded message ($(kib_mb $((fan_size / 1024))) MB) + 100 MB" "$(kib_mb "$fan_limit_kb")" \
    "$(ratio "$fkb" "$fan_limit_kb")" "< 1.00"
done
