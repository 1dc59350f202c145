"""Mail links handed over just as the first copy's window appears: for each delay after the
main window shows (0, 100 and 500 ms) a fresh first copy starts, a second copy hands it a link,
and the second copy ends with 0 only once the first one has the link, which then shows in its
status bar."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402


def ended(proc, timeout=60):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise zpatspi.Failure("the second copy is still running after %d s" % timeout)


def test(s):
    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    for delay_ms in (0, 100, 500):
        first, app = s.start()
        time.sleep(delay_ms / 1000.0)
        second, _ = s.start("/mailurl:mailto:ann@x.test?subject=After%%20%d%%20ms" % delay_ms,
                            wait=False)
        zpatspi.check(ended(second) == 0, "the second copy (%d ms) ended with an error" % delay_ms)
        win = s.find(role="frame", name="Tarnwex ZelvaPost", root=app)
        status = s.find(name="Status", root=win)
        want = "Mail link taken: 1 recipient; subject: After %d ms" % delay_ms
        zpatspi.wait_for("the link handed over %d ms after the window appeared" % delay_ms,
                         lambda: status.description == want)
        subject = s.find(role="text", name="Subject:", root=win)
        zpatspi.check(s.text(subject) == "After %d ms" % delay_ms, "subject %r" % s.text(subject))
        s.stop_all()
        s.procs.clear()


zpatspi.main(test)
