# Helpers for benchmark suites (sourced).
# median of numbers given as arguments
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# ratio A/B with two decimals
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f\n", a / b }'; }
# row MEASUREMENT OURS PEER PEERFIGURE RATIO GOAL
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }
