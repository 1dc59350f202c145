// Checks DKIM signatures with dkimpy (Debian's python3-dkim, python3-nacl for Ed25519), an
// implementation independent of ours, through dkim_verify.py beside this file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mail/dkim.h"

namespace zp::test {

// The TXT records the verifier may look up: (name, value).
using DnsRecords = std::vector<std::pair<std::string, std::string>>;

// True when dkimpy verifies the first signature of every message (each as it was delivered:
// CR LF lines, no dot-stuffing). `report` receives the verifier's output.
bool DkimpyVerifies(const std::vector<std::string>& messages, const DnsRecords& records,
                    std::string& report);

// The signing the send tests share: one RSA (1024 bits, quick to make) and one Ed25519 key,
// domain alpha.test, selectors "r2026" and "e2026", a fixed clock; and their selector records.
const TDkimKey& Key(TDkimKeyType type);
TDkimSigning Signing(TDkimKeyType type);
DnsRecords Records();

// A message as the SMTP DATA section carried it (up to, not including, the final "." line)
// back in its own form: the dot-stuffing of its lines undone.
std::string Unstuffed(const std::string& data);

}  // namespace zp::test
