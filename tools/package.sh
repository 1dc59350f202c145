#!/usr/bin/env bash
# Builds the Debian package build/package/zelvapost_<version>_<arch>.deb from a clean Release
# build (CPack's DEB generator; the dependencies are read from the programs by dpkg-shlibdeps).
# Install it with: apt install ./build/package/zelvapost_*.deb
# The build tree is build/deb, made anew each time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh"
out=$root/build/package
build=$root/build/deb
rm -rf "$build" "$out"/zelvapost_*.deb
# A compiler cache, when there is one, makes the clean build fast the second time.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
# Hardened as Debian builds its programs: checked string and memory functions, stack
# protection, read-only relocations bound at start.
# The source folder is mapped away so that no file name compiled into the programs (library
# macros such as OpenSSL's record __FILE__) points back at this checkout.
hardening="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -ffile-prefix-map=$root=."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZP_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_FLAGS="$hardening" -DCMAKE_CXX_FLAGS="$hardening" \
      -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now" >/dev/null
cmake --build "$build"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/zelvapost_*.deb
