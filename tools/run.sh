#!/usr/bin/env bash
# Builds ZelvaPost (Release) and starts it. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_TESTS=OFF >/dev/null
cmake --build "$root/build/release"
if [ $# -eq 0 ]; then set -- --help; fi
exec "$root/build/release/src/cli/zelvapost-cli" "$@"
