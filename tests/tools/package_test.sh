#!/usr/bin/env bash
# Builds the Debian package with tools/package.sh and checks it as a user's machine would meet
# it: the files it holds, their owners and modes, its dependencies, the desktop entry, the
# AppStream metadata, lintian, the manual pages and completion against the programs, then
# installs it with dpkg into a throw-away root, runs both programs from there, and removes it
# again with the user's data left in place.
# Usage: package_test.sh [DEB]   (with a DEB, that package is checked and none is built)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ $# -ge 1 ]; then
    deb=$1
else
    bash "$src/tools/package.sh" >"$tmp/package.log" 2>&1 || {
        tail -n 40 "$tmp/package.log"
        echo "FAIL: tools/package.sh"
        exit 1
    }
    deb=$(ls "$src"/build/package/zelvapost_*.deb)
fi
version=$(sed -n 's/^project(ZelvaPost VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "zelvapost_${version}_${arch}.deb" ] ||
    fail "package file name $(basename "$deb"), expected zelvapost_${version}_${arch}.deb"

# 1. The file list: exactly these files, owned by root, programs 0755 and the rest 0644.
help_pictures=$(cd "$src/docs/screenshots" && ls -- *.png | sed 's|^|./usr/share/zelvapost/help/screenshots/|')
{
    printf '%s\n' ./usr/bin/zelvapost ./usr/bin/zelvapost-cli \
        ./usr/share/applications/zelvapost.desktop \
        ./usr/share/bash-completion/completions/zelvapost-cli \
        ./usr/share/doc/zelvapost/changelog.gz ./usr/share/doc/zelvapost/copyright \
        ./usr/share/icons/hicolor/scalable/apps/zelvapost.svg \
        ./usr/share/man/man1/zelvapost.1.gz ./usr/share/man/man1/zelvapost-cli.1.gz \
        ./usr/share/metainfo/example.zelvapost.ZelvaPost.metainfo.xml \
        ./usr/share/zelvapost/help/ZelvaPost.html
    for size in 16 22 24 32 48 64 128 256; do
        echo "./usr/share/icons/hicolor/${size}x${size}/apps/zelvapost.png"
    done
    echo "$help_pictures"
} | sort >"$tmp/expected"
dpkg-deb -c "$deb" >"$tmp/contents"
grep -v '^d' "$tmp/contents" | awk '{print $6}' | sort >"$tmp/files"
diff -u "$tmp/expected" "$tmp/files" >"$tmp/files.diff" ||
    fail "file list differs from the expected one:$(echo; cat "$tmp/files.diff")"
awk '$2 != "root/root" {print "owner " $2 " of " $6}' "$tmp/contents" >"$tmp/owners"
[ ! -s "$tmp/owners" ] || fail "$(cat "$tmp/owners")"
awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" {print $1 " " $6}
     $6 !~ /^\.\/usr\/bin\// && $1 ~ /^-/ && $1 != "-rw-r--r--" {print $1 " " $6}
     $1 ~ /^d/ && $1 != "drwxr-xr-x" {print $1 " " $6}' "$tmp/contents" >"$tmp/modes"
[ ! -s "$tmp/modes" ] || fail "modes: $(cat "$tmp/modes")"

# 2. Dependencies read from the programs; dictionaries and the LED font recommended; no
# maintainer scripts, so removing the package touches nothing outside its own files.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6network6 libhunspell libssl3 libsodium libsecret-1-0 libc6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in fonts-dseg hunspell-en-us hunspell-en-gb hunspell-nl hunspell-fr hunspell-de-de \
         hunspell-it hunspell-es hunspell-en-med; do
    grep -qw -- "$p" <<<"$recommends" || fail "Recommends lacks $p: $recommends"
done
dpkg-deb -e "$deb" "$tmp/control"
for script in preinst postinst prerm postrm config; do
    [ ! -e "$tmp/control/$script" ] || fail "the package has a $script script"
done

# 3. The desktop entry and the AppStream metadata, as the desktop's own tools read them.
dpkg-deb -x "$deb" "$tmp/tree"
entry=$tmp/tree/usr/share/applications/zelvapost.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'MimeType=x-scheme-handler/mailto;' "$entry" || fail "the desktop entry handles no mailto"
grep -qx 'Exec=zelvapost /mailurl:%u' "$entry" || fail "the desktop entry's Exec line"
metainfo=$tmp/tree/usr/share/metainfo/example.zelvapost.ZelvaPost.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1 ||
    fail "appstreamcli validate --no-net:$(echo; cat "$tmp/appstream.log")"
grep -q '<launchable type="desktop-id">zelvapost.desktop</launchable>' "$metainfo" ||
    fail "the metadata does not name the desktop entry"
shots=$(grep -o '<image>[^<]*</image>' "$metainfo" | sed 's|.*/\([^/<]*\)</image>|\1|')
[ -n "$shots" ] || fail "the metadata names no screenshots"
for shot in $shots; do
    [ -f "$tmp/tree/usr/share/zelvapost/help/screenshots/$shot" ] ||
        fail "the metadata names the screenshot $shot, which the package does not hold"
done
for size in 16 22 24 32 48 64 128 256; do
    png=$tmp/tree/usr/share/icons/hicolor/${size}x${size}/apps/zelvapost.png
    [ "$(file -b "$png" | grep -o '[0-9]* x [0-9]*')" = "$size x $size" ] ||
        fail "icon of ${size}x${size} is $(file -b "$png")"
done
help=$tmp/tree/usr/share/zelvapost/help/ZelvaPost.html
for img in $(grep -o 'src="[^"]*"' "$help" | sed 's/^src="//; s/"$//'); do
    [ -f "$(dirname "$help")/$img" ] || fail "the help shows $img, which the package does not hold"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$tmp/tree/usr/share/doc/zelvapost/copyright" || fail "the copyright file is not machine-readable"

# 4. Lintian: no errors (its warnings are printed for the record).
lintian_status=0
lintian "$deb" >"$tmp/lintian.log" 2>&1 || lintian_status=$?
cat "$tmp/lintian.log"
if grep -q '^E:' "$tmp/lintian.log"; then
    fail "lintian reports errors"
elif [ "$lintian_status" -ne 0 ]; then
    fail "lintian did not run (exit status $lintian_status)"
fi

# 5. Manual pages: free of formatting warnings, of the programs' version, and the CLI's page and
# completion in step with its --help.
for page in zelvapost zelvapost-cli; do
    man_file=$tmp/tree/usr/share/man/man1/$page.1.gz
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$man_file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
    zcat "$man_file" | grep -q "^\.TH .*\"ZelvaPost $version\"" ||
        fail "the manual page $page is not of version $version"
done
python3 "$src/tests/tools/cli_reference_check.py" "$tmp/tree/usr/bin/zelvapost-cli" \
    "$tmp/tree/usr/share/man/man1/zelvapost-cli.1.gz" \
    "$tmp/tree/usr/share/bash-completion/completions/zelvapost-cli" \
    "$src/src/cli/registry.h" || fail "the CLI's manual page or completion and its --help differ"
zcat "$tmp/tree/usr/share/man/man1/zelvapost.1.gz" | grep -q '^\.B \\-\\-version$' ||
    fail "zelvapost(1) does not describe --version"

# 6. Nothing in the programs points back at the source or build folder.
for program in zelvapost zelvapost-cli; do
    if grep -qaF "$src" "$tmp/tree/usr/bin/$program"; then
        fail "$program holds the path $src"
    fi
    if readelf -d "$tmp/tree/usr/bin/$program" | grep -q 'R\(UN\)\?PATH'; then
        fail "$program has a library search path"
    fi
done

# 7. Installed with dpkg into a throw-away root, both programs answer --version there, without
# a display, from a folder far from the source; removed again, the user's data stays.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/home/user"
touch "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --force-not-root --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i:$(echo; cat "$tmp/dpkg.log")"
data=$root/home/user/.local/share/ZelvaPost
mkdir -p "$data/Messages"
echo 'account' >"$data/ZelvaAct.act"
for program in zelvapost zelvapost-cli; do
    out=$(cd "$tmp" && env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$root/home/user" \
          "$program" --version 2>&1) || fail "$program --version exited $?: $out"
    [ "$out" = "$program $version" ] || fail "$program --version printed: $out"
done
dpkg_root -r zelvapost >"$tmp/dpkg.log" 2>&1 || fail "dpkg -r:$(echo; cat "$tmp/dpkg.log")"
if [ -e "$root/usr/bin/zelvapost" ] || [ -e "$root/usr/share/man/man1/zelvapost-cli.1.gz" ]; then
    fail "dpkg -r left the package's files behind"
fi
if [ "$(cat "$data/ZelvaAct.act" 2>/dev/null)" != account ] || [ ! -d "$data/Messages" ]; then
    fail "removing the package touched the user's data"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "package $(basename "$deb"): all checks passed"
