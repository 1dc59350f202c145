#!/usr/bin/env bash
# Runs tools/deps.sh with apt-get, dpkg-query and id stubbed through PATH: with a package
# missing it must install it and succeed whether the service policy file already exists or
# not, leave an existing policy file alone, remove the one it made, and do nothing at all when
# every package is present. Postfix is preseeded to leave the machine's mail system unconfigured.
set -euo pipefail
deps=$(cd "$(dirname "$0")/../.." && pwd)/tools/deps.sh
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# dpkg-query -W -f=FORMAT PACKAGE...: every package is installed except those named in
# $tmp/missing, which it does not know (as with a package never installed).
cat >"$tmp/bin/dpkg-query" <<STUB
#!/bin/sh
shift 2
status=0
for p; do
  if grep -qx "\$p" "$tmp/missing" 2>/dev/null; then
    echo "dpkg-query: no packages found matching \$p" >&2; status=1
  else
    printf '%s install ok installed\n' "\$p"
  fi
done
exit \$status
STUB
# apt-get: logs its call and whether the policy file existed while it ran.
cat >"$tmp/bin/apt-get" <<STUB
#!/bin/sh
if [ -e "$tmp/policy-rc.d" ]; then p=policy; else p=nopolicy; fi
echo "\$p \$*" >>"$tmp/apt.log"
STUB
# debconf-set-selections: logs what it is given.
cat >"$tmp/bin/debconf-set-selections" <<STUB
#!/bin/sh
echo "debconf \$(cat)" >>"$tmp/apt.log"
STUB
printf '#!/bin/sh\necho 0\n' >"$tmp/bin/id"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH" ZP_POLICY_RC_D="$tmp/policy-rc.d"
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Policy file absent: deps.sh makes it for apt, removes it, and succeeds.
echo xdotool >"$tmp/missing"; rm -f "$tmp/apt.log"
bash "$deps" >/dev/null || fail "exit status $? with the policy file absent"
grep -q '^policy .*install .*xdotool' "$tmp/apt.log" || fail "xdotool not installed under the policy"
[ ! -e "$tmp/policy-rc.d" ] || fail "the policy file made for the install was left behind"
! grep -q '^debconf' "$tmp/apt.log" || fail "debconf preseeded without Postfix to install"

# 1b. Postfix missing: preseeded "No configuration" before it is installed.
echo postfix >"$tmp/missing"; rm -f "$tmp/apt.log"
bash "$deps" >/dev/null || fail "exit status $? installing postfix"
grep -qx 'debconf postfix postfix/main_mailer_type select No configuration' "$tmp/apt.log" &&
  [ "$(grep -n '^debconf' "$tmp/apt.log" | cut -d: -f1)" -lt \
    "$(grep -n 'install .*postfix' "$tmp/apt.log" | cut -d: -f1)" ] ||
  fail "postfix not preseeded before its install: $(cat "$tmp/apt.log")"
echo xdotool >"$tmp/missing"

# 2. Policy file present: deps.sh succeeds and leaves the file alone.
printf 'site policy\n' >"$tmp/policy-rc.d"; rm -f "$tmp/apt.log"
bash "$deps" >/dev/null || fail "exit status $? with the policy file present"
grep -q '^policy .*install .*xdotool' "$tmp/apt.log" || fail "xdotool not installed"
[ "$(cat "$tmp/policy-rc.d")" = "site policy" ] || fail "an existing policy file was changed"
rm -f "$tmp/policy-rc.d"

# 3. A failing apt still removes the policy file deps.sh made, and the failure is reported.
printf '#!/bin/sh\nexit 100\n' >"$tmp/bin/apt-get"
if bash "$deps" >/dev/null 2>&1; then fail "a failing apt-get was reported as success"; fi
[ ! -e "$tmp/policy-rc.d" ] || fail "the policy file was left behind after a failed install"

# 4. Nothing missing: apt is not called.
: >"$tmp/missing"; rm -f "$tmp/apt.log"
printf '#!/bin/sh\necho called >>"%s/apt.log"\n' "$tmp" >"$tmp/bin/apt-get"
bash "$deps" >/dev/null || fail "exit status $? with nothing missing"
[ ! -e "$tmp/apt.log" ] || fail "apt-get ran although nothing was missing"
echo "deps.sh: all cases passed"
