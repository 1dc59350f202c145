// One headless send through the engine: a loopback DNS responder and two scripted SMTP
// servers standing in for the exchangers of alpha.test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "dns_responder.h"
#include "held_lookup.h"
#include "net/hostlookup.h"
#include "script_server.h"
#include "smtp_sink.h"
#include "send/sendcommand.h"
#include "tempdir.h"
#include "util/pump.h"

namespace zp {
namespace {

using test::Close;
using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;
using test::Expect;
using test::ExpectData;
using test::ScriptServer;
using test::Send;
using Strings = std::vector<std::string>;

// TCP connections to loopback addresses other than 127.0.0.1 (the exchangers, on the SMTP
// port) go to the scripted server that stands in for that address.
class MappedTransport : public TTransport {
  public:
    explicit MappedTransport(std::map<std::string, std::uint16_t> ports)
        : ports_(std::move(ports)), tcp_(MakeTcpTransport()) {}
    int Create() override { return tcp_->Create(); }
    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = address;
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        connects.push_back(std::string(text) + ":" + std::to_string(port));
        auto it = ports_.find(text);
        if (it == ports_.end()) return ECONNREFUSED;
        ::inet_pton(AF_INET, "127.0.0.1", &a);
        return tcp_->StartConnect(a.s_addr, it->second);
    }
    int ConnectResult() override { return tcp_->ConnectResult(); }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        return tcp_->Wait(events, timeout);
    }
    long Send(const char* data, std::size_t size) override { return tcp_->Send(data, size); }
    long Receive(char* data, std::size_t size) override { return tcp_->Receive(data, size); }
    void Close() override { tcp_->Close(); }

    static inline Strings connects;

  private:
    std::map<std::string, std::uint16_t> ports_;
    std::unique_ptr<TTransport> tcp_;
};

// A request from ann@zelva.test with `subject`, and settings that ask the local name server
// `dns` for every domain and deliver `sessions` domains at once.
TSendRequest LocalRequest(const std::string& subject) {
    TSendRequest request;
    request.FromAddress = "ann@zelva.test";
    request.Subject = subject;
    request.Body = "Hello";
    return request;
}
TSendSettings LocalSettings(const DnsResponder& dns, int sessions) {
    TSendSettings settings;
    settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
    settings.DnsPort = dns.Port();
    settings.DnsTimeOut = 5;
    settings.DnsWarn = false;
    settings.HeloName = "client.example.test";
    settings.Sessions = sessions;
    return settings;
}

struct LogLines : TLogSink {
    Strings lines;
    void AddLogEntry(TLogKind kind, const std::string& text) override {
        static const char* const prefix[] = {"(ZelvaPost)", "(Connecting)",   "(MX Resolving)",
                                             "<MX Error>",  "(Sending Mail)", "(Mail Sent)",
                                             "<Send Error>"};
        lines.push_back(prefix[kind] + text);
    }
};

TEST(HeadlessSend, ThroughTheEngineToTwoExchangers) {
    // alpha.test: mx1 (127.0.0.2) turns the client away, mx2 (127.0.0.3) takes the message
    // but refuses one recipient. nosuch.test does not exist.
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        if (q.name == "alpha.test")
            return DnsReply(q).MX(10, "127.0.0.2").MX(20, "127.0.0.3").Build();
        return DnsReply(q).RCode(3).Build();
    });
    ScriptServer mx1({Send("554 not now\r\n"), Expect("QUIT"), Send("221 bye\r\n"), Close()});
    ScriptServer mx2({Send("220 mx2 ready\r\n"), Expect("EHLO client.example.test"), Send("250 mx2\r\n"),
                      Expect("MAIL FROM:<ann@zelva.test>"), Send("250 ok\r\n"),
                      Expect("RCPT TO:<a1@alpha.test>"), Send("250 ok\r\n"),
                      Expect("RCPT TO:<a2@alpha.test>"), Send("550 no such user\r\n"),
                      Expect("RCPT TO:<a3@alpha.test>"), Send("250 ok\r\n"), Expect("DATA"),
                      Send("354 go\r\n"), ExpectData(), Send("250 queued\r\n"), Expect("QUIT"),
                      Send("221 bye\r\n"), Close()});

    test::TempDir dir;
    test::WriteFile(dir / "notes.txt", "the notes\r\n");

    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        if (!IsDottedAddress(name)) return false;  // no lookups leave the test
        address = name;
        return true;
    };
    MappedTransport::connects.clear();
    const std::map<std::string, std::uint16_t> ports = {{"127.0.0.2", mx1.Port()},
                                                        {"127.0.0.3", mx2.Port()}};
    cmd.Smtp().TransportFactory = [ports] { return std::make_unique<MappedTransport>(ports); };
    cmd.Smtp().SetTimeOut(10);
    bool stored = false;
    cmd.OnNameServersFound = [&](const TSendSettings&) { stored = true; };

    TSendRequest request;
    request.FromName = "Ann Lee";
    request.FromAddress = "ann@zelva.test";
    request.Subject = "Quarterly figures";
    request.Body = "Dear all, the figures are attached and the meeting is on Monday.";
    request.WrapWidth = 30;
    request.Attachments = {(dir / "notes.txt").string()};
    request.Priority = ptHigh;

    TSendSettings settings;
    settings.NameServer1 = "127.0.0.1";
    settings.NameServer2 = "not-a-name-server";
    settings.NameServer2LastFound = "NONE";
    settings.DnsPort = dns.Port();
    settings.DnsTimeOut = 5;
    settings.DnsWarn = false;
    settings.HeloName = "client.example.test";

    TSendJob::TRows to = {"a1@alpha.test|a1@alpha.test"};
    TSendJob::TRows cc = {"Second|a2@alpha.test"};
    TSendJob::TRows bcc = {"a3@alpha.test|a3@alpha.test", "x@nosuch.test|x@nosuch.test"};
    auto result = cmd.Execute(request, settings, to, cc, bcc);

    EXPECT_EQ(result, TSendCommandResult::Completed);
    EXPECT_EQ(log.lines, (Strings{
                             "(ZelvaPost)Preparing Mail Headers",
                             "(ZelvaPost)Preparing Headers for 1 Attachments...",
                             "(ZelvaPost)Preparing Headers for 1 'To' recipients...",
                             "(ZelvaPost)Preparing Headers for 1 'Cc' recipients...",
                             "(ZelvaPost)Preparing Headers for 2 'Bcc' recipients...",
                             "(Connecting)Starting SMTP server - Verifying connection...",
                             "(MX Resolving)alpha.test",
                             "(Connecting)SMTP TO: 127.0.0.2.",
                             "<Send Error>Session failed: 127.0.0.2. (554 not now (after greeting))",
                             "(Connecting)SMTP TO: 127.0.0.3.",
                             "(ZelvaPost)no TLS: not offered",
                             "(Sending Mail)To: 3 Total Recipients...",
                             "<Send Error>Address Rejected: a2@alpha.test (550 no such user)",
                             "(Mail Sent)Delivered to: a1@alpha.test",
                             "(Mail Sent)Delivered to: a3@alpha.test",
                             "(MX Resolving)nosuch.test",
                             "<MX Error>Cannot Resolve: nosuch.test (no such domain)",
                             "<Send Error>Unable to send to: x@nosuch.test (no such domain)",
                         }));
    const TSendJob& job = cmd.Job();
    EXPECT_EQ(job.RecipientsTotal(), 4);
    EXPECT_EQ(job.RecipientsProcessed(), 3);
    EXPECT_EQ(job.RecipientsErrors(), 2);
    EXPECT_EQ(job.DomainsTotal(), 2);
    EXPECT_EQ(job.DomainsProcessed(), 2);  // the domain not found is done with too
    EXPECT_EQ(job.DomainsErrors(), 1);
    // The refused row keeps its display name; each unsent row says why.
    EXPECT_EQ(job.UnsentList(), (Strings{"Second|a2@alpha.test", "x@nosuch.test|x@nosuch.test"}));
    ASSERT_EQ(job.UnsentDetails().size(), 2u);
    EXPECT_EQ(job.UnsentDetails()[0].Class, TFailClass::Rejected);
    EXPECT_EQ(job.UnsentDetails()[0].Reason, "550 no such user");
    EXPECT_EQ(job.UnsentDetails()[1].Class, TFailClass::Rejected);
    EXPECT_EQ(job.UnsentDetails()[1].Reason, "no such domain");
    // The missing name was asked once; nothing was asked about its parent.
    Strings asked;
    for (const auto& q : dns.Queries()) asked.push_back(q.name);
    EXPECT_EQ(asked, (Strings{"alpha.test", "nosuch.test"}));
    EXPECT_TRUE(to.empty() && cc.empty() && bcc.empty());
    EXPECT_EQ(MappedTransport::connects, (Strings{"127.0.0.2:25", "127.0.0.3:25"}));

    // Name server 1 was found, server 2 not: the found address is remembered.
    EXPECT_TRUE(stored);
    EXPECT_EQ(settings.NameServer1LastFound, "127.0.0.1");
    EXPECT_EQ(settings.NameServer2LastFound, "NONE");

    mx1.Wait();
    mx2.Wait();
    EXPECT_TRUE(mx1.Ok()) << mx1.Report();
    ASSERT_TRUE(mx2.Ok()) << mx2.Report();
    // The message as mx2 received it: Cc with its name, no Bcc, wrapped body, the attachment.
    const std::string data = mx2.Received();
    for (const char* part :
         {"From:     Ann Lee <ann@zelva.test>\r\nTo:        <a1@alpha.test>\r\n"
          "CC:       Second <a2@alpha.test>\r\nX-Priority: 1\r\nDate: ",
          "@zelva.test>\r\nSubject: Quarterly figures\r\n", "\r\nMessage-ID: <",
          "Dear all, the figures are \r\nattached and the meeting is \r\non Monday.\r\n",
          "Content-Type: text/plain; name=\"notes.txt\"\r\n", "\r\nthe notes\r\n"})
        EXPECT_NE(data.find(part), std::string::npos) << part << "\n---\n" << data;
    EXPECT_EQ(data.find("a3@alpha.test>\r\n", data.find("DATA")), std::string::npos);
}

TEST(HeadlessSend, NeitherNameServerResolves) {
    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string&, std::string&) { return false; };
    TSendRequest request;
    request.FromAddress = "ann@zelva.test";
    TSendSettings settings;
    settings.NameServer1 = "ns1.invalid";
    settings.NameServer2 = "ns2.invalid";
    settings.NameServer1LastFound = "192.0.2.1";  // remembered, but the name no longer resolves
    TSendJob::TRows to = {"a@alpha.test|a@alpha.test"}, cc, bcc;
    EXPECT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::NoNameServers);
    EXPECT_EQ(to.size(), 1u);  // nothing was taken
    EXPECT_EQ(log.lines.back(), "(Connecting)Starting SMTP server - Verifying connection...");
}

TEST(HeadlessSend, CancelFromThePumpEndsASilentDnsWait) {
    // Both name servers are silent and the engine would keep asking without a prompt; a
    // cancel request from inside the wait (as Ctrl-C makes it) ends the send.
    DnsResponder silent([](const DnsQuery&) -> std::optional<std::string> { return {}; });
    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        address = name;
        return IsDottedAddress(name);
    };
    int pumps = 0;
    PumpHook previous = SetPumpHook([&] {
        if (++pumps == 5) cmd.RequestCancel();
    });
    TSendRequest request;
    request.FromAddress = "ann@zelva.test";
    TSendSettings settings;
    settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
    settings.DnsPort = silent.Port();
    settings.DnsTimeOut = 60;
    settings.DnsWarn = false;
    TSendJob::TRows to = {"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}, cc, bcc;
    auto result = cmd.Execute(request, settings, to, cc, bcc);
    SetPumpHook(previous);
    EXPECT_EQ(result, TSendCommandResult::Cancelled);
    EXPECT_EQ(log.lines.back(), "(ZelvaPost)SEND CANCELED.");
    // Nothing was delivered: every row is still in its list and reported as not sent.
    EXPECT_EQ(to, (TSendJob::TRows{"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}));
    EXPECT_EQ(cmd.Job().UnsentList(), to);
    for (const auto& row : cmd.Job().UnsentDetails()) EXPECT_EQ(row.Class, TFailClass::NotSent);
    EXPECT_EQ(cmd.Job().DomainsTotal(), 2);
}

// A cancel from another thread (the window's, while the send runs on a worker thread) ends
// host lookups that never answer: the name servers' at the start of the send, and the
// domain's own address when it has no MX records (a name server that answers MX with no
// records and drops A queries), at one session and at several.
TEST(HeadlessSend, CancelFromAnotherThreadEndsLookupsThatNeverAnswer) {
    DnsResponder noRecords([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).Build();
    });
    struct Case {
        const char* name;
        std::string nameServer;
        int sessions;
        bool engineRan;  // the cancel came after the name servers were found
    } cases[] = {
        {"name-server lookup", "ns1.example.test", 1, false},
        {"host fallback, one session", "127.0.0.1", 1, true},
        {"host fallback, two sessions", "127.0.0.1", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HeldLookup held("");  // "host not found" if it ever answers
        TSendCommand cmd;
        LogLines log;
        cmd.Log = &log;
        cmd.SystemLookup = held.Function();
        TSendSettings settings = LocalSettings(noRecords, c.sessions);
        settings.NameServer1 = settings.NameServer2 = c.nameServer;
        settings.DnsTimeOut = 60;
        TSendJob::TRows to = {"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}, cc, bcc;
        std::thread window([&] {
            if (held.WaitEntered()) cmd.RequestCancel();
        });
        const auto result = cmd.Execute(LocalRequest("held"), settings, to, cc, bcc);
        window.join();
        EXPECT_EQ(result, TSendCommandResult::Cancelled);
        EXPECT_EQ(held.Returned(), 0) << "the send waited for a lookup that never answered";
        EXPECT_EQ(log.lines.back(), "(ZelvaPost)SEND CANCELED.");
        EXPECT_EQ(to, (TSendJob::TRows{"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}));
        if (c.engineRan) {
            EXPECT_EQ(cmd.Job().UnsentList(), to);
            for (const auto& row : cmd.Job().UnsentDetails())
                EXPECT_EQ(row.Class, TFailClass::NotSent);
        }
    }
}

// The owner's stop token (the window's Cancel, the command line's Ctrl-C) stops a send whose
// MX query never gets an answer, requested from another thread while the query waits, at one
// session and at two; a stop requested before the send starts is not lost either.
TEST(HeadlessSend, TheOwnersStopTokenEndsASendWhoseMXQueryIsNeverAnswered) {
    struct Case {
        const char* name;
        int sessions;
        bool before;  // requested before Execute
    } cases[] = {
        {"one session, during the MX query", 1, false},
        {"two sessions, during the MX queries", 2, false},
        {"requested before the send starts", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::condition_variable asked;
        int mxQueries = 0;
        DnsResponder silent([&](const DnsQuery& q) -> std::optional<std::string> {
            if (q.type == 15) {
                std::lock_guard lock(m);
                ++mxQueries;
                asked.notify_all();
            }
            return {};  // never answered
        });
        TSendCommand cmd;
        LogLines log;
        cmd.Log = &log;
        cmd.HostLookup = [](const std::string& name, std::string& address) {
            address = name;
            return IsDottedAddress(name);
        };
        TSendSettings settings = LocalSettings(silent, c.sessions);
        settings.DnsTimeOut = 60;
        TSendJob::TRows to = {"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}, cc, bcc;
        std::stop_source stop;
        if (c.before) stop.request_stop();
        std::thread window([&] {
            if (c.before) return;
            std::unique_lock lock(m);
            asked.wait(lock, [&] { return mxQueries > 0; });
            lock.unlock();
            stop.request_stop();
        });
        const auto result = cmd.Execute(LocalRequest("stopped"), settings, to, cc, bcc,
                                        stop.get_token());
        window.join();
        EXPECT_EQ(result, TSendCommandResult::Cancelled);
        EXPECT_TRUE(cmd.CancelRequested());
        EXPECT_EQ(log.lines.back(), "(ZelvaPost)SEND CANCELED.");
        EXPECT_EQ(to, (TSendJob::TRows{"a@alpha.test|a@alpha.test", "b@beta.test|b@beta.test"}));
        if (c.before) {
            EXPECT_TRUE(silent.Queries().empty()) << "a stopped send asked the name server";
        } else {
            EXPECT_EQ(cmd.Job().UnsentList(), to);
            for (const auto& row : cmd.Job().UnsentDetails())
                EXPECT_EQ(row.Class, TFailClass::NotSent);
        }
    }
}

// Exchangers that cannot be reached, as behind a network that drops port 25, without the
// wait. A connection from the session's own thread is refused at once. The others (probes)
// are refused only once `together` of them are being made at the same moment; one made alone
// finds no partner and gets a time-out instead. Each connection's thread is recorded.
struct UnreachableExchangers {
    explicit UnreachableExchangers(int together) : together(together) {}
    std::mutex m;
    std::condition_variable arrived;
    const std::thread::id session = std::this_thread::get_id();
    int together;
    int probes = 0;
    std::vector<std::thread::id> threads;

    int Connect() {
        std::unique_lock lock(m);
        threads.push_back(std::this_thread::get_id());
        if (threads.back() == session) return ECONNREFUSED;
        const int round = probes / together;
        ++probes;
        arrived.notify_all();
        const bool met = arrived.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return probes >= (round + 1) * together; });
        return met ? ECONNREFUSED : ETIMEDOUT;
    }
    std::function<std::unique_ptr<TTransport>()> Factory() {
        struct Transport : TTransport {
            UnreachableExchangers& net;
            std::unique_ptr<TTransport> tcp = MakeTcpTransport();
            explicit Transport(UnreachableExchangers& n) : net(n) {}
            int Create() override { return tcp->Create(); }
            int StartConnect(std::uint32_t, std::uint16_t) override { return net.Connect(); }
            int ConnectResult() override { return tcp->ConnectResult(); }
            int Wait(int events, std::chrono::milliseconds timeout) override {
                return tcp->Wait(events, timeout);
            }
            long Send(const char* data, std::size_t size) override { return tcp->Send(data, size); }
            long Receive(char* data, std::size_t size) override { return tcp->Receive(data, size); }
            void Close() override { tcp->Close(); }
        };
        return [this] { return std::make_unique<Transport>(*this); };
    }
};

// Port 25 blocked, one session, domains with three exchangers each. While nothing in the run
// has connected, a domain whose first exchanger cannot be connected to has the other two
// probed together, so a domain costs two connection waits rather than one per exchanger.
// Three domains find the block (the third after its first exchanger); the fourth is deferred
// without a connection.
TEST(HeadlessSend, ABlockedPortIsFoundWithoutWaitingForEveryExchangerInTurn) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        static const std::map<std::string, std::string> net = {
            {"a.test", "1"}, {"b.test", "2"}, {"c.test", "3"}, {"d.test", "4"}};
        const auto it = net.find(q.name);
        if (q.type != 15 || it == net.end()) return DnsReply(q).RCode(3).Build();
        DnsReply reply(q);
        for (int mx = 1; mx <= 3; ++mx)
            reply.MX(static_cast<std::uint16_t>(mx * 10),
                     "127.0." + it->second + "." + std::to_string(mx));
        return reply.Build();
    });
    UnreachableExchangers exchangers(2);
    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        address = name;
        return IsDottedAddress(name);
    };
    cmd.Smtp().TransportFactory = exchangers.Factory();
    cmd.Smtp().DefaultPort = 25;
    cmd.Smtp().ServiceName = "zp-test-none";
    TSendSettings settings = LocalSettings(dns, 1);
    settings.SmtpConnectTimeOut = 30;
    TSendJob::TRows to = {"a@a.test|a@a.test", "b@b.test|b@b.test", "c@c.test|c@c.test",
                          "d@d.test|d@d.test"},
                    cc, bcc;
    EXPECT_EQ(cmd.Execute(LocalRequest("blocked"), settings, to, cc, bcc),
              TSendCommandResult::Completed);

    EXPECT_TRUE(cmd.Job().PortBlocked());
    EXPECT_EQ(exchangers.threads.size(), 7u) << "a.test and b.test: 3 each, c.test: 1";
    EXPECT_EQ(std::count(exchangers.threads.begin(), exchangers.threads.end(), exchangers.session),
              3)
        << "the session itself connected to one exchanger per domain";
    Strings failed;
    for (const auto& line : log.lines)
        if (line.starts_with("<Send Error>Session failed: ")) failed.push_back(line);
    EXPECT_EQ(failed.size(), 7u);
    for (const auto& line : failed) {
        EXPECT_TRUE(line.ends_with("(at connect))")) << line;
        EXPECT_EQ(line.find("timed out"), std::string::npos) << "probed alone: " << line;
    }
    const auto& details = cmd.Job().UnsentDetails();
    ASSERT_EQ(details.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(details[i].Row);
        EXPECT_EQ(details[i].Class, TFailClass::Deferred);
        EXPECT_TRUE(details[i].Reason.ends_with("(at connect)")) << details[i].Reason;
    }
    EXPECT_EQ(details[3].Row, "d@d.test|d@d.test");
    EXPECT_EQ(details[3].Reason, "port 25 blocked");
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(),
                         std::string("<Send Error>") + TSendJob::kPortBlockedNotice),
              1);
}

TEST(HeadlessSend, NameServerTwoKeepsItsRememberedAddress) {
    TSendCommand cmd;
    Strings asked;
    cmd.HostLookup = [&](const std::string& name, std::string& address) {
        asked.push_back(name);
        address = "10.0.0.1";
        return true;
    };
    struct Case {
        const char* name;
        std::string remembered2;
        Strings asked;
        std::string address2;
    } cases[] = {
        {"remembered address kept", "10.9.9.9", {"ns1.test"}, "10.9.9.9"},
        {"NONE: looked up", "NONE", {"ns1.test", "ns2.test"}, "10.0.0.1"},
        {"empty: looked up", "", {"ns1.test", "ns2.test"}, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        TSendSettings s;
        s.NameServer1 = "ns1.test";
        s.NameServer2 = "ns2.test";
        s.NameServer2LastFound = c.remembered2;
        std::string a1, a2;
        EXPECT_TRUE(cmd.ResolveNameServers(s, a1, a2));
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(a1, "10.0.0.1");
        EXPECT_EQ(a2, c.address2);
    }
}

TEST(WrappedText, CutsAtBlanksOrAtTheWidth) {
    struct Case {
        const char* name;
        std::string body;
        int width;
        Strings lines;
    } cases[] = {
        {"empty body", "", 10, {}},
        {"short lines stay, empty line stays", "abc\r\n\r\ndef", 10, {"abc", "", "def"}},
        {"words collected with the trailing blank", "aaa bbb ccc ddd", 10, {"aaa bbb ", "ccc ddd"}},
        {"no blank: pieces of the width",
         std::string(25, 'x'),
         10,
         {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x')}},
        {"first blank beyond the width", "abcdefghijklmn xyz", 10, {"abcdefghij", "klmn xyz"}},
        {"LF and CR end lines too; a closing line end adds none",
         "a\nb\rc\r\n",
         10,
         {"a", "b", "c"}},
        {"characters, not bytes",
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 \xC3\xB6\xC3\xB6",
         5,
         {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 ", "\xC3\xB6\xC3\xB6"}},
        {"a long word cut without splitting characters",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         2,
         {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WrapLines(c.body, c.width), c.lines);
    }
    EXPECT_EQ(WrappedText("aaa bbb ccc ddd", 10), "aaa bbb \r\nccc ddd\r\n");
}

// Every connection, whatever the address, goes to one loopback port (no shared state: the
// sessions of a send make their transports on their own threads).
class ToPort : public TTransport {
  public:
    explicit ToPort(std::uint16_t port) : port_(port), tcp_(MakeTcpTransport()) {}
    int Create() override { return tcp_->Create(); }
    int StartConnect(std::uint32_t, std::uint16_t) override {
        in_addr a{};
        ::inet_pton(AF_INET, "127.0.0.1", &a);
        return tcp_->StartConnect(a.s_addr, port_);
    }
    int ConnectResult() override { return tcp_->ConnectResult(); }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        return tcp_->Wait(events, timeout);
    }
    long Send(const char* data, std::size_t size) override { return tcp_->Send(data, size); }
    long Receive(char* data, std::size_t size) override { return tcp_->Receive(data, size); }
    void Close() override { tcp_->Close(); }

  private:
    std::uint16_t port_;
    std::unique_ptr<TTransport> tcp_;
};

TEST(HeadlessSend, SeveralSessionsAtOnceDeliverEachDomainOnce) {
    // Six domains of two recipients, one refused; nosuch.test does not exist.
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        if (q.name.rfind("d", 0) == 0 && q.name.size() == 7)  // "d1.test" .. "d6.test"
            return DnsReply(q).MX(10, "127.0.0." + q.name.substr(1, 1)).Build();
        return DnsReply(q).RCode(3).Build();
    });
    test::SmtpSink sink({"b@d4.test"});
    TSendRequest request = LocalRequest("At once");
    TSendSettings settings = LocalSettings(dns, 4);

    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        if (!IsDottedAddress(name)) return false;
        address = name;
        return true;
    };
    const std::uint16_t port = sink.Port();
    cmd.Smtp().TransportFactory = [port] { return std::make_unique<ToPort>(port); };
    cmd.Smtp().SetTimeOut(10);
    TSendJob::TRows to, cc, bcc;
    for (int d = 1; d <= 6; ++d) {
        const std::string domain = "d" + std::to_string(d) + ".test";
        to.push_back("A|a@" + domain);
        cc.push_back("B|b@" + domain);
    }
    bcc.push_back("X|x@nosuch.test");
    ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);

    const TSendJob& job = cmd.Job();
    EXPECT_EQ(job.RecipientsTotal(), 13);
    EXPECT_EQ(job.RecipientsProcessed(), 12);
    EXPECT_EQ(job.RecipientsErrors(), 2);
    EXPECT_EQ(job.DomainsTotal(), 7);
    EXPECT_EQ(job.DomainsProcessed(), 7);
    EXPECT_EQ(job.UnsentList(), (Strings{"B|b@d4.test", "X|x@nosuch.test"}));
    EXPECT_TRUE(to.empty() && cc.empty() && bcc.empty());
    // Each domain's message arrived once, for its own recipients.
    std::multiset<std::string> envelopes;
    for (const auto& m : sink.Messages()) {
        std::string e;
        for (const auto& r : m.recipients) e += r + " ";
        envelopes.insert(e);
        EXPECT_NE(m.data.find("Subject: At once\r\n"), std::string::npos);
    }
    std::multiset<std::string> expected;
    for (int d = 1; d <= 6; ++d) {
        const std::string domain = "d" + std::to_string(d) + ".test";
        expected.insert(d == 4 ? "a@" + domain + " " : "a@" + domain + " b@" + domain + " ");
    }
    EXPECT_EQ(envelopes, expected);
    // Log entries of a session name their domain.
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "(Mail Sent)d3.test: Delivered to: b@d3.test"),
              log.lines.end());
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                        "<Send Error>d4.test: Address Rejected: b@d4.test (550 5.1.1 user unknown)"),
              log.lines.end());
}

// Every session connects where the send's own client would: a port set on that client (an
// unknown service name, then its default port) holds for the sessions too.
TEST(HeadlessSend, SessionsUseTheClientsPort) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).MX(10, "127.0.0.1").Build();
    });
    test::SmtpSink sink;
    TSendRequest request = LocalRequest("Port");
    TSendSettings settings = LocalSettings(dns, 3);
    TSendCommand cmd;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        if (!IsDottedAddress(name)) return false;
        address = name;
        return true;
    };
    cmd.Smtp().ServiceName = "zp-test-sink";  // not in /etc/services
    cmd.Smtp().DefaultPort = sink.Port();
    cmd.Smtp().SetTimeOut(10);
    TSendJob::TRows to{"A|a@p1.test", "B|b@p2.test", "C|c@p3.test", "D|d@p4.test"}, cc, bcc;
    ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
    EXPECT_EQ(cmd.Job().UnsentList(), Strings{});
    EXPECT_EQ(sink.Messages().size(), 4u);
}

// Like ToPort, and notes each address connected to.
class NotingToPort : public ToPort {
  public:
    NotingToPort(std::uint16_t port, std::mutex& lock, std::multiset<std::string>& addresses)
        : ToPort(port), lock_(lock), addresses_(addresses) {}
    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{};
        a.s_addr = address;
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        {
            std::lock_guard<std::mutex> g(lock_);
            addresses_.insert(text);
        }
        return ToPort::StartConnect(address, port);
    }

  private:
    std::mutex& lock_;
    std::multiset<std::string>& addresses_;
};

TEST(HeadlessSend, ExchangerAddressesComeWithTheAnswerOrAreLookedUpAhead) {
    // dN.test's exchanger is mx.dN.test at 127.0.0.N, a name no system resolver knows: the MX
    // answers of d1..d5 carry its address in their additional section; d6's is known to the
    // command's host lookup only. At two sessions d1 and d2 are asked by their sessions, the
    // rest ahead.
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        if (q.name.size() != 7 || q.name.rfind("d", 0) != 0) return DnsReply(q).RCode(3).Build();
        const std::string n = q.name.substr(1, 1);
        std::string msg = DnsReply(q).MX(10, "mx." + q.name).Build();
        if (n == "6") return msg;
        msg += DnsReply::Labels("mx." + q.name) + std::string("\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0", 13) +
               static_cast<char>(n[0] - '0');
        msg[11] = 1;  // ARCOUNT
        return msg;
    });
    test::SmtpSink sink;
    TSendRequest request = LocalRequest("Ahead");
    TSendSettings settings = LocalSettings(dns, 2);

    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        address = IsDottedAddress(name) ? name : name == "mx.d6.test." ? "127.0.0.6" : "";
        return !address.empty();
    };
    std::mutex lock;
    std::multiset<std::string> connected;
    const std::uint16_t port = sink.Port();
    cmd.Smtp().TransportFactory = [port, &lock, &connected] {
        return std::make_unique<NotingToPort>(port, lock, connected);
    };
    cmd.Smtp().SetTimeOut(10);
    TSendJob::TRows to, cc, bcc;
    for (int d = 1; d <= 6; ++d) to.push_back("A|a@d" + std::to_string(d) + ".test");
    ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
    EXPECT_EQ(cmd.Job().RecipientsProcessed(), 6);
    EXPECT_EQ(cmd.Job().UnsentList(), Strings{});
    EXPECT_EQ(connected, (std::multiset<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                                     "127.0.0.4", "127.0.0.5", "127.0.0.6"}));
    EXPECT_EQ(sink.Messages().size(), 6u);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "(Connecting)d6.test: SMTP TO: mx.d6.test."),
              log.lines.end());
}

// Any address, IPv4 or IPv6, is reached through an IPv4 endpoint on one loopback port, and
// noted.
class AnyFamilyToPort : public ToPort {
  public:
    AnyFamilyToPort(std::uint16_t port, std::mutex& lock, Strings& addresses)
        : ToPort(port), lock_(lock), addresses_(addresses) {}
    int CreateFor(bool) override { return Create(); }
    int StartConnectTo(const std::string& address, std::uint16_t port) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            addresses_.push_back(address);
        }
        return ToPort::StartConnect(0, port);
    }

  private:
    std::mutex& lock_;
    Strings& addresses_;
};

TEST(HeadlessSend, ExchangersAreReachedAtTheirIPv6AddressesAsTheIpVersionAllows) {
    // d.test's exchanger mx.d.test has the addresses the case gives in the answer's additional
    // section; the system's resolver is never asked (the host lookup knows no name).
    struct Case {
        const char* name;
        bool a, aaaa;  // records in the additional section: 127.0.0.9, 2001:db8::9
        TIpVersion version;
        int sessions;  // 2: the answer is looked up ahead and adopted
        Strings connected;
    };
    const Case cases[] = {
        {"IPv6 only exchanger", false, true, TIpVersion::Both, 1, {"2001:db8::9"}},
        {"IPv6 only exchanger, looked up ahead", false, true, TIpVersion::Both, 2,
         {"2001:db8::9"}},
        {"both families: IPv6 first", true, true, TIpVersion::Both, 1, {"2001:db8::9"}},
        {"both families, looked up ahead: IPv6 first", true, true, TIpVersion::Both, 2,
         {"2001:db8::9"}},
        {"IPv4 only setting", true, true, TIpVersion::IPv4Only, 1, {"127.0.0.9"}},
        {"IPv6 only setting", true, true, TIpVersion::IPv6Only, 2, {"2001:db8::9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsResponder dns([&c](const DnsQuery& q) -> std::optional<std::string> {
            if (q.name != "d.test" && q.name != "e.test") return DnsReply(q).RCode(3).Build();
            std::string msg = DnsReply(q).MX(10, "mx.d.test").Build();
            int extra = 0;
            if (c.a) {
                msg += DnsReply::Labels("mx.d.test") +
                       std::string("\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\x09", 14);
                ++extra;
            }
            if (c.aaaa) {
                msg += DnsReply::Labels("mx.d.test") +
                       std::string("\0\x1c\0\1\0\0\0\x3c\0\x10\x20\x01\x0d\xb8", 14) +
                       std::string(11, '\0') + "\x09";
                ++extra;
            }
            msg[11] = static_cast<char>(extra);  // ARCOUNT
            return msg;
        });
        test::SmtpSink sink;
        TSendRequest request = LocalRequest("Six");
        TSendSettings settings = LocalSettings(dns, c.sessions);
        settings.IpVersion = c.version;
        TSendCommand cmd;
        cmd.HostLookup = [](const std::string& name, std::string& address) {
            address = IsDottedAddress(name) ? name : "";
            return !address.empty();
        };
        std::mutex lock;
        Strings connected;
        const std::uint16_t port = sink.Port();
        cmd.Smtp().TransportFactory = [port, &lock, &connected] {
            return std::make_unique<AnyFamilyToPort>(port, lock, connected);
        };
        cmd.Smtp().SetTimeOut(10);
        // Two domains, so that a run of two sessions looks the second one up ahead.
        TSendJob::TRows to{"A|a@d.test", "B|b@e.test"}, cc, bcc;
        ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
        EXPECT_EQ(cmd.Job().UnsentList(), Strings{});
        Strings expected = c.connected;
        expected.insert(expected.end(), c.connected.begin(), c.connected.end());
        EXPECT_EQ(connected, expected);
    }
}

}  // namespace
}  // namespace zp
