/*
 * Judges from DNS how receivers will regard mail sent directly from a domain, and words the result
 * for the user. Run makes three lookups through one resolver, keeps the TXT records of the right
 * kind, and turns each answer into one finding. IsVersion picks the records and TagValue reads
 * single tags out of them. A lookup without an answer becomes a warning in its finding rather than
 * ending the run, so the later records are still checked.
 */
#include "send/SenderDomain.h"

#include <algorithm>

namespace zp {

namespace {

// Folds A to Z by hand, so the result does not depend on the locale. A text shorter than the
// prefix fails before the loop, which keeps text[i] in range.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string Trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// A record of the version `version` ("v=spf1" followed by a space or nothing, "v=DMARC1;"...).
bool IsVersion(std::string_view record, std::string_view version) {
    // The character after the version must end the word, or a longer version would pass as this
    // one: for "v=spf1", the record "v=spf1 -all" has a space there and matches, while "v=spf10
    // -all" has a "0" and does not.
    std::string r = Trim(record);
    if (!StartsNoCase(r, version)) return false;
    if (r.size() == version.size()) return true;
    const char next = r[version.size()];
    return next == ' ' || next == ';' || next == '\t';
}

const char* kNoAnswer =
    "The name server did not answer, so this could not be checked; try again, or check the "
    "name servers in the settings.";

}  // namespace

// Returns the first item whose tag matches exactly, case included; an item without "=" is skipped.
// The first "=" splits the item, so later ones stay in the value: from "k=rsa; p=AbC d==" the tag
// p gives "AbCd==". A missing tag and an empty value both return an empty string, and `found`
// tells them apart.
std::string TagValue(std::string_view list, std::string_view tag, bool* found) {
    if (found) *found = false;
    while (!list.empty()) {
        const std::size_t semi = list.find(';');
        std::string item = Trim(list.substr(0, semi));
        // The last item has no semicolon. It takes the whole rest, because npos + 1 would wrap to
        // 0 and the loop would not end.
        list.remove_prefix(semi == std::string_view::npos ? list.size() : semi + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        if (Trim(item.substr(0, eq)) != tag) continue;
        if (found) *found = true;
        std::string value = Trim(item.substr(eq + 1));
        // FWS inside a value (a p= split over several strings) is no part of it.
        value.erase(std::remove_if(value.begin(), value.end(),
                                   [](char c) { return c == ' ' || c == '\t'; }),
                    value.end());
        return value;
    }
    return {};
}

// An empty report counts as good, so the answer means something only after Run has filled the
// findings.
bool TSenderDomainReport::AllGood() const {
    return std::none_of(Findings.begin(), Findings.end(),
                        [](const TSenderDomainFinding& f) { return f.Warning; });
}

std::string TSenderDomainReport::Text() const {
    std::string out;
    for (const auto& f : Findings) out += (f.Warning ? "Warning: " : "") + f.Text + "\n";
    return out;
}

TSenderDomainReport TSenderDomainCheck::Run(TMXResolve& resolver,
                                            const std::string& nameServerAddress) const {
    TSenderDomainReport report;
    using TRecord = TSenderDomainFinding::TRecord;

    // Looks `name` up; the records for which `matches` holds.
    auto lookUp = [&](const std::string& name, TTxtOutcome& outcome, auto matches) {
        // TXTList is read right after its lookup because the same resolver serves the next one.
        // Empty hits mean a missing record only once NoAnswer and BadName are ruled out, which is
        // why each section tests the outcome first.
        outcome = resolver.ResolveTXT(name, nameServerAddress);
        std::vector<std::string> hits;
        for (const auto& r : resolver.TXTList)
            if (matches(r)) hits.push_back(r);
        return hits;
    };

    // DKIM: the selector's record.
    {
        TSenderDomainFinding f;
        f.Record = TRecord::Dkim;
        f.Name = Selector + "._domainkey." + Domain;
        TTxtOutcome outcome;
        // RFC 6376 3.6.1: v= is optional but must come first when present; p= is required.
        auto hits = lookUp(f.Name, outcome, [](const std::string& r) {
            // A key record needs a p tag, even an empty one, and must name either version DKIM1 or
            // no version at its start. So "k=rsa; p=..." passes, while "v=DKIM2; p=..." is left
            // out and does not count towards the warning about several records.
            bool hasP = false;
            TagValue(r, "p", &hasP);
            return hasP && (IsVersion(r, "v=DKIM1") || !StartsNoCase(Trim(r), "v="));
        });
        if (outcome == TTxtOutcome::NoAnswer || outcome == TTxtOutcome::BadName) {
            f.Warning = true;
            f.Text =
                "DKIM record " + f.Name + ": " +
                (outcome == TTxtOutcome::BadName ? "not a name that can be looked up." : kNoAnswer);
        } else if (hits.empty()) {
            f.Warning = true;
            f.Text = "No DKIM record at " + f.Name +
                     ". Receivers cannot check the signature, so signed mail counts as unsigned "
                     "and large providers may junk or refuse it. Publish the TXT record shown "
                     "when the key was made.";
        } else {
            // The first matching record is the one judged. An empty p is tested before the key
            // comparison, so that a revoked record is not reported as holding another key. Without
            // Key, the two comparisons with the key are skipped.
            f.Value = hits.front();
            const std::string p = TagValue(f.Value, "p");
            const std::string k = TagValue(f.Value, "k");
            if (p.empty()) {
                f.Warning = true;
                f.Text = "The DKIM record at " + f.Name +
                         " is revoked (empty p=): every signature with this selector fails.";
            } else if (Key && !Key->MatchesPublicKey(p)) {
                f.Warning = true;
                f.Text = "The DKIM record at " + f.Name +
                         " does not hold this key's public key: every signature made with the key "
                         "fails, which receivers treat like a forgery. Publish the key's record "
                         "again.";
            } else if (Key && (k.empty() ? std::string("rsa") : k) !=
                                  (Key->Type() == TDkimKeyType::Rsa ? "rsa" : "ed25519")) {
                // A record without k stands for rsa, so an empty k agrees with an RSA key and
                // clashes with an Ed25519 one.
                f.Warning = true;
                f.Text = "The DKIM record at " + f.Name + " names the key type k=" + k +
                         ", which is not the key's type.";
            } else {
                f.Text = "DKIM record found at " + f.Name + " (k=" + (k.empty() ? "rsa" : k) + ")" +
                         (Key ? " and it matches the key." : ".");
            }
            // An earlier warning about the first record stays as it is; the count is added just to
            // a finding that would otherwise read as good.
            if (hits.size() > 1 && !f.Warning) {
                f.Warning = true;
                f.Text += " But there are " + std::to_string(hits.size()) +
                          " DKIM records at that name; receivers may use any of them. Keep one.";
            }
        }
        report.Findings.push_back(std::move(f));
    }
    // SPF at the domain (RFC 7208 4.5: exactly one "v=spf1" record).
    {
        TSenderDomainFinding f;
        f.Record = TRecord::Spf;
        f.Name = Domain;
        TTxtOutcome outcome;
        auto hits =
            lookUp(f.Name, outcome, [](const std::string& r) { return IsVersion(r, "v=spf1"); });
        if (outcome == TTxtOutcome::NoAnswer || outcome == TTxtOutcome::BadName) {
            f.Warning = true;
            f.Text =
                "SPF record of " + f.Name + ": " +
                (outcome == TTxtOutcome::BadName ? "not a name that can be looked up." : kNoAnswer);
        } else if (hits.empty()) {
            f.Warning = true;
            f.Text = "No SPF record (v=spf1) at " + f.Name +
                     ". Large providers ask every sender for SPF or DKIM, and bulk senders for "
                     "both: without SPF the mail rests on its DKIM signature alone. Publish a TXT "
                     "record \"v=spf1 ip4:<this computer's public address> ~all\".";
        } else if (hits.size() > 1) {
            f.Warning = true;
            f.Value = hits.front();
            f.Text = "There are " + std::to_string(hits.size()) + " SPF records at " + f.Name +
                     "; receivers treat that as an error (no SPF result at all). Merge them "
                     "into one.";
        } else {
            // The record's content is not evaluated. Whether it allows this computer's address is
            // left to the user, hence the reminder in the text and no warning.
            f.Value = hits.front();
            f.Text = "SPF record found at " + f.Name + ": " + f.Value +
                     " (it must allow the address this computer sends from).";
        }
        report.Findings.push_back(std::move(f));
    }
    // DMARC at _dmarc.domain (RFC 7489 6.1).
    {
        TSenderDomainFinding f;
        f.Record = TRecord::Dmarc;
        f.Name = "_dmarc." + Domain;
        TTxtOutcome outcome;
        auto hits =
            lookUp(f.Name, outcome, [](const std::string& r) { return IsVersion(r, "v=DMARC1"); });
        if (outcome == TTxtOutcome::NoAnswer || outcome == TTxtOutcome::BadName) {
            f.Warning = true;
            f.Text =
                "DMARC record " + f.Name + ": " +
                (outcome == TTxtOutcome::BadName ? "not a name that can be looked up." : kNoAnswer);
        } else if (hits.empty()) {
            f.Warning = true;
            f.Text = "No DMARC record at " + f.Name +
                     ". Large providers require one from bulk senders, and mail without it is "
                     "more often junked. Publish at least \"v=DMARC1; p=none\".";
        } else {
            // The policy is shown, not judged: p=none gives no warning, just as p=reject gives
            // none.
            f.Value = hits.front();
            const std::string p = TagValue(f.Value, "p");
            f.Text =
                "DMARC record found at " + f.Name + " (policy p=" + (p.empty() ? "?" : p) + ").";
        }
        report.Findings.push_back(std::move(f));
    }
    return report;
}

}  // namespace zp
