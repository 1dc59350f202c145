// A send through a relay server: every recipient's message goes to the relay, in sessions of at
// most the bucket size, without a name server; settings that would send a password in the clear
// are refused before any connection; a refused login reaches the results with the relay's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fake_time.h"
#include "mail/mscoding.h"
#include "net/hostlookup.h"
#include "script_server.h"
#include "send/sendcommand.h"
#include "smtp_sink.h"
#include "test_pki.h"
#include "util/errors.h"

namespace zp {
namespace {

using Strings = std::vector<std::string>;

// Drives TSendCommand, and in the last test a bare TmsSMTP, against endpoints that live inside the
// test process. The relay tests start their server first, because its port goes into the settings,
// then call Execute and compare three views of the same send: the job's counters and unsent rows,
// what the server saw, and the lines LogLines gathered through cmd.Log. The time-out test needs no
// server: it plugs in a transport that never gets an answer and measures the wait on a fake clock.
struct LogLines : TLogSink {
    Strings lines;
    void AddLogEntry(TLogKind, const std::string& text) override { lines.push_back(text); }
};

TSendRequest Request() {
    TSendRequest request;
    request.FromAddress = "ann@zelva.test";
    request.Subject = "Relay";
    request.Body = "Hello";
    return request;
}

// Name servers that cannot be found: a direct send would end before it began.
TSendSettings NoNameServers() {
    TSendSettings settings;
    settings.NameServer1 = "ns1.invalid";
    settings.NameServer2 = "ns2.invalid";
    settings.DnsWarn = false;
    // The scripted relay below expects exactly this name after EHLO, so the two must change
    // together.
    settings.HeloName = "client.example.test";
    return settings;
}

TRelaySettings LocalRelay(std::uint16_t port) {
    TRelaySettings relay;
    relay.Enabled = true;
    relay.Host = "127.0.0.1";
    relay.Port = port;
    // Plain text is enough for deliveries without a login; combined with a user name it is the
    // setting that must be refused.
    relay.Security = TRelaySecurity::None;
    return relay;
}

// Matches any part of a line, so text the engine puts before or after does not matter; an empty
// list gives false.
bool Has(const Strings& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(RelaySend, EveryRecipientGoesToTheRelayInBuckets) {
    // Both runs must give the same deliveries and totals: the number of sessions may change the
    // order of the work, not its result.
    for (int sessions : {1, 8}) {
        SCOPED_TRACE("sessions " + std::to_string(sessions));
        test::SmtpSink sink;
        TSendSettings settings = NoNameServers();
        settings.BucketSize = 2;
        settings.Sessions = sessions;
        settings.Relay = LocalRelay(sink.Port());
        TSendCommand cmd;
        LogLines log;
        cmd.Log = &log;
        // Every lookup through this hook fails, so the send can complete only if it does not
        // depend on finding a name server.
        cmd.HostLookup = [](const std::string&, std::string&) { return false; };
        cmd.Smtp().SetTimeOut(10);
        TSendJob::TRows to{"A|a@one.test", "B|b@one.test", "C|c@one.test", "D|d@two.test",
                           "E|e@three.test"},
            cc, bcc{"F|f@three.test"};
        ASSERT_EQ(cmd.Execute(Request(), settings, to, cc, bcc), TSendCommandResult::Completed);
        EXPECT_EQ(cmd.Job().UnsentList(), Strings{});
        EXPECT_EQ(cmd.Job().RecipientsTotal(), 6);
        EXPECT_EQ(cmd.Job().DomainsTotal(), 3);
        EXPECT_EQ(cmd.Job().RecipientsErrors(), 0);

        // Counting per address catches both faults: a lost recipient has no entry, a repeated one
        // has a count above 1.
        std::map<std::string, int> got;
        const auto messages = sink.Messages();
        for (const auto& m : messages) {
            EXPECT_LE(m.recipients.size(), 2u);
            for (const auto& r : m.recipients) ++got[r];
        }
        EXPECT_EQ(got, (std::map<std::string, int>{{"a@one.test", 1},
                                                   {"b@one.test", 1},
                                                   {"c@one.test", 1},
                                                   {"d@two.test", 1},
                                                   {"e@three.test", 1},
                                                   {"f@three.test", 1}}));
        // Recipients are grouped by domain even though one relay takes them all: one.test gives 2
        // + 1, two.test gives 1, and three.test gives one message shared by the To row e and the
        // Bcc row f, so 2 + 1 + 1 = 4.
        EXPECT_EQ(messages.size(), 4u);  // one.test in two buckets
        const std::string relay = "127.0.0.1:" + std::to_string(sink.Port());
        EXPECT_TRUE(Has(log.lines, "Sending through the relay server " + relay));
        EXPECT_TRUE(Has(log.lines, "SMTP TO: " + relay));
    }
}

TEST(RelaySend, ALoginWithoutTlsIsRefusedBeforeAnyConnection) {
    // A relay that is really listening makes the zero session count below meaningful: a
    // connection, if tried, would have been accepted.
    test::SmtpSink sink;
    TSendSettings settings = NoNameServers();
    settings.Relay = LocalRelay(sink.Port());
    settings.Relay.UserName = "joe";
    settings.RelayPassword = "secret";
    TSendCommand cmd;
    TSendJob::TRows to{"A|a@one.test"}, cc, bcc;
    EXPECT_EQ(cmd.Execute(Request(), settings, to, cc, bcc), TSendCommandResult::RelayRefused);
    EXPECT_NE(cmd.RelayProblem().find("never sent unencrypted"), std::string::npos);
    EXPECT_EQ(sink.Sessions(), 0);
    EXPECT_EQ(to.size(), 1u);  // the rows stay for another try
}

TEST(RelaySend, AWrongPasswordEndsWithTheRelaysReplyAndNoPassword) {
    const test::TestPki pki;
    const std::string password = "wr0ng-Secret";
    using namespace test;
    // StartTls comes before the greeting, so the whole conversation is encrypted from the first
    // byte. The explicit length 5 keeps the NUL bytes around "joe"; without it the string would
    // end at the first NUL. After the 535 the script accepts only QUIT, so an attempt to go on to
    // MAIL FROM would fail it.
    ScriptServer server({StartTls(pki.Good()), Send("220 relay.test ESMTP\r\n"),
                         Expect("EHLO client.example.test"),
                         SendLines({"250-relay.test", "250-AUTH PLAIN LOGIN", "250 8BITMIME"}),
                         Expect("AUTH PLAIN " + EncodeBase64(std::string("\0joe\0", 5) + password)),
                         Send("535 5.7.8 Error: authentication failed\r\n"), Expect("QUIT"),
                         Send("221 bye\r\n"), Close()});
    TSendSettings settings = NoNameServers();
    settings.Relay.Enabled = true;
    settings.Relay.Host = "localhost";
    settings.Relay.Port = server.Port();
    settings.Relay.Security = TRelaySecurity::Tls;
    settings.Relay.UserName = "joe";
    // Deliberately differs from RelayPassword: the script expects the login to carry the latter,
    // so sending this stored form would fail the test.
    settings.Relay.Password = "ZP1:stored";
    settings.RelayPassword = password;
    TSendCommand cmd;
    LogLines log;
    cmd.Log = &log;
    cmd.HostLookup = [](const std::string&, std::string&) { return false; };
    cmd.Smtp().SetTimeOut(10);
    cmd.Smtp().Tls.CAFile = pki.CAFile();
    TSendJob::TRows to{"A|a@one.test", "B|b@one.test"}, cc, bcc;
    // Completed means the run reached its end, not that mail was delivered; the refused login
    // shows up in the unsent rows instead.
    ASSERT_EQ(cmd.Execute(Request(), settings, to, cc, bcc), TSendCommandResult::Completed);
    // The script has to finish, QUIT included, before its verdict is read.
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    const auto& unsent = cmd.Job().UnsentDetails();
    ASSERT_EQ(unsent.size(), 2u);
    for (const auto& u : unsent) {
        EXPECT_EQ(u.Class, TFailClass::Rejected);
        EXPECT_NE(u.Reason.find("535 5.7.8 Error: authentication failed"), std::string::npos)
            << u.Reason;
        EXPECT_EQ(u.Reason.find(password), std::string::npos);
    }
    // Without this check the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(log.lines.empty());
    for (const auto& line : log.lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_TRUE(Has(log.lines, "535 5.7.8"));
}

// A connection that is never answered (a port a firewall drops).
class Unanswered : public TTransport {
  public:
    int Create() override { return 0; }
    int StartConnect(std::uint32_t, std::uint16_t) override { return 0; }
    int ConnectResult() override { return 0; }
    // Reports that nothing is ready and returns at once without sleeping, so only the clock can
    // end the connect.
    int Wait(int, std::chrono::milliseconds) override { return 0; }
    long Send(const char*, std::size_t) override { return -EAGAIN; }
    long Receive(char*, std::size_t) override { return -EAGAIN; }
    void Close() override {}
};

TEST(SmtpConnectTimeOut, AnUnansweredConnectionIsGivenUpAfterItsOwnTimeOut) {
    // With 3 the wait must end from 3 up to just under 5 seconds; with 0 it falls back to the 60
    // set by SetTimeOut and must end from 60 up to just under 62.
    const struct {
        int connectTimeOut;
        int waitedSeconds;          // whole seconds of the time-out that ended the wait
    } cases[] = {{3, 3}, {0, 60}};  // 0: the session's time-out
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectTimeOut);
        // Stands in for real time, so the 60-second case does not hold up the test run.
        test::FakeTime time(std::chrono::milliseconds(500));
        TmsMessage message;
        message.Sender().SetAddress("ann@zelva.test");
        message.Recipients().AddAddress("bob@beta.test", "");
        TmsSMTP smtp;
        smtp.Server = "127.0.0.1:25";
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.SetTimeOut(60);
        smtp.ConnectTimeOut = c.connectTimeOut;
        smtp.TransportFactory = [] { return std::make_unique<Unanswered>(); };
        EXPECT_THROW(smtp.Send(), ETimedOutError);
        // Shows that the time-out struck while connecting, not at a later step of the session.
        EXPECT_EQ(smtp.Step(), "connect");
        EXPECT_GE(time.Elapsed(), std::chrono::seconds(c.waitedSeconds));
        EXPECT_LT(time.Elapsed(), std::chrono::seconds(c.waitedSeconds + 2));
        EXPECT_EQ(smtp.TimeOut(), 60);  // the session's own time-out is back
    }
}

}  // namespace
}  // namespace zp
