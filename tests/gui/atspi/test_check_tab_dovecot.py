"""The CHECK tab against the real Dovecot of a test network namespace (tests/e2e/lib.sh): the
program, its private X display and buses all run inside the namespace, where Dovecot serves
user zelva the four e2e fixture messages on 127.0.0.110:110. Marks one message retrieve, one
copy, one delete, transfers, reads the retrieved one in the viewer, and asks Dovecot what is
left. Skipped (77) without root, network namespaces, Dovecot or the display tools."""
import os
import poplib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
SERVER = "127.0.0.110"


def outside():
    """Sets up the namespace and Dovecot, then runs this file again inside it."""
    lib = os.path.join(HERE, "..", "..", "e2e", "lib.sh")
    script = r'''
set -u
source "$1"
e2e_check_env || { echo "SKIP: $E2E_SKIP_REASON"; exit 77; }
e2e_begin
e2e_start_pop %s zelva:secret
e2e_wait tcp:%s:110 || exit 1
e2e_in env ZP_CHECK_IN_NS=1 /usr/bin/python3 "$2" "$3"
''' % (SERVER, SERVER)
    rc = subprocess.run(["bash", "-c", script, "check-tab-dovecot", lib, os.path.abspath(__file__),
                         os.path.abspath(sys.argv[1])]).returncode
    sys.exit(rc)


def left_subjects():
    box = poplib.POP3(SERVER, 110, timeout=10)
    try:
        box.user("zelva")
        box.pass_("secret")
        count = box.stat()[0]
        subjects = []
        for n in range(1, count + 1):
            for line in box.top(n, 0)[1]:
                if line.startswith(b"Subject: "):
                    subjects.append(line[9:].decode())
        return sorted(subjects)
    finally:
        box.quit()


def test(s):
    import check_flow
    check_flow.run(s, SERVER + ":110",
                   ["First small message", "Lines that start with a dot", "A large attachment",
                    "Last small message"],
                   "A large attachment", "Lines that start with a dot", "First small message",
                   ["big.bin"],
                   lambda: left_subjects() == ["Last small message",
                                               "Lines that start with a dot"])


if __name__ == "__main__":
    if os.environ.get("ZP_CHECK_IN_NS") != "1":
        outside()
    import zpatspi
    zpatspi.main(test)
