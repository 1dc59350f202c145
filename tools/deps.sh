#!/usr/bin/env bash
# Installs the Debian packages ZelvaPost needs to build, test and benchmark.
# Fast when everything is present: only missing packages trigger apt.
# ZP_POLICY_RC_D names the service policy file (tests point it at a temporary folder).
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang-14 pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libsodium-dev libssl-dev
  qt6-base-dev libsecret-1-dev
  media-types python3 coreutils curl
  libclang-rt-14-dev
  dnsmasq-base python3-aiosmtpd dovecot-pop3d bind9-dnsutils iproute2
  # The independent DKIM verifier of the signing tests (Ed25519 through python3-nacl).
  python3-dkim python3-nacl
  # Desktop program: mailto handler registration, LED font, headless display and the
  # accessibility bus the GUI tests drive it through.
  xdg-utils fonts-dseg desktop-file-utils
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi xdotool x11-utils imagemagick
  # Spelling in the composer: Hunspell and Debian's dictionaries of its nine languages (no
  # free legal dictionary exists).
  libhunspell-dev hunspell hunspell-en-us hunspell-en-gb hunspell-nl hunspell-fr hunspell-de-de
  hunspell-it hunspell-es hunspell-en-med
  # Start-up benchmark peer; POP3 retrieval benchmark peer.
  claws-mail mpop
  # Receiving exchanger of the end-to-end tests, and the sending MTA of the slow-network
  # benchmark. Installed unconfigured (see below): the tests run their own instance with its own
  # configuration and queue folders.
  postfix
  # Benchmarks over a slow network: the packet delay (NFQUEUE, as the kernel may lack netem).
  iptables libnetfilter-queue-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
# Never start services while installing (servers used by tests are started by the tests). A
# policy file that was already there is left as it was; one made here is removed afterwards,
# also when apt fails.
policy=${ZP_POLICY_RC_D:-/usr/sbin/policy-rc.d}
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
# Postfix asks what kind of mail system this machine is; "No configuration" leaves the
# machine's own mail system unconfigured (no main.cf is written, nothing listens).
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
