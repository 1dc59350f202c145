#!/usr/bin/env bash
# Sending over a slow network: one message to 2 recipients in each of 200 domains
# (b001.test ..., MX records in dnsmasq, each domain's exchanger at its own address, all served
# by the fast SMTP sink, which announces PIPELINING and CHUNKING as Postfix does), inside a network
# namespace whose every round trip is made longer by 0 and by 50 ms (tests/e2e/lib.sh e2e_delay,
# a userspace packet delay, as the kernel may lack netem).
#   - zelvapost-cli send: the whole delivery (MX lookups, exchanger addresses, SMTP sessions);
#   - Postfix 3 as a sending MTA with its default delivery settings: the message injected with
#     sendmail, done when the sink holds every recipient's delivery;
#   - python3 smtplib as a naive client: per domain one MX query, the exchanger's address, one
#     SMTP session, one domain after the other.
# Wall time, median of $runs runs per delay, the three taking turns; zelvapost-cli at its default
# "Sessions at once" and at each count of ZP_BENCH_SESSIONS.
# Environment: ZP_BENCH_RUNS (default 3), ZP_BENCH_DOMAINS (default 200), ZP_BENCH_DELAYS
# (added round trip in ms, default "0 50"), ZP_BENCH_NAIVE (0 leaves the smtplib client out, whose
# runs take about two minutes at 50 ms; default 1), ZP_BENCH_SESSIONS (sessions at once given
# with --parallel, default "8 100": few, and the most allowed). Needs root.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
source "$root/tests/e2e/lib.sh"
runs=${ZP_BENCH_RUNS:-3}
domains=${ZP_BENCH_DOMAINS:-200}
delays=${ZP_BENCH_DELAYS:-0 50}
naive_runs=${ZP_BENCH_NAIVE:-1}
session_counts=${ZP_BENCH_SESSIONS:-8 100}
per=2
build=${ZP_BUILD:-$root/build/bench}
cli=$build/src/cli/zelvapost-cli
export E2E_NET_DELAY=$build/bench/net_delay
what="send one message to $((domains * per)) recipients in $domains domains (MX via dnsmasq, SMTP sinks)"

rc=0
e2e_check_env || rc=$?
if [ "$rc" = 0 ]; then
  for p in iptables /usr/sbin/sendmail /usr/lib/postfix/sbin/master "$E2E_NET_DELAY"; do
    command -v "$p" >/dev/null || {
      rc=2
      E2E_SKIP_REASON="missing $p (bash tools/deps.sh, then bench/run builds net_delay)"
    }
  done
fi
if [ "$rc" != 0 ]; then
  row "$what" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi

e2e_begin
e2e_hosts "127.0.0.53 ns.test"
e2e_resolv 127.0.0.53
# Domain n's exchanger at 127.1.x.y of its own, so that no client can reuse one domain's
# connection for another (Postfix caches connections by server address too).
mx_addr() { echo "127.1.$(($1 / 250)).$(($1 % 250 + 1))"; }
for n in $(seq "$domains"); do e2e_dns_domain "$(printf 'b%03d.test' "$n")" "$(mx_addr "$n")"; done
e2e_start_dns 127.0.0.53
e2e_start_sink "$E2E_DIR/sink" --listen 0.0.0.0:25 --pipelining --chunking
e2e_start_postfix_sender "$E2E_DIR/postfix"
e2e_wait --timeout 60 "dns:127.0.0.53:53:$(printf 'b%03d.test' "$domains")" "tcp:$(mx_addr "$domains"):25"
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p -m 700 "$ZELVAPOST_HOME" "$XDG_CONFIG_HOME"

rcpts=()
for n in $(seq -f '%03g' 1 "$domains"); do
  for r in $(seq "$per"); do rcpts+=("r$r@b$n.test"); done
done
body="$E2E_DIR/body.txt"
echo "One message to many domains." >"$body"
# The first recipient in To, the rest in Bcc (envelope only), as a mass mailing goes.
args=(send --from "Bench Sender <bench@zelva.test>" --subject "Bench message" --body-file "$body"
  --ns1 ns.test --ns2 ns.test --no-dns-warn --bucket 99 --helo bench.zelva.test --to "${rcpts[0]}")
for r in "${rcpts[@]:1}"; do args+=(--bcc "$r"); done
printf '%s\n' "${rcpts[@]}" >"$E2E_DIR/rcpts.txt"

msg="$E2E_DIR/message.eml"
printf '%s\r\n' "From: Bench Sender <bench@zelva.test>" "To: ${rcpts[0]}" "Subject: Bench message" \
  "Date: Tue, 15 Dec 2026 12:00:00 +0000" "Message-ID: <delay@zelva.test>" "MIME-Version: 1.0" \
  "Content-Type: text/plain; charset=us-ascii" "Content-Transfer-Encoding: 7bit" "" \
  "One message to many domains." >"$msg"

events="$E2E_DIR/sink/events.jsonl"
# Postfix: sendmail, then wait until the sink has logged every recipient after OFFSET (the size
# of the event log before the run); prints the wall time from the start of sendmail.
postfix_run() {
  e2e_in "$E2E_PY" - "$E2E_DIR/postfix/conf" "$msg" "$E2E_DIR/rcpts.txt" "$events" "$1" <<'PY'
import json, subprocess, sys, time
conf, msg, rcpts_file, events, offset = sys.argv[1:]
rcpts = open(rcpts_file).read().split()
t0 = time.monotonic()
with open(msg, "rb") as m:
    subprocess.run(["/usr/sbin/sendmail", "-C", conf, "-f", "bench@zelva.test", "-i", *rcpts],
                   stdin=m, check=True)
want, got, buf = set(rcpts), set(), b""
with open(events, "rb") as f:
    f.seek(int(offset))
    while got != want:
        chunk = f.read()
        if chunk:
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                e = json.loads(line)
                if e["event"] == "data":
                    got.update(e["rcpts"])
        elif time.monotonic() - t0 > 1800:
            sys.exit("Postfix: %d of %d recipients after 1800 s" % (len(got & want), len(want)))
        else:
            time.sleep(0.005)
print("%.3f" % (time.monotonic() - t0))
PY
}

# The naive client: for each domain in turn one MX query (UDP, to the namespace's name
# server), the exchanger's address from the system resolver, one smtplib session.
naive="$E2E_DIR/naive.py"
cat >"$naive" <<'PY'
import random, smtplib, socket, struct, sys

def name_at(data, i):
    labels = []
    while True:
        n = data[i]
        if n >= 0xC0:
            labels.append(name_at(data, ((n & 0x3F) << 8) | data[i + 1])[0])
            return ".".join(labels), i + 2
        i += 1
        if n == 0:
            return ".".join(labels), i
        labels.append(data[i:i + n].decode())
        i += n

def mx_lookup(server, domain):
    qid = random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(l)]) + l.encode() for l in domain.split(".")) + b"\0"
    q += struct.pack(">HH", 15, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(q, (server, 53))
        data = s.recv(4096)
    _, _, qd, an, _, _ = struct.unpack(">HHHHHH", data[:12])
    i = 12
    for _ in range(qd):
        i = name_at(data, i)[1] + 4
    mx = []
    for _ in range(an):
        i = name_at(data, i)[1]
        rtype, _, _, rdlen = struct.unpack(">HHIH", data[i:i + 10])
        i += 10
        if rtype == 15:
            mx.append((struct.unpack(">H", data[i:i + 2])[0], name_at(data, i + 2)[0]))
        i += rdlen
    return [h for _, h in sorted(mx)]

server, msg_file, rcpts_file = sys.argv[1:]
msg = open(msg_file, "rb").read()
by_domain = {}
for r in open(rcpts_file).read().split():
    by_domain.setdefault(r.split("@")[1], []).append(r)
for domain, rcpts in by_domain.items():
    host = mx_lookup(server, domain)[0]
    with smtplib.SMTP(socket.gethostbyname(host), 25, local_hostname="bench.zelva.test") as s:
        s.sendmail("bench@zelva.test", rcpts, msg)
PY

# check_sink OFFSET WHO: every recipient exactly once in the events after OFFSET.
check_sink() {
  python3 - "$events" "$1" "$E2E_DIR/rcpts.txt" <<'PY' || fail "$2: the sink did not get every recipient once"
import json, sys
events, offset, rcpts_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
want = sorted(open(rcpts_file).read().split())
with open(events, "rb") as f:
    f.seek(offset)
    got = sorted(r for line in f.read().splitlines() for e in [json.loads(line)]
                 if e["event"] == "data" for r in e["rcpts"])
if got != want:
    print("%d deliveries, %d distinct, %d wanted" % (len(got), len(set(got)), len(want)),
          file=sys.stderr)
    sys.exit(1)
PY
}
offset() { stat -c %s "$events"; }

for delay in $delays; do
  e2e_delay "$delay"
  rtt=$(e2e_rtt "$(mx_addr 1):25")
  echo "70-delay-send: $delay ms added, measured TCP connect round trip $rtt ms" >&2
  row "round trip inside the namespace with $delay ms added (TCP connect, median of 5)" \
    "$rtt ms" "-" "-" "-" "$delay ms plus loopback"
  ours=() pf=() py=()
  declare -A counted=()  # per session count, its times
  for i in $(seq "$runs"); do
    at=$(offset)
    ours+=("$(wall_rss e2e_in "$cli" "${args[@]}" | awk '{ print $1 }')")
    check_sink "$at" "$delay ms, zelvapost-cli run $i"
    line=""
    for n in $session_counts; do
      at=$(offset)
      t=$(wall_rss e2e_in "$cli" "${args[@]}" --parallel "$n" | awk '{ print $1 }')
      counted[$n]="${counted[$n]:-} $t"
      check_sink "$at" "$delay ms, zelvapost-cli --parallel $n run $i"
      line="$line, $n sessions $t s"
    done
    at=$(offset)
    pf+=("$(postfix_run "$at")")
    check_sink "$at" "$delay ms, Postfix run $i"
    if [ "$naive_runs" != 0 ]; then
      at=$(offset)
      py+=("$(wall_rss e2e_in "$E2E_PY" "$naive" 127.0.0.53 "$msg" "$E2E_DIR/rcpts.txt" | awk '{ print $1 }')")
      check_sink "$at" "$delay ms, smtplib run $i"
    else
      py+=("-")
    fi
    echo "70-delay-send: $delay ms run $i: zelvapost-cli ${ours[-1]} s (default$line), Postfix ${pf[-1]} s, smtplib ${py[-1]} s" >&2
  done
  e2e_delay_alive || fail "the packet delay stopped during the $delay ms runs"
  ot=$(median "${ours[@]}") pt=$(median "${pf[@]}")
  yt=$([ "$naive_runs" = 0 ] || median "${py[@]}")
  goal() {
    [ "$delay" = 50 ] || { echo "-"; return; }
    echo "<= 1.00 x Postfix: $(awk -v r="$1" 'BEGIN { print (r <= 1.0) ? "met" : "NOT met" }')"
  }
  peer="Postfix $(postconf -d -h mail_version 2>/dev/null), default delivery settings (sendmail until the sink has all)"
  r=$(ratio "$ot" "$pt")
  row "$what, $delay ms added to each round trip, the default sessions at once (wall s, median of $runs)" \
    "$ot s" "$peer" "$pt s" "$r" "$(goal "$r")"
  for n in $session_counts; do
    # shellcheck disable=SC2086 # the times, one word each
    nt=$(median ${counted[$n]})
    r=$(ratio "$nt" "$pt")
    row "the same, $n sessions at once (--parallel $n)" "$nt s" "$peer" "$pt s" "$r" "-"
  done
  unset counted
  [ "$naive_runs" = 0 ] || row "the same, against a naive client" "$ot s" \
    "python3 smtplib, MX query and session per domain one after another" "$yt s" \
    "$(ratio "$ot" "$yt")" "-"
done
e2e_delay 0
