#!/usr/bin/python3
"""End-to-end cases against the real peers that run.sh starts; runs inside the namespace.

Two tables:
  PEER_CASES  prove the peers with independent clients (dig, smtplib, curl);
  ZP_CASES    drive zelvapost-cli; a row runs only when the binary has its subcommand, and is
              reported as skipped otherwise. Adding a case is adding one row.

The address plan below must match run.sh.
"""
import argparse
import email
import email.policy
import email.utils
import json
import os
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass
from email.message import EmailMessage

# ---------------------------------------------------------------------------- address plan

NS = "127.0.0.53"  # dnsmasq; "ns.test" in the namespace's hosts file
SILENT_NS = "127.0.0.54"  # reads queries, never answers; "silent.test"
MX_ALPHA = "127.0.0.10"  # mx1.alpha.test
MX_BETA = "127.0.0.11"  # mx1.beta.test
MX_GAMMA_DEAD = "127.0.0.13"  # mx1.gamma.test (preference 10): nothing listens, connection refused
MX_GAMMA = "127.0.0.12"  # mx2.gamma.test (preference 20)
NOMX_HOST = "127.0.0.14"  # nomx.test has no MX, only this address
MX_TLS = "127.0.0.15"  # mx1.tls.test: offers STARTTLS (certificate of the e2e CA)
PF = "127.0.0.16"  # mx1.pf.test: Postfix with the greeting checks, STARTTLS offered
PF_PLAIN = "127.0.0.17"  # mx1.pfplain.test: the same Postfix without TLS
MX_SIX = "fd00:e2e::20"  # mx1.six.test: an IPv6 address only
MX_DUAL_DEAD = "fd00:e2e::21"  # mx1.dual.test's IPv6 address: nothing listens (its IPv4 one is MX_ALPHA)
RELAY = "127.0.0.18"  # mx1.relay.test: the same Postfix as a relay, SMTP AUTH on 587 and 465
WRONG_PASS = "Wr0ng-relay-Passw0rd"  # never valid; must appear in no output
POP = "127.0.0.110"  # Dovecot; "pop.test"
POPS = "127.0.0.111"  # Dovecot with ssl = required (STLS on 110, POP3S on 995); "pops.test"
POP_USER, POP_PASS = "zelva", "secret"
REJECTED = "reject@alpha.test"  # 550 at RCPT
DEFERRED = "defer@alpha.test"  # 450 at RCPT
FIXTURES = 4  # messages in the POP3 mailbox (see peers.py fixture_messages)
NEW = 5  # the message another program delivers during a check (Env.deliver_new)
NEW_MESSAGE = (b"From: Erin Example <erin@alpha.test>\n"
               b"To: Zelva User <zelva@pop.test>\n"
               b"Subject: Arrived between the phases\n"
               b"Date: Mon, 14 Dec 2026 09:20:00 +0000\n"
               b"Message-ID: <m5@alpha.test>\n"
               b"\n"
               b"Delivered while the mailbox was being checked.\n")
DOT_MESSAGE = 2  # the one with lines starting with "."


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Env:
    """What the cases share: paths, the receiver's event log, the POP3 reference bytes."""

    def __init__(self, args):
        self.cli = args.cli
        self.work = args.work
        self.store = os.path.join(args.work, "smtp")
        self.events_path = os.path.join(self.store, "events.jsonl")
        self.maildir = os.path.join(args.work, "pop", "mail", POP_USER)
        self.tmp = tempfile.mkdtemp(prefix="cases.", dir=args.work)
        self.body = "Hello from the end-to-end test.\n.A line that starts with a dot.\nBye.\n"
        self.body_file = self.write("body.txt", self.body.encode())
        self.attach_bytes = bytes((i * 7 + 3) % 256 for i in range(200_000))
        self.attach_file = self.write("attach.bin", self.attach_bytes)
        self.pass_file = self.write("pop.pass", POP_PASS.encode())
        self.wrong_pass_file = self.write("wrong.pass", (WRONG_PASS + "\n").encode())
        self.reference = None
        # DKIM keys made by run.sh (absent when the binary cannot make them).
        self.dkim_keys = {t: os.path.join(args.work, "dkim", t + ".pem") for t in ("rsa", "ed25519")}
        self.dkim_body_file = self.write(
            "dkim-body.txt", ".starts with a dot\n..two dots\n.\nends in spaces   \n"
            "tab\tinside  two spaces\n\n\nlast line\n\n".encode())
        self.pf_inbox = os.path.join(args.work, "postfix", "mail", "inbox", "new")
        self.pf_log = os.path.join(args.work, "postfix", "postfix.log")

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- SMTP receiver
    def events(self):
        with open(self.events_path) as f:
            return [json.loads(line) for line in f]

    def mark(self):
        return len(self.events())

    def since(self, mark):
        return self.events()[mark:]

    # -- Postfix
    def pf_files(self):
        return set(os.listdir(self.pf_inbox)) if os.path.isdir(self.pf_inbox) else set()

    def pf_connects(self):
        """SMTP connections Postfix has logged so far."""
        try:
            with open(self.pf_log, errors="replace") as f:
                return sum(" connect from " in line for line in f)
        except FileNotFoundError:
            return 0

    def pf_delivered(self, before, count, wait=15.0):
        """The messages Postfix delivered since `before` (a pf_files() set), waiting up to
        `wait` seconds for `count` of them (delivery follows the SMTP session)."""
        deadline = time.monotonic() + wait
        while True:
            new = sorted(self.pf_files() - before)
            if len(new) >= count or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        out = []
        for name in new:
            with open(os.path.join(self.pf_inbox, name), "rb") as f:
                out.append(f.read())
        return out

    # -- POP3 mailbox
    def reset_mailbox(self):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "peers.py"), "mailbox", self.maildir,
                        "--owner", "65534:65534"], check=True)

    def deliver_new(self):
        """Delivers NEW_MESSAGE into the maildir as a delivery agent does (tmp/, then new/)."""
        name = "1770000000.M5P1.e2e-new"
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(NEW_MESSAGE)
        os.chown(tmp, 65534, 65534)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def pop_delete(self, n):
        """DELE n in a session of another POP3 client (curl), ended with QUIT."""
        self.curl_pop("-X", "DELE", "-I", "pop3://{}/{}".format(POP, n))

    def curl_pop(self, *extra):
        r = subprocess.run(["curl", "-sS", "--max-time", "30", "-u", POP_USER + ":" + POP_PASS,
                            *extra], capture_output=True)
        check(r.returncode == 0, "curl {}: {}".format(" ".join(extra), r.stderr.decode()))
        return r.stdout

    def pop_list(self):
        """{number: size} from LIST."""
        out = self.curl_pop("pop3://{}/".format(POP)).decode()
        return {int(n): int(s) for n, s in (line.split() for line in out.splitlines() if line)}

    def pop_retr(self, n):
        return self.curl_pop("pop3://{}/{}".format(POP, n))

    def references(self):
        """Bytes of each fixture message as the server sends it, fetched once by curl."""
        if self.reference is None:
            self.reset_mailbox()
            self.reference = {n: self.pop_retr(n) for n in range(1, FIXTURES + 1)}
        return self.reference

    def mailbox_numbers(self):
        """Original numbers of the messages left on the server, by content."""
        ref = dict(self.references())
        ref[NEW] = NEW_MESSAGE.replace(b"\n", b"\r\n")
        left = []
        for n in sorted(self.pop_list()):
            data = self.pop_retr(n)
            match = [k for k, v in ref.items() if v == data]
            check(match, "message {} on the server is none of the fixtures".format(n))
            left.append(match[0])
        return left


HERE = os.path.dirname(os.path.abspath(__file__))


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def text(msg):
    """The plain-text body with LF line ends."""
    body = msg.get_body(("plain",))
    return None if body is None else body.get_content().replace("\r\n", "\n")


def addresses(msg, header):
    return sorted(a for _, a in email.utils.getaddresses(msg.get_all(header, [])))


def transactions(events):
    """Sorted (exchanger address, recipients...) of every message the receiver accepted."""
    return sorted((e["local"], *sorted(e["rcpts"])) for e in events if e["event"] == "data")


# ---------------------------------------------------------------------------- peer cases


def run(*cmd, ok=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    if ok:
        check(r.returncode == 0, "{} exited {}: {}".format(cmd[0], r.returncode, r.stderr))
    return r


def dig(*args):
    return run("dig", "+time=1", "+tries=1", "@" + NS, *args).stdout


def peer_dns_mx(env):
    check(dig("+short", "MX", "alpha.test").split() == ["10", "mx1.alpha.test."], "MX of alpha.test")
    got = dig("+short", "MX", "gamma.test").splitlines()
    check(sorted(got) == ["10 mx1.gamma.test.", "20 mx2.gamma.test."], "MX of gamma.test: %r" % got)
    check(dig("+short", "A", "mx1.beta.test").split() == [MX_BETA], "address of mx1.beta.test")


def peer_dns_fallback_and_nxdomain(env):
    out = dig("MX", "nomx.test")
    check("status: NOERROR" in out and "ANSWER: 0," in out, "nomx.test: no MX records\n" + out)
    check(dig("+short", "A", "nomx.test").split() == [NOMX_HOST], "address of nomx.test")
    check("status: NXDOMAIN" in dig("MX", "nosuch.test"), "nosuch.test does not exist")


def peer_dns_silent(env):
    r = run("dig", "+time=1", "+tries=1", "@" + SILENT_NS, "MX", "alpha.test", ok=False)
    check(r.returncode == 9 and "timed out" in r.stdout, "silent server gave an answer: %r" % r.stdout)


def peer_system_resolver(env):
    # What a client's host lookup sees: the namespace's hosts file and resolv.conf.
    r = run("getent", "hosts", "ns.test")
    check(r.stdout.split()[0] == NS, "ns.test from the hosts file")
    # Through dnsmasq. Without AI_ADDRCONFIG: a namespace with loopback alone has no "configured"
    # address, so that flag makes every lookup fail here (`getent ahostsv4` sets it).
    got = {a[4][0] for a in socket.getaddrinfo("mx2.gamma.test", 25, socket.AF_INET)}
    check(got == {MX_GAMMA}, "mx2.gamma.test through dnsmasq: %r" % got)


def peer_smtp_deliver(env):
    m = EmailMessage()
    m["From"] = "Sender Name <sender@zelva.test>"
    m["To"] = "One <a1@alpha.test>"
    m["Cc"] = "a2@alpha.test"
    m["Subject"] = "smtplib to the receiver"
    m.set_content(env.body)
    m.add_attachment(env.attach_bytes, maintype="application", subtype="octet-stream",
                     filename="attach.bin")
    mark = env.mark()
    with smtplib.SMTP(MX_ALPHA, 25, timeout=30) as s:
        refused = s.send_message(m, to_addrs=["a1@alpha.test", "a2@alpha.test", "hidden@alpha.test"])
    check(refused == {}, "refused: %r" % refused)
    ev = env.since(mark)
    check(transactions(ev) == [(MX_ALPHA, "a1@alpha.test", "a2@alpha.test", "hidden@alpha.test")],
          "envelope: %r" % transactions(ev))
    data = [e for e in ev if e["event"] == "data"][0]
    with open(os.path.join(env.store, data["file"]), "rb") as f:
        got = parse(f.read())
    check(addresses(got, "From") == ["sender@zelva.test"], "From")
    check(addresses(got, "To") == ["a1@alpha.test"] and addresses(got, "Cc") == ["a2@alpha.test"],
          "To and Cc")
    check(got["Subject"] == "smtplib to the receiver", "Subject")
    check("Bcc" not in got, "no Bcc header")
    check(text(got) == env.body, "body (dot line included): %r" % text(got))
    att = list(got.iter_attachments())
    check(len(att) == 1 and att[0].get_filename() == "attach.bin"
          and att[0].get_content() == env.attach_bytes, "attachment bytes")


def peer_smtp_reject_defer(env):
    mark = env.mark()
    with smtplib.SMTP(MX_ALPHA, 25, timeout=30) as s:
        refused = s.sendmail("sender@zelva.test", ["ok@alpha.test", REJECTED, DEFERRED],
                             b"Subject: partly refused\r\n\r\nbody\r\n")
    check(refused.get(REJECTED, (0,))[0] == 550, "5xx for %s: %r" % (REJECTED, refused))
    check(refused.get(DEFERRED, (0,))[0] == 450, "4xx for %s: %r" % (DEFERRED, refused))
    check(transactions(env.since(mark)) == [(MX_ALPHA, "ok@alpha.test")], "only ok@ accepted")
    try:
        smtplib.SMTP(MX_GAMMA_DEAD, 25, timeout=5)
        raise Fail("something listens on the dead exchanger")
    except ConnectionRefusedError:
        pass


def peer_smtp_sessions(env):
    # One session per connection, several transactions counted by the log.
    mark = env.mark()
    for addr in (MX_BETA, MX_GAMMA, NOMX_HOST):
        with smtplib.SMTP(addr, 25, timeout=30) as s:
            s.sendmail("sender@zelva.test", ["x@example.test"], b"Subject: s\r\n\r\nb\r\n")
    ev = env.since(mark)
    check(sum(e["event"] == "connect" for e in ev) == 3, "three sessions")
    check([t[0] for t in transactions(ev)] == sorted([MX_BETA, MX_GAMMA, NOMX_HOST]), "listeners")


def peer_pop3(env):
    ref = env.references()
    sizes = env.pop_list()
    check(sorted(sizes) == list(range(1, FIXTURES + 1)), "LIST numbers %r" % sizes)
    for n, data in ref.items():
        check(sizes[n] == len(data), "LIST size of %d equals the retrieved size" % n)
    # The retrieved bytes are the maildir files with CRLF line ends.
    files = sorted(os.listdir(os.path.join(env.maildir, "cur")) +
                   os.listdir(os.path.join(env.maildir, "new")))
    for n, name in enumerate(files, 1):
        sub = "cur" if os.path.exists(os.path.join(env.maildir, "cur", name)) else "new"
        with open(os.path.join(env.maildir, sub, name), "rb") as f:
            check(ref[n] == f.read().replace(b"\n", b"\r\n"), "message %d bytes" % n)
    check(sizes[3] > 3_000_000, "a message of several MB")
    lines = ref[DOT_MESSAGE].split(b"\r\n")
    check(b".hidden line after a dot" in lines and b"..two dots here" in lines and b"." in lines,
          "dot-stuffed lines intact")


def peer_pop3_delete(env):
    env.reset_mailbox()
    env.pop_delete(4)
    check(env.mailbox_numbers() == [1, 2, 3], "message 4 deleted after QUIT")
    env.reset_mailbox()
    check(env.mailbox_numbers() == [1, 2, 3, 4], "mailbox restored")


def peer_postfix_checks(env):
    before = env.pf_files()
    for name, code in (("shortname", 504), ("bad!name.test", 501)):
        with smtplib.SMTP(PF_PLAIN, 25, timeout=30, local_hostname=name) as s:
            try:
                s.sendmail("sender@zelva.test", ["p0@pfplain.test"], b"Subject: s\r\n\r\nb\r\n")
                raise Fail("greeting %r accepted" % name)
            except smtplib.SMTPRecipientsRefused as e:
                got = e.recipients["p0@pfplain.test"]
                check(got[0] == code and b"Helo command rejected" in got[1],
                      "greeting %r: %r" % (name, got))
    # By name, so that the certificate is checked against it.
    with smtplib.SMTP("mx1.pf.test", 25, timeout=30, local_hostname="client.zelva.test") as s:
        s.starttls(context=ssl.create_default_context(cafile=os.environ["E2E_TLS_CA"]))
        s.sendmail("sender@zelva.test", ["p0@pf.test"], b"Subject: s\r\n\r\nb\r\n")
    got = env.pf_delivered(before, 1)
    check(len(got) == 1 and b"Delivered-To: p0@pf.test" in got[0] and b"using TLSv1" in got[0],
          "delivered over TLS: %r" % got)


def peer_postfix_chunking(env):
    # The DKIM rows rely on it: a small message goes to Postfix as BDAT in the envelope's flight.
    with smtplib.SMTP(PF_PLAIN, 25, timeout=30, local_hostname="client.zelva.test") as s:
        s.ehlo()
        check(s.has_extn("pipelining") and s.has_extn("chunking"),
              "Postfix EHLO keywords %r" % sorted(s.esmtp_features))


def peer_dkim_records(env):
    # The verifier of the DKIM rows reads its keys from dnsmasq over the namespace's resolver.
    if not os.path.exists(env.dkim_keys["rsa"]):
        return
    out = dig("+short", "TXT", "e2eed25519._domainkey.zelva.test")
    check(out.startswith('"v=DKIM1; k=ed25519; p='), "TXT record %r" % out)
    out = dig("+short", "TXT", "e2ersa._domainkey.zelva.test")
    check(out.count('" "') >= 1, "a long record in several strings: %r" % out)


PEER_CASES = [
    ("dns: MX answers from dnsmasq (dig)", peer_dns_mx),
    ("dns: no-MX domain has an address, unknown domain is NXDOMAIN", peer_dns_fallback_and_nxdomain),
    ("dns: silent name server never answers", peer_dns_silent),
    ("dns: hosts file and resolv.conf of the namespace", peer_system_resolver),
    ("smtp: smtplib delivery stored and parsed by email", peer_smtp_deliver),
    ("smtp: 5xx rejected, 4xx deferred, dead exchanger refused", peer_smtp_reject_defer),
    ("smtp: every exchanger address listens, sessions logged", peer_smtp_sessions),
    ("pop3: curl LIST and RETR, sizes and dot lines", peer_pop3),
    ("pop3: curl DELE takes effect, mailbox reset", peer_pop3_delete),
    ("postfix: greeting checks refuse, STARTTLS delivers to the maildir", peer_postfix_checks),
    ("postfix: offers PIPELINING and CHUNKING (BDAT)", peer_postfix_chunking),
    ("dns: DKIM keys published as TXT records by dnsmasq (dig)", peer_dkim_records),
]

# ---------------------------------------------------------------------------- ZelvaPost cases


@dataclass
class Z:
    """One zelvapost-cli run and what it must leave behind.

    out       regular expressions, each matching a later stdout line than the one before
    sessions  the messages the receiver accepted: (exchanger address, recipients...) each
    connects  the number of SMTP connections the receiver saw
    message   checks on every accepted message (see check_message)
    stored    message numbers `check` stored byte for byte as sent after RETR (see wire), any order
    left      message numbers left on the server afterwards
    err       regular expressions, each matching a later stderr line than the one before
    tls       every accepted message came over TLS (True) or in the clear (False)
    env       extra environment of the run ("{ca}" is the e2e CA's file)
    between   run between the header phase and the transfer of `check` (which gets
              --wait-before-transfer): another program changing the mailbox
    postfix   the recipients of the messages Postfix delivered (Delivered-To), any order; `message`
              and `tls` apply to them too
    pf_connects  the number of SMTP connections Postfix saw
    dkim      the DKIM algorithm every accepted message (receiver and Postfix) is signed with;
              dkimpy verifies each, reading the public key from dnsmasq
    absent    texts that must appear nowhere in stdout or stderr (a password)
    drop25    outgoing TCP to port 25 is dropped in the namespace during the run (iptables)
    """
    name: str
    cmd: str
    args: list
    exit: int = 0
    out: tuple = ()
    sessions: tuple = None
    connects: int = None
    message: dict = None
    stored: tuple = None
    left: tuple = None
    err: tuple = ()
    env: dict = None
    tls: bool = None
    postfix: tuple = None
    pf_connects: int = None
    between: object = None
    dkim: str = None
    absent: tuple = ()
    drop25: bool = False


def to(*a):
    return [x for addr in a for x in ("--to", addr)]


def cc(*a):
    return [x for addr in a for x in ("--cc", addr)]


def bcc(*a):
    return [x for addr in a for x in ("--bcc", addr)]


SUBJECT = "ZelvaPost end-to-end"
SEND = ["--from", "Zelva Sender <sender@zelva.test>", "--subject", SUBJECT, "--body-file", "{body}",
        "--ns1", "ns.test", "--ns2", "ns.test", "--no-dns-warn"]
SEND_WARN = [a for a in SEND if a != "--no-dns-warn"]
ATTACH = ["--attach", "{attach}"]
CHECK = ["--server", "pop.test", "--user", POP_USER, "--password-file", "{password}",
         "--account", "e2e", "--security", "none"]
ALL = (1, 2, 3, 4)
# The TLS-only Dovecot; its mailbox is not reset between rows, so these rows only list.
CHECK_TLS = ["--server", "pops.test", "--user", POP_USER, "--password-file", "{password}",
             "--account", "e2e", "--list"]
TRUST_CA = {"SSL_CERT_FILE": "{ca}"}
# Through the relay, to domains no name server knows: only the relay can deliver them. No name
# server option: a relay send asks none.
SEND_RELAY = ["--from", "Zelva Sender <sender@zelva.test>", "--subject", SUBJECT, "--body-file",
              "{body}", "--relay", "mx1.relay.test", "--relay-user", POP_USER]
RELAY_TO = ("r1@r1.test", "r2@r2.test", "r3@r3.test")


# Signing: the keys run.sh made, published at e2ersa._domainkey.zelva.test and
# e2eed25519._domainkey.zelva.test.
DKIM_RSA = ["--dkim-key", "{dkim_rsa}", "--dkim-selector", "e2ersa"]
DKIM_ED = ["--dkim-key", "{dkim_ed25519}", "--dkim-selector", "e2eed25519"]
SEND_DKIM = [a if a != "{body}" else "{dkim_body}" for a in SEND]
NON_ASCII = ["--subject", "Příliš žluťoučký kůň – ÜBER résumé"]


def verify_dkim(data, algorithm):
    """dkimpy (Debian's python3-dkim, python3-nacl for Ed25519) verifies the first signature of
    a delivered message; the key comes from dnsmasq through the namespace's resolv.conf."""
    import dkim
    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")  # a maildir file has LF lines
    fields = [l for l in data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
              if l.lower().startswith(b"dkim-signature:")]
    check(len(fields) == 1, "{} DKIM-Signature fields".format(len(fields)))
    check(b"a=" + algorithm.encode() + b"-sha256;" in fields[0], "signature " + repr(fields[0]))
    d = dkim.DKIM(data)
    check(d.verify(), "dkimpy does not verify the signature: " + repr(data[:1500]))


def msg(to=(), cc=()):
    return {"from": ["sender@zelva.test"], "to": sorted(to), "cc": sorted(cc)}


# Expected outputs follow the command descriptions of the issues; confirm them when the commands land.
ZP_CASES = [
    Z("mx: exchangers of alpha.test", "mx", ["alpha.test", "--server", "ns.test"],
      out=[r"^10 mx1\.alpha\.test\.?$"]),
    Z("mx: two exchangers in preference order", "mx", ["gamma.test", "--server", NS],
      out=[r"^10 mx1\.gamma\.test\.?$", r"^20 mx2\.gamma\.test\.?$"]),
    Z("mx: host fallback", "mx", ["nomx.test", "--server", "ns.test"], out=[r"^fallback 127\.0\.0\.14$"]),
    Z("mx: domain does not exist", "mx", ["nosuch.test", "--server", "ns.test"], exit=1, out=[r"^not found \(no such domain\)$"]),
    Z("mx: silent name server", "mx", ["alpha.test", "--server", "silent.test", "--timeout", "1"], exit=1, out=[r"^no contact$"]),
    Z("send: one domain, To, Cc and Bcc, attachment", "send", SEND + ATTACH + to("a1@alpha.test") + cc("a2@alpha.test") + bcc("a3@alpha.test"), sessions=[(MX_ALPHA, "a1@alpha.test", "a2@alpha.test", "a3@alpha.test")], message=dict(msg(["a1@alpha.test"], ["a2@alpha.test"]), attach=True), out=[r"^\(MX Resolving\)alpha\.test$", r"^recipients total=3 processed=3 errors=0$", r"^domains total=1 processed=1 errors=0$"]),
    Z("send: an exchanger with an IPv6 address only", "send", SEND + to("s1@six.test"),
      sessions=[(MX_SIX, "s1@six.test")],
      out=[r"^recipients total=1 processed=1 errors=0$", r"^domains total=1 processed=1 errors=0$"]),
    Z("send: an exchanger whose IPv6 address refuses is reached at its IPv4 one", "send",
      SEND + to("d1@dual.test"), sessions=[(MX_ALPHA, "d1@dual.test")],
      out=[r"^recipients total=1 processed=1 errors=0$", r"^domains total=1 processed=1 errors=0$"]),
    Z("send: IPv4 only leaves an IPv6-only exchanger unreached", "send",
      SEND + to("s2@six.test") + ["--ip-version", "ipv4"], exit=3, sessions=[],
      out=[r"^unsent: s2@six\.test\|s2@six\.test \(deferred"]),
    Z("send: several domains", "send", SEND + ATTACH + to("a1@alpha.test", "b1@beta.test") + cc("b2@beta.test") + bcc("g1@gamma.test"), sessions=[(MX_ALPHA, "a1@alpha.test"), (MX_BETA, "b1@beta.test", "b2@beta.test"), (MX_GAMMA, "g1@gamma.test")], message=dict(msg(["a1@alpha.test", "b1@beta.test"], ["b2@beta.test"]), attach=True), out=[r"^recipients total=4 processed=4 errors=0$", r"^domains total=3 processed=3 errors=1$"]),  # the refused mx1.gamma.test connection is an error notification
    Z("send: 5xx rejected and 4xx deferred recipient", "send", SEND + to("a1@alpha.test", REJECTED, DEFERRED), exit=1, sessions=[(MX_ALPHA, "a1@alpha.test")], out=[r"Address Rejected: .*reject@alpha\.test", r"Address Rejected: .*defer@alpha\.test", r"^recipients total=3 processed=3 errors=2$", r"^unsent: reject@alpha\.test\|reject@alpha\.test \(rejected: 550", r"^unsent: defer@alpha\.test\|defer@alpha\.test \(deferred: 450"]),
    Z("send: first exchanger refuses, second accepts", "send", SEND + to("g1@gamma.test"), sessions=[(MX_GAMMA, "g1@gamma.test")], out=[r"SMTP TO: mx1\.gamma\.test\.", r"SMTP TO: mx2\.gamma\.test\.", r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: domain without MX falls back to its address", "send", SEND + to("n1@nomx.test"), sessions=[(NOMX_HOST, "n1@nomx.test")], out=[r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: STARTTLS when offered, unverified certificate logged", "send", SEND + to("t1@tls.test"), sessions=[(MX_TLS, "t1@tls.test")], tls=True, out=[r"^\(ZelvaPost\)TLS TLSv1\.[23] \S+ \(certificate not verified: .+\)$", r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: STARTTLS with the CA trusted", "send", SEND + to("t1@tls.test"), env=TRUST_CA, sessions=[(MX_TLS, "t1@tls.test")], tls=True, out=[r"^\(ZelvaPost\)TLS TLSv1\.[23] \S+ \(certificate not verified: .*mismatch\)$"]),  # the certificate names pops.test
    Z("send: SMTP TLS off", "send", SEND + ["--tls", "off"] + to("t1@tls.test"), sessions=[(MX_TLS, "t1@tls.test")], tls=False, out=[r"^\(ZelvaPost\)no TLS$"]),
    Z("send: not offered, opportunistic goes on in the clear", "send", SEND + to("a1@alpha.test"), sessions=[(MX_ALPHA, "a1@alpha.test")], tls=False, out=[r"^\(ZelvaPost\)no TLS: not offered$"]),
    Z("send: not offered, required fails the exchanger", "send", SEND + ["--tls", "required"] + to("a1@alpha.test"), exit=3, sessions=[], out=[r"^\(ZelvaPost\)no TLS: the server does not offer STARTTLS, and SMTP TLS is required$", r"^recipients total=1 processed=\d+ errors=1$", r"a1@alpha\.test"]),
    # A real Postfix as the exchanger, with the greeting checks exchangers commonly have.
    Z("send: Postfix with greeting checks accepts the greeting, Date and Message-ID arrive", "send", SEND + to("p1@pfplain.test") + cc("p2@pfplain.test"), postfix=("p1@pfplain.test", "p2@pfplain.test"), message=msg(["p1@pfplain.test"], ["p2@pfplain.test"]), tls=False, out=[r"^\(ZelvaPost\)no TLS: not offered$", r"^recipients total=2 processed=2 errors=0$"]),
    Z("send: Postfix refuses a greeting that is not fully qualified", "send", SEND + ["--helo", "shortname"] + to("p1@pfplain.test"), exit=1, postfix=(), out=[r"^unsent: p1@pfplain\.test\|p1@pfplain\.test \(rejected: 504 5\.5\.2 <shortname>: Helo command rejected: need fully-qualified hostname\)$"]),
    Z("send: Postfix refuses an invalid greeting name", "send", SEND + ["--helo", "bad!name.test"] + to("p1@pfplain.test"), exit=1, postfix=(), out=[r"^unsent: p1@pfplain\.test\|p1@pfplain\.test \(rejected: 501 5\.5\.2 <bad!name\.test>: Helo command rejected: Invalid name\)$"]),
    Z("send: STARTTLS to Postfix, certificate verified", "send", SEND + to("p1@pf.test"), env=TRUST_CA, postfix=("p1@pf.test",), message=msg(["p1@pf.test"]), tls=True, out=[r"^\(ZelvaPost\)TLS TLSv1\.[23] \S+ \(certificate verified\)$", r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: STARTTLS required, Postfix offers it, unknown CA", "send", SEND + ["--tls", "required"] + to("p1@pf.test"), postfix=("p1@pf.test",), tls=True, out=[r"^\(ZelvaPost\)TLS TLSv1\.[23] \S+ \(certificate not verified: .+\)$"]),
    Z("send: STARTTLS required, Postfix without TLS: not sent, with the reason", "send", SEND + ["--tls", "required"] + to("p1@pfplain.test"), exit=3, postfix=(), pf_connects=1, out=[r"^\(ZelvaPost\)no TLS: the server does not offer STARTTLS, and SMTP TLS is required$", r"^recipients total=1 processed=0 errors=1$", r"^unsent: p1@pfplain\.test\|p1@pfplain\.test \(deferred: no TLS: the server does not offer STARTTLS, and SMTP TLS is required"]),
    Z("send: missing name under a Postfix domain: Postfix never contacted", "send", SEND + to("x@nosuch.pf.test"), exit=1, postfix=(), pf_connects=0, out=[r"Cannot Resolve: nosuch\.pf\.test \(no such domain\)"]),
    Z("send: domain that does not exist", "send", SEND + to("x@nosuch.test"), exit=1, sessions=[], connects=0, out=[r"^recipients total=1 processed=0 errors=1$", r"^domains total=1 processed=\d+ errors=1$", r"^unsent: x@nosuch\.test\|x@nosuch\.test \(rejected: no such domain\)$"]),
    # A name that does not exist under a domain that does: never handed to the parent's exchangers.
    Z("send: missing name under an existing domain", "send", SEND + to("x@nosuch.alpha.test"), exit=1, sessions=[], connects=0, out=[r"Cannot Resolve: nosuch\.alpha\.test \(no such domain\)", r"^unsent: .*x@nosuch\.alpha\.test \(rejected: no such domain\)$"]),
    Z("send: name server 1 silent, name server 2 answers", "send", SEND + ["--ns1", "silent.test", "--dns-timeout", "1"] + to("a1@alpha.test"), sessions=[(MX_ALPHA, "a1@alpha.test")], out=[r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: four domains at once (--parallel 4), pipelined, each delivered once", "send", SEND + ["--parallel", "4"] + to("a1@alpha.test", "b1@beta.test", REJECTED) + cc("g1@gamma.test", "n1@nomx.test", "a2@alpha.test") + bcc("b2@beta.test"), exit=1, connects=4, sessions=[(MX_ALPHA, "a1@alpha.test", "a2@alpha.test"), (MX_BETA, "b1@beta.test", "b2@beta.test"), (MX_GAMMA, "g1@gamma.test"), (NOMX_HOST, "n1@nomx.test")], message=msg(["a1@alpha.test", "b1@beta.test", REJECTED], ["g1@gamma.test", "n1@nomx.test", "a2@alpha.test"]), out=[r"^\(Mail Sent\)beta\.test: Delivered to: b2@beta\.test$", r"^recipients total=7 processed=7 errors=1$", r"^domains total=4 processed=4 errors=1$", r"^unsent: reject@alpha\.test\|reject@alpha\.test \(rejected: 550"]),  # one connection per domain: mx1.gamma.test refuses before the receiver sees it
    Z("send: bucket 5 with 12 recipients of one domain", "send", SEND + ["--bucket", "5"] + to(*("r%02d@alpha.test" % i for i in range(1, 13))), connects=3, sessions=[(MX_ALPHA, *("r%02d@alpha.test" % i for i in range(1, 6))), (MX_ALPHA, *("r%02d@alpha.test" % i for i in range(6, 11))), (MX_ALPHA, "r11@alpha.test", "r12@alpha.test")]),
    Z("send: neither name server resolves", "send", SEND + ["--ns1", "nosuch-ns.test", "--ns2", "nosuch-ns.test"] + to("a1@alpha.test"), exit=2, sessions=[], connects=0),
    Z("send: no name server answers, no terminal to ask: cancelled", "send", SEND_WARN + ["--ns1", "silent.test", "--ns2", "silent.test", "--dns-timeout", "1", "--dns-retry", "0"] + to("a1@alpha.test"), exit=1, sessions=[], connects=0, out=[r"^\(MX Resolving\)alpha\.test$", r"^\(ZelvaPost\)SEND CANCELED\.$", r"^recipients total=1 processed=0 errors=0$", r"^unsent: a1@alpha\.test\|a1@alpha\.test \(not sent: "]),
    Z("send: no name server answers, DnsWarn off: every row unsent after the passes", "send", SEND + ["--ns1", "silent.test", "--ns2", "silent.test", "--dns-timeout", "1", "--dns-retry", "1"] + to("a1@alpha.test", "b1@beta.test"), exit=3, sessions=[], connects=0, out=[r"^recipients total=2 processed=0 errors=2$", r"^domains total=2 ", r"^unsent: a1@alpha\.test\|a1@alpha\.test \(deferred: no name server answered\)$", r"^unsent: b1@beta\.test\|b1@beta\.test \(deferred: no name server answered\)$"]),
    # DKIM: what arrived verifies with an independent verifier; BDAT to Postfix for messages of
    # at most 256 KB (it offers PIPELINING and CHUNKING), DATA above that and to the receiver.
    Z("send: DKIM rsa-sha256, plain message, DATA", "send", SEND_DKIM + DKIM_RSA + to("a1@alpha.test"), sessions=[(MX_ALPHA, "a1@alpha.test")], dkim="rsa", out=[r"^\(ZelvaPost\)Signing with DKIM \(rsa-sha256, d=zelva\.test, s=e2ersa\)$", r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: DKIM ed25519-sha256, attachment, non-ASCII subject, dot and space lines, DATA", "send", SEND_DKIM + NON_ASCII + ATTACH + DKIM_ED + to("a1@alpha.test") + cc("b1@beta.test"), sessions=[(MX_ALPHA, "a1@alpha.test"), (MX_BETA, "b1@beta.test")], dkim="ed25519"),
    Z("send: DKIM rsa-sha256, non-ASCII subject, BDAT to Postfix", "send", SEND_DKIM + NON_ASCII + DKIM_RSA + to("p1@pfplain.test"), postfix=("p1@pfplain.test",), dkim="rsa"),
    Z("send: DKIM ed25519-sha256, BDAT to Postfix", "send", SEND_DKIM + DKIM_ED + to("p1@pfplain.test") + cc("p2@pfplain.test"), postfix=("p1@pfplain.test", "p2@pfplain.test"), dkim="ed25519"),
    Z("send: DKIM ed25519-sha256, 200 KB attachment, DATA to Postfix", "send", SEND_DKIM + ATTACH + DKIM_ED + to("p1@pfplain.test"), postfix=("p1@pfplain.test",), dkim="ed25519"),
    Z("send: DKIM rsa-sha256 over STARTTLS to Postfix, domain given", "send", SEND_DKIM + ATTACH + DKIM_RSA + ["--dkim-domain", "zelva.test"] + to("p1@pf.test"), env=TRUST_CA, postfix=("p1@pf.test",), tls=True, dkim="rsa"),
    Z("send: DKIM key that cannot be read: nothing sent, with the reason", "send", SEND + ["--dkim-key", "/nonexistent/key.pem", "--dkim-selector", "x"] + to("a1@alpha.test"), exit=1, sessions=[], connects=0, err=[r"DKIM key /nonexistent/key\.pem cannot be read: No such file or directory"]),
    Z("dkim: check of a domain with its records published", "dkim", ["check", "--domain", "zelva.test", "--selector", "e2eed25519", "--key", "{dkim_ed25519}", "--server", "ns.test"], out=[r"^DKIM record found at e2eed25519\._domainkey\.zelva\.test \(k=ed25519\) and it matches the key\.$", r"^SPF record found at zelva\.test: v=spf1 ip4:127\.0\.0\.0/8 -all", r"^DMARC record found at _dmarc\.zelva\.test \(policy p=reject\)\.$"]),
    Z("dkim: check finds another key at the selector", "dkim", ["check", "--domain", "zelva.test", "--selector", "e2ersa", "--key", "{dkim_ed25519}", "--server", "ns.test"], exit=1, out=[r"^Warning: The DKIM record at e2ersa\._domainkey\.zelva\.test does not hold this key's public key"]),
    Z("dkim: check of a domain that publishes nothing", "dkim", ["check", "--domain", "alpha.test", "--selector", "e2ersa", "--server", "ns.test"], exit=1, out=[r"^Warning: No DKIM record at e2ersa\._domainkey\.alpha\.test\.", r"^Warning: No SPF record \(v=spf1\) at alpha\.test\.", r"^Warning: No DMARC record at _dmarc\.alpha\.test\."]),
    Z("dkim: keygen prints the record's name and value", "dkim", ["keygen", "--type", "ed25519", "--domain", "zelva.test", "--selector", "made", "--out", "{new_key}"], out=[r"^made\._domainkey\.zelva\.test$", r"^v=DKIM1; k=ed25519; p=[A-Za-z0-9+/]{43}=$"]),
    # Postfix as the user's relay (submission): STARTTLS on 587 required and verified, SMTP AUTH
    # through Dovecot (SCRAM-SHA-256 offered), three domains the relay delivers.
    Z("send: through the relay on 587 with STARTTLS and SMTP AUTH, three domains", "send", SEND_RELAY + ["--relay-password-file", "{password}"] + to(*RELAY_TO[:2]) + cc(RELAY_TO[2]), env=TRUST_CA, connects=0, postfix=RELAY_TO, message=msg(RELAY_TO[:2], RELAY_TO[2:]), tls=True, out=[r"^\(ZelvaPost\)Sending through the relay server mx1\.relay\.test:587$", r"SMTP TO: mx1\.relay\.test:587$", r"^\(ZelvaPost\)(\S+: )?TLS TLSv1\.[23] \S+ \(certificate verified\)$", r"^recipients total=3 processed=3 errors=0$", r"^domains total=3 processed=3 errors=0$"], absent=("(MX Resolving)",)),
    Z("send: through the relay on 465 (TLS), its certificate pinned", "send", SEND_RELAY + ["--relay-password-file", "{password}", "--relay-security", "tls", "--relay-pin", "{pin}"] + to(RELAY_TO[0]), connects=0, postfix=RELAY_TO[:1], tls=True, out=[r"^\(ZelvaPost\)(\S+: )?TLS TLSv1\.[23] \S+ \(certificate pinned: ", r"^recipients total=1 processed=1 errors=0$"]),
    Z("send: relay with a wrong password: the relay's reply, the password nowhere", "send", SEND_RELAY + ["--relay-password-file", "{wrong}"] + to(*RELAY_TO), env=TRUST_CA, exit=1, connects=0, postfix=(), out=[r"^recipients total=3 processed=\d+ errors=3$", r"^unsent: r1@r1\.test\|r1@r1\.test \(rejected: 535 5\.7\.8 Error: authentication failed"], absent=(WRONG_PASS,)),
    Z("send: relay login without TLS refused before any connection", "send", SEND_RELAY + ["--relay-password-file", "{password}", "--relay-security", "none"] + to(RELAY_TO[0]), exit=2, connects=0, postfix=(), pf_connects=0, err=[r"never sent unencrypted"], absent=(POP_PASS,)),
    Z("send: relay user without a password file: usage error, nothing sent", "send", SEND_RELAY + to(RELAY_TO[0]), exit=2, connects=0, pf_connects=0, err=[r"--relay-user needs --relay-password-file"]),
    Z("send: relay option without --relay: usage error", "send", SEND + ["--relay-pin", "{pin}"] + to("a1@alpha.test"), exit=2, connects=0, err=[r"--relay-pin needs --relay"]),
    # A network that drops outgoing port 25: once the exchangers of three domains could not be
    # reached, no further exchanger is tried and the user is told to use a relay. The sessions run
    # at once, so the domains already under way keep their own time-out as the reason.
    Z("send: port 25 dropped: named after three exchangers, every row deferred", "send", SEND + ["--connect-timeout", "2"] + to("a1@alpha.test", "b1@beta.test", "t1@tls.test", "p1@pf.test", "q1@pfplain.test"), drop25=True, exit=3, connects=0, pf_connects=0, out=[r"^recipients total=5 processed=0 errors=5$", r"^Outgoing connections to port 25 seem blocked on this network: ZelvaPost could not reach 3 mail exchangers\. Set up a relay server for this account in Send Accounts\.$", r"^unsent: a1@alpha\.test\|a1@alpha\.test \(deferred: .*\(at connect\)\)$", r"^unsent: p1@pf\.test\|p1@pf\.test \(deferred: (port 25 blocked|.*\(at connect\))\)$", r"^unsent: q1@pfplain\.test\|q1@pfplain\.test \(deferred: (port 25 blocked|.*\(at connect\))\)$"]),
    Z("send: relay with an unknown CA: no login, the certificate named", "send", SEND_RELAY + ["--relay-password-file", "{password}"] + to(RELAY_TO[0]), exit=3, connects=0, postfix=(), out=[r"^unsent: r1@r1\.test\|r1@r1\.test \(deferred: .*certificate of mx1\.relay\.test is not trusted"]),
    Z("check: list the mailbox", "check", CHECK + ["--list"], out=[r"^\s*1\b.*First small message", r"^\s*2\b.*Lines that start with a dot", r"^\s*3\b.*A large attachment", r"^\s*4\b.*Last small message"], left=ALL),
    Z("check: retrieve, copy and delete marks", "check", CHECK + ["--retrieve", "1", "--copy", "2", "--delete", "4"], stored=(1, 2), left=(2, 3)),
    Z("check: retrieve all, large and dot-stuffed messages byte-exact", "check", CHECK + ["--retrieve", "all"], stored=ALL, left=()),
    # Another program changes the mailbox between the listing and the transfer: message numbers
    # move, and the transfer must act on the listed messages only, never on whatever now has
    # their number.
    Z("check: mailbox changed between the phases: one deleted, one delivered", "check", CHECK + ["--retrieve", "1,2", "--delete", "4"], between=lambda env: (env.pop_delete(1), env.deliver_new()), stored=(2,), left=(3, NEW), out=[r"^waiting before the transfer$", r"^skipped 1: ", r"^1 message\(s\) stored$", r"^1 marked message\(s\) skipped"]),
    Z("check: mailbox changed between the phases: another message at the listed number", "check", CHECK + ["--retrieve", "4", "--copy", "3"], between=lambda env: (env.pop_delete(4), env.deliver_new()), stored=(3,), left=(1, 2, 3, NEW), out=[r"^skipped 4: ", r"^1 message\(s\) stored$", r"^1 marked message\(s\) skipped"]),
    Z("check: POP3S on 995 with a verified certificate", "check", CHECK_TLS + ["--security", "tls"],
      env=TRUST_CA, out=[r"^\s*1\b.*First small message", r"^4 message\(s\)$"]),
    Z("check: STLS on 110 with a verified certificate", "check",
      CHECK_TLS + ["--security", "starttls"], env=TRUST_CA, out=[r"^4 message\(s\)$"]),
    Z("check: password in the clear refused by a TLS-only server", "check",
      CHECK_TLS + ["--security", "none"], exit=1, err=[r"-ERR"]),
    Z("check: unknown CA refused, fingerprint shown", "check", CHECK_TLS + ["--security", "tls"],
      exit=1, err=[r"certificate of pops\.test is not trusted: .*SHA-256 fingerprint " +
                   re.escape(os.environ.get("E2E_TLS_PIN", "?"))]),
    Z("check: unknown CA with the pinned fingerprint", "check",
      CHECK_TLS + ["--security", "tls", "--pin", "{pin}"], out=[r"^4 message\(s\)$"]),
]


def check_message(env, data, want):
    m = parse(data)
    check(addresses(m, "From") == want["from"], "From %r" % addresses(m, "From"))
    check(addresses(m, "To") == want["to"], "To %r" % addresses(m, "To"))
    check(addresses(m, "Cc") == want["cc"], "Cc %r" % addresses(m, "Cc"))
    check("Bcc" not in m, "a Bcc header arrived")
    # RFC 5322 3.6: Date required; a Message-ID of random bits at the sender's domain.
    check(m["Date"] is not None and email.utils.parsedate_to_datetime(m["Date"]) is not None,
          "Date %r" % m["Date"])
    check(re.fullmatch(r"<[0-9a-f]{32}@zelva\.test>", m["Message-ID"] or "") is not None,
          "Message-ID %r" % m["Message-ID"])
    check(m["Subject"] == SUBJECT, "Subject %r" % m["Subject"])
    check((text(m) or "").rstrip("\n") == env.body.rstrip("\n"), "body %r" % text(m))
    att = list(m.iter_attachments())
    if want.get("attach"):
        check(len(att) == 1 and att[0].get_filename() == "attach.bin"
              and att[0].get_content() == env.attach_bytes, "attachment name and bytes")
    else:
        check(att == [], "unexpected attachments")


def wire(message):
    """A message as the POP3 server sends it after "+OK" (RFC 1939 section 3): every line that
    starts with "." gets another one, and the line "." ends it. The store keeps these bytes."""
    lines = message.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


def stored_files(home):
    found = []
    for dirpath, _, names in os.walk(os.path.join(home, "Messages")):
        for n in names:
            if n.lower().endswith(".eml"):
                with open(os.path.join(dirpath, n), "rb") as f:
                    found.append(f.read())
    return found


def run_zp(env, row):
    fill = {"body": env.body_file, "attach": env.attach_file, "password": env.pass_file,
            "dkim_body": env.dkim_body_file, "dkim_rsa": env.dkim_keys["rsa"],
            "dkim_ed25519": env.dkim_keys["ed25519"],
            "new_key": os.path.join(tempfile.mkdtemp(prefix="key.", dir=env.tmp), "new.pem"),
            "wrong": env.wrong_pass_file,
            "ca": os.environ.get("E2E_TLS_CA", ""), "pin": os.environ.get("E2E_TLS_PIN", "")}
    args = [a.format(**fill) for a in row.args]
    home = tempfile.mkdtemp(prefix="home.", dir=env.tmp)
    run_env = dict(os.environ, ZELVAPOST_HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
    for k, v in (row.env or {}).items():
        run_env[k] = v.format(**fill)
    pop = row.stored is not None or row.left is not None
    if pop:
        ref = env.references()
        env.reset_mailbox()
    mark = env.mark()
    pf_before, pf_connects = env.pf_files(), env.pf_connects()
    drop = ["OUTPUT", "-p", "tcp", "--dport", "25", "-j", "DROP"]
    if row.drop25:
        run("iptables", "-I", *drop)
    try:
        if row.between is None:
            r = subprocess.run([env.cli, row.cmd, *args], capture_output=True, text=True,
                               timeout=120, stdin=subprocess.DEVNULL, env=run_env)
        else:
            r = run_with_pause(env, [env.cli, row.cmd, *args, "--wait-before-transfer"], run_env,
                               row.between)
    finally:
        if row.drop25:
            run("iptables", "-D", *drop)
    log = "\n--- stdout\n{}--- stderr\n{}".format(r.stdout, r.stderr)
    check(r.returncode == row.exit, "exit status {} (want {}){}".format(r.returncode, row.exit, log))
    lines = r.stdout.splitlines()
    pos = 0
    for pattern in row.out:
        while pos < len(lines) and not re.search(pattern, lines[pos]):
            pos += 1
        check(pos < len(lines), "no line matching {!r} (in order){}".format(pattern, log))
        pos += 1
    for text in row.absent:
        check(text not in r.stdout and text not in r.stderr, "{!r} in the output{}".format(text, log))
    lines = r.stderr.splitlines()
    pos = 0
    for pattern in row.err:
        while pos < len(lines) and not re.search(pattern, lines[pos]):
            pos += 1
        check(pos < len(lines), "no stderr line matching {!r} (in order){}".format(pattern, log))
        pos += 1
    ev = env.since(mark)
    if row.connects is not None:
        n = sum(e["event"] == "connect" for e in ev)
        check(n == row.connects, "{} SMTP connections, want {}".format(n, row.connects))
    if row.sessions is not None:
        got = transactions(ev)
        check(got == sorted(tuple(s) for s in row.sessions), "accepted messages {!r}".format(got))
    if row.tls is not None:
        for e in ev:
            if e["event"] == "data":
                check(bool(e.get("tls")) == row.tls, "message over TLS: {!r}".format(e.get("tls")))
    if row.message is not None or row.dkim is not None:
        for e in ev:
            if e["event"] == "data":
                with open(os.path.join(env.store, e["file"]), "rb") as f:
                    data = f.read()
                if row.message is not None:
                    check_message(env, data, row.message)
                if row.dkim is not None:
                    verify_dkim(data, row.dkim)
    if row.pf_connects is not None:
        n = env.pf_connects() - pf_connects
        check(n == row.pf_connects, "{} connections to Postfix, want {}".format(n, row.pf_connects))
    if row.postfix is not None:
        # None expected: a short grace, so that a message wrongly taken is seen delivered.
        got = env.pf_delivered(pf_before, max(len(row.postfix), 1),
                               wait=15.0 if row.postfix else 1.0)
        to = sorted(parse(m)["Delivered-To"] for m in got)
        check(to == sorted(row.postfix), "Postfix delivered to {!r}".format(to))
        for data in got:
            if row.message is not None:
                check_message(env, data, row.message)
            if row.dkim is not None:
                verify_dkim(data, row.dkim)
            if row.tls is not None:
                received = str(parse(data)["Received"])
                check(("using TLS" in received) == row.tls, "Received: " + received)
    if row.args[:1] == ["keygen"]:
        key = args[args.index("--out") + 1]
        check(os.stat(key).st_mode & 0o777 == 0o600, "key file mode %o" % os.stat(key).st_mode)
    if row.stored is not None:
        got = sorted(stored_files(home))
        check(got == sorted(wire(ref[n]) for n in row.stored),
              "stored {} messages, want the server's bytes of {}".format(len(got), row.stored))
    if row.left is not None:
        left = env.mailbox_numbers()
        check(left == list(row.left), "left on the server {}, want {}".format(left, list(row.left)))
    shutil.rmtree(home, ignore_errors=True)


def run_with_pause(env, cmd, run_env, between):
    """Runs a check that waits before its transfer; `between(env)` runs while it waits."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=run_env)
    try:
        head = []
        for line in p.stdout:
            head.append(line)
            if line.rstrip("\n") == "waiting before the transfer":
                between(env)
                break
        out, err = p.communicate("\n", timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return subprocess.CompletedProcess(cmd, p.returncode, "".join(head) + out, err)


def has_subcommand(cli, cmd):
    try:
        r = subprocess.run([cli, cmd, "--help"], capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
    except OSError:
        return False
    # CLI11 answers --help with the main help for an unknown word; a subcommand's help names it.
    return r.returncode == 0 and re.search(r"zelvapost-cli\S* " + re.escape(cmd) + r"\b",
                                           r.stdout) is not None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cli", required=True, help="path of zelvapost-cli")
    p.add_argument("--work", required=True, help="work folder of run.sh")
    p.add_argument("--only", help="run only cases whose name contains this text")
    args = p.parse_args()
    env = Env(args)
    passed = failed = skipped = 0
    available = {}

    def report(status, name, detail=""):
        print("{:4} {}{}".format(status, name, ": " + detail if detail else ""), flush=True)

    rows = [(name, lambda f=f: f(env), None) for name, f in PEER_CASES]
    rows += [("zelvapost " + z.name, lambda z=z: run_zp(env, z), z.cmd) for z in ZP_CASES]
    for name, fn, cmd in rows:
        if args.only and args.only not in name:
            continue
        if cmd is not None:
            z = next(z for z in ZP_CASES if "zelvapost " + z.name == name)
            if any("{dkim_" in a for a in z.args) and not os.path.exists(env.dkim_keys["rsa"]):
                skipped += 1
                report("SKIP", name, "no DKIM keys (zelvapost-cli cannot make them yet)")
                continue
            if cmd not in available:
                available[cmd] = has_subcommand(args.cli, cmd)
            if not available[cmd]:
                skipped += 1
                report("SKIP", name, "zelvapost-cli has no `{}` subcommand yet".format(cmd))
                continue
        try:
            fn()
            passed += 1
            report("PASS", name)
        except Fail as e:
            failed += 1
            report("FAIL", name, str(e))
        except Exception:
            failed += 1
            report("FAIL", name, traceback.format_exc())
    print("e2e: {} passed, {} failed, {} skipped".format(passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
