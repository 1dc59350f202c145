#!/usr/bin/env bash
# `cmake --install` of the build tree into a temporary prefix: the programs, their manual pages
# and completion, a valid desktop entry that handles mailto links, the icon and the help land
# where a Debian desktop looks.
# Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
for program in zelvapost zelvapost-cli; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program missing"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "manual page of $program missing"
done
[ -f "$prefix/share/bash-completion/completions/zelvapost-cli" ] || fail "completion missing"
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
