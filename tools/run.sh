#!/usr/bin/env bash
# Builds ZelvaPost (Release) and starts the desktop program `zelvapost`. Extra arguments go to
# the program (for example a mail link: bash tools/run.sh mailto:someone@example.org).
# The command-line program is built beside it: build/release/src/cli/zelvapost-cli.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_TESTS=OFF >/dev/null
cmake --build "$root/build/release" --target zelvapost zelvapost-cli
exec "$root/build/release/src/gui/zelvapost" "$@"
