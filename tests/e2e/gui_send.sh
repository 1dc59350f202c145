#!/usr/bin/env bash
# "Send Message" in the real program against the real peers of a test namespace: dnsmasq for
# the name server, the aiosmtpd receiver for alpha.test and beta.test (rejects
# reject@alpha.test), and for slow.test an exchanger that accepts the connection and never
# greets. The program runs inside the namespace under Xvfb and is driven over the accessibility
# bus (gui/send_window.py): one send that leaves one row unsent, one send cancelled while the
# slow exchanger holds the session.
# Usage: tests/e2e/gui_send.sh PATH-OF-zelvapost
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no namespaces, no display tools).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:?usage: gui_send.sh PATH-OF-zelvapost}")
source "$here/lib.sh"

e2e_require_env

e2e_begin
e2e_hosts "127.0.0.53 ns.test"
e2e_resolv 127.0.0.53
e2e_dns_domain alpha.test 127.0.0.10
e2e_dns_domain beta.test 127.0.0.11
e2e_dns_domain slow.test 127.0.0.15
e2e_start_dns 127.0.0.53
e2e_start_smtp "$E2E_DIR/smtp" --listen 127.0.0.10:25 --listen 127.0.0.11:25 \
  --reject reject@alpha.test
# The slow exchanger: takes connections, says nothing, notes that one came.
e2e_spawn hold "$E2E_PY" -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.15", 25))
s.listen(8)
open(sys.argv[2], "w").close()
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    open(sys.argv[1], "w").close()
' "$E2E_DIR/hold.connected" "$E2E_DIR/hold.ready"
e2e_wait --timeout 30 dns:127.0.0.53:53:alpha.test tcp:127.0.0.10:25 tcp:127.0.0.11:25
for _ in $(seq 300); do [ -e "$E2E_DIR/hold.ready" ] && break; sleep 0.1; done
[ -e "$E2E_DIR/hold.ready" ] || { echo "the slow exchanger did not start" >&2; exit 1; }

status=0
for mode in send cancel; do
  echo "== gui send: $mode"
  e2e_in /usr/bin/python3 "$here/gui/send_window.py" "$program" "$E2E_DIR/smtp" "$mode" ||
    status=1
done
exit $status
