#!/usr/bin/env bash
# Delivery engine: one bulk run with roles that answer at once (bench_engine.cpp).
set -euo pipefail
source "$ZP_ROOT/bench/lib.sh"
out="$ZP_BENCH_TMP/engine.json"
"$ZP_BUILD/bench/bench_engine" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$out"
# ms ROWS SHUFFLED real|cpu: median time in milliseconds
ms() {
  python3 - "$out" "$@" <<'PY'
import json, sys
path, rows, shuffled, kind = sys.argv[1:]
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
for b in json.load(open(path))["benchmarks"]:
    name = (f"BM_EngineSessions/rows:{rows}/sessions:{shuffled[1:]}_median" if shuffled[0] == "s"
            else f"BM_EngineRun/rows:{rows}/shuffled:{shuffled}_median")
    if b["name"] == name:
        print(f"{b[kind + '_time'] * scale[b['time_unit']]:.1f}")
PY
}
w10=$(ms 10000 1 real); w100=$(ms 100000 1 real)
c10=$(ms 10000 1 cpu); c100=$(ms 100000 1 cpu)
g10=$(ms 10000 0 cpu); g100=$(ms 100000 0 cpu)
row "engine run, 10,000 recipients / 1,000 domains, wall (median of 5)" "${w10} ms" "-" "-" "-" "-"
row "engine run, 100,000 recipients / 10,000 domains, wall (median of 5)" "${w100} ms" "-" "-" "-" "< 1000 ms"
row "engine run, 100,000 recipients, CPU (median of 5)" "${c100} ms" "-" "-" "-" "-"
row "engine growth 10,000 -> 100,000 rows, wall" "$(ratio "$w100" "$w10")x" "-" "-" "-" "about 10x"
row "engine growth 10,000 -> 100,000 rows, CPU" "$(ratio "$c100" "$c10")x" "-" "-" "-" "about 10x"
row "engine growth 10,000 -> 100,000 rows, CPU, rows of a domain adjacent" "$(ratio "$g100" "$g10")x" "-" "-" "-" "about 10x"
# Sessions at once with instant roles: one thread per domain, events through the queue.
s1=$(ms 10000 s1 real); s8=$(ms 10000 s8 real)
row "engine run, 10,000 recipients / 1,000 domains, 8 sessions at once, instant roles, wall (median of 5)" \
  "${s8} ms" "the same run, 1 session" "${s1} ms" "$(ratio "$s8" "$s1")" "-"
