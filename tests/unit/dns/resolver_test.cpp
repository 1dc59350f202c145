// TMXResolve against a loopback UDP responder serving crafted answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dns/MXResolve.h"
#include "dns_responder.h"
#include "fake_time.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;
using Answer = std::optional<std::string>;
using Exchangers = std::vector<std::pair<int, std::string>>;

Exchangers ListOf(const TMXList& list) {
    Exchangers out;
    for (const auto& mx : list) out.emplace_back(mx.Preference, mx.Exchange);
    return out;
}

// Answers every question through `handler`; the fallback host lookup knows only `hosts`.
struct Resolve {
    Resolve(test::DnsHandler handler, std::map<std::string, std::string> hosts = {})
        : dns(std::move(handler)) {
        r.Port = dns.Port();
        r.TimeOut = 5;
        r.HostLookup = [hosts](const std::string& name, std::string& address) {
            auto it = hosts.find(name);
            address = it == hosts.end() ? "" : it->second;
            return it != hosts.end();
        };
    }
    std::vector<std::string> Asked() {
        std::vector<std::string> names;
        for (const auto& q : dns.Queries()) names.push_back(q.name);
        return names;
    }
    DnsResponder dns;
    TMXResolve r;
};

struct Case {
    const char* name;
    std::string domain;
    test::DnsHandler handler;
    bool result;
    Exchangers mx;
    std::vector<std::string> asked;
    bool no_contact = false;
};

Answer NxDomain(const DnsQuery& q) {
    return DnsReply(q).RCode(3).Build();
}

TEST(ResolveMX, CraftedAnswers) {
    const Case cases[] = {
        {"preferences 10, 5, 20 come out ascending",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q)
                 .MX(10, "a.example.test")
                 .MX(5, "b.example.test")
                 .MX(20, "c.example.test")
                 .Build();
         },
         true,
         {{5, "b.example.test."}, {10, "a.example.test."}, {20, "c.example.test."}},
         {"example.test"}},
        {"equal preferences 5, 5, 3: selection order",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q)
                 .MX(5, "first.test")
                 .MX(5, "second.test")
                 .MX(3, "third.test")
                 .Build();
         },
         true,
         {{3, "third.test."}, {5, "second.test."}, {5, "first.test."}},
         {"example.test"}},
        {"CNAME ahead of the MX records is skipped",
         "alias.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).CNAME("real.example.test").MX(10, "mx.real.test").Build();
         },
         true,
         {{10, "mx.real.test."}},
         {"alias.test"}},
        {"exchange pointing into the question",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MXWire(10, "\3mx1" + DnsReply::Pointer(12)).Build();
         },
         true,
         {{10, "mx1.example.test."}},
         {"example.test"}},
        {"exchange pointing above offset 255",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             // A NULL record whose RDATA ends with a name placed past offset 255.
             std::string pad(300, 'p');
             std::size_t far = reply.NextRDataOffset() + pad.size();
             reply.Record(10, pad + DnsReply::Labels("far.example.test"));
             return reply.MXWire(7, DnsReply::Pointer(static_cast<std::uint16_t>(far))).Build();
         },
         true,
         {{7, "far.example.test."}},
         {"example.test"}},
        {"RCODE 3 walks up to the parent",
         "a.b.example.test",
         [](const DnsQuery& q) -> Answer {
             if (q.name == "example.test") return DnsReply(q).MX(10, "mx.example.test").Build();
             return NxDomain(q);
         },
         true,
         {{10, "mx.example.test."}},
         {"a.b.example.test", "b.example.test", "example.test"}},
        {"two labels are tried alone", "example.test", NxDomain, false, {}, {"example.test"}},
        {"wrong ID is rejected even with exchangers",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).Id(static_cast<std::uint16_t>(q.id + 1)).MX(10, "mx.test").Build();
         },
         false,
         {},
         {"example.test"}},
        {"a query echoed back (QR clear) is rejected",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).Flags(0x0100).MX(1, "x.test").Build();
         },
         false,
         {},
         {"example.test"}},
        {"truncated record",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MX(10, "mx.example.test").Truncate(3).Build();
         },
         false,
         {},
         {"example.test"}},
        {"more answers announced than sent",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MX(10, "mx.example.test").AnswerCount(2).Build();
         },
         false,
         {},
         {"example.test"}},
        {"exchange pointing at itself",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             std::size_t self = reply.NextRDataOffset() + 2;
             return reply.MXWire(10, DnsReply::Pointer(static_cast<std::uint16_t>(self))).Build();
         },
         false,
         {},
         {"example.test"}},
        {"exchange pointing forwards",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             std::size_t next = reply.NextRDataOffset() + 4;
             return reply
                 .MXWire(10, DnsReply::Pointer(static_cast<std::uint16_t>(next)) +
                                 DnsReply::Labels("x.test"))
                 .Build();
         },
         false,
         {},
         {"example.test"}},
        {"empty domain asks nothing", "", NxDomain, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resolve t(c.handler);
        EXPECT_EQ(t.r.ResolveMX(c.domain, "127.0.0.1"), c.result);
        if (c.result) {
            EXPECT_EQ(ListOf(t.r.MXList), c.mx);
        }
        EXPECT_EQ(t.Asked(), c.asked);
        EXPECT_EQ(t.r.NoContact, c.no_contact);
        EXPECT_FALSE(t.r.HostFallback);
        EXPECT_EQ(t.r.DNSAddress, "127.0.0.1");
    }
}

TEST(ResolveMX, QueryLayoutAndFreshIds) {
    Resolve t(NxDomain);
    t.r.ResolveMX("a.b.c.example.test", "127.0.0.1");
    auto queries = t.dns.Queries();
    ASSERT_EQ(queries.size(), 4u);
    for (const auto& q : queries) {
        std::string expect = BuildMXQuery(q.name, q.id);
        EXPECT_EQ(q.raw, expect);
        EXPECT_EQ(q.type, 15);
    }
    // 16-bit random IDs: four equal ones would mean the ID is not fresh per query.
    EXPECT_FALSE(queries[0].id == queries[1].id && queries[1].id == queries[2].id &&
                 queries[2].id == queries[3].id);
}

TEST(ResolveMX, HostFallback) {
    Resolve t([](const DnsQuery& q) -> Answer { return DnsReply(q).Build(); },  // no answers
              {{"example.test", "192.0.2.7"}});
    EXPECT_TRUE(t.r.ResolveMX("example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.HostFallback);
    EXPECT_EQ(t.r.FallbackAddress, "192.0.2.7");
    EXPECT_FALSE(t.r.NoContact);
    EXPECT_EQ(t.r.MXList.Count(), 0u);

    // Through the system's resolver: the hosts file knows localhost.
    t.r.HostLookup = HostToAddress;
    EXPECT_TRUE(t.r.ResolveMX("localhost", "127.0.0.1"));
    EXPECT_EQ(t.r.FallbackAddress, "127.0.0.1");
}

TEST(ResolveMX, SilentServerCostsOneTimeOutPerName) {
    Resolve t([](const DnsQuery&) -> Answer { return std::nullopt; });
    t.r.TimeOut = 3;
    test::FakeTime time(1s);
    EXPECT_FALSE(t.r.ResolveMX("a.example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.NoContact);
    EXPECT_EQ(t.Asked(), (std::vector<std::string>{"a.example.test", "example.test"}));
    // Per name: one pump before the query, then the three seconds of the wait.
    EXPECT_EQ(time.Elapsed(), 2 * (1s + 3s));
}

TEST(ResolveMX, ClosedPortIsNoContact) {
    Resolve t(NxDomain);
    {
        DnsResponder gone(NxDomain);  // a port that was just closed
        t.r.Port = gone.Port();
    }
    t.r.TimeOut = 3;
    test::FakeTime time(1s);
    EXPECT_FALSE(t.r.ResolveMX("example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.NoContact);  // the ICMP port-unreachable ends the wait early
    EXPECT_LT(time.Elapsed(), 3s);
}

TEST(ResolveMX, CancelFromThePumpEndsTheWalk) {
    Resolve t([](const DnsQuery&) -> Answer { return std::nullopt; });
    t.r.TimeOut = 30;
    test::FakeTime time(1s);
    time.OnPump = [&] {
        if (time.Pumps() == 3) t.r.Cancel();
    };
    EXPECT_FALSE(t.r.ResolveMX("a.b.example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.NoContact);
    EXPECT_EQ(t.Asked().size(), 1u);
}

TEST(DnsName, Reader) {
    struct NameCase {
        const char* name;
        std::string msg;
        std::size_t start;
        bool ok;
        std::string text;
        std::size_t end = 0;
    };
    const std::string plain = std::string("\3abc\2de\0", 8);
    // A chain of n pointers, each to the one before it, ending at a root name at offset 0.
    auto chain = [](int n) {
        std::string m(1, '\0');
        for (int i = 0; i < n; ++i)
            m += DnsReply::Pointer(static_cast<std::uint16_t>(i == 0 ? 0 : 1 + 2 * (i - 1)));
        return m;
    };
    const NameCase cases[] = {
        {"labels", plain, 0, true, "abc.de.", 8},
        {"root", std::string(1, '\0'), 0, true, "", 1},
        {"labels then a pointer back", plain + "\1x" + DnsReply::Pointer(4), 8, true, "x.de.", 12},
        {"pointer to itself", DnsReply::Pointer(0), 0, false, ""},
        {"pointer forwards", DnsReply::Pointer(2) + plain, 0, false, ""},
        {"loop between two pointers", plain + DnsReply::Pointer(10) + DnsReply::Pointer(8), 10,
         false, ""},
        {"sixteen pointers", chain(16), 1 + 2 * 15, true, "", 1 + 2 * 16},
        {"seventeen pointers", chain(17), 1 + 2 * 16, false, ""},
        {"label past the end", std::string("\5ab", 3), 0, false, ""},
        {"no terminating zero", std::string("\2ab", 3), 0, false, ""},
        {"half a pointer", std::string("\xC0", 1), 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pos = c.start;
        std::string text;
        EXPECT_EQ(ReadDnsName(c.msg, pos, text), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(pos, c.end);
        }
    }
}

TEST(DnsMessage, QueryBytes) {
    const std::string q = BuildMXQuery("abc.de", 0x1234);
    EXPECT_EQ(q, std::string("\x12\x34\x01\x00\0\1\0\0\0\0\0\0\3abc\2de\0\0\x0F\0\1", 24));
}

TEST(HostNames, HostToAddress) {
    struct HostCase {
        std::string name;
        bool ok;
        std::string address;
    };
    const HostCase cases[] = {
        {"192.0.2.45", true, "192.0.2.45"},  // a dotted address is its own answer
        {"localhost", true, "127.0.0.1"},
        {"localhost.", true, "127.0.0.1"},  // one final dot is dropped
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string address = "stale";
        EXPECT_EQ(HostToAddress(c.name, address), c.ok);
        EXPECT_EQ(address, c.address);
    }
}

}  // namespace
}  // namespace zp
