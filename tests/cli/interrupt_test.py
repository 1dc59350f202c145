#!/usr/bin/env python3
"""Ctrl-C stops zelvapost-cli send and check while they wait on a peer that never answers
(a name server that drops every query, a POP3 server that never greets), although each wait
alone would last an hour.

    interrupt_test.py ZELVAPOST-CLI
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile

cli = sys.argv[1]
failures = []
HARNESS_LIMIT = 60  # the test ends by itself even when the program does not


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def start(home, *args):
    env = dict(os.environ, ZELVAPOST_HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               TZ="UTC")
    return subprocess.Popen([cli, *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def interrupt(proc, what):
    """Sends SIGINT and returns (returncode, stdout, stderr); None as code if it kept running."""
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=HARNESS_LIMIT)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        check(False, "%s: still running after Ctrl-C" % what)
        return None, out, err


with tempfile.TemporaryDirectory() as home:
    os.chmod(home, 0o700)
    body = os.path.join(home, "body.txt")
    with open(body, "w") as f:
        f.write("hello\n")

    # send: the MX query reaches the name server, which never answers.
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 0))
    dns.settimeout(HARNESS_LIMIT)
    proc = start(home, "send", "--from", "me@here.test", "--to", "you@there.test",
                 "--subject", "s", "--body-file", body, "--ns1", "127.0.0.1",
                 "--dns-port", str(dns.getsockname()[1]), "--dns-timeout", "3600",
                 "--no-dns-warn")
    try:
        query, _ = dns.recvfrom(4096)
        check(len(query) > 12, "send: a DNS query arrived")
    except socket.timeout:
        check(False, "send: no DNS query arrived")
    code, out, err = interrupt(proc, "send")
    check(code == 1, "send: Ctrl-C ends the send with status 1: %r %r %r" % (code, out, err))
    check("SEND CANCELED." in out, "send: the log says the send was cancelled: %r" % out)
    dns.close()

    # check: the POP3 server accepts the connection and never greets.
    pw = os.path.join(home, "pw")
    with open(pw, "w") as f:
        f.write("secret\n")
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(HARNESS_LIMIT)
    proc = start(home, "check", "--server", "127.0.0.1:%d" % server.getsockname()[1],
                 "--security", "none", "--user", "u", "--password-file", pw,
                 "--account", "a", "--timeout", "3600", "--list")
    conn = None
    try:
        conn, _ = server.accept()
    except socket.timeout:
        check(False, "check: no connection arrived: %r" % (proc.poll(),))
    code, out, err = interrupt(proc, "check")
    check(code is not None and code != 0,
          "check: Ctrl-C ends the check, not as a success: %r %r %r" % (code, out, err))
    if conn:
        conn.close()
    server.close()

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("ok")
