#!/usr/bin/python3
"""Helpers for the end-to-end peers, run with Debian's /usr/bin/python3.

Subcommands:
  smtp      an SMTP receiver (aiosmtpd) on one or more addresses; stores every accepted message
            as STORE/NNNNNN.eml, logs every session event to STORE/events.jsonl, rejects chosen
            recipients with 5xx and defers chosen ones with 4xx
  sink      a fast SMTP sink for benchmarks (logs sessions and sizes, keeps nothing)
  silent    a UDP socket that reads and never answers (a name server that does not respond)
  mailbox   writes fixture messages into a maildir (new/) for Dovecot
  compose   writes a message with a file as base64 attachment (the benchmark's input)
  wait      polls TCP banners and DNS answers until every endpoint is ready
"""
import argparse
import asyncio
import base64
import json
import os
import re
import random
import socket
import struct
import sys
import time


# ---------------------------------------------------------------------------- SMTP receiver


def cmd_smtp(args):
    from aiosmtpd.smtp import SMTP

    store = args.store
    os.makedirs(store, exist_ok=True)
    events = open(os.path.join(store, "events.jsonl"), "a", buffering=1)
    counters = {"session": 0, "message": 0}
    reject = {a.lower() for a in args.reject}
    defer = {a.lower() for a in args.defer}

    def log(**event):
        event["t"] = round(time.time(), 6)
        events.write(json.dumps(event) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            log(event="ehlo", session=session.zp_id, name=hostname)
            # aiosmtpd reads one command after the other from its stream, so commands sent
            # in one flight are answered in order: it can offer PIPELINING (RFC 2920), as
            # Postfix does.
            return responses[:-1] + ["250-PIPELINING"] + responses[-1:]

        async def handle_HELO(self, server, session, envelope, hostname):
            session.host_name = hostname
            log(event="helo", session=session.zp_id, name=hostname)
            return "250 {}".format(server.hostname)

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            # Like Postfix with smtpd_helo_required and reject_non_fqdn_helo_hostname (checked
            # at MAIL FROM here): a greeting with a fully qualified name or an address literal.
            name = getattr(session, "host_name", None) or ""
            literal = name.startswith("[") and name.endswith("]")
            fqdn = re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+\.?", name) is not None
            if not (literal or fqdn):
                reply = "504 5.5.2 <{}>: Helo command rejected: need fully-qualified hostname".format(name)
                log(event="mail", session=session.zp_id, sender=address, reply=reply)
                return reply
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            log(event="mail", session=session.zp_id, sender=address)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            key = address.lower()
            if key in reject:
                reply = "550 5.1.1 <{}>: Recipient address rejected: no such user".format(address)
            elif key in defer:
                reply = "450 4.2.1 <{}>: Mailbox busy, try again later".format(address)
            else:
                envelope.rcpt_tos.append(address)
                reply = "250 OK"
            log(event="rcpt", session=session.zp_id, address=address, reply=reply)
            return reply

        async def handle_DATA(self, server, session, envelope):
            counters["message"] += 1
            data = envelope.original_content or b""
            name = ""
            if not args.discard:
                name = "{:06d}.eml".format(counters["message"])
                tmp = os.path.join(store, name + ".part")
                with open(tmp, "wb") as f:
                    f.write(data)
                os.rename(tmp, os.path.join(store, name))
            cipher = (session.ssl or {}).get("cipher")
            log(event="data", session=session.zp_id, local=session.zp_local,
                sender=envelope.mail_from, rcpts=list(envelope.rcpt_tos), file=name,
                size=len(data), tls=cipher[0] if cipher else "")
            return "250 2.0.0 Message accepted"

    class RecordingSMTP(SMTP):
        def connection_made(self, transport):
            super().connection_made(transport)
            counters["session"] += 1
            self.session.zp_id = counters["session"]
            local = transport.get_extra_info("sockname")
            self.session.zp_local = local[0]
            log(event="connect", session=self.session.zp_id, local=local[0],
                peer=transport.get_extra_info("peername")[0])

        def connection_lost(self, exc):
            log(event="close", session=self.session.zp_id)
            super().connection_lost(exc)

    # Listeners named by --starttls offer STARTTLS (RFC 3207) with --tls-cert and --tls-key.
    tls = None
    if args.starttls:
        import ssl
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    async def main():
        loop = asyncio.get_running_loop()
        servers = []
        for listen in args.listen:
            host, _, port = listen.rpartition(":")
            ctx = tls if listen in args.starttls else None
            servers.append(await loop.create_server(
                lambda ctx=ctx: RecordingSMTP(Handler(), hostname="mx.e2e.test",
                                              data_size_limit=None, timeout=120,
                                              tls_context=ctx),
                host=host, port=int(port)))
        log(event="ready", listen=args.listen)
        await asyncio.gather(*(s.serve_forever() for s in servers))

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------------------- fast SMTP sink


def cmd_sink(args):
    """A minimal threaded SMTP sink for benchmarks: accepts every command, reads DATA in large
    blocks up to CRLF.CRLF and throws it away. aiosmtpd reads DATA line by line in Python, which
    would make the receiver, not the client under test, the measured part."""
    import socketserver
    import threading

    os.makedirs(args.store, exist_ok=True)
    events = open(os.path.join(args.store, "events.jsonl"), "a", buffering=1)
    lock = threading.Lock()
    counter = [0]
    # Commands are read from one buffer and answered in order, so pipelined commands work
    # whether or not the keyword is announced (RFC 2920 section 3.2).
    ehlo_reply = b"250-sink.e2e.test\r\n" + (b"250-PIPELINING\r\n" if args.pipelining else b"") + \
        (b"250-CHUNKING\r\n" if args.chunking else b"") + b"250 8BITMIME\r\n"
    # --tls-cert and --tls-key: STARTTLS offered (RFC 3207) on every listener.
    tls = None
    if args.tls_cert:
        import ssl
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    def log(**event):
        with lock:
            events.write(json.dumps(event) + "\n")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            conn = self.request
            with lock:
                counter[0] += 1
                sid = counter[0]
            local = conn.getsockname()[0]
            log(event="connect", session=sid, local=local, peer=self.client_address[0])
            buf = b""
            rcpts = []
            chunks = 0  # bytes of the BDAT chunks of the transaction so far (RFC 3030)
            # Replies wait until every command already received is answered, then go out in
            # one write (as Postfix's smtpd does), so pipelined commands cost one round trip.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            out = []
            secured = False

            def send(reply):
                out.append(reply)

            def flush():
                if out:
                    conn.sendall(b"".join(out))
                    out.clear()

            def recv():
                flush()
                data = conn.recv(1 << 20)
                if not data:
                    raise EOFError
                return data

            try:
                send(b"220 sink.e2e.test ESMTP\r\n")
                while True:
                    while b"\n" not in buf:
                        buf += recv()
                    i = buf.index(b"\n") + 1
                    line, buf = buf[:i], buf[i:]
                    verb = line[:4].upper()
                    if verb == b"EHLO":
                        if tls is not None and not secured:
                            send(ehlo_reply[:-len(b"250 8BITMIME\r\n")] + b"250-STARTTLS\r\n"
                                 b"250 8BITMIME\r\n")
                        else:
                            send(ehlo_reply)
                    elif verb == b"STAR" and tls is not None and not secured and not buf:
                        send(b"220 2.0.0 Ready to start TLS\r\n")
                        flush()
                        conn = tls.wrap_socket(conn, server_side=True)
                        secured = True
                        rcpts = []
                    elif verb == b"RCPT":
                        rcpts.append(line[8:].strip(b" <>\r\n").decode(errors="replace"))
                        send(b"250 OK\r\n")
                    elif verb == b"DATA":
                        send(b"354 End data with <CR><LF>.<CR><LF>\r\n")
                        # tail: the last bytes already counted (a virtual CRLF at the start)
                        tail, chunk, consumed = b"\r\n", buf, 0
                        while True:
                            s = tail + chunk
                            at = s.find(b"\r\n.\r\n")
                            if at >= 0:
                                size = consumed - len(tail) + at + 2
                                buf = s[at + 5:]
                                break
                            consumed += len(chunk)
                            tail = s[-4:]
                            chunk = recv()
                        log(event="data", session=sid, local=local, rcpts=rcpts, file="",
                            size=max(size, 0), tls=secured)
                        rcpts = []
                        send(b"250 2.0.0 Message accepted\r\n")
                    elif verb == b"BDAT" and args.chunking:
                        words = line.split()
                        count = int(words[1])
                        while len(buf) < count:
                            buf += recv()
                        buf = buf[count:]
                        chunks += count
                        if len(words) > 2 and words[2].upper() == b"LAST":
                            log(event="data", session=sid, local=local, rcpts=rcpts, file="",
                                size=chunks, tls=secured)
                            rcpts, chunks = [], 0
                            send(b"250 2.0.0 Message accepted\r\n")
                        else:
                            send(b"250 2.0.0 Chunk accepted\r\n")
                    elif verb == b"QUIT":
                        send(b"221 Bye\r\n")
                        flush()
                        return
                    elif verb in (b"HELO", b"MAIL", b"RSET", b"NOOP"):
                        send(b"250 OK\r\n")
                    else:
                        send(b"500 Command not recognized\r\n")
            except (EOFError, OSError):
                pass
            finally:
                log(event="close", session=sid)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True
        # Clients that deliver in parallel (Postfix opens dozens of sessions at once): the
        # default backlog of 5 would drop connections that a real exchanger takes.
        request_queue_size = 256

    servers = []
    for listen in args.listen:
        host, _, port = listen.rpartition(":")
        servers.append(Server((host, int(port)), Handler))
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    servers[0].serve_forever()


# ---------------------------------------------------------------------------- silent UDP


def cmd_silent(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.address, args.port))
    while True:
        s.recvfrom(65535)


# ---------------------------------------------------------------------------- maildir fixtures


def fixture_messages(big_mb):
    """The mailbox fixtures, in message-number order: (file tag, bytes with LF line ends)."""
    small = (b"From: Alice Example <alice@alpha.test>\n"
             b"To: Zelva User <zelva@pop.test>\n"
             b"Subject: First small message\n"
             b"Date: Mon, 14 Dec 2026 09:00:00 +0000\n"
             b"Message-ID: <m1@alpha.test>\n"
             b"\n"
             b"Hello from the first message.\n")
    dots = (b"From: Bob Example <bob@beta.test>\n"
            b"To: Zelva User <zelva@pop.test>\n"
            b"Subject: Lines that start with a dot\n"
            b"Date: Mon, 14 Dec 2026 09:05:00 +0000\n"
            b"Message-ID: <m2@beta.test>\n"
            b"\n"
            b"The next lines begin with dots.\n"
            b".hidden line after a dot\n"
            b"..two dots here\n"
            b".\n"
            b"The line above is a lone dot; the message goes on.\n")
    payload = random.Random(8).randbytes(1024) * (big_mb * 1024)
    b64 = base64.encodebytes(payload)
    big = (b"From: Carol Example <carol@alpha.test>\n"
           b"To: Zelva User <zelva@pop.test>\n"
           b"Subject: A large attachment\n"
           b"Date: Mon, 14 Dec 2026 09:10:00 +0000\n"
           b"Message-ID: <m3@alpha.test>\n"
           b"MIME-Version: 1.0\n"
           b"Content-Type: multipart/mixed; boundary=\"zp-e2e-boundary\"\n"
           b"\n"
           b"--zp-e2e-boundary\n"
           b"Content-Type: text/plain; charset=us-ascii\n"
           b"\n"
           b"The attachment is " + str(len(payload)).encode() + b" bytes.\n"
           b"--zp-e2e-boundary\n"
           b"Content-Type: application/octet-stream; name=\"big.bin\"\n"
           b"Content-Transfer-Encoding: base64\n"
           b"Content-Disposition: attachment; filename=\"big.bin\"\n"
           b"\n" + b64 +
           b"--zp-e2e-boundary--\n")
    last = (b"From: Dave Example <dave@beta.test>\n"
            b"To: Zelva User <zelva@pop.test>\n"
            b"Subject: Last small message\n"
            b"Date: Mon, 14 Dec 2026 09:15:00 +0000\n"
            b"Message-ID: <m4@beta.test>\n"
            b"\n"
            b"Goodbye from the last message.\n")
    return [("small", small), ("dots", dots), ("big", big), ("last", last)]


def bench_message(size_mb):
    """A multipart message of about size_mb MB: a text part and a base64 attachment."""
    line_block = base64.encodebytes(random.Random(50).randbytes(57 * 1024))
    b64 = line_block * (size_mb * 1024 * 1024 // len(line_block) + 1)
    return [("bench", b"From: Bench <bench@alpha.test>\n"
             b"To: Zelva User <zelva@pop.test>\n"
             b"Subject: Bench message\n"
             b"Date: Mon, 14 Dec 2026 10:00:00 +0000\n"
             b"MIME-Version: 1.0\n"
             b"Content-Type: multipart/mixed; boundary=\"zp-bench\"\n"
             b"\n"
             b"--zp-bench\n"
             b"Content-Type: text/plain; charset=us-ascii\n"
             b"\n"
             b"A large attachment follows.\n"
             b"--zp-bench\n"
             b"Content-Type: application/octet-stream; name=\"bench.bin\"\n"
             b"Content-Transfer-Encoding: base64\n"
             b"Content-Disposition: attachment; filename=\"bench.bin\"\n"
             b"\n" + b64 +
             b"--zp-bench--\n")]


def many_messages(count, kb):
    """count small text messages of about kb KB each."""
    msgs = []
    for i in range(1, count + 1):
        head = ("From: Bench <bench@example.test>\nTo: Zelva User <zelva@pop.test>\n"
                "Subject: message {0}\nDate: Tue, 15 Dec 2026 12:00:00 +0000\n"
                "Message-ID: <m{0}@example.test>\n\n").format(i)
        line = "line {:3d} of message {:5d}, a few words to fill the text up\n"
        body = "".join(line.format(j, i) for j in range(max(1, kb * 1024 // len(line.format(0, i)))))
        msgs.append(("m{}".format(i), (head + body).encode()))
    return msgs


def cmd_compose(args):
    """Writes a message with CRLF line ends: a short text and FILE as a base64 attachment."""
    from email.message import EmailMessage
    import email.policy
    m = EmailMessage()
    m["From"] = "Bench Sender <bench@zelva.test>"
    m["To"] = args.to
    m["Subject"] = "Bench message"
    m.set_content("A large attachment follows.\n")
    with open(args.attach, "rb") as f:
        m.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                         filename=os.path.basename(args.attach))
    with open(args.out, "wb") as f:
        f.write(m.as_bytes(policy=email.policy.SMTP))


def cmd_mailbox(args):
    """(Re)creates a maildir holding the fixtures; names sort in message order."""
    import shutil
    if os.path.exists(args.maildir):
        shutil.rmtree(args.maildir)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(args.maildir, sub))
    if args.many:
        msgs = many_messages(args.many, args.many_kb)
    elif args.bench_mb:
        msgs = bench_message(args.bench_mb)
    else:
        msgs = fixture_messages(args.big_mb)
    for i, (tag, data) in enumerate(msgs, 1):
        name = "{}.M{}P1.e2e-{}".format(1760000000 + i, i, tag)
        with open(os.path.join(args.maildir, "new", name), "wb") as f:
            f.write(data)
    if args.owner:
        uid, gid = (int(x) for x in args.owner.split(":"))
        for dirpath, dirnames, filenames in os.walk(args.maildir):
            os.chown(dirpath, uid, gid)
            for n in filenames:
                os.chown(os.path.join(dirpath, n), uid, gid)


# ---------------------------------------------------------------------------- readiness


def dns_query(server, name, qtype=15, timeout=0.3):
    """Sends one query; returns the reply's RCODE, or None without a reply."""
    qid = random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\0" + struct.pack(">HH", qtype, 1)
    host, _, port = server.rpartition(":")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(q, (host, int(port)))
            data, _ = s.recvfrom(4096)
        except OSError:
            return None
    if len(data) < 12 or struct.unpack(">H", data[:2])[0] != qid:
        return None
    return data[3] & 0x0F


def tcp_banner(endpoint, timeout=0.3):
    host, _, port = endpoint.rpartition(":")
    try:
        with socket.create_connection((host, int(port)), timeout=timeout) as s:
            return s.recv(512).startswith((b"220", b"+OK"))
    except OSError:
        return False


def cmd_wait(args):
    """Endpoints: tcp:ADDR:PORT (a 220 or +OK banner) or dns:ADDR:PORT:NAME (any reply)."""
    pending = list(args.endpoints)
    deadline = time.monotonic() + args.timeout
    while pending:
        still = []
        for ep in pending:
            kind, rest = ep.split(":", 1)
            if kind == "tcp":
                ok = tcp_banner(rest)
            else:
                server, _, name = rest.rpartition(":")
                ok = dns_query(server, name) is not None
            if not ok:
                still.append(ep)
        pending = still
        if pending:
            if time.monotonic() > deadline:
                print("not ready after {} s: {}".format(args.timeout, " ".join(pending)),
                      file=sys.stderr)
                return 1
            time.sleep(0.05)
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("smtp")
    s.add_argument("--listen", action="append", required=True, help="ADDR:PORT, repeatable")
    s.add_argument("--store", required=True)
    s.add_argument("--reject", action="append", default=[])
    s.add_argument("--defer", action="append", default=[])
    s.add_argument("--discard", action="store_true", help="log messages without storing them")
    s.add_argument("--starttls", action="append", default=[],
                   help="ADDR:PORT of a --listen that offers STARTTLS, repeatable")
    s.add_argument("--tls-cert", help="certificate chain (PEM) for STARTTLS")
    s.add_argument("--tls-key", help="private key (PEM) for STARTTLS")
    s = sub.add_parser("sink")
    s.add_argument("--listen", action="append", required=True, help="ADDR:PORT, repeatable")
    s.add_argument("--store", required=True, help="folder of events.jsonl")
    s.add_argument("--pipelining", action="store_true", help="announce PIPELINING in EHLO")
    s.add_argument("--chunking", action="store_true", help="announce CHUNKING (BDAT) in EHLO")
    s.add_argument("--tls-cert", help="certificate chain (PEM): offer STARTTLS")
    s.add_argument("--tls-key", help="private key (PEM) for STARTTLS")
    s = sub.add_parser("silent")
    s.add_argument("address")
    s.add_argument("--port", type=int, default=53)
    s = sub.add_parser("mailbox")
    s.add_argument("maildir")
    s.add_argument("--big-mb", type=int, default=3)
    s.add_argument("--bench-mb", type=int, default=0)
    s.add_argument("--many", type=int, default=0, help="that many small messages instead")
    s.add_argument("--many-kb", type=int, default=4, help="size of each of --many")
    s.add_argument("--owner", help="UID:GID")
    s = sub.add_parser("compose")
    s.add_argument("--attach", required=True)
    s.add_argument("--to", required=True)
    s.add_argument("--out", required=True)
    s = sub.add_parser("wait")
    s.add_argument("endpoints", nargs="+")
    s.add_argument("--timeout", type=float, default=30)
    args = p.parse_args()
    rc = {"smtp": cmd_smtp, "sink": cmd_sink, "silent": cmd_silent, "mailbox": cmd_mailbox, "compose": cmd_compose,
          "wait": cmd_wait}[args.cmd](args)
    sys.exit(rc or 0)


if __name__ == "__main__":
    main()
