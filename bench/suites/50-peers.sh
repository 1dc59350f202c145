#!/usr/bin/env bash
# ZelvaPost against real local peers in a network namespace (tests/e2e/lib.sh): an SMTP sink,
# Dovecot holding a 50 MB message, dnsmasq with 200 test domains. Each row compares a
# zelvapost-cli run with an independent client doing the same work on the same input; the
# ZelvaPost figure reads "pending" until zelvapost-cli has the subcommand.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
source "$root/tests/e2e/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
cli=${ZP_BUILD:-$root/build/bench}/src/cli/zelvapost-cli

rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "real peers (SMTP, POP3, DNS)" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi

e2e_begin
e2e_hosts "127.0.0.53 ns.test" "127.0.0.110 pop.test"
e2e_resolv 127.0.0.53
e2e_dns_bench_domains 200 127.0.0.20 # b001.test ... b200.test, all on the sink
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 127.0.0.20:25
e2e_start_pop 127.0.0.110 bench:bench:50
e2e_wait --timeout 60 dns:127.0.0.53:53:b200.test tcp:127.0.0.20:25 tcp:127.0.0.110:110

export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p "$XDG_CONFIG_HOME"

# Inputs: a 50 MiB attachment, and the message that carries it, encoded once for the peer.
big="$E2E_DIR/attachment-50M.bin"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$big"
body="$E2E_DIR/body.txt"
echo "A large attachment follows." >"$body"
encoded="$E2E_DIR/message-50M.eml"
"$E2E_PY" "$E2E_LIB_DIR/peers.py" compose --attach "$big" --to r1@b001.test --out "$encoded"

# Median wall time in seconds of RUNS runs of a command inside the namespace.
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

has_subcommand() {
  [ -x "$cli" ] && "$cli" "$1" --help 2>/dev/null | grep -q "zelvapost-cli\S* $1\b"
}

# compare MEASUREMENT GOAL PEER-NAME ZP-ARRAY PEER-ARRAY: one table row; the arrays hold the
# zelvapost-cli arguments (subcommand first) and the peer's command line.
compare() {
  local what=$1 goal=$2 peer_name=$3
  local -n zp_args=$4 peer_cmd=$5
  local peer ours="pending" ratio_text="-"
  peer=$(median_time "${peer_cmd[@]}")
  if has_subcommand "${zp_args[0]}"; then
    ours=$(median_time "$cli" "${zp_args[@]}")
    ratio_text=$(ratio "$ours" "$peer")
    ours="$ours s"
  fi
  row "$what" "$ours" "$peer_name" "$peer s" "$ratio_text" "$goal"
}

# Sending: ZelvaPost encodes and sends; curl sends the same message already encoded.
smtp_zp=(send --from "Bench Sender <bench@zelva.test>" --to r1@b001.test --subject "Bench message"
  --body-file "$body" --attach "$big" --ns1 ns.test --ns2 ns.test --no-dns-warn)
smtp_peer=(curl -sS --fail smtp://127.0.0.20 --mail-from bench@zelva.test --mail-rcpt r1@b001.test
  --upload-file "$encoded")
compare "send a message with a 50 MB attachment to a local SMTP sink" "within 1.3x of curl" \
  "curl smtp://" smtp_zp smtp_peer
sunk=$(grep '"event": "data"' "$E2E_DIR/sink/events.jsonl" | tail -n 1 | sed 's/.*"size": \([0-9]*\).*/\1/')
[ "$sunk" = "$(stat -c %s "$encoded")" ] ||
  echo "50-peers: the sink received $sunk bytes of a $(stat -c %s "$encoded")-byte message" >&2

# Retrieving into the store (ZelvaPost) or into a file (curl); "copy" keeps the message on the
# server, so every run reads the same one.
pop_pass="$E2E_DIR/pop.pass"
printf 'bench' >"$pop_pass"
pop_zp=(check --server pop.test --user bench --password-file "$pop_pass" --account bench
  --copy 1)
pop_peer=(curl -sS --fail -u bench:bench pop3://127.0.0.110/1 -o "$E2E_DIR/curl-retr.eml")
compare "retrieve a 50 MB message from Dovecot" "within 1.3x of curl" "curl pop3://" pop_zp pop_peer
listed=$(e2e_in curl -sS -u bench:bench pop3://127.0.0.110/ | tr -d "\r" | awk '$1 == 1 { print $2 }')
[ "$listed" = "$(stat -c %s "$E2E_DIR/curl-retr.eml")" ] ||
  echo "50-peers: curl retrieved $(stat -c %s "$E2E_DIR/curl-retr.eml") bytes, LIST says $listed" >&2
