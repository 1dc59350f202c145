# Helpers for benchmark suites (sourced).
# A failing command inside $(...) fails the suite too.
shopt -s inherit_errexit
# median of numbers given as arguments
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# ratio A/B with two decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f\n", a / b }'; }
# row MEASUREMENT OURS PEER PEERFIGURE RATIO GOAL
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
# fail MESSAGE: ends the suite with an error (bench/run reports the suite as failed).
fail() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}
# wall_rss [e2e_in] CMD...: runs CMD (inside the namespace with e2e_in), its standard output
# discarded, and prints "SECONDS MAX-RSS-KIB" (wall time around the whole command, peak
# resident size of CMD itself); a failing CMD fails the call.
wall_rss() {
  local pre=() out t0 t1 rc=0
  if [ "$1" = e2e_in ]; then
    pre=(e2e_in)
    shift
  fi
  out=$(mktemp)
  t0=$(date +%s%N)
  "${pre[@]}" /usr/bin/time -f %M -o "$out" "$@" >/dev/null || rc=$?
  t1=$(date +%s%N)
  if [ "$rc" != 0 ]; then
    rm -f "$out"
    echo "command failed (exit $rc): $*" >&2
    return "$rc"
  fi
  awk -v a="$t0" -v b="$t1" -v kb="$(tail -n 1 "$out")" 'BEGIN { printf "%.3f %d\n", (b - a) / 1e9, kb }'
  rm -f "$out"
}
# kib_mb KIB: MB (2^20 bytes) with one decimal
kib_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
