"""Two real copies of the program: a second copy hands its mail link to the running one and
ends; the running one, whose message already has a recipient, asks with the Address Add
Warning, and Replace puts the link's recipients and subject into the composer. A copy without
arguments brings the running window to the front and ends."""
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


def shoot_window(name, title=None, wid=None):
    """With ZP_SCREENSHOT_DIR set, saves one window (found by title, or by id) as a PNG."""
    folder = os.environ.get("ZP_SCREENSHOT_DIR")
    if not folder:
        return
    if wid is None:
        wid = zpatspi.wait_for("window %r" % title, lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
            capture_output=True, text=True).stdout.split())[-1]
    subprocess.run(["import", "-window", str(wid), os.path.join(folder, name)], check=True)


def test(s):
    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    first, app = s.start("/mailurl:mailto:Ann@X.test?subject=First%20one")
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    status = s.find(name="Status", root=win)
    # The first copy's own link, taken at start-up.
    zpatspi.wait_for("the first copy's link in the status bar",
                     lambda: status.description == "Mail link taken: 1 recipient; subject: First one")
    subject = s.find(role="text", name="Subject:", root=win)
    zpatspi.check(s.text(subject) == "First one", "subject %r" % s.text(subject))

    # A second copy with a link hands it over and ends.
    second, _ = s.start("/mailurl:mailto:Bob@X.test,carol@x.test?subject=Meeting%20Notes"
                        "&cc=dave@x.test", wait=False)
    zpatspi.check(ended(second) == 0, "the second copy ended with an error")
    warning = s.find(role="dialog", name="Address Add Warning:", root=app)
    s.press(s.find(role="push button", name="Replace Current Addresses", root=warning))
    zpatspi.wait_for("the handed-over link in the first copy",
                     lambda: status.description ==
                     "Mail link taken: 3 recipients; subject: Meeting Notes")
    zpatspi.check(s.text(subject) == "Meeting Notes", "subject %r" % s.text(subject))
    shoot_window("main-window.png", title="Tarnwex ZelvaPost")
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
