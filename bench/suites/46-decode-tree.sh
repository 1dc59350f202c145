#!/usr/bin/env bash
# The message decoder on a message of 1,000 small parts nested five levels deep (multipart/mixed
# holding multipart/alternative and multipart/related, as mail from phones and desktop clients
# nests, with short texts, HTML, Base64 pictures and quoted-printable texts as leaves) against
# python3's email.parser parsing the same file and decoding every leaf's payload.
# Wall time in process (bench_decode: TmsMessage::LoadMessageFile), median of $runs runs.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
runs=${ZP_BENCH_TREE_RUNS:-51}
build=${ZP_BUILD:-$root/build/bench}
tmp=${ZP_BENCH_TMP:-/tmp}/decode-tree
rm -rf "$tmp"
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
msg="$tmp/tree.eml"

# Levels: the message (mixed) > 5 mixed > 5 alternative > 5 related > 8 leaves = 1,000 leaves.
python3 - "$msg" <<'PY'
import base64, sys
out = []
counter = [0]
def boundary():
    counter[0] += 1
    return "b%04d=_tree" % counter[0]
def leaf(i):
    k = i % 4
    if k == 0:
        return ["Content-Type: text/plain; charset=us-ascii", "", "Short text part %d." % i, "Second line."]
    if k == 1:
        return ["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable",
                "", "<p>Caf=C3=A9 part %d &amp; more</p>" % i]
    if k == 2:
        data = base64.b64encode(bytes(range(256)) * 2).decode()
        return ["Content-Type: image/png; name=\"pic%d.png\"" % i, "Content-ID: <pic%d@tree.test>" % i,
                "Content-Transfer-Encoding: base64", ""] + [data[j:j + 76] for j in range(0, len(data), 76)]
    return ["Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "",
            base64.b64encode(b"attachment %d bytes" % i).decode()]
n = [0]
def multipart(kind, children):
    b = boundary()
    lines = ["Content-Type: multipart/%s; boundary=\"%s\"" % (kind, b), ""]
    for c in children:
        lines += ["--" + b] + c
    lines += ["--" + b + "--"]
    return lines
def leaves():
    r = []
    for _ in range(8):
        r.append(leaf(n[0]))
        n[0] += 1
    return r
top = multipart("mixed", [multipart("mixed", [multipart("alternative", [multipart("related", leaves())
      for _ in range(5)]) for _ in range(5)]) for _ in range(5)])
head = ["From: Ann <ann@a.test>", "To: bob@b.test", "Subject: tree", "MIME-Version: 1.0"]
data = "\r\n".join(head + top) + "\r\n"
assert n[0] == 1000
open(sys.argv[1], "wb").write(data.encode())
PY
size_kb=$(awk -v b="$(stat -c %s "$msg")" 'BEGIN { printf "%.0f", b / 1024 }')

cat > "$tmp/parse.py" <<'PY'
import email, email.parser, email.policy, statistics, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
times = []
leaves = 0
for _ in range(runs):
    t = time.perf_counter()
    with open(path, "rb") as f:
        m = email.parser.BytesParser(policy=email.policy.compat32).parse(f)
    leaves = 0
    for p in m.walk():
        if not p.is_multipart():
            p.get_payload(decode=True)
            leaves += 1
    times.append(time.perf_counter() - t)
print("%.6f %d" % (statistics.median(times), leaves))
PY

read -r ours_t ours_atts _ < <("$build/bench/bench_decode" "$msg" "$runs")
read -r py_t py_leaves < <(python3 "$tmp/parse.py" "$msg" "$runs")
[ "$py_leaves" = 1000 ] || fail "python3 found $py_leaves leaves, not 1000"
# The first text part is the body; every other leaf is an attachment.
[ "$ours_atts" = 999 ] || fail "bench_decode made $ours_atts attachments, not 999"
ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
row "decode a $size_kb KB message of 1,000 small parts in five levels (wall, median of $runs)" \
  "$(ms "$ours_t")" "python3 email.parser + payload decode" "$(ms "$py_t")" \
  "$(ratio "$py_t" "$ours_t")x faster" ">= 10x faster"
