#!/usr/bin/env bash
# Transfer encodings: Base64 and quoted-printable over 64 MB of random bytes,
# against coreutils base64 and python3's base64 and quopri on the same bytes.
# Every figure is MB (2^20 bytes) of raw data per second of CPU time (user +
# system: the machine is shared, so wall time would measure the neighbours),
# the median of $runs runs. Ours: bench_codecs in memory (Base64 as 76-character
# CR LF lines, QP as the encoder's lines). coreutils: the whole process, file in
# the page cache, output to /dev/null. python3: the library call alone, timed
# inside the interpreter.
set -euo pipefail
source "$ZP_ROOT/bench/lib.sh"
runs=5
mb=64
tmp="$ZP_BENCH_TMP/codecs"
mkdir -p "$tmp"
raw="$tmp/raw.bin"
trap 'rm -f "$raw" "$tmp/raw.b64"' EXIT
head -c $((mb * 1024 * 1024)) /dev/urandom > "$raw"
base64 -w 76 "$raw" > "$tmp/raw.b64"

# Ours: Google Benchmark medians, bytes_per_second of the raw data.
ZP_CODEC_DATA="$raw" "$ZP_BUILD/bench/bench_codecs" --benchmark_repetitions=$runs \
  --benchmark_report_aggregates_only=true --benchmark_format=json > "$tmp/ours.json"
ours() {
  python3 - "$tmp/ours.json" "$1" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
for b in data["benchmarks"]:
    if b.get("run_name", "").split("/")[0] == sys.argv[2] and b.get("aggregate_name") == "median":
        print("%.1f" % (b["bytes_per_second"] / 2**20))
PY
}

# coreutils: CPU time of the whole command, median of $runs.
coreutils() {  # MB/s of: base64 ARGS... FILE
  local times=() cpu TIMEFORMAT='%3U %3S'
  for _ in $(seq $runs); do
    cpu=$( { time base64 "$@" > /dev/null; } 2>&1 )
    times+=("$(awk '{ print $1 + $2 }' <<< "$cpu")")
  done
  awk -v mb=$mb -v t="$(median "${times[@]}")" 'BEGIN { printf "%.1f\n", mb / t }'
}

# python3: each call timed alone, median of $runs.
python3 - "$raw" $runs > "$tmp/python.txt" <<'PY'
import base64, quopri, statistics, sys, time
raw = open(sys.argv[1], "rb").read()
runs = int(sys.argv[2])
mb = len(raw) / 2**20
def rate(f, arg):
    times = []
    for _ in range(runs):
        t = time.process_time(); f(arg); times.append(time.process_time() - t)
    return mb / statistics.median(times)
b64 = base64.encodebytes(raw)
qp = quopri.encodestring(raw)
assert base64.decodebytes(b64) == raw  # QP of binary bytes rewrites line ends: no exact round trip
print("b64enc %.1f" % rate(base64.encodebytes, raw))
print("b64dec %.1f" % rate(base64.decodebytes, b64))
print("qpenc %.1f" % rate(quopri.encodestring, raw))
print("qpdec %.1f" % rate(quopri.decodestring, qp))
PY
py() { awk -v k="$1" '$1 == k { print $2 }' "$tmp/python.txt"; }

enc=$(ours Base64Encode); dec=$(ours Base64Decode)
qenc=$(ours QPEncode); qencto=$(ours QPEncodeTo); qdec=$(ours QPDecode)
cu_enc=$(coreutils -w 76 "$raw"); cu_dec=$(coreutils -d "$tmp/raw.b64")
label="MB/s CPU, 64 MB random"
row "Base64 encode ($label, 76-char lines)" "$enc" "coreutils base64 -w 76" "$cu_enc" "$(ratio "$enc" "$cu_enc")" ">= 1"
row "Base64 encode ($label)" "$enc" "python3 base64.encodebytes" "$(py b64enc)" "$(ratio "$enc" "$(py b64enc)")" "-"
row "Base64 decode ($label, 76-char lines)" "$dec" "coreutils base64 -d" "$cu_dec" "$(ratio "$dec" "$cu_dec")" ">= 1"
row "Base64 decode ($label)" "$dec" "python3 base64.decodebytes" "$(py b64dec)" "$(ratio "$dec" "$(py b64dec)")" "-"
row "QP encode to a line list ($label)" "$qenc" "python3 quopri.encodestring" "$(py qpenc)" "$(ratio "$qenc" "$(py qpenc)")" ">= 10"
row "QP encode to a buffer ($label)" "$qencto" "python3 quopri.encodestring" "$(py qpenc)" "$(ratio "$qencto" "$(py qpenc)")" ">= 10"
row "QP decode ($label)" "$qdec" "python3 quopri.decodestring" "$(py qpdec)" "$(ratio "$qdec" "$(py qpdec)")" ">= 10"
