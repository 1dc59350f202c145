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


def shot(s, name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        s.screenshot(os.path.join(SHOTS, name))


def test(s):
    peer = Pop3Peer(MAILBOX)
    try:
        run(s, peer)
    finally:
        peer.stop()


def run(s, peer):
    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    with open(os.path.join(s.home, "CheckAct.act"), "wb") as f:
        f.write(b"\xb1".join([b"Archive", b"127.0.0.1:1", b"nobody", b"x", b"FALSE"]) + b"\r\n")
        f.write(b"\xb1".join([b"Home", peer.address().encode(), b"zelva", b"secret",
                              b"TRUE"]) + b"\r\n")
    _, app = s.start()
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    s.press(s.find(role="page tab", name="Zelva CHECK", root=win))
    page = s.find(name="Zelva CHECK page", root=win)
    zpatspi.wait_for("the CHECK page", lambda: s.showing(page))

    # The default account is chosen in the "Account:" box.
    # (Qt names a combo box by the entry it shows.)
    s.find(role="combo box", name="Home", root=page)

    transfer = s.find(role="push button", name="Transfer Data", root=page)
    zpatspi.check(not transfer.getState().contains(s.pyatspi.STATE_ENABLED),
                  "Transfer Data is enabled before a listing")
    s.press(s.find(role="push button", name="Get Headers", root=page))
    table = s.find(role="table", name="Message headers", root=page)
    zpatspi.wait_for("four rows", lambda: table.queryTable().nRows == 4, timeout=30)
    zpatspi.wait_for("Transfer Data enabled",
                     lambda: transfer.getState().contains(s.pyatspi.STATE_ENABLED))
    t = table.queryTable()

    def row_of(subject):
        for r in range(t.nRows):
            if t.getAccessibleAt(r, 0).name == subject:
                return r
        zpatspi.check(False, "no row " + subject)

    def mark(subject, button, shown):
        for r in t.getSelectedRows():
            t.removeRowSelection(r)
        t.addRowSelection(row_of(subject))
        s.press(s.find(role="push button", name=button, root=page))
        # A press clicks the button a moment later (Qt animates it): wait for the mark.
        zpatspi.wait_for(subject + " " + shown,
                         lambda: t.getAccessibleAt(row_of(subject), 0).description == shown)

    mark("Lunch plans", "Mark Retrieve", "marked retrieve")
    mark("Keep a copy", "Mark Get Copy", "marked copy")
    mark("Old newsletter", "Mark Delete", "marked delete")

    def led(name):
        # The LED follows its caption label (its buddy) in the panel.
        caption = s.find(role="label", name=name, root=page)
        return caption.parent[caption.getIndexInParent() + 1]

    zpatspi.wait_for("the mark counters",
                     lambda: (s.text(led("Mark Retrieve:")), s.text(led("Mark Copy:")),
                              s.text(led("Mark Delete:"))) == ("1", "1", "2"))
    zpatspi.check(s.text(led("Total Headers:")) == "4", "Total Headers is not 4")
    shot(s, "check_tab_marked.png")

    s.press(transfer)
    done = s.find(role="dialog", name="Data Transfer:", root=app, timeout=30)
    s.find(role="label", name="2 Messages Received", root=done)
    shot(s, "transfer_done.png")
    s.press(s.find(role="push button", name="Read Messages Received", root=done))

    saved = s.find(role="dialog", name="Saved Messages", root=app)
    s.find(role="label", name="Messages For: Home", root=saved)
    stable = s.find(role="table", name="Saved messages", root=saved).queryTable()
    zpatspi.wait_for("two saved messages", lambda: stable.nRows == 2)
    shot(s, "saved_messages.png")
    # The first row is selected; make sure it is the retrieved one.
    for r in range(stable.nRows):
        if stable.getAccessibleAt(r, 0).name == "Lunch plans":
            for old in stable.getSelectedRows():
                stable.removeRowSelection(old)
            stable.addRowSelection(r)
    s.press(s.find(role="push button", name="Open Local", root=saved))
    view = s.find(role="dialog", name="Zelva View", root=app)
    subject = s.find(role="text", name="Subject:", root=view)
    zpatspi.check(s.text(subject) == "Lunch plans", "viewer subject: " + s.text(subject))
    atts = s.find(name="Attachments", root=view)
    names = sorted(c.name for c in atts)
    zpatspi.check(names == ["menu.txt", "photo.png"], "attachments: %r" % names)
    body = s.find(name="Message body", root=view)
    zpatspi.check("message about lunch plans" in s.text(body), "body: " + s.text(body))
    shot(s, "zelva_view.png")
    s.press(s.find(role="push button", name="Exit", root=view))
    zpatspi.wait_for("the viewer to close",
                     lambda: not s.find_all(role="dialog", name="Zelva View", root=app))
    s.press(s.find(role="push button", name="Exit", root=saved))
    zpatspi.wait_for("the saved messages window to close",
                     lambda: not s.find_all(role="dialog", name="Saved Messages", root=app))

    # Retrieved and deleted messages are gone from the server; the copy and the unmarked stay.
    zpatspi.wait_for("the server's mailbox after the transfer",
                     lambda: peer.uidls() == ["u-copy", "u-leave"])
    zpatspi.check(any(c.startswith("DELE") for c in peer.commands), "no DELE was sent")

    # The POP accounts window and its editor.
    s.press(s.find(role="push button", name="Pop Accounts", root=page))
    accounts = s.find(role="dialog", name="Pop Accounts", root=app)
    caption = s.find(role="label", name="Current Default Account:", root=accounts)
    panel = caption.parent[caption.getIndexInParent() + 1]
    zpatspi.check(s.text(panel) == "Home", "default account panel: " + s.text(panel))
    shot(s, "pop_accounts.png")
    s.press(s.find(role="push button", name="Change", root=accounts))
    editor = s.find(role="dialog", name="Add New Check Account", root=app)
    name = s.find(role="text", name="Display Name:", root=editor)
    zpatspi.check(s.text(name) == "Archive", "editor name: " + s.text(name))
    shot(s, "account_editor.png")
    s.press(s.find(role="push button", name="Exit", root=editor))
    zpatspi.wait_for("the editor to close",
                     lambda: not s.find_all(role="dialog", name="Add New Check Account", root=app))
    s.press(s.find(role="push button", name="Exit", root=accounts))
    zpatspi.wait_for("the accounts window to close",
                     lambda: not s.find_all(role="dialog", name="Pop Accounts", root=app))


zpatspi.main(test)
