// Hostile and broken name servers on loopback: every answer gives a clear outcome, the
// resolver stays within the datagram it read, and each query ends on its own. A datagram that
// cannot be read is dropped like a forged one: the query waits for a usable answer until its
// time-out and then counts as no answer (NoContact), so another server may be asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/MXResolve.h"
#include "dns_responder.h"
#include "fake_time.h"

namespace zp {
namespace {

using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;
using Answer = std::optional<std::string>;

struct Outcome {
    bool result = false;
    bool no_contact = false;
    std::size_t exchangers = 0;
    std::string first;  // first exchange name when any
};

Outcome Resolve(test::DnsHandler handler) {
    DnsResponder dns(std::move(handler));
    test::FakeTime time(std::chrono::milliseconds(500));  // a dropped answer waits 10 s, fake
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 10;
    r.HostLookup = [](const std::string&, std::string& address) {
        address.clear();
        return false;
    };
    Outcome o;
    o.result = r.ResolveMX("example.test", "127.0.0.1");
    o.no_contact = r.NoContact;
    o.exchangers = r.MXList.Count();
    if (o.exchangers) o.first = r.MXList.Items(0).Exchange;
    return o;
}

// `n` labels "a" as wire bytes.
std::string ManyLabels(int n) {
    std::string wire;
    for (int i = 0; i < n; ++i) wire += std::string("\1a", 2);
    return wire + std::string(1, '\0');
}

std::string Dotted(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "a.";
    return text;
}

TEST(HostileDns, MalformedAnswers) {
    struct Case {
        const char* name;
        test::DnsHandler handler;
        Outcome expected;
    };
    const Outcome dropped{false, true, 0, ""};
    const Case cases[] = {
        {"empty datagram", [](const DnsQuery&) -> Answer { return std::string(); }, dropped},
        {"header only, claiming a question and an answer",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MX(1, "mx.test").Build().substr(0, 12);
         },
         dropped},
        {"answer from another query ID",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q)
                 .Id(static_cast<std::uint16_t>(q.id ^ 0x8000))
                 .MX(1, "mx.test")
                 .Build();
         },
         dropped},
        // Nothing of a response that cannot be read as a whole is used.
        {"ANCOUNT 65535 with one record",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MX(1, "mx.test").AnswerCount(65535).Build();
         },
         dropped},
        {"two pointers pointing at each other",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             auto at = static_cast<std::uint16_t>(reply.NextRDataOffset() + 2);
             return reply
                 .MXWire(1, DnsReply::Pointer(static_cast<std::uint16_t>(at + 2)) +
                                DnsReply::Pointer(at))
                 .Build();
         },
         dropped},
        {"exchanger of 255 labels",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).MXWire(1, ManyLabels(255)).Build(); },
         dropped},
        {"exchanger of 127 labels: 255 octets, the longest name",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).MXWire(1, ManyLabels(127)).Build(); },
         {true, false, 1, Dotted(127)}},
        {"exchanger of 128 labels: 257 octets",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).MXWire(1, ManyLabels(128)).Build(); },
         dropped},
        {"pointer chain repeating 100 labels into a 300-label name",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             // A NULL record holding 100 labels; the exchanger is 100 more labels, then a
             // pointer to them, then ... three times (each pointer goes backwards).
             std::size_t first = reply.NextRDataOffset();
             reply.Record(10, ManyLabels(100));
             std::size_t second = reply.NextRDataOffset();
             reply.Record(10, ManyLabels(100).substr(0, 200) +
                                  DnsReply::Pointer(static_cast<std::uint16_t>(first)));
             return reply
                 .MXWire(1, ManyLabels(100).substr(0, 200) +
                                DnsReply::Pointer(static_cast<std::uint16_t>(second)))
                 .Build();
         },
         dropped},
        {"datagram longer than 1024 bytes",
         [](const DnsQuery& q) -> Answer {
             return DnsReply(q).MX(1, "mx.test").Build() + std::string(1100, '\0');
         },
         {false, true, 0, ""}},
        {"silent server",
         [](const DnsQuery&) -> Answer { return std::nullopt; },
         {false, true, 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Resolve(c.handler);
        EXPECT_EQ(o.result, c.expected.result);
        EXPECT_EQ(o.no_contact, c.expected.no_contact);
        EXPECT_EQ(o.exchangers, c.expected.exchangers);
        EXPECT_EQ(o.first, c.expected.first);
    }
}

// A valid answer cut at every length: only the whole message is an answer; every shorter one
// is dropped (Foreign) without reading past what arrived. Parsed directly: over the network
// each dropped datagram would cost the query's time-out.
TEST(HostileDns, EveryTruncation) {
    DnsQuery probe;
    probe.name = "example.test";
    probe.id = 0x4242;
    probe.type = 15;
    const std::string full =
        DnsReply(probe).MX(10, "mx1.example.test").MXWire(20, "\3mx2\xC0\x0C").Build();
    for (std::size_t cut = full.size(); cut-- > 0;) {
        SCOPED_TRACE("cut " + std::to_string(full.size() - cut) + " bytes");
        const std::string part = full.substr(0, cut);  // its own allocation: ASan sees overreads
        TMXList list;
        EXPECT_EQ(ParseMXResponse(part, probe.id, probe.name, list), TDnsResponse::Foreign);
        EXPECT_EQ(list.Count(), 0u);
    }
    TMXList list;
    EXPECT_EQ(ParseMXResponse(full, probe.id, probe.name, list), TDnsResponse::Answer);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items(0).Exchange, "mx1.example.test.");
    EXPECT_EQ(list.Items(1).Exchange, "mx2.example.test.");

    Outcome whole = Resolve([](const DnsQuery& q) -> Answer {
        return DnsReply(q).MX(10, "mx1.example.test").MXWire(20, "\3mx2\xC0\x0C").Build();
    });
    EXPECT_TRUE(whole.result);
    EXPECT_EQ(whole.exchangers, 2u);
    EXPECT_EQ(whole.first, "mx1.example.test.");
}

}  // namespace
}  // namespace zp
