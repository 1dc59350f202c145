#!/usr/bin/env bash
# zelvapost-cli mx against dnsmasq serving MX records on 127.0.0.1 and ::1 (a port that is free
# now).
# Only names whose host fallback stays local (the hosts file) are asked: no traffic leaves.
# dnsmasq is authoritative for example.test and localhost, so a missing name gets NXDOMAIN and
# localhost (an address, no MX) NODATA.
set -euo pipefail
cli=$1
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dnsmasq --no-daemon --port "$port" --listen-address 127.0.0.1,::1 --bind-interfaces \
    --no-resolv --no-hosts --conf-file=/dev/null --pid-file="$work/pid" \
    --local=/example.test/ --local=/localhost/ --host-record=localhost,127.0.0.1 \
    --local=/six.test/ --mx-host=six.test,mx1.six.test,10 --mx-host=six.test,mx2.six.test,20 \
    --host-record=mx1.six.test,2001:db8::25 --host-record=mx2.six.test,192.0.2.26,2001:db8::26 \
    --mx-host=example.test,mx1.example.test,10 --mx-host=example.test,mx2.example.test,5 \
    --mx-host=example.test,mx3.example.test,20 >"$work/log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q "started" "$work/log" && break; sleep 0.1; done

fail=0
server=127.0.0.1
check() {  # check EXPECTED_STATUS EXPECTED_OUTPUT ARGS...
    local want_status=$1 want=$2 got status=0
    shift 2
    got=$("$cli" mx "$@" --server "$server" --port "$port" --timeout 5) || status=$?
    if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
        echo "mx $*: expected [$want] status $want_status, got [$got] status $status"
        fail=1
    fi
}
check 0 $'5 mx2.example.test.\n10 mx1.example.test.\n20 mx3.example.test.' example.test
# A name that does not exist is not found: never the exchangers of its parent.
check 1 "not found (no such domain)" a.b.example.test
# A name without MX records takes mail at its own address.
check 0 "fallback 127.0.0.1" localhost
# Exchangers with their addresses from the additional section: IPv6 ones too, and only those
# that --ip-version allows. The name server may be an IPv6 address.
six=$'10 mx1.six.test.\n  2001:db8::25\n20 mx2.six.test.\n  192.0.2.26\n  2001:db8::26'
check 0 "$six" six.test --ip-version both
check 0 $'10 mx1.six.test.\n20 mx2.six.test.\n  192.0.2.26' six.test --ip-version ipv4
check 0 $'10 mx1.six.test.\n  2001:db8::25\n20 mx2.six.test.\n  2001:db8::26' six.test --ip-version ipv6
server=::1
check 0 "$six" six.test --ip-version both
server='[::1]'
check 0 $'5 mx2.example.test.\n10 mx1.example.test.\n20 mx3.example.test.' example.test
exit $fail
