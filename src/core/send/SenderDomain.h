// The check of a sender's domain for direct delivery: the DKIM key's record at
// SELECTOR._domainkey.DOMAIN (does it exist, does it hold the key signing uses), the domain's
// SPF record ("v=spf1" at DOMAIN) and its DMARC record (at _dmarc.DOMAIN), looked up over
// ZelvaPost's own resolver. Each finding comes with a plain text; each missing record with a
// warning that says what its absence means for delivery.
//
//   TSenderDomainCheck check;
//   check.Domain = "example.com"; check.Selector = "zp2026"; check.Key = &key;  // key optional
//   TSenderDomainReport report = check.Run(resolver, "192.0.2.53");
//   for (const auto& f : report.Findings) ... f.Warning, f.Text ...
#pragma once

#include <string>
#include <vector>

#include "dns/MXResolve.h"
#include "mail/dkim.h"

namespace zp {

struct TSenderDomainFinding {
    enum class TRecord { Dkim, Spf, Dmarc };
    TRecord Record = TRecord::Dkim;
    std::string Name;      // the name looked up
    bool Warning = false;  // missing, wrong, or not answered
    std::string Value;     // the record found (empty when none)
    std::string Text;      // one plain sentence or two for the user
};

struct TSenderDomainReport {
    std::vector<TSenderDomainFinding> Findings;  // DKIM, SPF, DMARC in this order
    bool AllGood() const;
    // Every finding's text, one per line ("Warning: " in front of the warnings).
    std::string Text() const;
};

class TSenderDomainCheck {
  public:
    std::string Domain;
    std::string Selector;
    const TDkimKey* Key = nullptr;  // when set, the DKIM record must hold its public key

    // Looks the three records up at the name server `nameServerAddress` (dotted address) with
    // `resolver` (its Port and TimeOut as the caller set them). Never throws for the network.
    TSenderDomainReport Run(TMXResolve& resolver, const std::string& nameServerAddress) const;
};

// The value of tag `tag` in a tag=value list ("v=DKIM1; k=rsa; p=..."; RFC 6376 3.2), spaces
// around it removed; `found` tells whether the tag was there.
std::string TagValue(std::string_view list, std::string_view tag, bool* found = nullptr);

}  // namespace zp
