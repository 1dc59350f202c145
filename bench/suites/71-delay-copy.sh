#!/usr/bin/env bash
# Checking over a slow network: copying a mailbox of 1,000 messages of 4 KB from Dovecot
# inside a network namespace whose every round trip is made longer by 0 and by 50 ms
# (tests/e2e/lib.sh e2e_delay, a userspace packet delay, as the kernel may lack netem).
#   - zelvapost-cli check --copy all (header phase, then the transfer into the store);
#   - mpop (keep on, into a maildir), which pipelines its POP3 commands;
#   - curl, one RETR per message on one connection (pop3://host/[1-N]).
# Wall time of the whole command, median of $runs runs per delay, the three taking turns.
# Environment: ZP_BENCH_RUNS (default 3), ZP_BENCH_POP_COUNT (default 1000), ZP_BENCH_DELAYS
# (added round trip in ms, default "0 50"). Needs root.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
source "$root/tests/e2e/lib.sh"
runs=${ZP_BENCH_RUNS:-3}
count=${ZP_BENCH_POP_COUNT:-1000}
delays=${ZP_BENCH_DELAYS:-0 50}
build=${ZP_BUILD:-$root/build/bench}
cli=$build/src/cli/zelvapost-cli
export E2E_NET_DELAY=$build/bench/net_delay
what="copy $count messages of 4 KB from Dovecot (check --copy all)"

rc=0
e2e_check_env || rc=$?
if [ "$rc" = 0 ]; then
  for p in iptables mpop curl "$E2E_NET_DELAY"; do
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
e2e_hosts "127.0.0.110 pop.test"
e2e_start_pop 127.0.0.110 bench:bench
e2e_mailbox bench --many "$count" --many-kb 4
e2e_wait --timeout 60 tcp:127.0.0.110:110
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p -m 700 "$ZELVAPOST_HOME" "$XDG_CONFIG_HOME"
printf 'bench' >"$E2E_DIR/pop.pass"
conf="$E2E_DIR/mpoprc"
printf '%s\n' "account bench" "host 127.0.0.110" "port 110" "tls off" "auth user" "user bench" \
  "password bench" "keep on" "delivery maildir $E2E_DIR/mpop-box" \
  "uidls_file $E2E_DIR/mpop-uidls" >"$conf"
chmod 600 "$conf"

ours_run() {
  # A fresh store each run, so that every message is written (a message already stored is
  # recognised and not written again).
  rm -rf "$ZELVAPOST_HOME/Messages/bench"
  wall_rss e2e_in "$cli" check --server pop.test --security none --user bench \
    --password-file "$E2E_DIR/pop.pass" --account bench --copy all | awk '{ print $1 }'
  got=$(find "$ZELVAPOST_HOME/Messages/bench" -name '*.eml' | wc -l)
  [ "$got" = "$count" ] || fail "check: $got of $count messages stored"
}
mpop_run() {
  rm -rf "$E2E_DIR/mpop-box" "$E2E_DIR/mpop-uidls"
  mkdir -p "$E2E_DIR/mpop-box"/{cur,new,tmp}
  wall_rss e2e_in mpop --file="$conf" --quiet bench | awk '{ print $1 }'
  got=$(find "$E2E_DIR/mpop-box/new" -type f | wc -l)
  [ "$got" = "$count" ] || fail "mpop: $got of $count messages"
}
curl_run() {
  rm -rf "$E2E_DIR/curl-box"
  mkdir -p "$E2E_DIR/curl-box"
  wall_rss e2e_in curl -sS --user bench:bench "pop3://127.0.0.110/[1-$count]" \
    -o "$E2E_DIR/curl-box/#1" | awk '{ print $1 }'
  got=$(find "$E2E_DIR/curl-box" -type f -size +3k | wc -l)
  [ "$got" = "$count" ] || fail "curl: $got of $count messages"
}

for delay in $delays; do
  e2e_delay "$delay"
  rtt=$(e2e_rtt 127.0.0.110:110)
  echo "71-delay-copy: $delay ms added, measured TCP connect round trip $rtt ms" >&2
  row "round trip inside the namespace with $delay ms added (TCP connect, median of 5)" \
    "$rtt ms" "-" "-" "-" "$delay ms plus loopback"
  ours=() mp=() cu=()
  for i in $(seq "$runs"); do
    ours+=("$(ours_run)")
    mp+=("$(mpop_run)")
    cu+=("$(curl_run)")
    echo "71-delay-copy: $delay ms run $i: zelvapost-cli ${ours[-1]} s, mpop ${mp[-1]} s, curl ${cu[-1]} s" >&2
  done
  e2e_delay_alive || fail "the packet delay stopped during the $delay ms runs"
  ot=$(median "${ours[@]}") mt=$(median "${mp[@]}") ct=$(median "${cu[@]}")
  r=$(ratio "$ot" "$mt")
  goal="-"
  if [ "$delay" = 50 ]; then
    goal="<= 1.50 x mpop: $(awk -v r="$r" 'BEGIN { print (r <= 1.5) ? "met" : "NOT met" }')"
  fi
  row "$what, $delay ms added to each round trip (wall s, median of $runs)" "$ot s" \
    "mpop $(mpop --version | awk 'NR == 1 { print $3 }'), keep on, into a maildir" "$mt s" "$r" "$goal"
  row "the same, against one RETR per message" "$ot s" \
    "curl, pop3://host/[1-$count] on one connection" "$ct s" "$(ratio "$ot" "$ct")" "-"
done
e2e_delay 0
