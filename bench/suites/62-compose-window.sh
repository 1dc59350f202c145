#!/usr/bin/env bash
# The SEND tab's address book and spelling (bench_compose_window: offscreen, Release):
#   - opening the address book on 100,000 contacts in To mode, selecting all and pressing
#     "To:" until the filled list is painted, with the file as the program writes it (sorted)
#     and unsorted; and the longest event-loop stall meanwhile;
#   - spelling a 1 MB body of English text (licence texts repeated) against `hunspell -l` on
#     the same file with the same dictionary (its wall time includes loading the dictionary,
#     as the composer's check has it loaded already): the spelling window's pass to the end
#     (misspelt words skipped with "Ignore All", suggestions computed at each stop), and the
#     underlining of the whole body after it is set at once.
set -euo pipefail
root=${ZP_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$root/bench/lib.sh"
build=${ZP_BUILD:-$root/build/bench}
runs=${ZP_BENCH_RUNS:-5}
command -v hunspell >/dev/null || fail "hunspell missing (bash tools/deps.sh installs it)"
[ -e /usr/share/hunspell/en_US.dic ] || fail "the en_US dictionary is missing (hunspell-en-us)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
body=$tmp/body.txt
for _ in $(seq 40); do cat /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/Apache-2.0; done >"$tmp/all.txt"
head -c 1048576 "$tmp/all.txt" >"$body"
[ "$(stat -c %s "$body")" = 1048576 ] || fail "could not make a 1 MB body"

out=$(QT_QPA_PLATFORM=offscreen ZP_BENCH_RUNS=$runs "$build/bench/bench_compose_window" "$body")
get() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
hs=()
for _ in $(seq "$runs"); do
  hs+=("$(wall_rss hunspell -d /usr/share/hunspell/en_US -l "$body" | awk '{ print $1 * 1000 }')")
done
h=$(median "${hs[@]}")
row "open the address book on 100,000 contacts and fill To with all (ms, median of $runs)" \
  "$(get book_open_ms)" "-" "-" "-" "< 500"
row "the same, the contacts file unsorted (ms)" "$(get book_unsorted_open_ms)" "-" "-" "-" "< 500"
row "longest event-loop stall while opening and filling To (ms; unsorted file)" \
  "$(get book_stall_ms); $(get book_unsorted_stall_ms)" "-" "-" "-" "< 500"
p=$(get spell_pass_ms) u=$(get spell_underline_ms)
row "spell check of a 1 MB body, the window's pass to the end, $(get spell_stops) stops with suggestions (ms)" \
  "$p" "hunspell -l, same text and dictionary" "$h" "$(ratio "$p" "$h")" "< 1"
row "underlining of the same 1 MB body (ms)" "$u" "hunspell -l, same text and dictionary" "$h" \
  "$(ratio "$u" "$h")" "< 1"
