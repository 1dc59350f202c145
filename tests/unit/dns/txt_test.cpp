// TXT records through the resolver (several strings of one record joined, CNAMEs followed, a
// truncated answer asked again over TCP), and the sender domain check built on them.
#include <gtest/gtest.h>

#include <map>

#include "dns/MXResolve.h"
#include "dns_responder.h"
#include "mail/dkim.h"
#include "send/SenderDomain.h"

namespace zp {
namespace {

using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;
using Strings = std::vector<std::string>;

// DNS gives TXT the type number 16 and MX 15; the tests tell the two questions apart by them.
constexpr std::uint16_t kTxt = 16;

// RDATA of one TXT record made of these character-strings.
std::string Txt(const Strings& strings) {
    std::string rdata;
    for (const auto& s : strings) {
        // The length octet comes before its bytes, so {"abc"} becomes 03 61 62 63. One octet
        // counts to 255 at most, and 256 bytes would wrap it to 0, so long values go through Cut
        // first. An empty string still writes its zero octet, which differs from empty RDATA.
        rdata += static_cast<char>(s.size());
        rdata += s;
    }
    return rdata;
}

// A TXT value cut into strings of at most 255 octets, as a zone holds a long one.
Strings Cut(const std::string& value) {
    Strings out;
    // A value of 718 octets becomes pieces of 255, 255 and 208. An empty value gives no pieces,
    // and Txt then builds empty RDATA.
    for (std::size_t at = 0; at < value.size(); at += 255) out.push_back(value.substr(at, 255));
    return out;
}

TEST(ResolveTXT, RecordsAndOutcomes) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        if (q.type != kTxt) return DnsReply(q).RCode(2).Build();
        // The three strings of the first record must come back joined with nothing added between
        // them, and the record owned by else.test must be left out.
        if (q.name == "two.test")
            return DnsReply(q)
                .Record(kTxt, Txt({"v=spf1 ", "ip4:192.0.2.1", " -all"}))
                .Record(kTxt, Txt({"other"}))
                .Record(kTxt, Txt({"not mine"}), DnsReply::Labels("else.test"))
                .Build();
        if (q.name == "alias.test")
            return DnsReply(q)
                .CNAME("target.test")
                .Record(kTxt, Txt({"at target"}), DnsReply::Labels("target.test"))
                .Build();
        // A reply with neither an error code nor records means that the name exists but holds no
        // TXT, unlike RCode 3 at the end, which denies the name itself.
        if (q.name == "empty.test") return DnsReply(q).Build();
        if (q.name == "empty-string.test") return DnsReply(q).Record(kTxt, Txt({""})).Build();
        if (q.name == "broken.test") return DnsReply(q).RCode(2).Build();  // SERVFAIL
        return DnsReply(q).RCode(3).Build();
    });
    struct Case {
        const char* name;
        TTxtOutcome outcome;
        Strings records;
    };
    // The name with the final dot must match the handler's alias.test, so the dot may not show up
    // in the question. The name with two dots in a row has an empty label in its middle, which a
    // DNS name cannot hold.
    const Case cases[] = {
        {"two.test", TTxtOutcome::Found, {"v=spf1 ip4:192.0.2.1 -all", "other"}},
        {"alias.test.", TTxtOutcome::Found, {"at target"}},
        {"empty.test", TTxtOutcome::NoRecords, {}},
        {"empty-string.test", TTxtOutcome::Found, {""}},
        {"nosuch.test", TTxtOutcome::NoSuchName, {}},
        {"broken.test", TTxtOutcome::NoAnswer, {}},
        {"bad..name", TTxtOutcome::BadName, {}},
    };
    // One resolver serves the cases in turn, so each call must replace the results of the one
    // before: empty.test would fail if alias.test's record stayed in TXTList, and bad..name if
    // NoContact stayed set after broken.test.
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.ResolveTXT(c.name, "127.0.0.1"), c.outcome);
        EXPECT_EQ(r.TXTList, c.records);
        EXPECT_EQ(r.NoContact, c.outcome == TTxtOutcome::NoAnswer);
    }
    // Only TXT questions were asked, and the resolver still asks MX afterwards.
    for (const auto& q : dns.Queries()) EXPECT_EQ(q.type, kTxt) << q.name;
    // This has to follow the loop over the questions because it adds an MX one. The handler
    // answers it with SERVFAIL, hence the false result.
    EXPECT_FALSE(r.ResolveMX("two.test", "127.0.0.1"));
    EXPECT_EQ(dns.Queries().back().type, 15);
}

TEST(ResolveTXT, UnreadableCharacterStringsMakeTheAnswerUnusable) {
    DnsQuery q;
    q.id = 7;
    q.name = "x.test";
    q.type = kTxt;
    // The reply is built from a question made by hand. Its id and name agree with those given to
    // the parser, so that only the damaged part can make it refuse.
    q.raw = BuildTXTQuery("x.test", 7);
    std::vector<std::string> list;
    // A length octet that runs past the RDATA.
    std::string over = std::string(1, '\x05') + "abc";
    EXPECT_EQ(ParseTXTResponse(DnsReply(q).Record(kTxt, over).Build(), 7, "x.test", list),
              TDnsResponse::Foreign);
    // An answer to an MX question is not an answer to this one.
    std::string mxQuestion = DnsReply(q).Build();
    // With no records the reply ends in the question's type and class, two octets each. The third
    // octet from the end is therefore the low half of the type, and 15 turns TXT into MX.
    mxQuestion[mxQuestion.size() - 3] = 15;
    EXPECT_EQ(ParseTXTResponse(mxQuestion, 7, "x.test", list), TDnsResponse::Foreign);
    EXPECT_TRUE(list.empty());
}

TEST(ResolveTXT, ALongRecordInATruncatedAnswerIsAskedAgainOverTcp) {
    const std::string value = "v=DKIM1; k=rsa; p=" + std::string(700, 'A');
    DnsResponder dns(
        [](const DnsQuery& q) {
            // This handler answers over UDP and gives no records, so the value expected below can
            // only come from the TCP handler that follows.
            return std::vector<std::string>{DnsReply(q).Flags(0x8380).Build()};  // TC set
        },
        [&value](const DnsQuery& q) -> std::optional<std::string> {
            return DnsReply(q).Record(kTxt, Txt(Cut(value))).Build();
        });
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 5;
    EXPECT_EQ(r.ResolveTXT("big._domainkey.alpha.test", "127.0.0.1"), TTxtOutcome::Found);
    EXPECT_TRUE(r.UsedTcp);
    // The 718 octets arrive as three character-strings of one record and must be joined to a
    // single list entry.
    EXPECT_EQ(r.TXTList, Strings{value});
}

TEST(SenderDomain, TagValues) {
    bool found = false;
    // Blanks inside a value are dropped, so a key broken up by them is still whole. The found flag
    // tells an empty tag from a missing one, and pp must not pass for p.
    EXPECT_EQ(TagValue("v=DKIM1; k=rsa; p=AB CD\t EF ;", "p", &found), "ABCDEF");
    EXPECT_TRUE(found);
    EXPECT_EQ(TagValue("v=DKIM1; p=", "p", &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(TagValue("v=DKIM1; pp=x", "p", &found), "");
    EXPECT_FALSE(found);
}

// Each zone a sender's domain may be in, and what the check says of it.
TEST(SenderDomain, ChecksTheKeysRecordSpfAndDmarc) {
    const TDkimKey key = TDkimKey::Generate(TDkimKeyType::Ed25519);
    const TDkimKey other = TDkimKey::Generate(TDkimKeyType::Ed25519);
    using Zone = std::map<std::string, Strings>;  // name -> TXT records (each may be cut)
    const Zone good = {{"zp._domainkey.alpha.test", {key.DnsRecord()}},
                       {"alpha.test", {"google-site-verification=x", "v=spf1 ip4:192.0.2.1 -all"}},
                       {"_dmarc.alpha.test", {"v=DMARC1; p=quarantine; rua=mailto:d@alpha.test"}}};
    auto without = [&good](const std::string& name) {
        Zone z = good;
        z.erase(name);
        return z;
    };
    auto with = [&good](const std::string& name, Strings records) {
        Zone z = good;
        // Assignment replaces the name's whole record list, so the cases that change alpha.test
        // also lose its google-site-verification record.
        z[name] = std::move(records);
        return z;
    };
    struct Case {
        const char* name;
        Zone zone;
        bool useKey;
        std::vector<bool> warnings;  // DKIM, SPF, DMARC
        // Each text needs only to occur somewhere in the report, so a case lists just the parts
        // that matter to it.
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"all there",
         good,
         true,
         {false, false, false},
         {"DKIM record found at zp._domainkey.alpha.test (k=ed25519) and it matches the key.",
          "SPF record found at alpha.test: v=spf1 ip4:192.0.2.1 -all",
          "DMARC record found at _dmarc.alpha.test (policy p=quarantine)."}},
        {"all there, no key to compare",
         good,
         false,
         {false, false, false},
         {"DKIM record found at zp._domainkey.alpha.test (k=ed25519)."}},
        {"no DKIM record",
         without("zp._domainkey.alpha.test"),
         true,
         {true, false, false},
         {"No DKIM record at zp._domainkey.alpha.test. Receivers cannot check the signature"}},
        {"another key published",
         with("zp._domainkey.alpha.test", {other.DnsRecord()}),
         true,
         {true, false, false},
         {"does not hold this key's public key"}},
        {"revoked",
         with("zp._domainkey.alpha.test", {"v=DKIM1; k=ed25519; p="}),
         true,
         {true, false, false},
         {"is revoked"}},
        {"no SPF",
         with("alpha.test", {"something else"}),
         true,
         {false, true, false},
         {"No SPF record (v=spf1) at alpha.test."}},
        {"two SPF",
         with("alpha.test", {"v=spf1 -all", "v=spf1 a -all"}),
         true,
         {false, true, false},
         {"There are 2 SPF records"}},
        {"no DMARC",
         without("_dmarc.alpha.test"),
         true,
         {false, false, true},
         {"No DMARC record at _dmarc.alpha.test."}},
        {"nothing at all", Zone{}, true, {true, true, true}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsResponder dns([&c](const DnsQuery& q) -> std::optional<std::string> {
            if (q.name == "down.alpha.test") return DnsReply(q).RCode(2).Build();
            auto it = c.zone.find(q.name);
            if (it == c.zone.end()) return DnsReply(q).RCode(3).Build();
            DnsReply reply(q);
            for (const auto& record : it->second) reply.Record(kTxt, Txt(Cut(record)));
            return reply.Build();
        });
        TMXResolve resolver;
        resolver.Port = dns.Port();
        resolver.TimeOut = 5;
        TSenderDomainCheck check;
        check.Domain = "alpha.test";
        check.Selector = "zp";
        // Without a key the check can still report the record but has nothing to compare it with,
        // so the expected text stops before the matching part.
        check.Key = c.useKey ? &key : nullptr;
        const TSenderDomainReport report = check.Run(resolver, "127.0.0.1");
        // Three findings come back even for an empty zone, and their order must be the one the
        // warnings vector uses.
        ASSERT_EQ(report.Findings.size(), 3u);
        std::vector<bool> warnings;
        for (const auto& f : report.Findings) warnings.push_back(f.Warning);
        EXPECT_EQ(warnings, c.warnings) << report.Text();
        EXPECT_EQ(report.AllGood(), (c.warnings == std::vector<bool>{false, false, false}));
        const std::string text = report.Text();
        for (const auto& want : c.texts) EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

TEST(SenderDomain, ASilentOrFailingNameServerIsAWarningNotAMissingRecord) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).RCode(2).Build();  // SERVFAIL for everything
    });
    TMXResolve resolver;
    resolver.Port = dns.Port();
    resolver.TimeOut = 5;
    TSenderDomainCheck check;
    check.Domain = "alpha.test";
    check.Selector = "zp";
    const TSenderDomainReport report = check.Run(resolver, "127.0.0.1");
    ASSERT_EQ(report.Findings.size(), 3u);
    // An error reply does not show whether a record exists, so the findings must say that the
    // server did not answer.
    for (const auto& f : report.Findings) {
        EXPECT_TRUE(f.Warning);
        EXPECT_NE(f.Text.find("did not answer"), std::string::npos) << f.Text;
    }
}

}  // namespace
}  // namespace zp
