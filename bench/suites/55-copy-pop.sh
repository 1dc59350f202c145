#!/usr/bin/env bash
# Copying a whole mailbox of 1,000 small messages from Dovecot (inside a network namespace,
# tests/e2e/lib.sh): `zelvapost-cli check --copy all` (header phase, then the transfer's
# listings, the RETRs pipelined and the store's batched synced writes) against Debian's mpop
# retrieving the same
# mailbox into a maildir (keep on, so the mailbox stays). Wall time of the whole command,
# median of $runs, the two taking turns. Needs root.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
runs=${ZP_BENCH_RUNS:-5}
count=${ZP_BENCH_POP_COUNT:-1000}
build=${ZP_BUILD:-$root/build/bench}
cli=$build/src/cli/zelvapost-cli
what="copy $count small messages from Dovecot into the store"

source "$root/tests/e2e/lib.sh"
rc=0
e2e_check_env || rc=$?
if [ "$rc" != 0 ]; then
  row "$what" "skipped" "-" "-" "-" "$E2E_SKIP_REASON"
  exit 0
fi
if ! command -v mpop >/dev/null; then
  row "$what" "skipped" "mpop" "-" "-" "mpop missing (bash tools/deps.sh installs it)"
  exit 0
fi
e2e_begin
e2e_hosts "127.0.0.110 pop.test"
e2e_start_pop 127.0.0.110 bench:bench
# The mailbox: $count small messages instead of the fixtures.
"$E2E_PY" - "$E2E_POP_DIR/mail/bench" "$count" <<'PY'
import os, shutil, sys
box, count = sys.argv[1], int(sys.argv[2])
for sub in ("cur", "new", "tmp"):
    shutil.rmtree(os.path.join(box, sub), ignore_errors=True)
    os.makedirs(os.path.join(box, sub))
for f in os.listdir(box):
    if f.startswith("dovecot"):
        os.remove(os.path.join(box, f))
for i in range(count):
    body = "".join("line %d of message %d, some words to fill it\n" % (j, i) for j in range(30))
    text = ("From: Bench <bench@example.test>\nTo: zelva@pop.test\nSubject: message %d\n"
            "Date: Tue, 15 Dec 2026 12:00:00 +0000\nMessage-ID: <m%d@example.test>\n\n%s"
            % (i, i, body))
    with open(os.path.join(box, "new", "%010d.M%d.bench" % (1700000000 + i, i)), "w") as f:
        f.write(text)
for d, _, files in os.walk(box):
    os.chown(d, 65534, 65534)
    for f in files:
        os.chown(os.path.join(d, f), 65534, 65534)
PY
e2e_wait --timeout 60 tcp:127.0.0.110:110
export ZELVAPOST_HOME="$E2E_DIR/home" XDG_CONFIG_HOME="$E2E_DIR/home/config"
mkdir -p -m 700 "$ZELVAPOST_HOME" "$XDG_CONFIG_HOME"
printf 'bench' >"$E2E_DIR/pop.pass"
conf="$E2E_DIR/mpoprc"
{
  echo "account bench"
  echo "host 127.0.0.110"
  echo "port 110"
  echo "tls off"
  echo "auth user"
  echo "user bench"
  echo "password bench"
  echo "keep on"
  echo "delivery maildir $E2E_DIR/mpop-box"
  echo "uidls_file $E2E_DIR/mpop-uidls"
} >"$conf"
chmod 600 "$conf"

ours_t=() mpop_t=()
for i in $(seq "$runs"); do
  rm -rf "$E2E_DIR/mpop-box" "$E2E_DIR/mpop-uidls"
  mkdir -p "$E2E_DIR/mpop-box"/{cur,new,tmp}
  mpop_t+=("$(wall_rss e2e_in mpop --file="$conf" --quiet bench | awk '{ print $1 }')")
  got=$(find "$E2E_DIR/mpop-box/new" -type f | wc -l)
  [ "$got" = "$count" ] || fail "mpop run $i: $got of $count messages"
  # A fresh store each run, so that every message is written (a message already stored is
  # recognised and not written again).
  rm -rf "$ZELVAPOST_HOME/Messages/bench"
  ours_t+=("$(wall_rss e2e_in "$cli" check --server pop.test --security none --user bench \
    --password-file "$E2E_DIR/pop.pass" --account bench --copy all | awk '{ print $1 }')")
  got=$(find "$ZELVAPOST_HOME/Messages/bench" -name '*.eml' | wc -l)
  [ "$got" = "$count" ] || fail "check run $i: $got of $count messages stored"
done
ot=$(median "${ours_t[@]}") mt=$(median "${mpop_t[@]}")
row "$what (wall s, median of $runs)" "$ot s" "mpop, keep on, into a maildir" "$mt s" \
  "$(ratio "$ot" "$mt")" "-"
