"""The main window over the accessibility bus: both tabs are there by name, and pressing
"Zelva CHECK" shows the CHECK tab."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402


def test(s):
    s.write_settings({"Email": "me@example.test", "MakeDefault": "0"})
    _, app = s.start()
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    send = s.find(role="page tab", name="Zelva SEND", root=win)
    check = s.find(role="page tab", name="Zelva CHECK", root=win)
    send_page = s.find(name="Zelva SEND page", root=win)
    check_page = s.find(name="Zelva CHECK page", root=win)
    zpatspi.check(s.showing(send_page) and not s.showing(check_page),
                  "the SEND page is not the first page shown")
    s.press(check)
    zpatspi.wait_for("the CHECK page to show", lambda: s.showing(check_page))
    zpatspi.check(not s.showing(send_page), "the SEND page still shows after pressing CHECK")
    s.press(send)
    zpatspi.wait_for("the SEND page to show again", lambda: s.showing(send_page))
    # The Help menu's About item opens the About box.
    s.press(s.find(role="menu item", name="About ZelvaPost", root=win))
    about = s.find(role="dialog", name="About ZelvaPost", root=app)
    s.find(role="label", name="Version 3.0", root=about)
    s.press(s.find(role="push button", name="Ok", root=about))
    zpatspi.wait_for("the About box to close",
                     lambda: not s.find_all(role="dialog", name="About ZelvaPost", root=app))


zpatspi.main(test)
