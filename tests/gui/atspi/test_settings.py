"""The first-run setup and the settings dialog over the accessibility bus, from an empty settings
folder:

1. the setup wizard is closed with its close box and the question answered Yes: the program ends
   without any other window having appeared, and nothing was stored;
2. a second start walks through the wizard (Next, Back, Next, the name server, Next, name and
   address, Finish); the main window follows; the settings dialog changes the bucket size and
   both name servers; Apply first runs the address update ("DNS IP CHECK"), the second Apply
   stores; the values are found in the settings file.

The name servers are given as addresses, so the address update needs no network.
"""
import ctypes
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402

MAIN = "Tarnwex ZelvaPost"
SHOTS = os.environ.get("ZP_SCREENSHOT_DIR")


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


def close_box(title):
    """Does what the window's close box does: sends WM_DELETE_WINDOW to the top-level window
    with this title (there is no window manager on the private display)."""
    ids = subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout.split()
    zpatspi.check(ids, "no X window titled %r" % title)
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    zpatspi.check(dpy, "cannot open the X display")
    for wid in ids:
        ev = XClientMessageEvent()
        ev.type = 33  # ClientMessage
        ev.window = int(wid)
        ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def message_box(s, app):
    """The message box on top (its caption is the program's title)."""
    def probe():
        for n in s.find_all(name=MAIN, root=app):
            if n.getRoleName() in ("alert", "dialog"):
                return n
        return None
    return zpatspi.wait_for("a message box", probe)


def answer(s, app, button):
    box = message_box(s, app)
    s.press(s.find(role="push button", name=button, root=box))
    zpatspi.wait_for("the message box to close", lambda: not any(
        n.getRoleName() in ("alert", "dialog") for n in s.find_all(name=MAIN, root=app)))


def shot(s, name):
    if SHOTS:
        s.screenshot(os.path.join(SHOTS, name))


def read_ini(s):
    path = os.path.join(s.config, "Tarnwex", "ZelvaPost.ini")
    if not os.path.exists(path):
        return {}
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                values[k.replace("%20", " ")] = v
    return values


def abandon_setup(s):
    proc, _ = s.start(wait=False)
    app = zpatspi.wait_for("the program on the accessibility bus", lambda: s.app_of(proc))
    s.find(role="dialog", name="ZelvaPost Setup", root=app)
    close_box("ZelvaPost Setup")
    # The question keeps the wizard open on No ...
    answer(s, app, "No")
    s.find(role="dialog", name="ZelvaPost Setup", root=app, timeout=5)
    # ... and ends the program on Yes, before any other window.
    close_box("ZelvaPost Setup")
    box = message_box(s, app)
    s.find(role="label", name="Sure you want to exit ZelvaPost?", root=box)
    s.press(s.find(role="push button", name="Yes", root=box))
    deadline = time.monotonic() + 20
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            frames = s.find_all(role="frame", name=MAIN, root=app)
        except Exception:  # the program is going away under us
            frames = []
        zpatspi.check(not frames, "the main window appeared after the wizard was abandoned")
        time.sleep(0.05)
    zpatspi.check(proc.poll() is not None, "the program did not end after Yes")
    zpatspi.check(proc.returncode == 0, "the program ended with %r" % proc.returncode)
    zpatspi.check("Email" not in read_ini(s), "the abandoned setup stored an e-mail address")


def complete_setup_and_change_settings(s):
    proc, _ = s.start(wait=False)
    app = zpatspi.wait_for("the program on the accessibility bus", lambda: s.app_of(proc))
    s.main = app
    wiz = s.find(role="dialog", name="ZelvaPost Setup")
    shot(s, "setup_wizard_screen.png")
    s.press(s.find(role="push button", name="Next", root=wiz))
    server = s.find(role="text", name="Primary Server", root=wiz)
    zpatspi.wait_for("the name server page", lambda: s.showing(server))
    s.press(s.find(role="push button", name="Back", root=wiz))
    zpatspi.wait_for("the first page again", lambda: not s.showing(server))
    s.press(s.find(role="push button", name="Next", root=wiz))
    zpatspi.wait_for("the name server page", lambda: s.showing(server))
    s.type_text(server, "ns.example.org")
    s.press(s.find(role="push button", name="Next", root=wiz))
    name = s.find(role="text", name="Name", root=wiz)
    zpatspi.wait_for("the Mail From page", lambda: s.showing(name))
    s.type_text(name, "Jo Smith")
    # A bad address is refused with the message; the wizard stays.
    s.type_text(s.find(role="text", name="Email", root=wiz), "jo.example.org")
    s.press(s.find(role="push button", name="Finish", root=wiz))
    box = message_box(s, app)
    s.find(role="label", name="Valid email address required! (john.smith@example.com)", root=box)
    answer(s, app, "OK")
    s.type_text(s.find(role="text", name="Email", root=wiz), "jo@example.org")
    s.press(s.find(role="push button", name="Finish", root=wiz))

    # The start-up may ask to become the default mail program; this test says No.
    def main_or_question():
        for d in s.find_all(role="dialog", name="ZelvaPost Not Default"):
            s.press(s.find(role="push button", name="NO", root=d))
        return s.find(role="frame", name=MAIN, timeout=0)
    win = zpatspi.wait_for("the main window", main_or_question)
    ini = read_ini(s)
    zpatspi.check(ini.get("Email") == "jo@example.org" and ini.get("Name") == "Jo Smith" and
                  ini.get("DNS Name Server") == "ns.example.org",
                  "the wizard did not store its fields: %r" % ini)

    s.press(s.find(role="menu item", name="Settings", root=win))
    dlg = s.find(role="dialog", name="ZelvaPost Settings")
    s.press(s.find(role="page tab", name="Send", root=dlg))
    spin = s.find(role="spin button", name="Max Send Bucket Size", root=dlg)
    zpatspi.wait_for("the Send page", lambda: s.showing(spin))
    spin.queryValue().currentValue = 17
    s.press(s.find(role="page tab", name="General", root=dlg))
    server1 = s.find(role="text", name="Server1", root=dlg)
    zpatspi.wait_for("the General page", lambda: s.showing(server1))
    zpatspi.check(s.text(server1) == "ns.example.org", "Server1 shows %r" % s.text(server1))
    s.type_text(server1, "127.0.0.53")
    s.type_text(s.find(role="text", name="Server2", root=dlg), "127.0.0.1")
    apply_btn = s.find(role="push button", name="Apply", root=dlg)
    s.press(apply_btn)
    # A changed server: the notice, the online question, then the address update.
    answer(s, app, "OK")
    answer(s, app, "Yes")
    check = s.find(role="dialog", name="DNS IP CHECK")
    zpatspi.wait_for("the address update to finish",
                     lambda: s.find_all(role="label", name="Finished", root=check))
    shot(s, "dns_ip_check_screen.png")
    steps = s.text(s.find(name="Steps", root=check))
    zpatspi.check("--> Resolved To: 127.0.0.53" in steps and "--> Resolved To: 127.0.0.1" in steps,
                  "the steps show %r" % steps)
    s.press(s.find(role="push button", name="EXIT", root=check))
    zpatspi.wait_for("the address update to close",
                     lambda: not s.find_all(role="dialog", name="DNS IP CHECK"))
    zpatspi.check(read_ini(s).get("BucketSize") is None, "stored before the address update")
    s.press(apply_btn)
    zpatspi.wait_for("the values in the settings file",
                     lambda: read_ini(s).get("BucketSize") == "17")
    ini = read_ini(s)
    for key, value in (("DNS Name Server", "127.0.0.53"), ("DNS Name Server2", "127.0.0.1"),
                       ("DNS1LastFoundIP", "127.0.0.53"), ("DNS2LastFoundIP", "127.0.0.1"),
                       ("Email", "jo@example.org")):
        zpatspi.check(ini.get(key) == value, "%s is %r, not %r" % (key, ini.get(key), value))
    s.press(s.find(role="push button", name="OK", root=dlg))
    # The dialog is kept (hidden) for the next showing.
    zpatspi.wait_for("the dialog to close", lambda: not s.showing(dlg))


def test(s):
    abandon_setup(s)
    complete_setup_and_change_settings(s)


zpatspi.main(test)
