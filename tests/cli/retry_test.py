#!/usr/bin/env python3
"""Deferred recipients of zelvapost-cli send go into the queue and are retried with the bytes
the send sent: a greylisting server on loopback (used as the relay, so no port 25 is needed)
answers 450 to a recipient's first RCPT TO and takes it later.

    retry_test.py ZELVAPOST-CLI
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading

cli = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


class Greylister:
    """SMTP on loopback: 450 to the first RCPT TO of each address in `once`, 450 always to those
    in `always`, 250 to everything else; records each message taken as (from, rcpts, data)."""

    def __init__(self, once=(), always=()):
        self.once, self.always = set(once), set(always)
        self.messages, self.lock = [], threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(30)
                try:
                    self.serve(conn.makefile("rb"), conn)
                except (OSError, ValueError):
                    pass

    def serve(self, f, conn):
        say = lambda text: conn.sendall(text.encode() + b"\r\n")
        say("220 grey.test ESMTP")
        sender, rcpts = None, []
        while True:
            line = f.readline()
            if not line:
                return
            cmd = line.decode("latin-1").rstrip("\r\n")
            verb = cmd[:4].upper()
            if verb == "MAIL":
                sender, rcpts = re.search(r"<(.*)>", cmd).group(1), []
                say("250 ok")
            elif verb == "RCPT":
                to = re.search(r"<(.*)>", cmd).group(1)
                with self.lock:
                    defer = to in self.always or to in self.once
                    self.once.discard(to)
                if defer:
                    say("450 4.7.1 greylisted, try again later")
                else:
                    rcpts.append(to)
                    say("250 ok")
            elif verb == "DATA":
                if not rcpts:
                    say("554 no valid recipients")
                    continue
                say("354 go ahead")
                data = b""
                while True:
                    l = f.readline()
                    if not l or l == b".\r\n":
                        break
                    data += l
                with self.lock:
                    self.messages.append((sender, rcpts, data))
                say("250 queued")
            elif verb == "QUIT":
                say("221 bye")
                return
            else:
                say("250 grey.test")

    def taken(self):
        with self.lock:
            return list(self.messages)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def run(home, *args):
    env = dict(os.environ, ZELVAPOST_HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               TZ="UTC")
    return subprocess.run([cli, *args], env=env, capture_output=True, text=True, timeout=90,
                          stdin=subprocess.DEVNULL)


with tempfile.TemporaryDirectory() as home:
    os.chmod(home, 0o700)
    body = os.path.join(home, "body.txt")
    with open(body, "w") as f:
        f.write(".a line with a dot\nhello\n")
    server = Greylister(once={"grey@grey.test", "wait@grey.test"}, always={"never@grey.test"})
    relay = ["--relay", "127.0.0.1:%d" % server.port, "--relay-security", "none"]

    def send(*extra):
        return run(home, "send", "--from", "Ann <ann@here.test>", "--subject", "greylisted",
                   "--body-file", body, "--helo", "client.test", *relay, *extra)

    # The send delivers what it can and queues the greylisted recipient: exit 3.
    r = send("--to", "grey@grey.test", "--to", "ok@fine.test", "--retry-schedule", "1h")
    check(r.returncode == 3, "a send that leaves a recipient deferred exits 3: %r" % (r,))
    m = re.search(r"^queued: 1 deferred recipient as ([0-9a-f]+)$", r.stdout, re.M)
    check(m is not None, "the send says what it queued: %r" % r.stdout)
    taken = server.taken()
    check([t[1] for t in taken] == [["ok@fine.test"]], "the first attempt: %r" % (taken,))

    r = run(home, "queue", "list")
    lines = r.stdout.splitlines()
    check(len(lines) == 1 and " grey@grey.test 1 " in lines[0] and "450 4.7.1" in lines[0],
          "the queue lists the deferred recipient: %r" % (r,))

    # Not due for an hour: a plain run leaves it queued (exit 3) and contacts nobody.
    r = run(home, "queue", "run", *relay)
    check(r.returncode == 3, "queue run with nothing due exits 3: %r" % (r,))
    check(len(server.taken()) == 1, "nothing was sent by a run with nothing due")

    # --all retries it now: delivered with the first attempt's very bytes, from the sender.
    r = run(home, "queue", "run", "--all", *relay)
    check(r.returncode == 0, "queue run --all delivers and exits 0: %r" % (r,))
    check("queue delivered=1 rejected=0 uncertain=0 deferred=0" in r.stdout,
          "queue run prints its counts: %r" % r.stdout)
    taken = server.taken()
    check(len(taken) == 2 and taken[1][0] == "ann@here.test" and taken[1][1] == ["grey@grey.test"],
          "the retry went to the greylisted recipient alone: %r" % (taken,))
    if len(taken) == 2:
        check(taken[1][2] == taken[0][2], "the retry sent the same bytes")
        check(re.search(rb"^Message-ID: <", taken[0][2], re.M) is not None,
              "the bytes hold the Message-ID")
    r = run(home, "queue", "list")
    check(r.returncode == 0 and r.stdout == "", "the queue is empty afterwards: %r" % (r,))
    check([n for n in os.listdir(os.path.join(home, "Queue")) if n != "lock"] == [],
          "no entry file is left")

    # --wait-deferred: retried after the 1 s wait, delivered, exit 0.
    r = send("--to", "wait@grey.test", "--retry-schedule", "1s", "--wait-deferred")
    check(r.returncode == 0, "--wait-deferred ends delivered with exit 0: %r" % (r,))
    check(server.taken()[-1][1] == ["wait@grey.test"], "the waited-for recipient was delivered")

    # A recipient deferred every time gives up after the schedule: unsent, exit 1.
    r = send("--to", "never@grey.test", "--retry-schedule", "1s", "--wait-deferred")
    check(r.returncode == 1, "a recipient out of attempts ends with exit 1: %r" % (r,))
    check(re.search(r"^unsent: never@grey.test\|never@grey.test \(.*450 4\.7\.1", r.stdout, re.M)
          is not None, "the recipient out of attempts is unsent with its reason: %r" % r.stdout)
    r = run(home, "queue", "list")
    check(r.stdout == "", "nothing stays queued after giving up: %r" % (r,))
    server.close()

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("ok")
