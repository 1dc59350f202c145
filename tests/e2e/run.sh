#!/usr/bin/env bash
# End-to-end run: starts the real peers in a fresh network namespace and runs cases.py inside it.
# Usage: tests/e2e/run.sh PATH-OF-zelvapost-cli [--only TEXT]
# Exit status: 0 all cases passed, 1 a case failed, 77 skipped (not root, no namespaces).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "${1:?usage: run.sh PATH-OF-zelvapost-cli [--only TEXT]}")
shift
source "$here/lib.sh"

e2e_require_env /usr/sbin/postfix

e2e_begin
started=$(date +%s%N)

# The address plan; cases.py holds the same one.
e2e_hosts "127.0.0.53 ns.test" "127.0.0.54 silent.test" "127.0.0.110 pop.test" \
  "127.0.0.111 pops.test"
e2e_resolv 127.0.0.53
e2e_dns_domain alpha.test 127.0.0.10
e2e_dns_domain beta.test 127.0.0.11
e2e_dns_domain gamma.test 127.0.0.13 127.0.0.12 # nothing listens on .13
e2e_dns_domain nomx.test - 127.0.0.14
e2e_dns_domain tls.test 127.0.0.15 # offers STARTTLS
e2e_dns_domain pf.test 127.0.0.16      # Postfix, STARTTLS offered
e2e_dns_domain pfplain.test 127.0.0.17 # the same Postfix without TLS
e2e_dns_domain relay.test 127.0.0.18   # the same Postfix as a relay: submission with SMTP AUTH
# IPv6: six.test's exchanger has an IPv6 address only; dual.test's has an IPv6 address where
# nothing listens (refused) and the IPv4 address of the alpha.test receiver.
ip -n "$E2E_NS" -6 addr add fd00:e2e::20/128 dev lo nodad
ip -n "$E2E_NS" -6 addr add fd00:e2e::21/128 dev lo nodad
e2e_dns_domain six.test fd00:e2e::20
e2e_dns_domain dual.test fd00:e2e::21,127.0.0.10
# DKIM: an RSA and an Ed25519 key made by the program itself, their records and the SPF and
# DMARC records of zelva.test (the senders' domain) published by dnsmasq, where the verifier in
# cases.py reads them; alpha.test publishes none of them. Long TXT values go in as several
# strings of at most 255 octets.
mkdir -p "$E2E_DIR/dkim"
if "$cli" dkim --help >/dev/null 2>&1; then
  for type in rsa ed25519; do
    out=$("$cli" dkim keygen --type "$type" --domain zelva.test --selector "e2e$type" \
      --out "$E2E_DIR/dkim/$type.pem")
    strings=$("$E2E_PY" -c 'import sys; v = sys.argv[1]
print(",".join("\"%s\"" % v[i:i + 255] for i in range(0, len(v), 255)))' "$(sed -n 2p <<<"$out")")
    echo "txt-record=$(sed -n 1p <<<"$out"),$strings" >>"$E2E_DIR/dns.records"
  done
  echo 'txt-record=zelva.test,"v=spf1 ip4:127.0.0.0/8 -all"' >>"$E2E_DIR/dns.records"
  echo 'txt-record=_dmarc.zelva.test,"v=DMARC1; p=reject"' >>"$E2E_DIR/dns.records"
fi
e2e_start_dns 127.0.0.53
e2e_start_silent_dns 127.0.0.54
# TLS peers: a certificate for pops.test and mx1.pf.test from a CA made now (the aiosmtpd
# exchanger uses it too).
e2e_tls_pki "$E2E_DIR/pki" pops.test mx1.pf.test mx1.relay.test
e2e_start_smtp "$E2E_DIR/smtp" \
  --listen 127.0.0.10:25 --listen 127.0.0.11:25 --listen 127.0.0.12:25 --listen 127.0.0.14:25 \
  --listen 127.0.0.15:25 --starttls 127.0.0.15:25 --listen fd00:e2e::20:25 \
  --tls-cert "$E2E_DIR/pki/server.crt" --tls-key "$E2E_DIR/pki/server.key" \
  --reject reject@alpha.test --defer defer@alpha.test
e2e_start_pop 127.0.0.110 zelva:secret
e2e_start_pops 127.0.0.111 "$E2E_DIR/pki/server.crt" "$E2E_DIR/pki/server.key" zelva:secret
# Mail through the relay goes to r1.test, r2.test and r3.test: names no name server knows, which
# only the relay can deliver (into the same maildir).
E2E_POSTFIX_PLAIN=127.0.0.17 E2E_POSTFIX_SUBMISSION=127.0.0.18 e2e_start_postfix 127.0.0.16 \
  "$E2E_DIR/pki/server.crt" "$E2E_DIR/pki/server.key" pf.test pfplain.test r1.test r2.test r3.test
export E2E_TLS_CA="$E2E_DIR/pki/ca.crt" E2E_TLS_PIN
e2e_wait --timeout 30 dns:127.0.0.53:53:alpha.test \
  tcp:127.0.0.10:25 tcp:127.0.0.11:25 tcp:127.0.0.12:25 tcp:127.0.0.14:25 tcp:127.0.0.15:25 \
  tcp:127.0.0.16:25 tcp:127.0.0.17:25 tcp:127.0.0.18:587 \
  tcp:127.0.0.110:110 tcp:127.0.0.111:110
echo "e2e: peers ready in $((($(date +%s%N) - started) / 1000000)) ms (namespace $E2E_NS)"

# Bounded so that the tear-down runs before any outer time-out; in the background so that a
# signal reaches the trap (and the tear-down stops the runner) at once.
status=0
e2e_in timeout --kill-after=10 600 "$E2E_PY" "$here/cases.py" --cli "$cli" --work "$E2E_DIR" "$@" &
runner=$!
E2E_PIDS+=("$runner")
wait "$runner" || status=$?
unset 'E2E_PIDS[-1]'
if [ "$status" != 0 ]; then
  for log in "$E2E_DIR"/*.log "$E2E_DIR/pop/dovecot.log" "$E2E_DIR/pops/dovecot.log" \
    "$E2E_DIR/postfix/postfix.log"; do
    [ -s "$log" ] && { echo "--- $log (last lines)"; tail -n 20 "$log"; }
  done
fi
exit "$status"
