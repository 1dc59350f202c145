#!/usr/bin/env bash
# `cmake --install` of the build tree into a temporary prefix: the program, a valid desktop
# entry that handles mailto links, the icon and the help land where a Debian desktop looks.
# Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$prefix/bin/zelvapost" ] || fail "bin/zelvapost missing"
entry=$prefix/share/applications/zelvapost.desktop
[ -f "$entry" ] || fail "desktop entry missing"
grep -qx 'MimeType=x-scheme-handler/mailto;' "$entry" || fail "no mailto MimeType"
grep -qx 'Exec=zelvapost /mailurl:%u' "$entry" || fail "Exec line"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate"
fi
[ -f "$prefix/share/icons/hicolor/scalable/apps/zelvapost.svg" ] || fail "icon missing"
help=$prefix/share/zelvapost/help/ZelvaPost.html
[ -f "$help" ] || fail "help missing"
# Every picture the help shows is installed beside it.
for img in $(grep -o 'src="[^"]*"' "$help" | sed 's/^src="//; s/"$//'); do
  [ -f "$(dirname "$help")/$img" ] || fail "the help shows $img, which is not installed"
done
echo "1 passed, 0 failed"
