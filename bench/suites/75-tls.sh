#!/usr/bin/env bash
# TLS against curl, inside a network namespace (tests/e2e/lib.sh) with a CA made by the run:
#   - a message with a 50 MB attachment sent over STARTTLS to the fast SMTP sink (which offers
#     STARTTLS with the run's certificate): zelvapost-cli send (MX lookup, encoding, SMTP) against
#     `curl --ssl-reqd smtp://` sending the same message already encoded;
#   - the 50 MB message retrieved over POP3S from Dovecot (ssl = required, port 995):
#     zelvapost-cli check --security tls --copy 1 (header phase, RETR, store with fsync) against
#     `curl pop3s://` RETR into a file;
#   - the extra time of a TLS session setup over a plain one on loopback: a one-line message
#     sent with STARTTLS and without (same sink), and a header phase of a one-message mailbox
#     over POP3S and in the clear (two Dovecots with the same mailbox), for both programs.
# Wall time of the whole command, median of $runs runs, the clients taking turns.
# Environment: ZP_BENCH_RUNS (default 5), ZP_BENCH_TLS_MB (default 50). Needs root.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
source "$root/tests/e2e/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
mb=${ZP_BENCH_TLS_MB:-50}
build=${ZP_BUILD:-$root/build/bench}
cli=$build/src/cli/zelvapost-cli

rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "TLS: $mb MB over STARTTLS and POP3S against curl" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
pki="$E2E_DIR/pki"
e2e_tls_pki "$pki" tls.test
e2e_hosts "127.0.0.53 ns.test" "127.0.0.110 pop.test" "127.0.0.111 tls.test"
e2e_resolv 127.0.0.53
e2e_dns_domain tls.test 127.0.0.111 # mx1.tls.test
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 127.0.0.111:25 --pipelining \
  --tls-cert "$pki/server.crt" --tls-key "$pki/server.key"
e2e_start_pop 127.0.0.110 bench:bench
e2e_start_pops 127.0.0.111 "$pki/server.crt" "$pki/server.key" bench:bench
e2e_wait --timeout 60 dns:127.0.0.53:53:tls.test tcp:127.0.0.111:25 tcp:127.0.0.110:110 \
  tcp:127.0.0.111:110
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p -m 700 "$ZELVAPOST_HOME" "$XDG_CONFIG_HOME"
printf 'bench' >"$E2E_DIR/pop.pass"
# ZelvaPost trusts the run's CA through OpenSSL's SSL_CERT_FILE, curl through --cacert.
trust=(env SSL_CERT_FILE="$pki/ca.crt")
pops_box="$E2E_DIR/pops/mail/bench"

events="$E2E_DIR/sink/events.jsonl"
# last_data FIELD: FIELD of the last message the sink took in.
last_data() {
  python3 - "$events" "$1" <<'PY'
import json, sys
data = [e for e in map(json.loads, open(sys.argv[1])) if e["event"] == "data"]
print(data[-1][sys.argv[2]] if data else "none")
PY
}
messages() { grep -c '"event": "data"' "$events" || true; }
# sent WHO N TLS: the sink holds N messages, the last one came over TLS (True) or not (False).
sent() {
  [ "$(messages)" = "$2" ] || fail "$1: the sink has $(messages) messages, not $2"
  [ "$(last_data tls)" = "$3" ] || fail "$1: the message came with tls=$(last_data tls), not $3"
}
# send_ours TLS BODY [ATTACHMENT]: zelvapost-cli send to r1@tls.test; "$trust_ours" (empty for
# the system's store) names the CA bundle OpenSSL loads.
trust_ours=("${trust[@]}")
send_ours() {
  local extra=()
  [ -z "${3:-}" ] || extra=(--attach "$3")
  wall_rss e2e_in "${trust_ours[@]}" "$cli" send --from "Bench Sender <bench@zelva.test>" \
    --to r1@tls.test --subject "Bench message" --body-file "$2" "${extra[@]}" --ns1 ns.test \
    --ns2 ns.test --no-dns-warn --helo bench.zelva.test --tls "$1" | awk '{ print $1 }'
}
send_curl() { # opportunistic|off MESSAGE
  local tls=()
  [ "$1" = off ] || tls=(--ssl-reqd --cacert "$pki/ca.crt")
  wall_rss e2e_in curl -sS --fail "${tls[@]}" smtp://tls.test --mail-from bench@zelva.test \
    --mail-rcpt r1@tls.test --upload-file "$2" | awk '{ print $1 }'
}
n=0
checked() { # WHO TLS: one more message in the sink, over TLS or not
  n=$((n + 1))
  sent "$1" $n "$2"
}

# 1. Session setup, as the median of paired differences (each run: the plain session, then
# the TLS one right after it, so that slow drifts of the machine's load cancel out). Both
# programs trust the run's CA file alone; the third row shows what loading the system's CA
# bundle instead (zelvapost-cli's default) adds.
setup_runs=${ZP_BENCH_TLS_SETUP_RUNS:-$((4 * runs))}
small="$E2E_DIR/small.txt"
echo "One line." >"$small"
small_msg="$E2E_DIR/small.eml"
printf '%s\r\n' "From: bench@zelva.test" "To: r1@tls.test" "Subject: Bench message" "" "One line." >"$small_msg"
# diff_ms A B: (B - A) in ms
diff_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) * 1000 }'; }
declare -A d plain
for i in $(seq "$setup_runs"); do
  a=$(send_ours off "$small"); checked "send --tls off run $i" False
  b=$(send_ours opportunistic "$small"); checked "send STARTTLS run $i" True
  d[ours]+=" $(diff_ms "$a" "$b")" plain[ours]+=" $a"
  trust_ours=()
  b=$(send_ours opportunistic "$small"); checked "send STARTTLS, system CA store, run $i" True
  trust_ours=("${trust[@]}")
  d[sys]+=" $(diff_ms "$a" "$b")"
  a=$(send_curl off "$small_msg"); checked "curl smtp:// run $i" False
  b=$(send_curl opportunistic "$small_msg"); checked "curl --ssl-reqd run $i" True
  d[curl]+=" $(diff_ms "$a" "$b")" plain[curl]+=" $a"
done
ours_ms=$(median ${d[ours]}) curl_ms=$(median ${d[curl]})
row "TLS setup cost, SMTP: a one-line message with STARTTLS minus in the clear (wall ms, median of $setup_runs paired runs; plain session $(median ${plain[ours]}) s)" \
  "$ours_ms ms" "curl --ssl-reqd smtp:// minus smtp:// (plain $(median ${plain[curl]}) s)" "$curl_ms ms" \
  "$(ratio "$ours_ms" "$curl_ms")" "-"
row "the same, zelvapost-cli loading the system's CA bundle (its default) instead of the run's CA" \
  "$(median ${d[sys]}) ms" "curl, the run's CA" "$curl_ms ms" "$(ratio "$(median ${d[sys]})" "$curl_ms")" "-"

# 2. POP3 session setup: the header phase of a one-message mailbox, POP3S against the clear
# (two Dovecots, the same mailbox), paired in the same way.
e2e_mailbox bench --many 1 --many-kb 4
"$E2E_PY" "$E2E_LIB_DIR/peers.py" mailbox "$pops_box" --owner 65534:65534 --many 1 --many-kb 4
for i in $(seq "$setup_runs"); do
  a=$(wall_rss e2e_in "$cli" check --server pop.test --security none --user bench \
    --password-file "$E2E_DIR/pop.pass" --account bench --list | awk '{ print $1 }')
  b=$(wall_rss e2e_in "${trust[@]}" "$cli" check --server tls.test --security tls \
    --user bench --password-file "$E2E_DIR/pop.pass" --account bench --list | awk '{ print $1 }')
  d[pop]+=" $(diff_ms "$a" "$b")" plain[pop]+=" $a"
  a=$(wall_rss e2e_in curl -sS --fail -u bench:bench pop3://pop.test/ | awk '{ print $1 }')
  b=$(wall_rss e2e_in curl -sS --fail --cacert "$pki/ca.crt" -u bench:bench pop3s://tls.test/ |
    awk '{ print $1 }')
  d[popcurl]+=" $(diff_ms "$a" "$b")" plain[popcurl]+=" $a"
done
ours_ms=$(median ${d[pop]}) curl_ms=$(median ${d[popcurl]})
row "TLS setup cost, POP3: list a one-message mailbox over POP3S minus in the clear (wall ms, median of $setup_runs paired runs; plain session $(median ${plain[pop]}) s)" \
  "$ours_ms ms" "curl pop3s:// minus pop3:// (plain $(median ${plain[popcurl]}) s)" "$curl_ms ms" \
  "$(ratio "$ours_ms" "$curl_ms")" "-"

# 3. The big message over STARTTLS.
big="$E2E_DIR/attachment-${mb}M.bin"
head -c $((mb * 1024 * 1024)) /dev/urandom >"$big"
body="$E2E_DIR/body.txt"
echo "A large attachment follows." >"$body"
encoded="$E2E_DIR/message-${mb}M.eml"
"$E2E_PY" "$E2E_LIB_DIR/peers.py" compose --attach "$big" --to r1@tls.test --out "$encoded"
encoded_size=$(stat -c %s "$encoded")
ours=() theirs=()
for i in $(seq "$runs"); do
  theirs+=("$(send_curl opportunistic "$encoded")")
  checked "curl $mb MB run $i" True
  [ "$(last_data size)" = "$encoded_size" ] ||
    fail "curl run $i: the sink took in $(last_data size) bytes of $encoded_size"
  ours+=("$(send_ours opportunistic "$body" "$big")")
  checked "send $mb MB run $i" True
  diff=$(($(last_data size) - encoded_size))
  [ "${diff#-}" -lt 16384 ] ||
    fail "send run $i: the sink took in $(last_data size) bytes, curl's encoding is $encoded_size"
done
ot=$(median "${ours[@]}") ct=$(median "${theirs[@]}")
r=$(ratio "$ot" "$ct")
row "send a message with a $mb MB attachment over STARTTLS (wall s, median of $runs)" "$ot s" \
  "curl --ssl-reqd smtp://, same message pre-encoded" "$ct s" "$r" \
  "<= 1.20 x curl: $(awk -v r="$r" 'BEGIN { print (r <= 1.2) ? "met" : "NOT met" }')"

# 4. The big message over POP3S.
"$E2E_PY" "$E2E_LIB_DIR/peers.py" mailbox "$pops_box" --owner 65534:65534 --bench-mb "$mb"
curl_out="$E2E_DIR/curl.eml"
ours=() theirs=()
for i in $(seq "$runs"); do
  theirs+=("$(wall_rss e2e_in curl -sS --fail --cacert "$pki/ca.crt" -u bench:bench \
    pop3s://tls.test/1 -o "$curl_out" | awk '{ print $1 }')")
  # The store names a message after its UIDL: empty it so that every run writes the file anew.
  rm -rf "$ZELVAPOST_HOME/Messages/bench"
  ours+=("$(wall_rss e2e_in "${trust[@]}" "$cli" check --server tls.test --security tls \
    --user bench --password-file "$E2E_DIR/pop.pass" --account bench --copy 1 | awk '{ print $1 }')")
  stored=$(find "$ZELVAPOST_HOME/Messages/bench" -name '*.eml' | wc -l)
  [ "$stored" = 1 ] || fail "check run $i: the store holds $stored messages"
done
listed=$(e2e_in curl -sS --cacert "$pki/ca.crt" -u bench:bench pop3s://tls.test/ | tr -d "\r" |
  awk '$1 == 1 { print $2 }')
got=$(stat -c %s "$curl_out")
[ "$got" = "$listed" ] || fail "curl retrieved $got bytes, LIST says $listed"
for f in "$ZELVAPOST_HOME"/Messages/bench/*.eml; do
  [ "$(stat -c %s "$f")" -ge "$got" ] || fail "$f holds $(stat -c %s "$f") bytes, curl $got"
done
ot=$(median "${ours[@]}") ct=$(median "${theirs[@]}")
r=$(ratio "$ot" "$ct")
row "retrieve a $mb MB message over POP3S into the store (wall s, median of $runs)" "$ot s" \
  "curl pop3s:// RETR to a file" "$ct s" "$r" \
  "<= 1.20 x curl: $(awk -v r="$r" 'BEGIN { print (r <= 1.2) ? "met" : "NOT met" }')"
