"""Every window of the program as a screen reader meets it: each window is opened the way a
user opens it, its whole accessible tree is walked, and every control that takes the focus or
shows content must have a name, and a name that is more than its value (a combo box named
"TLS", a field named by the text in it). The rows of the Saved Messages list must be there to
be read. Fails with the list of every offending control, by window."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402

# Roles whose own name is their content by nature (items of lists, tables and menus), and
# roles that are structure only.
ITEM_ROLES = {"list item", "table cell", "tree item", "menu item", "check menu item",
              "radio menu item", "table column header", "table row header", "column header",
              "row header", "page tab"}
SKIP_ROLES = {"menu bar", "menu", "scroll bar", "separator", "tool tip"}  # and what they hold
# A label named by what it shows instead of what it is: a figure, a time of day, a date.
VALUE_NAME = re.compile(r"^(\d[\d,.]*|\d{1,2}:\d{2}(:\d{2})?( ?[AP]M)?|"
                        r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), .*\d{4})$")
CONTENT_ROLES = {"text", "password text", "entry", "combo box", "list", "table", "tree",
                 "tree table", "spin button", "progress bar", "slider", "document frame",
                 "document text", "html container"}


def value_of(s, node, role):
    """The content a sighted user reads in the control, or None."""
    if role in ("text", "password text", "entry", "document frame", "document text"):
        try:
            return s.text(node)
        except Exception:
            return None
    if role in ("spin button", "slider", "progress bar"):
        try:
            v = node.queryValue().currentValue
            return ("%d" % v) if float(v).is_integer() else str(v)
        except Exception:
            return None
    return None


def combo_items(s, node):
    return {n.name for n in s.walk(node) if n is not node and n.getRoleName() in ITEM_ROLES}


def audit(s, root, where, problems, seen):
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        try:
            role = node.getRoleName()
            name = (node.name or "").strip()
            states = node.getState()
        except Exception:
            continue  # went away while we looked
        if role in SKIP_ROLES:
            continue
        if role in ITEM_ROLES:
            continue  # an item's name is its content; its list is checked
        if role == "label" and VALUE_NAME.match(name):
            problems.add("%s: label %r is named by its value" % (where, name))
        focusable = states.contains(s.pyatspi.STATE_FOCUSABLE)
        if role in ("dialog", "frame", "window"):
            focusable = False
        if focusable or role in CONTENT_ROLES:
            key = (where, role, name, id(node))
            label = "%s: %s %r" % (where, role, name)
            if not name:
                problems.add("%s has no name" % label)
            else:
                value = value_of(s, node, role)
                if value is not None and value.strip() and value.strip() == name:
                    problems.add("%s is named by its value" % label)
                if role == "combo box":
                    items = combo_items(s, node)
                    if name in items:
                        problems.add("%s is named by its value" % label)
                    elif items and s.text(node) not in items:
                        problems.add("%s does not expose the entry it shows" % label)
            seen.add(key)
        for i in range(node.childCount - 1, -1, -1):
            stack.append(node.getChildAtIndex(i))


def test(s):
    s.write_settings({"Email": "me@example.test", "Name": "Me", "MakeDefault": "0",
                      "ZelvaPostDNS": "127.0.0.1"})
    with open(os.path.join(s.home, "ZelvaAdr.Adr"), "w", newline="") as f:
        f.write("Ann Smith|ann@example.test|||\r\n")
    with open(os.path.join(s.home, "CheckAct.act"), "wb") as f:
        f.write(b"Home\xb1127.0.0.1:1\xb1ann\xb1\xb1TRUE\r\n")
    folder = os.path.join(s.home, "Messages", "Home")
    os.makedirs(folder)
    with open(os.path.join(folder, "m1.eml"), "wb") as f:
        f.write(b"From: Bob Smith <bob@example.test>\r\nTo: me@example.test\r\n"
                b"Subject: Lunch\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n"
                b"See you at noon.\r\n.\r\n")
    with open(os.path.join(folder, "MsgIdx.Idx"), "wb") as f:
        f.write(b"Lunch\xb1Bob Smith\xb1120\xb115/12/2026 10:00:00\xb1m1\r\n")

    _, app = s.start()
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    problems, seen = set(), set()

    def window(role, title, parent=None):
        w = s.find(role=role, name=title, root=parent if parent is not None else app)
        zpatspi.wait_for("%s to show" % title, lambda: s.showing(w))
        return w

    def close(w, button):
        s.press(s.find(role="push button", name=button, root=w))
        zpatspi.wait_for("%s to close" % w.name, lambda: not s.showing(w))

    def visit(opener, role, title, closer, inside=None):
        s.press(opener)
        w = window(role, title)
        audit(s, w, title, problems, seen)
        if inside:
            inside(w)
        close(w, closer)

    # The main window with the composer.
    audit(s, win, "main window (SEND)", problems, seen)
    body = s.find(role="text", name="Message text", root=win)
    s.type_text(body, "Some text to find in")

    visit(s.find(role="push button", name="Settings", root=win), "dialog", "ZelvaPost Settings",
          "Cancel")

    def send_accounts(w):
        visit(s.find(role="push button", name="Add New", root=w), "dialog", "AddNewAct", "Exit")
    visit(s.find(role="push button", name="Accounts", root=win), "dialog", "Send Accounts",
          "Exit", send_accounts)
    visit(s.find(role="push button", name="Mail From", root=win), "dialog",
          "Account Selection:", "EXIT")
    visit(s.find(role="push button", name="Mail To", root=win), "dialog",
          "Email Address Book", "Exit")
    visit(s.find(role="push button", name="Address Book", root=win), "dialog",
          "Email Address Book", "Exit")
    visit(s.find(role="menu item", name="Find ...", root=win), "dialog", "Find", "Cancel")
    visit(s.find(role="menu item", name="Count Words", root=win), "dialog", "Word Count", "OK")
    visit(s.find(role="menu item", name="About ZelvaPost", root=win), "dialog",
          "About ZelvaPost", "Ok")

    # The CHECK tab and its windows.
    s.press(s.find(role="page tab", name="Zelva CHECK", root=win))
    zpatspi.wait_for("the CHECK page", lambda: s.showing(s.find(name="Zelva CHECK page")))
    audit(s, win, "main window (CHECK)", problems, seen)

    def pop_accounts(w):
        visit(s.find(role="push button", name="Add New", root=w), "dialog",
              "Add New Check Account", "Exit")
    visit(s.find(role="push button", name="Pop Accounts", root=win), "dialog", "Pop Accounts",
          "Exit", pop_accounts)

    # Saved Messages: the folder, its message list with its rows, the viewer and its headers.
    s.press(s.find(role="push button", name="Saved Messages", root=win))
    saved = window("dialog", "Saved Messages")
    audit(s, saved, "Saved Messages (folders)", problems, seen)
    s.press(s.find(role="push button", name="Open", root=saved))
    table = s.find(role="table", name="Saved messages", root=saved)
    zpatspi.wait_for("the message list", lambda: s.showing(table))
    cells = zpatspi.wait_for("the rows of the message list", lambda: [
        n for n in s.walk(table) if n.getRoleName() == "table cell" and n.name == "Lunch"])
    zpatspi.check(len(cells) == 1, "the row reads %r" % [c.name for c in cells])
    rows = table.queryTable().nRows
    zpatspi.check(rows == 1, "the table exposes %d rows" % rows)
    audit(s, saved, "Saved Messages (messages)", problems, seen)
    s.press(s.find(role="push button", name="Open Local", root=saved))
    view = window("dialog", "Zelva View")
    audit(s, view, "Zelva View", problems, seen)
    visit(s.find(role="push button", name="Read Headers", root=view), "dialog", "Msg Header:",
          "Exit")
    close(view, "Exit")
    close(saved, "Exit")

    zpatspi.check(len(seen) > 60, "only %d controls were looked at" % len(seen))
    zpatspi.check(not problems, "%d controls a screen reader cannot use:\n  %s"
                  % (len(problems), "\n  ".join(sorted(problems))))


zpatspi.main(test)
