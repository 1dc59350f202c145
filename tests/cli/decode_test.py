#!/usr/bin/env python3
"""zelvapost-cli decode: htmlBody, contentId and inline in the JSON; --extract writes every
attachment, two of the same name under unique names and a 400-byte name cut to 255 bytes.

    decode_test.py ZELVAPOST-CLI
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

cli = sys.argv[1]
long_name = "\u00e9" * 200 + ".pdf"  # 200 characters, 404 bytes
png = b"\x89PNG\r\n\x1a\n picture"


def b64(data):
    return base64.b64encode(data).decode()


message = "\r\n".join([
    "From: ann@a.test",
    "To: bob@b.test",
    "Subject: all shapes",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="m"',
    "",
    "--m",
    'Content-Type: multipart/related; boundary="r"',
    "",
    "--r",
    "Content-Type: text/html; charset=utf-8",
    "",
    '<p>Hi &amp; welcome</p><img src="cid:pic@x">',
    "--r",
    'Content-Type: image/png; name="pic.png"',
    "Content-ID: <pic@x>",
    "Content-Transfer-Encoding: base64",
    "",
    b64(png),
    "--r--",
    "--m",
    'Content-Type: application/octet-stream; name="same.bin"',
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"first"),
    "--m",
    'Content-Type: application/octet-stream; name="same.bin"',
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"second"),
    "--m",
    'Content-Type: application/pdf; charset=utf-8; name="' + long_name + '"',
    "Content-Disposition: attachment",
    "Content-Transfer-Encoding: base64",
    "",
    b64(b"long"),
    "--m--",
    "",
]).encode("utf-8")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "m.eml")
    with open(path, "wb") as f:
        f.write(message)
    out = os.path.join(tmp, "out")
    r = subprocess.run([cli, "decode", path, "--extract", out], capture_output=True)
    check(r.returncode == 0, "exit status {}: {}".format(r.returncode, r.stderr.decode()))
    j = json.loads(r.stdout)
    check(j["body"] == "Hi & welcome", "body from the HTML: {!r}".format(j["body"]))
    check(j["htmlBody"].startswith("<p>Hi &amp; welcome</p>"), "htmlBody: {!r}".format(j["htmlBody"]))
    check(j["charset"] == "utf-8", "charset as declared: {!r}".format(j["charset"]))
    atts = j["attachments"]
    check([a["fileName"] for a in atts] == ["pic.png", "same.bin", "same.bin", long_name],
          "names: {}".format([a["fileName"] for a in atts]))
    check(atts[0]["contentId"] == "pic@x" and atts[0]["inline"] is True, "picture: {}".format(atts[0]))
    check(all(a["contentId"] == "" and a["inline"] is False for a in atts[1:]),
          "the others are neither inline nor named by id")
    saved = [a.get("savedAs") for a in atts]
    cut = "\u00e9" * 125 + ".pdf"  # 254 bytes
    check(saved == ["pic.png", "same.bin", "same (2).bin", cut], "savedAs: {}".format(saved))
    want = {"pic.png": png, "same.bin": b"first", "same (2).bin": b"second", cut: b"long"}
    names = sorted(os.listdir(out))
    check(names == sorted(want), "files: {}".format(names))
    for name, data in want.items():
        p = os.path.join(out, name)
        check(os.path.exists(p) and open(p, "rb").read() == data, "content of " + name)

    # A second extract into the same folder adds files and replaces none.
    r = subprocess.run([cli, "decode", path, "--extract", out], capture_output=True)
    check(r.returncode == 0, "second run: exit status {}".format(r.returncode))
    check(len(os.listdir(out)) == 8, "second run: {} files".format(len(os.listdir(out))))
    check(open(os.path.join(out, "same.bin"), "rb").read() == b"first", "same.bin replaced")

for f in failures:
    print("FAIL:", f)
print("cli decode: {} failures".format(len(failures)))
sys.exit(1 if failures else 0)
