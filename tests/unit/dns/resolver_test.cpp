// TMXResolve against a loopback UDP responder serving crafted answers.
#include <gtest/gtest.h>

#include <map>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "dns/MXResolve.h"
#include "dns_responder.h"
#include "fake_time.h"
#include "held_lookup.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;
using Answer = std::optional<std::string>;
using Exchangers = std::vector<std::pair<int, std::string>>;

// Flattens the list into plain pairs, so that one EXPECT_EQ checks the exchangers, their number
// and their order together.
Exchangers ListOf(const TMXList& list) {
    Exchangers out;
    for (const auto& mx : list) out.emplace_back(mx.Preference, mx.Exchange);
    return out;
}

// Answers every question through `handler`; the fallback host lookup knows only `hosts`.
struct Resolve {
    // `dns` is declared before `r`, so the responder is already bound when its port is read here,
    // and it outlives the resolver on destruction. The default `hosts` is empty, which makes the
    // fallback lookup fail for any name.
    Resolve(test::DnsHandler handler, std::map<std::string, std::string> hosts = {})
        : dns(std::move(handler)) {
        r.Port = dns.Port();
        r.TimeOut = 5;
        // `hosts` is captured by value because the parameter ends with the constructor, while the
        // lookup runs later, inside ResolveMX. A miss empties `address` as well as returning
        // false.
        r.HostLookup = [hosts](const std::string& name, std::string& address) {
            auto it = hosts.find(name);
            address = it == hosts.end() ? "" : it->second;
            return it != hosts.end();
        };
    }
    // Names as they arrived on the wire, in order of arrival. Comparing the whole vector also
    // proves how many queries were sent, so a repeated query or a step to a parent domain shows
    // up.
    std::vector<std::string> Asked() {
        std::vector<std::string> names;
        for (const auto& q : dns.Queries()) names.push_back(q.name);
        return names;
    }
    DnsResponder dns;
    TMXResolve r;
};

// One row of the table below. `outcome` drives several checks: the return value must be true just
// for Found, and NoContact must be set just for NoAnswer. `mx` is compared in order, and `asked`
// holds the names expected at the server.
struct Case {
    const char* name;
    std::string domain;
    test::DnsHandler handler;
    TMXOutcome outcome;
    Exchangers mx;
    std::vector<std::string> asked;
};

// RCODE 3 is the DNS name error. The function has the handler's own signature, so it also stands
// directly in the table where a row needs no special answer.
Answer NxDomain(const DnsQuery& q) {
    return DnsReply(q).RCode(3).Build();
}

// An MX record owned by `owner` (plain labels) in class `cls`.
std::string MXData(std::uint16_t preference, const std::string& exchange) {
    // Preference as 16 bits, high byte first, then the exchange as uncompressed labels: 10 becomes
    // the bytes 0 and 10 ahead of the name. The braces build the string from two characters, so a
    // zero byte is kept.
    return std::string{static_cast<char>(preference >> 8), static_cast<char>(preference & 0xFF)} +
           DnsReply::Labels(exchange);
}

TEST(ResolveMX, CraftedAnswers) {
    const auto found = TMXOutcome::Found;
    const auto noAnswer = TMXOutcome::NoAnswer;
    // The two long names sit on either side of the 255 octet limit. Each label costs a length byte
    // and the root one more: 3 * 64 + 62 + 1 = 255 is asked, while a last label of 62 gives 3 * 64
    // + 63 + 1 = 256 and is refused before a query goes out.
    const Case cases[] = {
        {"preferences 10, 5, 20 come out ascending",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // Sent as 10, 5, 20, so neither the order of arrival nor its reverse would pass.
             return DnsReply(q)
                 .MX(10, "a.example.test")
                 .MX(5, "b.example.test")
                 .MX(20, "c.example.test")
                 .Build();
         },
         found,
         {{5, "b.example.test."}, {10, "a.example.test."}, {20, "c.example.test."}},
         {"example.test"}},
        {"equal preferences 5, 5, 3: selection order",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The expected order pins how ties fall. Swapping the smallest entry, third.test,
             // into the first place moves first.test to the end, behind second.test. A stable sort
             // would leave first.test ahead of second.test and fail here.
             return DnsReply(q)
                 .MX(5, "first.test")
                 .MX(5, "second.test")
                 .MX(3, "third.test")
                 .Build();
         },
         found,
         {{3, "third.test."}, {5, "second.test."}, {5, "first.test."}},
         {"example.test"}},
        {"CNAME ahead of the MX records of its target",
         "alias.test",
         [](const DnsQuery& q) -> Answer {
             // The MX record belongs to real.example.test, not to the name in the question. It
             // counts because the CNAME ahead of it leads from alias.test to that owner; the query
             // is still sent once, for the alias.
             return DnsReply(q)
                 .CNAME("real.example.test")
                 .Record(15, MXData(10, "mx.real.test"), DnsReply::Labels("real.example.test"))
                 .Build();
         },
         found,
         {{10, "mx.real.test."}},
         {"alias.test"}},
        {"exchange pointing into the question",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The DNS header takes 12 bytes, so offset 12 is where the name in the question
             // starts. The label mx1 followed by that pointer reads as mx1.example.test.
             return DnsReply(q).MXWire(10, "\3mx1" + DnsReply::Pointer(12)).Build();
         },
         found,
         {{10, "mx1.example.test."}},
         {"example.test"}},
        {"exchange pointing above offset 255",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // A pointer holds 14 bits of offset, six of them in its first byte. With 300 bytes of
             // padding the target lies beyond 255, so a reader that used the second byte alone
             // would land in the wrong place.
             DnsReply reply(q);
             // A NULL record whose RDATA ends with a name placed past offset 255.
             std::string pad(300, 'p');
             // Taken before the record is added, since adding it moves the offset at which the
             // next RDATA starts.
             std::size_t far = reply.NextRDataOffset() + pad.size();
             reply.Record(10, pad + DnsReply::Labels("far.example.test"));
             return reply.MXWire(7, DnsReply::Pointer(static_cast<std::uint16_t>(far))).Build();
         },
         found,
         {{7, "far.example.test."}},
         {"example.test"}},
        {"owner name and domain differ in letter case, final dot asked away",
         "Example.TEST.",
         [](const DnsQuery& q) -> Answer {
             // Three spellings meet here: the domain passed in, the name asked, which keeps its
             // letter case but loses the final dot, and the owner in the answer. Owner names have
             // to match without regard to case.
             return DnsReply(q)
                 .Record(15, MXData(1, "mx.example.test"), DnsReply::Labels("eXample.test"))
                 .Build();
         },
         found,
         {{1, "mx.example.test."}},
         {"Example.TEST"}},
        {"NXDOMAIN: the domain does not exist, its parent is never asked",
         "nosuch.example.test",
         [](const DnsQuery& q) -> Answer {
             // The parent would give a good exchanger, so a resolver that walked up the tree would
             // report Found and fail both the outcome and the list of names asked.
             if (q.name == "example.test") return DnsReply(q).MX(10, "mx.example.test").Build();
             return NxDomain(q);
         },
         TMXOutcome::NoSuchDomain,
         {},
         {"nosuch.example.test"}},
        {"no MX records and no address: nothing, no walk",
         "host.example.test",
         [](const DnsQuery& q) -> Answer {
             // Same trap for a name that exists but has no records: the parent has an exchanger to
             // offer, and must not be asked. The fallback lookup knows no hosts here, so the
             // result is NoMailHost.
             if (q.name == "example.test") return DnsReply(q).MX(10, "mx.example.test").Build();
             return DnsReply(q).Build();
         },
         TMXOutcome::NoMailHost,
         {},
         {"host.example.test"}},
        {"null MX: the domain takes no mail",
         "example.test",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).MXWire(0, std::string(1, '\0')).Build(); },
         TMXOutcome::NullMX,
         {},
         {"example.test"}},
        {"null MX among real exchangers: the real ones",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The single zero byte is the root name, which marks a null MX. With preference 0 it
             // would sort ahead of the real exchanger if it were kept in the list.
             return DnsReply(q).MXWire(0, std::string(1, '\0')).MX(10, "mx.example.test").Build();
         },
         found,
         {{10, "mx.example.test."}},
         {"example.test"}},
        {"records of another owner or class are not used",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // Both foreign records carry lower preferences, 1 and 2, than the real one with 10.
             // If either were accepted it would come first in the list, so the case can't pass by
             // luck of the order.
             DnsReply reply(q);
             reply.Record(15, MXData(1, "evil.test"), DnsReply::Labels("other.test"));
             reply.MX(10, "mx.example.test");
             std::string built = reply.Build();
             // A third record like the second, in class CH (3).
             std::string ch = DnsReply::Pointer(12) + std::string("\0\x0F\0\x03\0\0\0\0", 8);
             // The class CH record is put together by hand: a pointer to the owner in the
             // question, type 15, class 3, TTL 0, then the length and the data. The data is 2
             // bytes of preference plus 12 of name, so the length is 14.
             std::string data = MXData(2, "chaos.test");
             ch += std::string{0, static_cast<char>(data.size())} + data;
             // Build() counted two answers. Without raising the low byte of the count to 3, the
             // appended record would be bytes behind the last answer and its class would never be
             // tested.
             built[7] = 3;  // ANCOUNT
             return built + ch;
         },
         found,
         {{10, "mx.example.test."}},
         {"example.test"}},
        {"SERVFAIL is no answer", "example.test",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).RCode(2).Build(); }, noAnswer, {},
         {"example.test"}},
        {"REFUSED is no answer", "example.test",
         [](const DnsQuery& q) -> Answer { return DnsReply(q).RCode(5).Build(); }, noAnswer, {},
         {"example.test"}},
        {"wrong ID is dropped even with exchangers",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The cast wraps 65535 to 0, so the ID differs from the query's for any value.
             return DnsReply(q).Id(static_cast<std::uint16_t>(q.id + 1)).MX(10, "mx.test").Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"an answer to another question is dropped",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The copy keeps the query's ID and changes just the name, which leaves the
             // comparison of the question as the reason to drop the answer.
             DnsQuery other = q;
             other.name = "evil.test";
             return DnsReply(other).MX(10, "mx.evil.test").Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"a query echoed back (QR clear) is dropped",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // 0x0100 has the recursion desired bit and not 0x8000, the bit that marks a response.
             // ID and question both match, so the flag alone decides.
             return DnsReply(q).Flags(0x0100).MX(1, "x.test").Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"truncated record",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // A record that breaks off must give NoAnswer, a temporary result, and not be taken
             // for a domain without mail exchangers.
             return DnsReply(q).MX(10, "mx.example.test").Truncate(3).Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"more answers announced than sent",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             // The one complete record is not used either: a message whose answer section ends
             // before the announced count is rejected whole.
             return DnsReply(q).MX(10, "mx.example.test").AnswerCount(2).Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"exchange pointing at itself",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             // RDATA starts with two bytes of preference, so offset + 2 is the pointer's own
             // position. Following it without a check would never end.
             std::size_t self = reply.NextRDataOffset() + 2;
             return reply.MXWire(10, DnsReply::Pointer(static_cast<std::uint16_t>(self))).Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"exchange pointing forwards",
         "example.test",
         [](const DnsQuery& q) -> Answer {
             DnsReply reply(q);
             // Two bytes of preference and two of pointer put the labels at offset + 4. The name
             // there is well formed; it is refused because pointers may lead backwards only.
             std::size_t next = reply.NextRDataOffset() + 4;
             return reply
                 .MXWire(10, DnsReply::Pointer(static_cast<std::uint16_t>(next)) +
                                 DnsReply::Labels("x.test"))
                 .Build();
         },
         noAnswer,
         {},
         {"example.test"}},
        {"empty domain asks nothing", "", NxDomain, TMXOutcome::BadName, {}, {}},
        {"label of 64 octets asks nothing", std::string(64, 'a') + ".test", NxDomain,
         TMXOutcome::BadName, {}, {}},
        {"empty label asks nothing", "a..test", NxDomain, TMXOutcome::BadName, {}, {}},
        {"name above 255 octets asks nothing",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         NxDomain, TMXOutcome::BadName, {}, {}},
        {"name of 255 octets is asked",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         NxDomain, TMXOutcome::NoSuchDomain, {},
         {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(61, 'd')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new responder and resolver per case, so the recorded queries and result fields can't
        // carry over from the case before.
        Resolve t(c.handler);
        t.r.TimeOut = 30;
        test::FakeTime time(1s);  // a dropped answer costs the time-out, in fake seconds
        const bool result = t.r.ResolveMX(c.domain, "127.0.0.1");
        EXPECT_EQ(result, c.outcome == found);
        EXPECT_EQ(t.r.Outcome, c.outcome) << OutcomeText(t.r.Outcome);
        EXPECT_EQ(ListOf(t.r.MXList), c.mx);
        // For the BadName rows this list is empty, which proves that the name was checked before a
        // query was sent.
        EXPECT_EQ(t.Asked(), c.asked);
        // SERVFAIL and REFUSED count as no contact too, although the server did send a reply.
        EXPECT_EQ(t.r.NoContact, c.outcome == noAnswer);
        EXPECT_FALSE(t.r.HostFallback);
        EXPECT_EQ(t.r.DNSAddress, "127.0.0.1");
    }
}

TEST(ResolveMX, ForgedDatagramsAheadOfTheAnswerAreDropped) {
    DnsResponder dns(
        [](const DnsQuery& q) {
            // The forged name begins with the whole name that was asked, so comparing just the
            // length of the shorter one would let it through.
            DnsQuery other = q;
            other.name = "example.test.evil";
            // One query is answered by five datagrams in this order. Each of the first four has to
            // be dropped while the wait goes on; giving up at the first bad one, or believing the
            // forged NXDOMAIN, would lose the real answer at the end.
            return std::vector<std::string>{
                DnsReply(q).Id(static_cast<std::uint16_t>(q.id ^ 0x5A5A)).MX(1, "evil.test").Build(),
                DnsReply(other).MX(1, "evil.test").Build(),
                DnsReply(q).RCode(3).Id(static_cast<std::uint16_t>(q.id + 1)).Build(),
                std::string(1100, 'x'),  // above the datagram limit
                DnsReply(q).MX(10, "mx.example.test").Build()};
        },
        nullptr);
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 10;
    EXPECT_TRUE(r.ResolveMX("example.test", "127.0.0.1"));
    EXPECT_EQ(ListOf(r.MXList), (Exchangers{{10, "mx.example.test."}}));
    // The oversized datagram must not be mistaken for a truncated answer, which would send the
    // query again over TCP; this responder has no TCP handler.
    EXPECT_FALSE(r.UsedTcp);
}

TEST(ResolveMX, TruncatedAnswerIsAskedAgainOverTcp) {
    DnsResponder dns(
        [](const DnsQuery& q) {
            // 0x8380 is response (0x8000), truncated (0x0200), recursion desired (0x0100) and
            // recursion available (0x0080). The truncated bit triggers the TCP query.
            return std::vector<std::string>{DnsReply(q).Flags(0x8380).MX(1, "partial.test").Build()};
        },
        [](const DnsQuery& q) -> Answer {
            return DnsReply(q).MX(20, "mx2.example.test").MX(10, "mx1.example.test").Build();
        });
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 10;
    EXPECT_TRUE(r.ResolveMX("example.test", "127.0.0.1"));
    EXPECT_TRUE(r.UsedTcp);
    // partial.test from the UDP answer is absent: the TCP answer replaces the truncated one rather
    // than adding to it. Its records arrive as 20, 10 and are still sorted.
    EXPECT_EQ(ListOf(r.MXList), (Exchangers{{10, "mx1.example.test."}, {20, "mx2.example.test."}}));
    // ASSERT, because the next lines index the first element.
    ASSERT_EQ(dns.TcpQueries().size(), 1u);
    EXPECT_EQ(dns.TcpQueries()[0].name, "example.test");
    EXPECT_EQ(dns.TcpQueries()[0].id, dns.Queries()[0].id);  // the same query, asked again
}

TEST(ResolveMX, QueryLayoutAndFreshIds) {
    Resolve t(NxDomain);
    // NXDOMAIN ends each call after one query, so four calls leave exactly four queries to
    // compare.
    for (int i = 0; i < 4; ++i) t.r.ResolveMX("a.b.c.example.test", "127.0.0.1");
    auto queries = t.dns.Queries();
    ASSERT_EQ(queries.size(), 4u);
    for (const auto& q : queries) {
        // Rebuilding the query from the name and ID that were received compares all its bytes at
        // once. The layout itself is pinned by the DnsMessage test further down.
        std::string expect = BuildMXQuery(q.name, q.id);
        EXPECT_EQ(q.raw, expect);
        EXPECT_EQ(q.type, 15);
    }
    // 16-bit random IDs: four equal ones would mean the ID is not fresh per query.
    EXPECT_FALSE(queries[0].id == queries[1].id && queries[1].id == queries[2].id &&
                 queries[2].id == queries[3].id);
}

TEST(ResolveMX, HostFallback) {
    // The server answers without error but has no MX records, which is the case where the domain's
    // own address is looked up as the mail host.
    Resolve t([](const DnsQuery& q) -> Answer { return DnsReply(q).Build(); },  // no answers
              {{"example.test", "192.0.2.7"}});
    EXPECT_TRUE(t.r.ResolveMX("example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.HostFallback);
    EXPECT_EQ(t.r.Outcome, TMXOutcome::HostFallback);
    EXPECT_EQ(t.r.FallbackAddress, "192.0.2.7");
    EXPECT_FALSE(t.r.NoContact);
    // The fallback address is not turned into a list entry. A caller has to look at HostFallback
    // and FallbackAddress when ResolveMX returns true with an empty list.
    EXPECT_EQ(t.r.MXList.Count(), 0u);

    // Through the system's resolver: the hosts file knows localhost.
    t.r.HostLookup = HostToAddress;
    // The same resolver is used again, and the name server is still asked first. Its empty answer
    // then leads to the lookup, whose result replaces 192.0.2.7.
    EXPECT_TRUE(t.r.ResolveMX("localhost", "127.0.0.1"));
    EXPECT_EQ(t.r.FallbackAddress, "127.0.0.1");
}

TEST(ResolveMX, SilentServerCostsOneTimeOut) {
    // An empty optional makes the responder stay silent, so the wait can end by time-out alone.
    Resolve t([](const DnsQuery&) -> Answer { return std::nullopt; });
    t.r.TimeOut = 3;
    test::FakeTime time(1s);
    EXPECT_FALSE(t.r.ResolveMX("a.example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.NoContact);
    // One name, asked once: silence leads neither to a second query nor to a query for the parent
    // example.test.
    EXPECT_EQ(t.Asked(), (std::vector<std::string>{"a.example.test"}));
    // One pump before the query, then the three seconds of the wait.
    EXPECT_EQ(time.Elapsed(), 1s + 3s);
}

TEST(ResolveMX, ClosedPortIsNoContact) {
    Resolve t(NxDomain);
    {
        // The inner scope destroys this responder before the query, which leaves a port number
        // that was valid a moment ago and has no listener now. The responder inside `t` keeps its
        // own port and is not used.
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
    // The callback runs inside the resolver's own wait, so this covers a cancel made from the same
    // thread. Comparing with == makes it fire at one pump rather than at each later one.
    time.OnPump = [&] {
        if (time.Pumps() == 3) t.r.Cancel();
    };
    EXPECT_FALSE(t.r.ResolveMX("a.b.example.test", "127.0.0.1"));
    EXPECT_TRUE(t.r.NoContact);
    EXPECT_EQ(t.Asked().size(), 1u);
    // The time-out is 30 fake seconds and the cancel comes around the third, so a bound of 10
    // tells a cancelled wait from one that ran out.
    EXPECT_LT(time.Elapsed(), 10s);
}

// No MX records, and the lookup of the domain's own address does not answer (a name server
// that answers MX and drops A queries): a stop from another thread ends the wait at once; a
// time-out is a temporary failure with its own reason; "no such host" stays permanent.
TEST(ResolveMX, HostFallbackLookupThatNeverAnswers) {
    auto noRecords = [](const DnsQuery& q) -> Answer { return DnsReply(q).Build(); };
    {
        SCOPED_TRACE("stopped from another thread");
        Resolve t(noRecords);
        // With no HostLookup set, the resolver uses its default lookup, which goes through
        // SystemLookup. That is the path with the stop and time-out handling under test.
        t.r.HostLookup = nullptr;  // the default lookup, over a held system resolver
        test::HeldLookup held;
        t.r.SystemLookup = held.Function();
        std::stop_source stop;
        t.r.StopToken = stop.get_token();
        std::thread canceller([&] {
            // The stop is requested after the lookup has been entered. An earlier one could end
            // the call before the wait began, and the test would prove nothing about the wait.
            if (held.WaitEntered()) stop.request_stop();
        });
        // EXPECT and not ASSERT: a return before join() would destroy a running std::thread, and
        // that terminates the whole test program.
        EXPECT_FALSE(t.r.ResolveMX("example.test", "127.0.0.1"));
        canceller.join();
        EXPECT_EQ(held.Returned(), 0) << "the wait ended only when the lookup answered";
        // A stop sets NoContact although the name server did answer the MX query; the timed out
        // case below leaves it clear.
        EXPECT_TRUE(t.r.NoContact);
        EXPECT_EQ(t.r.Outcome, TMXOutcome::NoAnswer);
        EXPECT_FALSE(t.r.HostFallback);
    }
    {
        SCOPED_TRACE("timed out");
        Resolve t(noRecords);
        t.r.HostLookup = nullptr;
        t.r.TimeOut = 2;
        test::HeldLookup held;
        t.r.SystemLookup = held.Function();
        // Each pump advances the fake clock by half a second, so the 2 second time-out passes
        // without a real wait.
        test::FakeTime time(500ms);
        EXPECT_FALSE(t.r.ResolveMX("example.test", "127.0.0.1"));
        EXPECT_EQ(held.Returned(), 0);
        EXPECT_FALSE(t.r.NoContact);  // the name server did answer
        EXPECT_EQ(t.r.Outcome, TMXOutcome::HostLookupTimedOut);
        EXPECT_TRUE(TemporaryOutcome(t.r.Outcome));
        EXPECT_NE(std::string(OutcomeText(t.r.Outcome)).find("timed out"), std::string::npos);
    }
    struct Code {
        int code;
        TMXOutcome outcome;
    };
    // The lookup's codes fall into two groups. 11001 and 11004 are final and give NoMailHost;
    // 11002 and 11003 give HostLookupFailed, which is temporary, so a caller can tell a missing
    // host from a lookup worth repeating.
    for (const Code c : {Code{11001, TMXOutcome::NoMailHost}, Code{11004, TMXOutcome::NoMailHost},
                         Code{11002, TMXOutcome::HostLookupFailed},
                         Code{11003, TMXOutcome::HostLookupFailed}}) {
        SCOPED_TRACE(c.code);
        Resolve t(noRecords);
        t.r.HostLookup = nullptr;
        // The code is copied into the lambda, so the stored function does not depend on the loop
        // variable.
        t.r.SystemLookup = [code = c.code](const std::string&, std::string&) { return code; };
        EXPECT_FALSE(t.r.ResolveMX("example.test", "127.0.0.1"));
        EXPECT_EQ(t.r.Outcome, c.outcome);
        EXPECT_EQ(TemporaryOutcome(t.r.Outcome), c.outcome != TMXOutcome::NoMailHost);
    }
}

// A host name lookup stopped from another thread ends without its answer.
TEST(HostNames, StopEndsALookupThatNeverAnswers) {
    test::HeldLookup held;
    THostNameResolver r;
    r.Name = "mx.example.test";
    r.Lookup = held.Function();
    std::stop_source stop;
    r.StopToken = stop.get_token();
    std::thread canceller([&] {
        // Same order as in the fallback test: the lookup is known to be running before the stop is
        // requested, so the stop has to interrupt a wait in progress.
        if (held.WaitEntered()) stop.request_stop();
    });
    EXPECT_FALSE(r.Resolve());
    canceller.join();
    EXPECT_EQ(held.Returned(), 0);
    EXPECT_TRUE(r.Canceled);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_FALSE(r.TemporaryFailure()) << "a cancel is no failure of the name";
    EXPECT_TRUE(r.Address.empty());
}

TEST(DnsName, Reader) {
    // `start` is the offset where reading begins and `end` where it must stop. `end` is compared
    // for names that read correctly, so the failing rows leave it at 0.
    struct NameCase {
        const char* name;
        std::string msg;
        std::size_t start;
        bool ok;
        std::string text;
        std::size_t end = 0;
    };
    // The length is given because the text holds a zero byte. abc starts at offset 0, de at 4, and
    // the terminating zero is at 7, so whatever is appended begins at 8.
    const std::string plain = std::string("\3abc\2de\0", 8);
    // A chain of n pointers, each to the one before it, ending at a root name at offset 0.
    auto chain = [](int n) {
        // The root name takes offset 0 and pointer i sits at 1 + 2 * i. The first leads to 0, the
        // next to 1, then 3. Reading chain(16) from its last pointer at 31 makes sixteen jumps and
        // ends at 33.
        std::string m(1, '\0');
        for (int i = 0; i < n; ++i)
            m += DnsReply::Pointer(static_cast<std::uint16_t>(i == 0 ? 0 : 1 + 2 * (i - 1)));
        return m;
    };
    // After a pointer, the position must be just behind the first pointer and not behind the name
    // it leads to: in the third row, x is at 8 and the pointer at 10, so the end is 12. Sixteen
    // jumps are accepted and seventeen refused, though both chains run strictly backwards.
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
        // `pos` goes in as the start and comes out as the end, so a copy keeps the table row
        // intact.
        std::size_t pos = c.start;
        std::string text;
        EXPECT_EQ(ReadDnsName(c.msg, pos, text), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(pos, c.end);
        }
    }
}

// A resource record: owner in plain labels, TTL 60.
std::string RR(const std::string& owner, std::uint16_t type, std::uint16_t cls,
               const std::string& rdata) {
    // Two bytes, high byte first, as DNS puts its 16-bit fields on the wire.
    auto u16 = [](std::size_t v) {
        return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
    };
    // Owner, type, class, TTL, data length, data. The length is taken from `rdata`, so a test can
    // pass data of a wrong size for its type and still get a record that can be stepped over.
    return DnsReply::Labels(owner) + u16(type) + u16(cls) + std::string("\0\0\0\x3c", 4) +
           u16(rdata.size()) + rdata;
}

TEST(ResolveMX, ExchangerAddressesFromTheAdditionalSection) {
    const std::string a1("\xc0\0\2\1", 4), a2("\xc0\0\2\2", 4), a9("\xc0\0\2\x09", 4);
    // The sections are given as ready records and appended after the answer. `expected` holds the
    // IPv4 addresses and `expected6` the IPv6 ones, keyed by the exchanger's name as it stands in
    // the MX list.
    struct AddrCase {
        const char* name;
        std::vector<std::string> authority, additional;
        std::size_t cut;  // bytes dropped from the end
        TExchangerAddresses expected;
        TExchangerAddresses expected6 = {};
        TIpVersion version = TIpVersion::Both;
    };
    // 4 + 11 + 1 = 16 bytes, read as 2001:db8::25; the next one is 2001:db8::26.
    const std::string v6a = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x25";
    const std::string v6b = std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x26", 16);
    // In the first row, b.example.test has an A record of class 3 and one of 5 bytes ahead of the
    // good one. "The first per name" therefore means the first usable record, and a bad one must
    // not block those behind it.
    const AddrCase cases[] = {
        {"A records of exchangers only: class IN, 4 bytes, the first per name, any letter case",
         {RR("example.test", 2, 1, DnsReply::Labels("ns.example.test"))},
         {RR("other.test", 1, 1, a9), RR("A.Example.TEST", 1, 1, a1),
          RR("b.example.test", 28, 1, std::string(16, '\1')), RR("b.example.test", 1, 3, a9),
          RR("b.example.test", 1, 1, a1 + "x"), RR("b.example.test", 1, 1, a2),
          RR("a.example.test", 1, 1, a9)},
         0,
         {{"a.example.test.", "192.0.2.1"}, {"b.example.test.", "192.0.2.2"}},
         {{"b.example.test.", "101:101:101:101:101:101:101:101"}}},
        {"AAAA records of exchangers: class IN, 16 bytes, the first per name, beside the A ones",
         {},
         {RR("a.example.test", 28, 1, v6a), RR("a.example.test", 1, 1, a1),
          RR("a.example.test", 28, 1, v6b), RR("b.example.test", 28, 3, v6b),
          RR("b.example.test", 28, 1, v6b.substr(0, 15)), RR("other.test", 28, 1, v6b),
          RR("B.example.test", 28, 1, v6b)},
         0,
         {{"a.example.test.", "192.0.2.1"}},
         {{"a.example.test.", "2001:db8::25"}, {"b.example.test.", "2001:db8::26"}}},
        {"IPv4 only takes no AAAA records",
         {},
         {RR("a.example.test", 28, 1, v6a), RR("a.example.test", 1, 1, a1)},
         0,
         {{"a.example.test.", "192.0.2.1"}},
         {},
         TIpVersion::IPv4Only},
        {"IPv6 only takes no A records",
         {},
         {RR("a.example.test", 28, 1, v6a), RR("a.example.test", 1, 1, a1)},
         0,
         {},
         {{"a.example.test.", "2001:db8::25"}},
         TIpVersion::IPv6Only},
        {"a cut additional section keeps the answer and what was read",
         {},
         {RR("b.example.test", 1, 1, a2), RR("a.example.test", 1, 1, a1)},
         3,
         {{"b.example.test.", "192.0.2.2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resolve res([&c](const DnsQuery& q) -> Answer {
            std::string msg = DnsReply(q).MX(20, "b.example.test").MX(10, "a.example.test").Build();
            for (const auto& r : c.authority) msg += r;
            for (const auto& r : c.additional) msg += r;
            // Build() knows nothing of the appended records, so their counts are set here: byte 9
            // is the low byte of the authority count and byte 11 that of the additional count. The
            // authority records have to be stepped over to reach the additional ones.
            msg[9] = static_cast<char>(c.authority.size());
            msg[11] = static_cast<char>(c.additional.size());
            // The counts still announce the full number. With 3 bytes cut, the last record,
            // a.example.test, is incomplete and is left out, while b.example.test before it stays.
            return msg.substr(0, msg.size() - c.cut);
        });
        res.r.IpVersion = c.version;
        ASSERT_TRUE(res.r.ResolveMX("example.test", "127.0.0.1"));
        // Holds for the cut message as well: damage in the additional section does not spoil the
        // answer, unlike a cut inside the answer section, which gives NoAnswer.
        EXPECT_EQ(ListOf(res.r.MXList),
                  (Exchangers{{10, "a.example.test."}, {20, "b.example.test."}}));
        EXPECT_EQ(res.r.ExchangerAddresses, c.expected);
        EXPECT_EQ(res.r.ExchangerAddresses6, c.expected6);
    }
}

TEST(ResolveMX, NameServerOverIPv6) {
    auto answer = [](const DnsQuery& q) -> Answer {
        return DnsReply(q).MX(10, "mx1.example.test").Build();
    };
    // Three spellings of the IPv6 loopback address: short, in brackets and written out in full.
    for (const char* server : {"::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
        SCOPED_TRACE(server);
        // A new responder per spelling, so the count of one query below belongs to this spelling
        // alone.
        DnsResponder dns(answer, /*ipv6=*/true);
        TMXResolve r;
        r.Port = dns.Port();
        r.TimeOut = 5;
        EXPECT_TRUE(r.ResolveMX("example.test", server));
        EXPECT_FALSE(r.NoContact);
        EXPECT_EQ(ListOf(r.MXList), (Exchangers{{10, "mx1.example.test."}}));
        EXPECT_EQ(dns.Queries().size(), 1u);
    }
    // A truncated answer is asked again over TCP, over IPv6 too.
    DnsResponder dns(
        [](const DnsQuery& q) {
            return std::vector<std::string>{DnsReply(q).Flags(0x8380).MX(1, "partial.test").Build()};
        },
        [](const DnsQuery& q) -> Answer { return DnsReply(q).MX(20, "mx2.example.test").Build(); },
        /*ipv6=*/true);
    TMXResolve r;
    r.Port = dns.Port();
    r.TimeOut = 10;
    EXPECT_TRUE(r.ResolveMX("example.test", "::1"));
    EXPECT_TRUE(r.UsedTcp);
    EXPECT_EQ(ListOf(r.MXList), (Exchangers{{20, "mx2.example.test."}}));
    // Not an address at all: no query, no contact.
    TMXResolve bad;
    bad.TimeOut = 1;
    // An IPv6 address may hold "::" once, so this text can't be parsed. It must end as no contact.
    EXPECT_FALSE(bad.ResolveMX("example.test", "::1::2"));
    EXPECT_TRUE(bad.NoContact);
}

TEST(IpVersion, SettingValues) {
    EXPECT_EQ(IpVersionOf(0), TIpVersion::Both);
    EXPECT_EQ(IpVersionOf(1), TIpVersion::IPv4Only);
    EXPECT_EQ(IpVersionOf(2), TIpVersion::IPv6Only);
    // Values outside 0 to 2, negative ones included, fall back to Both, so an unknown setting does
    // not switch an address family off.
    EXPECT_EQ(IpVersionOf(3), TIpVersion::Both);
    EXPECT_EQ(IpVersionOf(-1), TIpVersion::Both);
    EXPECT_STREQ(IpVersionText(TIpVersion::IPv6Only), "IPv6 only");
}

TEST(DnsMessage, QueryBytes) {
    const std::string q = BuildMXQuery("abc.de", 0x1234);
    // 12 bytes of header (ID, flags with recursion desired, one question, three zero counts), 8 of
    // name and 4 for type 15 and class 1 make 24. The length is explicit because the text contains
    // zero bytes.
    EXPECT_EQ(q, std::string("\x12\x34\x01\x00\0\1\0\0\0\0\0\0\3abc\2de\0\0\x0F\0\1", 24));
}

TEST(HostNames, HostToAddress) {
    struct HostCase {
        std::string name;
        bool ok;
        std::string address;
    };
    // Literal addresses come back without their brackets.
    const HostCase cases[] = {
        {"192.0.2.45", true, "192.0.2.45"},  // a dotted address is its own answer
        {"2001:db8::53", true, "2001:db8::53"},  // so is an IPv6 address
        {"[::1]", true, "::1"},
        {"localhost", true, "127.0.0.1"},
        {"localhost.", true, "127.0.0.1"},  // one final dot is dropped
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset so that the failing row shows that the address is emptied: an untouched "stale"
        // would not equal the expected empty text.
        std::string address = "stale";
        EXPECT_EQ(HostToAddress(c.name, address), c.ok);
        EXPECT_EQ(address, c.address);
    }
}

}  // namespace
}  // namespace zp
