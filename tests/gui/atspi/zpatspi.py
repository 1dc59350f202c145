"""Drives the real ZelvaPost program from outside, over the accessibility bus (AT-SPI).

A test script does:

    import zpatspi
    def test(s):                        # s: a zpatspi.Session, the program already running
        win = s.find(role="frame", name="Tarnwex ZelvaPost")
        s.press(s.find(role="page tab", name="Zelva CHECK", root=win))
        s.screenshot("main.png")
    zpatspi.main(test)                  # sys.argv[1] is the zelvapost executable

`main` re-runs the script under `xvfb-run -a dbus-run-session` (a private X display and session
bus), starts at-spi-bus-launcher, starts the program with fresh ZELVAPOST_HOME and
XDG_CONFIG_HOME folders and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, runs the test, and always ends
the processes it started. It exits with 77 (skipped) only when the display tools or pyatspi are
not installed; a failed check or a time-out exits with 1.

Run by Debian's /usr/bin/python3 (pyatspi is a Debian package, not a pip one).
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
INSIDE = "ZP_ATSPI_INSIDE"
DEFAULT_TIMEOUT = 20.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=DEFAULT_TIMEOUT, interval=0.1):
    """Calls probe() until it returns something true; returns that, or raises Failure naming
    `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as e:  # the tree changes under us while the program starts
            last_error = e
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.1f s waiting for %s%s" %
                          (timeout, what, " (%s)" % last_error if last_error else ""))
        time.sleep(interval)


def _missing_tools():
    missing = [t for t in ("xvfb-run", "dbus-run-session", "xauth") if not shutil.which(t)]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi-bus-launcher (at-spi2-core)")
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        missing.append("python3-pyatspi")
    return missing


def _kill(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Session:
    """One run of the program on the private display. Use `start()` for more copies."""

    def __init__(self, program, workdir):
        import pyatspi  # only inside the private session
        self.pyatspi = pyatspi
        self.program = program
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        self.config = os.path.join(workdir, "config")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.config, "Tarnwex"))
        self.procs = []
        self.main = None

    # -- processes --------------------------------------------------------------------------
    def write_settings(self, values):
        """Writes the settings file the program reads (group "Settings")."""
        with open(os.path.join(self.config, "Tarnwex", "ZelvaPost.ini"), "w") as f:
            f.write("[Settings]\n")
            for k, v in values.items():
                f.write("%s=%s\n" % (k.replace(" ", "%20"), v))

    def env(self):
        env = dict(os.environ)
        env.update({
            "ZELVAPOST_HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.workdir, "data"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QT_QPA_PLATFORM": "xcb",
            "NO_AT_BRIDGE": "0",
        })
        # The X and D-Bus libraries keep memory until exit; leak reports of the real program
        # are left to the widget tests. libxkbcommon-x11 hands strndup a keymap name that is
        # not NUL-terminated within its buffer (it reads at most the given length), which the
        # strict string checks report as an overflow.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0:strict_string_checks=0"
        return env

    def start(self, *args, wait=True, stdout=None):
        """Starts a copy of the program; with `wait`, returns once its main window is on the
        accessibility bus (as the application object)."""
        proc = subprocess.Popen([self.program, *args], env=self.env(), cwd=self.workdir,
                                stdout=stdout, stderr=None)
        self.procs.append(proc)
        if wait:
            app = wait_for("the program on the accessibility bus", lambda: self.app_of(proc))
            wait_for("the main window", lambda: self.find(role="frame",
                                                          name="Tarnwex ZelvaPost", root=app,
                                                          timeout=0))
            return proc, app
        return proc, None

    def stop_all(self):
        for p in reversed(self.procs):
            _kill(p)

    # -- the accessible tree ----------------------------------------------------------------
    def app_of(self, proc):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == proc.pid:
                return app
        return None

    def walk(self, root):
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            yield node
            for i in range(node.childCount - 1, -1, -1):
                stack.append(node.getChildAtIndex(i))

    def find_all(self, role=None, name=None, root=None):
        root = root if root is not None else self.main
        return [n for n in self.walk(root)
                if (role is None or n.getRoleName() == role)
                and (name is None or n.name == name)]

    def find(self, role=None, name=None, root=None, timeout=DEFAULT_TIMEOUT):
        """The first control with this role name ("push button", "page tab", "frame", "text",
        ...) and accessible name, waiting up to `timeout` seconds for it to appear."""
        what = "%s %r" % (role or "control", name)
        if timeout == 0:
            found = self.find_all(role, name, root)
            return found[0] if found else None
        return wait_for(what, lambda: self.find(role, name, root, 0), timeout)

    def showing(self, node):
        return node.getState().contains(self.pyatspi.STATE_SHOWING)

    def selected(self, node):
        return node.getState().contains(self.pyatspi.STATE_SELECTED)

    # -- actions ----------------------------------------------------------------------------
    def press(self, node):
        """Performs the control's first action (press, switch, toggle)."""
        action = node.queryAction()
        check(action.nActions > 0, "%r has no action" % node.name)
        action.doAction(0)

    def text(self, node):
        try:
            t = node.queryText()
            return t.getText(0, t.characterCount)
        except NotImplementedError:
            return node.name

    def type_text(self, node, text):
        """Replaces the text of an editable control."""
        node.queryEditableText().setTextContents(text)

    def keys(self, *keys):
        """Sends keys through the X server to the focused window (xdotool key names)."""
        subprocess.run(["xdotool", "key", "--delay", "50", *keys], check=True)

    def screenshot(self, path):
        """Saves the whole private screen as a PNG (imagemagick's import)."""
        subprocess.run(["import", "-window", "root", path], check=True)


def main(test):
    if os.environ.get(INSIDE) != "1":
        missing = _missing_tools()
        if missing:
            print("SKIP: not installed: " + ", ".join(missing))
            sys.exit(SKIP)
        env = dict(os.environ, **{INSIDE: "1"})
        # -a alone races when several tests start at once (each tries :99 first).
        server_num = str(random.randint(100, 30000))
        cmd = ["xvfb-run", "-a", "-n", server_num, "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
               "/usr/bin/python3", os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        sys.exit(subprocess.run(cmd, env=env).returncode)

    workdir = tempfile.mkdtemp(prefix="zp-atspi-")
    bus = None
    session = None
    status = 1
    try:
        bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        session = Session(os.path.abspath(sys.argv[1]), workdir)
        test(session)
        status = 0
        print("PASS")
    except Failure as f:
        print("FAIL: %s" % f)
    except Exception:
        traceback.print_exc()
    finally:
        if session is not None:
            session.stop_all()
        _kill(bus)
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(status)
