"""One send from end to end over the accessibility bus, with the send on its own thread: the
name server (a loopback responder) takes five seconds to say that the recipient's domain does
not exist. Meanwhile the window answers: the status page shows, and a press on the CHECK tab
is refused with the "Transfer in Progress" box. Then the send ends with the send-errors window
listing the recipient, and the composer comes back."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402

DELAY = 5.0


class SlowNameServer:
    """Answers every query with "no such domain" after DELAY seconds."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.queries = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if len(data) < 12:
                continue
            self.queries += 1
            threading.Timer(DELAY, self.answer, (data, peer)).start()

    def answer(self, query, peer):
        (qid,) = struct.unpack(">H", query[:2])
        end = 12
        while end < len(query) and query[end] != 0:
            end += query[end] + 1
        question = query[12:end + 5]
        reply = struct.pack(">HHHHHH", qid, 0x8183, 1, 0, 0, 0) + question
        if self.running:
            self.sock.sendto(reply, peer)

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def test(s):
    dns = SlowNameServer()
    try:
        s.write_settings({"Email": "me@example.test", "MakeDefault": "0",
                          "DNS Name Server": "127.0.0.1", "DNS Name Server2": "127.0.0.1",
                          "DNS Server Port": str(dns.port), "DNSWarn": "0", "DNS Retry": "0"})
        _, app = s.start("/mailurl:mailto:bob@nosuch.test?subject=Hello")
        s.main = app
        win = s.find(role="frame", name="Tarnwex ZelvaPost")
        status = s.find(name="Status", root=win)
        zpatspi.wait_for("the link in the composer",
                         lambda: status.description.startswith("Mail link taken: 1 recipient"))
        s.press(s.find(role="push button", name="Send Message", root=win))

        cancel = s.find(role="push button", name="Cancel Send", root=win)
        zpatspi.wait_for("the status page", lambda: s.showing(cancel))
        zpatspi.wait_for("the name server asked", lambda: dns.queries > 0)
        shots = os.environ.get("ZP_SCREENSHOT_DIR")
        if shots:
            s.screenshot(os.path.join(shots, "send-status-page-running.png"))
        # The window answers while the send waits for the name server.
        s.press(s.find(role="page tab", name="Zelva CHECK", root=win))
        box = s.find(role="alert", root=app, timeout=10)
        zpatspi.check(any("Transfer in Progress" in (c.name or "") for c in s.walk(box)),
                      "the box does not say why: %r" % [c.name for c in s.walk(box)])
        if shots:
            s.screenshot(os.path.join(shots, "transfer-in-progress.png"))
        s.press(s.find(role="push button", name="OK", root=box))
        zpatspi.check(s.showing(s.find(name="Zelva SEND page", root=win)),
                      "the tab changed during the send")

        errors = s.find(role="dialog", name="ZelvaPost Send Errors:", root=app, timeout=60)
        unsent = s.find(name="Unsent addresses", root=errors)
        zpatspi.wait_for("the recipient in the unsent list", lambda: unsent.childCount > 0)
        s.press(s.find(role="push button", name="EXIT", root=errors))
        zpatspi.wait_for("back to the composer",
                         lambda: s.showing(s.find(role="push button", name="Send Message",
                                                  root=win, timeout=0)))
        zpatspi.wait_for("the status bar", lambda: status.description == "  Ready...")
    finally:
        dns.stop()


zpatspi.main(test)
