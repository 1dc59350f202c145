"""Started without a graphical session, the program says in one line that it needs one and
that the command-line program works without it, and ends with 1 (instead of aborting)."""
import os
import subprocess
import sys


def main():
    program = sys.argv[1]
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    proc = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60)
    lines = proc.stderr.splitlines()
    problems = []
    if proc.returncode != 1:
        problems.append("exit code %d, expected 1" % proc.returncode)
    if len(lines) != 1 or "desktop session" not in lines[0] or "zelvapost-cli" not in lines[0]:
        problems.append("standard error %r" % proc.stderr)
    if problems:
        print("FAIL: " + "; ".join(problems))
        return 1
    print("PASS")
    return 0


sys.exit(main())
