#!/usr/bin/env bash
# What DKIM signing adds to a send: zelvapost-cli send of a message with one 50 MB attachment to
# the fast SMTP sink in a network namespace (tests/e2e/lib.sh), signed (rsa-sha256, a 2048-bit
# key made by `zelvapost-cli dkim keygen`) and unsigned, the two taking turns in the same run so
# that both see the same load; wall time of the whole command, median of $runs runs each. The
# message is encoded once per send, and the body hash is made in that same pass: signing adds
# the hashing of the encoded bytes and one signature, no pass of its own over the attachment.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
build=${ZP_BUILD:-$root/build/bench}
runs=${ZP_BENCH_RUNS:-5}
mb=50

source "$root/tests/e2e/lib.sh"
cli=$build/src/cli/zelvapost-cli
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "DKIM signing of a $mb MB message: send time signed against unsigned" "skipped" "-" "-" \
    "-" "$E2E_SKIP_REASON"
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
key="$E2E_DIR/dkim.pem"
"$cli" dkim keygen --type rsa --domain zelva.test --selector bench --out "$key" >/dev/null

events="$E2E_DIR/sink/events.jsonl"
sunk() { grep '"event": "data"' "$events" | tail -n 1 | sed 's/.*"size": \([0-9]*\).*/\1/'; }
messages() { grep -c '"event": "data"' "$events" || true; }
send=(send --from "Bench Sender <bench@zelva.test>" --to r1@b001.test --subject "Bench message"
  --body-file "$body" --attach "$big" --ns1 ns.test --ns2 ns.test --no-dns-warn)

plain_t=() signed_t=()
for i in $(seq "$runs"); do
  read -r t _ < <(wall_rss e2e_in "$cli" "${send[@]}")
  plain_t+=("$t")
  [ "$(messages)" = $((2 * i - 1)) ] || fail "unsigned run $i: the sink has $(messages) messages"
  plain_size=$(sunk)
  read -r t _ < <(wall_rss e2e_in "$cli" "${send[@]}" --dkim-key "$key" --dkim-selector bench)
  signed_t+=("$t")
  [ "$(messages)" = $((2 * i)) ] || fail "signed run $i: the sink has $(messages) messages"
  # The signed message is the unsigned one with a DKIM-Signature field (about 500 bytes) in
  # front; the random Message-ID and boundary are the same length in both.
  extra=$(($(sunk) - plain_size))
  [ "$extra" -gt 400 ] && [ "$extra" -lt 1000 ] ||
    fail "signed run $i: $extra bytes more than unsigned, not one signature field"
done
pt=$(median "${plain_t[@]}") st=$(median "${signed_t[@]}")
row "send a message with a $mb MB attachment, DKIM rsa-sha256 signed (wall s, median of $runs)" \
  "$st s" "the same send unsigned, same run" "$pt s" "$(ratio "$st" "$pt")" "<= 1.05"
