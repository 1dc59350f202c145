#!/usr/bin/python3
"""Verifies every *.eml in a folder with dkimpy, an independent DKIM implementation.

usage: dkim_verify.py FOLDER
FOLDER/records.txt holds the DNS TXT records the verifier may look up, one per line:
"NAME<TAB>VALUE". Prints one line per message and exits 1 when any fails to verify.
"""
import os
import sys

import dkim

folder = sys.argv[1]
records = {}
with open(os.path.join(folder, "records.txt"), "rb") as f:
    for line in f.read().splitlines():
        if line:
            name, value = line.split(b"\t", 1)
            records[name.rstrip(b".").lower()] = value


def dnsfunc(name, timeout=5):
    return records.get(name.rstrip(b".").lower())


bad = 0
for entry in sorted(os.listdir(folder)):
    if not entry.endswith(".eml"):
        continue
    with open(os.path.join(folder, entry), "rb") as f:
        message = f.read()
    d = dkim.DKIM(message)
    try:
        ok = d.verify(dnsfunc=dnsfunc)
    except dkim.DKIMException as e:
        ok = False
        print(entry, "error:", e)
    print(entry, "pass" if ok else "FAIL")
    bad += not ok
sys.exit(1 if bad else 0)
