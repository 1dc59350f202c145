#!/usr/bin/env bash
# Installs the Debian packages ZelvaPost needs to build, test and benchmark.
# Fast when everything is present: only missing packages trigger apt.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang-14 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libsodium-dev
  qt6-base-dev libsecret-1-dev
  media-types python3 coreutils curl
  libclang-rt-14-dev
  dnsmasq-base python3-aiosmtpd dovecot-pop3d bind9-dnsutils iproute2
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  # Never start services while installing (servers used by tests are started by the tests).
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"; created_policy=1
  fi
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
  [ "$created_policy" = 1 ] && $SUDO rm -f "$policy"
fi
