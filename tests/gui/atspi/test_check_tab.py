"""The CHECK tab from end to end against a POP3 server on loopback: pick the account, Get
Headers, mark one message retrieve, one copy, one delete, Transfer Data, read the retrieved one
in "Zelva View" (subject and attachment names), and check what is left on the server. Takes the
screenshots of docs/screenshots/ when ZP_SCREENSHOTS names a folder."""
import os
import sys
from email.message import EmailMessage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402
from pop3_peer import Pop3Peer  # noqa: E402
import check_flow  # noqa: E402

SHOTS = os.environ.get("ZP_SCREENSHOTS", "")


def message(subject, sender, attachments=()):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = "zelva@pop.test"
    m["Subject"] = subject
    m["Date"] = "Tue, 15 Dec 2026 10:20:30 +0000"
    m["Message-ID"] = "<%s@test>" % subject.replace(" ", ".")
    m.set_content("Hello,\nthis is the message about %s.\n" % subject.lower())
    for name, data, maintype, subtype in attachments:
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


MAILBOX = [
    ("u-lunch", message("Lunch plans", "Bob Smith <bob@a.test>",
                        [("menu.txt", b"soup\r\nbread\r\n", "text", "plain"),
                         ("photo.png", b"\x89PNG\r\n\x1a\n" + b"\0" * 64, "image", "png")])),
    ("u-copy", message("Keep a copy", "carol@b.test")),
    ("u-delete", message("Old newsletter", "News <news@c.test>")),
    ("u-leave", message("Leave alone", "dave@d.test")),
]


def test(s):
    peer = Pop3Peer(MAILBOX)
    try:
        run(s, peer)
    finally:
        peer.stop()


def run(s, peer):
    check_flow.run(s, peer.address(),
                   ["Lunch plans", "Keep a copy", "Old newsletter", "Leave alone"],
                   "Lunch plans", "Keep a copy", "Old newsletter", ["menu.txt", "photo.png"],
                   lambda: peer.uidls() == ["u-copy", "u-leave"], SHOTS)
    zpatspi.check(any(c.startswith("DELE") for c in peer.commands), "no DELE was sent")


zpatspi.main(test)
