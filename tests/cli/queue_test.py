#!/usr/bin/env python3
"""zelvapost-cli queue list and queue drop over a deferred queue laid out as the program writes
it, and the strict parsing of send --retry-schedule.

    queue_test.py ZELVAPOST-CLI
"""
import os
import stat
import subprocess
import sys
import tempfile
import time

cli = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(home, *args):
    env = dict(os.environ, ZELVAPOST_HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               TZ="UTC")
    return subprocess.run([cli, *args], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def write_entry(folder, entry_id, rows, created):
    """rows: (number, attempts, next, row, reason)"""
    with open(os.path.join(folder, entry_id + ".msg"), "wb") as f:
        f.write(b"Subject: queued\r\n\r\nbody\r\n")
    lines = ["ZelvaPost deferred queue 1", "sender\tme@here.test", "created\t%d" % created,
             "generation\t0"]
    for number, attempts, nxt, row, reason in rows:
        domain = row.split("@", 1)[1].lower()
        lines.append("rcpt\t%d\t%d\t%d\t%s\t%s\t%s" % (number, attempts, nxt, domain, row, reason))
    lines.append("end\t%d" % len(rows))
    with open(os.path.join(folder, entry_id + ".state"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())


with tempfile.TemporaryDirectory() as home:
    os.chmod(home, 0o700)
    folder = os.path.join(home, "Queue")

    r = run(home, "queue", "list")
    check(r.returncode == 0 and r.stdout == "", "an empty queue lists nothing: %r" % (r,))
    check("empty" in r.stderr, "an empty queue says so")

    os.makedirs(folder, mode=0o700, exist_ok=True)  # the list above took the lock in it
    t = 1800000000  # 2027-01-15T08:00:00Z
    write_entry(folder, "00000000000000a1", [
        (0, 1, t + 300, "Ann|ann@Grey.test", "451 4.7.1 greylisted, try again later"),
        (2, 3, t + 60, "bob@b.test|bob@b.test", "421 busy%0D%0Asecond line"),
    ], t - 100)
    write_entry(folder, "00000000000000b2", [(0, 2, t + 120, "c|c@c.test", "connection refused")],
                t - 50)
    # A message file left without its state by a crash is removed, never listed.
    with open(os.path.join(folder, "00000000000000c3.msg"), "wb") as f:
        f.write(b"half")

    r = run(home, "queue", "list")
    check(r.returncode == 0, "list exits 0: %r" % (r,))
    expected = [
        "00000000000000a1.2 bob@b.test 3 2027-01-15T08:01:00 421 busy  second line",
        "00000000000000b2.0 c@c.test 2 2027-01-15T08:02:00 connection refused",
        "00000000000000a1.0 ann@Grey.test 1 2027-01-15T08:05:00 "
        "451 4.7.1 greylisted, try again later",
    ]
    check(r.stdout.splitlines() == expected, "list by next attempt:\n" + r.stdout)
    check(not os.path.exists(os.path.join(folder, "00000000000000c3.msg")),
          "a crash's leftover is removed")

    r = run(home, "queue", "drop", "00000000000000a1.2")
    check(r.returncode == 0 and "Removed 1 recipient " in r.stdout, "drop one: %r" % (r,))
    r = run(home, "queue", "drop", "00000000000000a1.2")
    check(r.returncode == 1 and "no queued" in r.stderr, "drop it again fails: %r" % (r,))
    r = run(home, "queue", "drop", "nonsense")
    check(r.returncode == 1, "drop of a bad ID fails: %r" % (r,))
    r = run(home, "queue", "list")
    check([l.split()[0] for l in r.stdout.splitlines()] ==
          ["00000000000000b2.0", "00000000000000a1.0"], "after the drop:\n" + r.stdout)
    r = run(home, "queue", "drop", "00000000000000b2")
    check(r.returncode == 0 and "Removed 1 recipient " in r.stdout, "drop an entry: %r" % (r,))
    check(not os.path.exists(os.path.join(folder, "00000000000000b2.msg")),
          "a dropped entry's message file is gone")
    r = run(home, "queue", "drop", "all")
    check(r.returncode == 0 and "Removed 1 recipient " in r.stdout, "drop all: %r" % (r,))
    # Only the lock file stays: the programs' lock on the folder, not an entry.
    check([n for n in os.listdir(folder) if n != "lock"] == [],
          "nothing left: %r" % os.listdir(folder))
    r = run(home, "queue", "drop", "all")
    check(r.returncode == 0 and "Removed 0 recipients" in r.stdout, "drop all of nothing")

    r = run(home, "queue")
    check(r.returncode == 2, "queue without list or drop is bad usage: %r" % (r,))

    # --retry-schedule is checked before anything is sent.
    for bad, quoted in [("5x", '"5x"'), ("1m,,5m", "Wait 2"), ("0s", '"0s"'), ("", "empty")]:
        r = run(home, "send", "--to", "a@a.test", "--from", "me@here.test", "--subject", "s",
                "--retry-schedule", bad)
        check(r.returncode == 2 and quoted in r.stderr,
              "bad schedule %r refused: %r" % (bad, r))

print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
sys.exit(1 if failures else 0)
