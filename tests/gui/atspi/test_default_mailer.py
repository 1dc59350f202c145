"""The not-default question on a real start: with another program as the mailto handler the
question shows; YES with the box unticked registers ZelvaPost through xdg-mime (a recording
stand-in on PATH) and stops the question, and the desktop entry is in the user's folder."""
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402

FAKE_XDG_MIME = """#!/bin/sh
echo "$*" >> "%(log)s"
if [ "$1" = query ]; then echo claws-mail.desktop; fi
exit 0
"""


def test(s):
    bindir = os.path.join(s.workdir, "bin")
    os.makedirs(bindir)
    log = os.path.join(s.workdir, "xdg-mime.log")
    fake = os.path.join(bindir, "xdg-mime")
    with open(fake, "w") as f:
        f.write(FAKE_XDG_MIME % {"log": log})
    os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
    os.environ["PATH"] = bindir + os.pathsep + os.environ["PATH"]

    s.write_settings({"Email": "me@example.test", "MakeDefault": "1"})
    _, app = s.start()
    s.main = app
    question = s.find(role="dialog", name="ZelvaPost Not Default")
    s.find(role="label", name="Would you like to make it your default sender?", root=question)
    box = s.find(role="check box", name="Always perform this check when starting ZelvaPost",
                 root=question)
    zpatspi.check(box.getState().contains(s.pyatspi.STATE_CHECKED), "the box starts unticked")
    if os.environ.get("ZP_SCREENSHOT_DIR"):
        s.screenshot(os.path.join(os.environ["ZP_SCREENSHOT_DIR"], "not-default-screen.png"))
    s.press(box)
    zpatspi.wait_for("the box to be unticked",
                     lambda: not box.getState().contains(s.pyatspi.STATE_CHECKED))
    s.press(s.find(role="push button", name="YES", root=question))
    zpatspi.wait_for("the registration", lambda: os.path.exists(log) and
                     "default zelvapost.desktop x-scheme-handler/mailto" in open(log).read())
    calls = open(log).read().splitlines()
    zpatspi.check(calls == ["query default x-scheme-handler/mailto",
                            "default zelvapost.desktop x-scheme-handler/mailto"],
                  "xdg-mime calls: %r" % calls)
    ini = open(os.path.join(s.config, "Tarnwex", "ZelvaPost.ini")).read()
    zpatspi.check("MakeDefault=0" in ini, "MakeDefault was not turned off:\n" + ini)

    entry = os.path.join(s.workdir, "data", "applications", "zelvapost.desktop")
    text = open(entry).read()
    zpatspi.check("\nMimeType=x-scheme-handler/mailto;\n" in text, text)
    zpatspi.check("\nExec=%s /mailurl:%%u\n" % s.program in text, text)
    zpatspi.check(os.path.exists(os.path.join(s.workdir, "data", "icons", "hicolor",
                                              "scalable", "apps", "zelvapost.svg")),
                  "the icon is missing")


zpatspi.main(test)
