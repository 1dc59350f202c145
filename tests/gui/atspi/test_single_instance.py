"""Two real copies of the program: a second copy hands its mail link to the running one
(whose status bar names what reached the composer) and ends; a copy without arguments brings
the running window to the front and ends."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402


def ended(proc, timeout=60):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise zpatspi.Failure("the second copy is still running after %d s" % timeout)


def stacking():
    """The screen's top-level windows, bottom first (xwininfo lists the top one first)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                         check=True).stdout
    return [int(line.split()[0], 16) for line in out.splitlines()
            if line.strip().startswith("0x")][::-1]


def on_top(candidates, rival):
    """Whether one of `candidates` is stacked above `rival`."""
    order = stacking()
    ours = [order.index(w) for w in candidates if w in order]
    return bool(ours) and rival in order and max(ours) > order.index(rival)


def test(s):
    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    first, app = s.start("/mailurl:mailto:Ann@X.test?subject=First%20one")
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    status = s.find(name="Status", root=win)
    # The first copy's own link, taken at start-up.
    zpatspi.wait_for("the first copy's link in the status bar",
                     lambda: status.description == "Mail link taken: 1 recipient; subject: First one")

    # A second copy with a link hands it over and ends.
    second, _ = s.start("/mailurl:mailto:Bob@X.test,carol@x.test?subject=Meeting%20Notes"
                        "&cc=dave@x.test", wait=False)
    zpatspi.check(ended(second) == 0, "the second copy ended with an error")
    zpatspi.wait_for("the handed-over link in the first copy",
                     lambda: status.description ==
                     "Mail link taken: 3 recipients; subject: Meeting Notes")
    zpatspi.check(first.poll() is None, "the first copy ended")
    ini = open(os.path.join(s.config, "Tarnwex", "ZelvaPost.ini")).read()
    zpatspi.check("LastParamStr=\n" in ini, "the pending link was not cleared:\n" + ini)

    # Another window covers ours; a copy without arguments brings ours to the front.
    ours = [int(w) for w in subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(first.pid)],
        capture_output=True, text=True).stdout.split()]
    zpatspi.check(ours, "no visible window of the first copy")
    other = subprocess.Popen(["xmessage", "-name", "other", "-title", "other", "-geometry",
                              "1280x1024+0+0", "another program's window"])
    s.procs.append(other)
    other_win = zpatspi.wait_for("the other window", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "other"],
        capture_output=True, text=True).stdout.split())
    rival = int(other_win[0])
    subprocess.run(["xdotool", "windowraise", str(rival)], check=True)
    zpatspi.wait_for("the other window on top", lambda: not on_top(ours, rival))
    third, _ = s.start(wait=False)
    zpatspi.check(ended(third) == 0, "the copy without arguments ended with an error")
    zpatspi.wait_for("the first copy's window on top again", lambda: on_top(ours, rival))
    zpatspi.check(status.description == "Mail link taken: 3 recipients; subject: Meeting Notes",
                  "a copy without arguments changed the recipients")


zpatspi.main(test)
