"""A small POP3 server (RFC 1939) on 127.0.0.1 for the tests of the real program: one mailbox,
one user, USER/PASS, STAT, UIDL, LIST, TOP, RETR, DELE, NOOP, RSET and QUIT; deletions are
applied at QUIT only. It serves one connection at a time on a thread and stops by itself after
`lifetime` seconds or at `stop()`."""
import socket
import threading
import time


class Pop3Peer:
    def __init__(self, messages, user="zelva", password="secret", lifetime=170):
        # messages: list of (uidl, raw bytes with CR LF line ends)
        self.mailbox = list(messages)
        self.user, self.password = user, password
        self.commands = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.deadline = time.time() + lifetime
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def address(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()

    def uidls(self):
        return [u for u, _ in self.mailbox]

    def _serve(self):
        while not self.stopping and time.time() < self.deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(30)
                try:
                    self._session(conn)
                except (OSError, socket.timeout):
                    pass

    def _session(self, conn):
        f = conn.makefile("rb")
        send = conn.sendall
        send(b"+OK test POP3 server ready\r\n")
        authed, user_ok = False, False
        deleted = set()
        box = self.mailbox
        while not self.stopping:
            line = f.readline()
            if not line:
                return
            words = line.decode("latin-1").strip().split(" ")
            cmd, args = words[0].upper(), words[1:]
            self.commands.append(" ".join([cmd] + (["****"] if cmd == "PASS" else args)))

            def number():
                try:
                    n = int(args[0])
                except (IndexError, ValueError):
                    return None
                return n if 1 <= n <= len(box) and n not in deleted else None

            if cmd == "USER":
                user_ok = args[:1] == [self.user]
                send(b"+OK\r\n")
            elif cmd == "PASS":
                authed = user_ok and " ".join(args) == self.password
                send(b"+OK logged in\r\n" if authed else b"-ERR [AUTH] authentication failed\r\n")
            elif cmd == "QUIT":
                if authed:
                    self.mailbox = [m for i, m in enumerate(box, 1) if i not in deleted]
                send(b"+OK bye\r\n")
                return
            elif not authed:
                send(b"-ERR not logged in\r\n")
            elif cmd == "STAT":
                live = [m for i, m in enumerate(box, 1) if i not in deleted]
                send(b"+OK %d %d\r\n" % (len(live), sum(len(r) for _, r in live)))
            elif cmd in ("UIDL", "LIST") and not args:
                send(b"+OK\r\n")
                for i, (u, r) in enumerate(box, 1):
                    if i not in deleted:
                        send(b"%d %s\r\n" % (i, u.encode() if cmd == "UIDL" else b"%d" % len(r)))
                send(b".\r\n")
            elif cmd in ("UIDL", "LIST", "TOP", "RETR", "DELE"):
                n = number()
                if n is None:
                    send(b"-ERR no such message\r\n")
                    continue
                uidl, raw = box[n - 1]
                if cmd == "UIDL":
                    send(b"+OK %d %s\r\n" % (n, uidl.encode()))
                elif cmd == "LIST":
                    send(b"+OK %d %d\r\n" % (n, len(raw)))
                elif cmd == "DELE":
                    deleted.add(n)
                    send(b"+OK deleted\r\n")
                else:
                    if cmd == "TOP":
                        head, _, body = raw.partition(b"\r\n\r\n")
                        keep = int(args[1]) if len(args) > 1 else 0
                        raw = head + b"\r\n\r\n" + b"".join(
                            l + b"\r\n" for l in body.split(b"\r\n")[:keep])
                    lines = raw.split(b"\r\n")
                    if lines and lines[-1] == b"":
                        lines.pop()
                    data = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n"
                                    for l in lines)
                    send(b"+OK\r\n" + data + b".\r\n")
            elif cmd == "NOOP":
                send(b"+OK\r\n")
            elif cmd == "RSET":
                deleted.clear()
                send(b"+OK\r\n")
            else:
                send(b"-ERR unknown command\r\n")
