#!/usr/bin/env bash
# One message to 2,000 recipients spread over 200 domains (b001.test ... b200.test, ten
# recipients each) through the real peers in a network namespace (tests/e2e/lib.sh): dnsmasq
# answers the MX queries, every exchanger is the fast SMTP sink (which offers PIPELINING).
# zelvapost-cli send does the whole delivery (200 MX lookups, 200 SMTP sessions), once with
# one session at a time (--parallel 1) and once with 8 at once (--parallel 8). The peer is python3
# smtplib doing the same 200 sessions (EHLO, MAIL, ten RCPT, DATA, QUIT) to the sink with the
# exchanger already known: it does no DNS lookups, so it is a floor for the SMTP part alone.
# Wall time of the whole command, median of $runs runs, the two taking turns.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
source "$root/tests/e2e/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
cli=${ZP_BUILD:-$root/build/bench}/src/cli/zelvapost-cli
domains=200
per=10
what="send one message to $((domains * per)) recipients over $domains domains through dnsmasq and SMTP"

rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "$what" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.53 ns.test"
e2e_resolv 127.0.0.53
e2e_dns_bench_domains $domains 127.0.0.20 # b001.test ... b200.test, all on the sink
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 127.0.0.20:25 --pipelining
e2e_wait --timeout 60 dns:127.0.0.53:53:b200.test tcp:127.0.0.20:25
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p "$XDG_CONFIG_HOME"

body="$E2E_DIR/body.txt"
echo "One message to many domains." >"$body"
# Our recipients: the first in To, the rest in Bcc (envelope only), as a mass mailing goes.
args=(send --from "Bench Sender <bench@zelva.test>" --subject "Bench message" --body-file "$body"
  --ns1 ns.test --ns2 ns.test --no-dns-warn --bucket 99)
for d in $(seq -f '%03g' 1 $domains); do
  for r in $(seq -f '%02g' 1 $per); do
    if [ "$d$r" = 00101 ]; then args+=(--to "r$r@b$d.test"); else args+=(--bcc "r$r@b$d.test"); fi
  done
done

peer="$E2E_DIR/fanout.py"
cat >"$peer" <<'PY'
import smtplib, sys
domains, per = int(sys.argv[1]), int(sys.argv[2])
msg = (b"From: Bench Sender <bench@zelva.test>\r\n"
       b"To: r01@b001.test\r\n"
       b"Subject: Bench message\r\n"
       b"Date: Tue, 15 Dec 2026 12:00:00 +0000\r\n"
       b"Message-ID: <fanout@zelva.test>\r\n"
       b"MIME-Version: 1.0\r\n"
       b"Content-Type: text/plain; charset=us-ascii\r\n"
       b"Content-Transfer-Encoding: 7bit\r\n"
       b"\r\n"
       b"One message to many domains.\r\n")
for d in range(1, domains + 1):
    rcpts = ["r%02d@b%03d.test" % (r, d) for r in range(1, per + 1)]
    with smtplib.SMTP("127.0.0.20", 25, local_hostname="bench.zelva.test") as s:
        s.sendmail("bench@zelva.test", rcpts, msg)
PY

# check_sink SKIP WHO: the events after the first SKIP data events must be $domains messages,
# one per domain, with $per recipients each.
events="$E2E_DIR/sink/events.jsonl"
check_sink() {
  python3 - "$events" "$1" $domains $per <<'PY' || fail "$2: the sink did not take in one message per domain"
import json, sys
path, skip, domains, per = sys.argv[1], *map(int, sys.argv[2:])
data = [e for e in map(json.loads, open(path)) if e["event"] == "data"][skip:]
doms = sorted({r.split("@")[1] for e in data for r in e["rcpts"]})
ok = len(data) == domains and len(doms) == domains and all(len(e["rcpts"]) == per for e in data)
if not ok:
    print("%d messages, %d domains, recipients per message %s" % (len(data), len(doms),
          sorted({len(e["rcpts"]) for e in data})), file=sys.stderr)
sys.exit(0 if ok else 1)
PY
}

ours=() ours8=() theirs=()
for i in $(seq "$runs"); do
  ours+=("$(wall_rss e2e_in "$cli" "${args[@]}" --parallel 1 | awk '{ print $1 }')")
  check_sink $(((3 * i - 3) * domains)) "send run $i"
  ours8+=("$(wall_rss e2e_in "$cli" "${args[@]}" --parallel 8 | awk '{ print $1 }')")
  check_sink $(((3 * i - 2) * domains)) "send run $i, 8 sessions"
  theirs+=("$(wall_rss e2e_in "$E2E_PY" "$peer" $domains $per | awk '{ print $1 }')")
  check_sink $(((3 * i - 1) * domains)) "smtplib run $i"
done
ot=$(median "${ours[@]}") o8=$(median "${ours8[@]}") pt=$(median "${theirs[@]}")
ms() { awk -v s="$1" -v n=$domains 'BEGIN { printf "%.1f", s * 1000 / n }'; }
row "$what, 1 session at a time (wall s, median of $runs)" "$ot s" "python3 smtplib, same 200 sessions, exchanger pre-resolved (no DNS)" \
  "$pt s" "$(ratio "$ot" "$pt")" "-"
row "the same per domain (MX lookup + SMTP session, wall ms)" "$(ms "$ot") ms" \
  "python3 smtplib, SMTP session only" "$(ms "$pt") ms" "$(ratio "$ot" "$pt")" "-"
row "$what, 8 sessions at once (wall s, median of $runs)" "$o8 s" "python3 smtplib, as above" \
  "$pt s" "$(ratio "$o8" "$pt")" "-"
row "8 sessions at once against 1 (wall)" "$o8 s" "zelvapost-cli --parallel 1, same run" \
  "$ot s" "$(ratio "$o8" "$ot")" "-"
