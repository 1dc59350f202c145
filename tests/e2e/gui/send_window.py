"""The real program's "Send Message" against the real peers of the test namespace, driven over
the accessibility bus. Run inside the namespace by tests/e2e/gui_send.sh:

    send_window.py ZELVAPOST SMTP-STORE send     # a send to two domains with one rejected row
    send_window.py ZELVAPOST SMTP-STORE cancel   # Cancel while a slow exchanger holds the session

The message comes from a mailto link given at start (To, Cc, Bcc, subject and body)."""

import email
import glob
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "gui", "atspi"))
import zpatspi  # noqa: E402

STORE = sys.argv[2]
MODE = sys.argv[3]
SHOTS = os.environ.get("ZP_SCREENSHOTS", "")

SETTINGS = {
    "Name": "Ann Lee", "Email": "ann@zelva.test", "MakeDefault": "0",
    "DNS Name Server": "127.0.0.53", "DNS Name Server2": "127.0.0.53",
    "DNS1LastFoundIP": "127.0.0.53", "DNS2LastFoundIP": "127.0.0.53",
    "DNSWarn": "0", "Notify": "1", "LogToDisk": "1",
}


def events():
    path = os.path.join(STORE, "events.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def shot(s, name):
    if SHOTS:
        s.screenshot(os.path.join(SHOTS, name))


def test_send(s):
    link = ("mailto:bob@alpha.test?cc=carl@beta.test"
            "&bcc=dee@alpha.test,reject@alpha.test&subject=Quarterly%20figures"
            "&body=Hello%20from%20the%20window")
    s.write_settings(SETTINGS)
    proc, app = s.start(link)
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    send = s.find(role="push button", name="Send Message", root=win)
    s.press(send)
    errors = s.find(role="dialog", name="ZelvaPost Send Errors:", timeout=60)
    count = s.find(name="1 Total Errors Detected", root=errors)
    zpatspi.check(count is not None, "the error count")
    shot(s, "send-errors-after-send.png")
    total = s.find(name="Recipients total", root=win)
    errs = s.find(name="Recipients errors", root=win)
    zpatspi.check(total.description == "4", "recipients total %r" % total.description)
    zpatspi.check(errs.description == "1", "recipients errors %r" % errs.description)
    rows = s.find_all(role="table cell", root=errors)
    zpatspi.check(any("reject@alpha.test" in (r.name or "") for r in rows),
                  "the unsent row: %r" % [r.name for r in rows])
    s.press(s.find(role="push button", name="EXIT", root=errors))
    zpatspi.wait_for("the composer again", lambda: s.showing(send))

    data = delivered()
    got = sorted(r for e in data for r in e["rcpts"])
    zpatspi.check(got == ["bob@alpha.test", "carl@beta.test", "dee@alpha.test"],
                  "delivered to %r" % got)
    for e in data:
        with open(os.path.join(STORE, e["file"]), "rb") as f:
            msg = email.message_from_bytes(f.read())
        zpatspi.check(msg["Subject"] == "Quarterly figures", "subject %r" % msg["Subject"])
        zpatspi.check(msg["Bcc"] is None, "a Bcc header went out")
        zpatspi.check("dee@alpha.test" not in str(msg), "the Bcc address is in the message")
        zpatspi.check(msg["To"] and "bob@alpha.test" in msg["To"], "To %r" % msg["To"])
        zpatspi.check(msg["Cc"] and "carl@beta.test" in msg["Cc"], "Cc %r" % msg["Cc"])
        body = msg.get_payload(decode=True) if not msg.is_multipart() else \
            msg.get_payload(0).get_payload(decode=True)
        zpatspi.check(b"Hello from the window" in body, "body %r" % body[:200])


def delivered():
    return [e for e in events() if e["event"] == "data"]


def test_cancel(s):
    before = len(delivered())
    link = "mailto:bob@slow.test,ann@alpha.test?subject=Slow&body=Waiting"
    # One session at a time: the alpha.test row waits behind the slow exchanger, so it is
    # never handed over (with several at once it would be delivered meanwhile).
    s.write_settings(dict(SETTINGS, **{"Sessions at once": "1"}))
    proc, app = s.start(link)
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    s.press(s.find(role="push button", name="Send Message", root=win))
    cancel = s.find(role="push button", name="Cancel Send", root=win)
    zpatspi.wait_for("the session to the slow exchanger",
                     lambda: os.path.exists(os.path.join(STORE, "..", "hold.connected")), 30)
    shot(s, "send-status-page-running.png")
    s.press(cancel)
    zpatspi.wait_for("the canceled notice",
                     lambda: s.find_all(name="Send has been canceled"), 30)
    s.keys("Return")
    send = s.find(role="push button", name="Send Message", root=win)
    zpatspi.wait_for("the composer again", lambda: s.showing(send))
    to = s.find(role="text", name="To:", root=win)
    zpatspi.check("(+ 1 MORE)" in s.text(to),
                  "the rows not handed over stay listed: %r" % s.text(to))
    zpatspi.check(len(delivered()) == before, "the cancelled send delivered a message")


zpatspi.main(test_send if MODE == "send" else test_cancel)
