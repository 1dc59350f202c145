"""The CHECK tab's run from end to end over the accessibility bus, shared by the tests against
the loopback POP3 peer and against Dovecot."""
import os

import zpatspi


def run(s, server, subjects, retrieve, copy, delete, attachments, left, shots=""):
    """Drives the tab against `server` ("host:port", user zelva, password secret) whose
    mailbox lists `subjects`: marks `retrieve`, `copy` and `delete`, transfers, opens
    `retrieve` in the viewer (expecting `attachments`), and waits until `left()` is true."""
    def shot(s, name):
        if shots:
            os.makedirs(shots, exist_ok=True)
            s.screenshot(os.path.join(shots, name))

    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    with open(os.path.join(s.home, "CheckAct.act"), "wb") as f:
        f.write(b"\xb1".join([b"Archive", b"127.0.0.1:1", b"nobody", b"x", b"FALSE",
                              b"None"]) + b"\r\n")
        f.write(b"\xb1".join([b"Home", server.encode(), b"zelva", b"secret", b"TRUE",
                              b"None"]) + b"\r\n")
    _, app = s.start()
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    s.press(s.find(role="page tab", name="Zelva CHECK", root=win))
    page = s.find(name="Zelva CHECK page", root=win)
    zpatspi.wait_for("the CHECK page", lambda: s.showing(page))

    # The default account is chosen in the "Account:" box; the entry it shows is its text.
    box = s.find(role="combo box", name="Account:", root=page)
    zpatspi.check(s.text(box) == "Home", "the account box shows %r" % s.text(box))

    transfer = s.find(role="push button", name="Transfer Data", root=page)
    zpatspi.check(not transfer.getState().contains(s.pyatspi.STATE_ENABLED),
                  "Transfer Data is enabled before a listing")
    s.press(s.find(role="push button", name="Get Headers", root=page))
    table = s.find(role="table", name="Message headers", root=page)
    zpatspi.wait_for("%d rows" % len(subjects),
                     lambda: table.queryTable().nRows == len(subjects), timeout=60)
    t = table.queryTable()
    got = sorted(t.getAccessibleAt(r, 0).name for r in range(t.nRows))
    zpatspi.check(got == sorted(subjects), "rows: %r" % got)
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

    mark(retrieve, "Mark Retrieve", "marked retrieve")
    mark(copy, "Mark Get Copy", "marked copy")
    mark(delete, "Mark Delete", "marked delete")

    def led(name):
        # An LED is named by its caption; its figure is the description.
        return s.find(role="label", name=name, root=page).description

    zpatspi.wait_for("the mark counters",
                     lambda: (led("Mark Retrieve"), led("Mark Copy"), led("Mark Delete"))
                     == ("1", "1", "2"))
    zpatspi.check(led("Total Headers") == str(len(subjects)), "Total Headers")
    shot(s, "check_tab_marked.png")

    s.press(transfer)
    done = s.find(role="dialog", name="Data Transfer:", root=app, timeout=60)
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
        if stable.getAccessibleAt(r, 0).name == retrieve:
            for old in stable.getSelectedRows():
                stable.removeRowSelection(old)
            stable.addRowSelection(r)
    s.press(s.find(role="push button", name="Open Local", root=saved))
    view = s.find(role="dialog", name="Zelva View", root=app)
    subject = s.find(role="text", name="Subject:", root=view)
    zpatspi.check(s.text(subject) == retrieve, "viewer subject: " + s.text(subject))
    atts = s.find(name="Attachments", root=view)
    names = sorted(c.name for c in atts)
    zpatspi.check(names == sorted(attachments), "attachments: %r" % names)
    shot(s, "zelva_view.png")
    s.press(s.find(role="push button", name="Exit", root=view))
    zpatspi.wait_for("the viewer to close",
                     lambda: not s.find_all(role="dialog", name="Zelva View", root=app))
    s.press(s.find(role="push button", name="Exit", root=saved))
    zpatspi.wait_for("the saved messages window to close",
                     lambda: not s.find_all(role="dialog", name="Saved Messages", root=app))

    # Retrieved and deleted messages are gone from the server; the copy and the unmarked stay.
    zpatspi.wait_for("the server's mailbox after the transfer", left)

    # The POP accounts window and its editor.
    s.press(s.find(role="push button", name="Pop Accounts", root=page))
    accounts = s.find(role="dialog", name="Pop Accounts", root=app)
    # The panel is named by its caption and shows the account in its description.
    panels = [n for n in s.find_all(role="label", name="Current Default Account:", root=accounts)
              if n.description]
    zpatspi.check([p.description for p in panels] == ["Home"],
                  "default account panel: %r" % [p.description for p in panels])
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
