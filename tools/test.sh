#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
build="$root/build/asan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZP_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
# A short run of every fuzz target keeps them building and finding nothing; a finding fails the
# test run (fuzz/run names the input). ZP_FUZZ_SECONDS sets the seconds per target, 0 skips it.
fuzz_seconds=${ZP_FUZZ_SECONDS:-45}
fuzz_status=0
if [ "$fuzz_seconds" != 0 ]; then
    bash "$root/fuzz/run" "$fuzz_seconds" || fuzz_status=1
fi
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")
if [ "$fuzz_status" != 0 ]; then
    echo "fuzzing found a fault (see the fuzz/run output above)" >&2
    exit 1
fi
