#!/usr/bin/env bash
# The message decoder and the POP3 client on a 50 MB message with a Base64 attachment (the
# Dovecot bench message of tests/e2e/peers.py).
# - Decoding: bench_decode (TmsMessage::LoadMessageFile) against python3's email.parser
#   parsing the same file and decoding every part's payload; wall time in process, median of
#   $runs; peak memory = maximum resident set of a one-run process (time -f %M).
# - Retrieving: `zelvapost-cli check --copy 1 --security none` (header phase, the transfer's
#   listings, RETR, store with fsync) against `curl pop3://` RETR into a file, from Dovecot inside a network namespace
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
trap 'rm -rf "$tmp"' EXIT # e2e_begin below installs its own tear-down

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
    # every part decoded; the attachments' bytes counted, as bench_decode counts them
    n_att = 0
    for p in m.walk():
        if not p.is_multipart():
            data = p.get_payload(decode=True) or b""
            if p.get_filename():
                n_att += len(data)
    times.append(time.perf_counter() - t)
print("%.3f %d" % (statistics.median(times), n_att))
PY

read -r ours_t _ ours_bytes < <("$build/bench/bench_decode" "$msg" "$runs")
ours_t=$(printf '%.3f' "$ours_t")
read -r py_t py_bytes < <(python3 "$tmp/parse.py" "$msg" "$runs")
[ "$ours_bytes" -gt 0 ] || fail "bench_decode decoded no attachment bytes"
[ "$ours_bytes" = "$py_bytes" ] || fail "attachment bytes decoded: ours $ours_bytes, python3 $py_bytes"
ours_kb=() py_kb=()
for _ in $(seq "$runs"); do
  ours_kb+=("$(wall_rss "$build/bench/bench_decode" "$msg" 1 | awk '{ print $2 }')")
  py_kb+=("$(wall_rss python3 "$tmp/parse.py" "$msg" 1 | awk '{ print $2 }')")
done
okb=$(median "${ours_kb[@]}") pkb=$(median "${py_kb[@]}")
row "decode a $size_mb MB message, Base64 attachment (wall s, median of $runs)" "$ours_t s" \
  "python3 email.parser + payload decode" "$py_t s" "$(ratio "$py_t" "$ours_t")x faster" \
  ">= 10x faster"
row "decode a $size_mb MB message: peak resident size (MB, median of $runs)" \
  "$(kib_mb "$okb") = $(awk -v k="$okb" -v s="$size_mb" 'BEGIN { printf "%.2f", k / 1024 / s }')x message" \
  "python3 email.parser + payload decode" "$(kib_mb "$pkb")" "$(ratio "$okb" "$pkb")" \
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

# The clients take turns so that both see the same load. The store flushes every message file
# to disk before it goes on; curl does not: the same download followed by an fsync of curl's
# file (coreutils sync FILE) shows what that costs.
curl_out="$E2E_DIR/curl.eml"
ours_t=() curl_t=() sync_t=()
for i in $(seq "$runs"); do
  curl_t+=("$(wall_rss e2e_in curl -sS --fail -u bench:bench pop3://127.0.0.110/1 -o "$curl_out" |
    awk '{ print $1 }')")
  # The store names a message after its UIDL: empty it so that every run writes the file anew.
  rm -rf "$ZELVAPOST_HOME/Messages/bench"
  ours_t+=("$(wall_rss e2e_in "$cli" check --server pop.test --user bench \
    --password-file "$E2E_DIR/pop.pass" --account bench --copy 1 --security none | awk '{ print $1 }')")
  sync_t+=("$(wall_rss e2e_in sh -c 'curl -sS --fail -u bench:bench pop3://127.0.0.110/1 -o "$1" && sync "$1"' \
    sh "$curl_out" | awk '{ print $1 }')")
  stored=$(find "$ZELVAPOST_HOME/Messages/bench" -name '*.eml' | wc -l)
  [ "$stored" = 1 ] || fail "check run $i: the store holds $stored messages"
done
listed=$(e2e_in curl -sS -u bench:bench pop3://127.0.0.110/ | tr -d "\r" | awk '$1 == 1 { print $2 }')
got=$(stat -c %s "$curl_out")
[ "$got" = "$listed" ] || fail "curl retrieved $got bytes, LIST says $listed"
# The store keeps the message as it came, with CR LF line ends (and the lines curl strips).
for f in "$ZELVAPOST_HOME"/Messages/bench/*.eml; do
  [ "$(stat -c %s "$f")" -ge "$got" ] || fail "$f holds $(stat -c %s "$f") bytes, curl $got"
done
ot=$(median "${ours_t[@]}") ct=$(median "${curl_t[@]}") st=$(median "${sync_t[@]}")
row "retrieve a 50 MB message from Dovecot into the store (wall s, median of $runs)" "$ot s" \
  "curl pop3:// RETR to a file" "$ct s" "$(ratio "$ot" "$ct")" "within 1.3x of curl"
row "the same, peer's file flushed to disk as the store does (wall s, median of $runs)" "$ot s" \
  "curl pop3:// RETR to a file, then sync FILE" "$st s" "$(ratio "$ot" "$st")" "-"
