#!/usr/bin/env python3
"""Checks ZelvaPost's decoding of MIME fixtures against python3's email parser.

    python_email_compare.py DIR

DIR holds pairs NAME.eml (the message) and NAME.txt (what the decoder made of it), one item a
line, fields separated by spaces, texts in hexadecimal ("-" for empty):
    body HEX        the body lines joined with LF
    html HEX        the HTML body
    capped 0|1      the part limit was met: the last attachment holds the rest, the body's last
                    two lines say so
    att NAME TYPE BYTES
For every message, python's leaves (walked as the decoder walks: multiparts split down to
depth 32, deeper ones and message/rfc822 parts kept whole) must be, in order, the decoder's
attachments, with the leaf chosen as the body (text/plain equal to the body) and the text/html
leaf the body was made from left out. Attachment bytes must equal python's decoded payloads
(Base64 exactly; other encodings after CR LF -> LF and without one final line end, since the
decoder ends every text line with CR LF). Exit 0 when every file matches.
"""
import email
import email.parser
import email.policy
import os
import sys

sys.setrecursionlimit(50000)
MAX_DEPTH = 32


def mime_table():
    table = {}
    try:
        with open("/etc/mime.types", encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                words = line.split()
                for ext in words[1:]:
                    table.setdefault(ext.lower(), words[0])
    except OSError:
        pass
    return table


TABLE = mime_table()


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def parse(data):
    return email.parser.BytesParser(policy=email.policy.compat32).parsebytes(data)


def walk(part, depth):
    if part.get_content_maintype() == "multipart" and part.is_multipart():
        if depth >= MAX_DEPTH:
            yield ("whole", part, depth)
            return
        for sub in part.get_payload():
            yield from walk(sub, depth + 1)
    else:
        yield ("leaf", part, depth)


def payload(part):
    data = part.get_payload(decode=True)
    if data is None:
        p = part.get_payload()
        data = p.encode("latin-1", "replace") if isinstance(p, str) else b""
    return data


def norm(data):
    data = data.replace(b"\r\n", b"\n")
    return data[:-1] if data.endswith(b"\n") else data


def text(part):
    data = payload(part)
    charset = part.get_content_charset() or "utf-8"
    try:
        s = data.decode(charset, errors="replace")
    except LookupError:
        s = data.decode("latin-1")
    return s.replace("\r\n", "\n").rstrip("\n")


def leaf_payloads(msg):
    return [norm(payload(p)) for _, p, _ in walk(msg, -(10**9))]


def matches(att, kind, part):
    name, ctype, data = att
    if kind == "whole":
        if ctype != part.get_content_type():
            return False
        return leaf_payloads(parse(data)) == leaf_payloads(part)
    if part.get_content_type() == "message/rfc822":
        if ctype != "message/rfc822" or not name.endswith(".eml"):
            return False
        inner = part.get_payload()[0]
        ours = parse(data)
        return ours.items() == inner.items() and leaf_payloads(ours) == leaf_payloads(inner)
    want = payload(part)
    cte = (part.get("Content-Transfer-Encoding") or "").strip().lower()
    if cte == "base64":
        if data != want:
            return False
    elif norm(data) != norm(want):
        return False
    fname = part.get_filename()
    if fname and "=?" not in fname and fname.isascii() and "/" not in fname and "\\" not in fname:
        if name != fname:
            return False
        ext = fname.rsplit(".", 1)[-1].lower() if "." in fname else ""
        return ctype in (part.get_content_type(), TABLE.get(ext, "application/octet-stream"))
    return ctype == part.get_content_type()


def check(eml, txt):
    msg = parse(open(eml, "rb").read())
    body, html, capped, atts = "", "", False, []
    for line in open(txt, encoding="ascii"):
        f = line.split()
        if f[0] == "body":
            body = unhex(f[1]).decode("utf-8", "replace")
        elif f[0] == "html":
            html = unhex(f[1]).decode("utf-8", "replace").replace("\r\n", "\n").rstrip("\n")
        elif f[0] == "capped":
            capped = f[1] == "1"
        elif f[0] == "att":
            atts.append((unhex(f[1]).decode("utf-8", "replace"), f[2], unhex(f[3])))
    if capped:
        body = "\n".join(body.split("\n")[:-2])
        atts = atts[:-1]
    body = body.rstrip("\n")
    leaves = list(walk(msg, 0))
    i = 0
    body_seen = False
    html_seen = not html
    for kind, part, _ in leaves:
        if i < len(atts) and matches(atts[i], kind, part):
            if kind == "leaf" and part.get_content_type() == "text/html" and html == text(part):
                html_seen = True
            i += 1
            continue
        ctype = part.get_content_type() if kind == "leaf" else ""
        if not body_seen and ctype == "text/plain" and text(part) == body:
            body_seen = True
            continue
        if html and ctype == "text/html" and text(part) == html:
            html_seen = True
            continue
        if capped and i == len(atts):
            break
        return "python leaf {} ({}, {!r}) matches neither the body nor attachment {} {}".format(
            leaves.index((kind, part, _)), part.get_content_type(), payload(part)[:60], i,
            atts[i][:2] if i < len(atts) else "(none left)")
    if i != len(atts):
        return "attachment {} {} has no python leaf".format(i, atts[i][:2])
    if body and not html and not body_seen:
        return "no text/plain leaf equals the body {!r}".format(body[:60])
    if not html_seen:
        return "no text/html leaf equals the HTML body"
    if capped and len(leaves) <= len(atts) + 1:
        return "capped, but python found only {} leaves".format(len(leaves))
    return None


def main():
    folder = sys.argv[1]
    failed = 0
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".eml"))
    for n in names:
        why = check(os.path.join(folder, n + ".eml"), os.path.join(folder, n + ".txt"))
        if why:
            failed += 1
            print("{}: {}".format(n, why))
    print("{} fixtures, {} differ from python3's email parser".format(len(names), failed))
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main())
