// The "Send Message" command over the real send command: a loopback name server, a lenient
// SMTP sink for the exchanger, and a recording host in place of the window. The test's thread
// plays the window's: it runs the events the send posts, as the window's event loop would.
#include "send/rules/SendController.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/net/hostlookup.h"
#include "core/util/atomic_file.h"
#include "core/util/pump.h"
#include "dns_responder.h"
#include "recording_prompts.h"
#include "smtp_sink.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

using test::DnsQuery;
using test::DnsReply;
using Strings = std::vector<std::string>;

// The window's event queue: the send's thread posts, the test's thread runs the events.
struct EventQueue {
    std::mutex m;
    std::condition_variable ready;
    std::deque<std::function<void()>> events;
    void Post(std::function<void()> e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        ready.notify_all();
    }
    // Runs posted events in order until `done` holds.
    void RunUntil(const std::function<bool()>& done) {
        while (!done()) {
            std::function<void()> e;
            {
                std::unique_lock lock(m);
                ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !events.empty(); });
                if (events.empty()) continue;
                e = std::move(events.front());
                events.pop_front();
            }
            e();
        }
    }
};

struct RecordingHost : TSendHost {
    TSendJob::TRows lists[3];
    TBusyState busy;
    EventQueue queue;
    std::thread::id windowThread = std::this_thread::get_id();
    bool offWindowThread = false;  // a window operation was called from another thread
    std::string subject = "Quarterly figures";
    bool subjectEntered = true;
    TSendRequest request;
    Strings calls;  // window operations, in order
    Strings statusBar;  // the status bar's texts, in order
    Strings log;
    TFinishActions finish;
    std::vector<TUnsentRow> shownUnsent;
    std::string shownNotice;
    bool controlsEnabled = true;
    bool statusPage = false;
    std::function<void()> onStatusPage;

    TSendJob::TRows Rows(TSendList l) override { return lists[l]; }
    void SetRows(TSendList l, TSendJob::TRows rows) override { lists[l] = std::move(rows); }
    TBusyState& Busy() override { return busy; }
    void Post(std::function<void()> e) override { queue.Post(std::move(e)); }
    void Check() { offWindowThread |= std::this_thread::get_id() != windowThread; }
    std::string SummaryText(TSendList l) override {
        return lists[l].empty() ? "(none)" : lists[l].front().substr(0, lists[l].front().find('|'));
    }
    bool SubjectEntered() override { return subjectEntered; }
    std::string Subject() override { return subject; }
    void ClearSubject() override { subject.clear(); }
    TSendRequest Request() override { return request; }
    Strings BodyLines() override { return SplitTextLines(request.Body); }
    void FocusBody() override {}
    void FocusSubject() override { calls.push_back("focus subject"); }
    void OpenToEditor() override { calls.push_back("To editor"); }
    void SetControlsEnabled(bool on) override {
        controlsEnabled = on;
        calls.push_back(on ? "unlock" : "lock");
    }
    void ShowStatusPage(bool show) override {
        statusPage = show;
        calls.push_back(show ? "status page" : "composer");
        if (show && onStatusPage) onStatusPage();
    }
    void SetStatusBar(const std::string& text) override {
        Check();
        statusBar.push_back(text);
    }
    void ClearLog() override { log.clear(); }
    void AddLogEntry(TLogKind kind, const std::string& text) override {
        Check();
        log.push_back(EntryText(kind, text));
    }
    void ApplyFinish(const TFinishActions& a) override {
        finish = a;
        if (a.ClearRecipients)
            for (auto& l : lists) l.clear();
        calls.push_back("finish");
    }
    void ShowSentNotice() override { calls.push_back("sent notice"); }
    void ShowSendErrors(const std::vector<TUnsentRow>& unsent, const std::string& notice) override {
        shownUnsent = unsent;
        shownNotice = notice;
        calls.push_back("send errors");
    }
    void RefreshRecipientFields() override {}
    void CloseMainWindow() override { calls.push_back("close"); }
};

struct AnswerCancel : TNoContactPrompt {
    int asked = 0;
    std::thread::id askedOn;
    TNoContactAnswer AskNoContact() override {
        ++asked;
        askedOn = std::this_thread::get_id();
        return TNoContactAnswer::Cancel;
    }
};

bool DottedOnly(const std::string& name, std::string& address) {
    if (!IsDottedAddress(name)) return false;  // no lookups leave the test
    address = name;
    return true;
}

struct Fixture {
    RecordingHost host;
    TSendStatus status;
    test::RecordingPrompts prompts;
    AnswerCancel noContact;
    test::TempDir dir;
    TSendController controller{host, status, prompts, noContact, dir / "ZelvaLog.txt"};
    TSendRunSettings settings;

    explicit Fixture(std::uint16_t dnsPort) {
        controller.HostLookup = DottedOnly;
        settings.Send.NameServer1 = "127.0.0.1";
        settings.Send.NameServer2 = "127.0.0.1";
        settings.Send.DnsPort = dnsPort;
        settings.Send.DnsTimeOut = 5;
        settings.Send.DnsWarn = false;
        host.request.FromName = "Ann Lee";
        host.request.FromAddress = "ann@zelva.test";
        host.request.Body = "The figures are attached.\r\nSee you Monday.";
    }
    ~Fixture() { EXPECT_FALSE(host.offWindowThread) << "a window operation ran on the send's thread"; }

    // Presses "Send Message" and runs the window's events until the send's end was applied.
    bool Send() {
        const bool started = controller.SendButtonClick(settings);
        host.queue.RunUntil([&] { return !controller.Running(); });
        return started;
    }
};

// Sessions go to the sink's port: with a service name that /etc/services does not know, the
// client takes its default port.
void ToSink(TSendCommand& cmd, const test::SmtpSink& sink) {
    cmd.Smtp().ServiceName = "zp-test-sink";
    cmd.Smtp().DefaultPort = sink.Port();
    cmd.Smtp().SetTimeOut(10);
}

// alpha.test's exchanger is the sink on 127.0.0.1; every other name does not exist.
test::DnsHandler AlphaOnly() {
    return [](const DnsQuery& q) -> std::optional<std::string> {
        if (q.name == "alpha.test") return DnsReply(q).MX(10, "127.0.0.1").Build();
        return DnsReply(q).RCode(3).Build();
    };
}

TEST(SendController, DeliversClearsAndShowsTheNotice) {
    test::DnsResponder dns(AlphaOnly());
    test::SmtpSink sink({"nobody@alpha.test"});
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) { ToSink(cmd, sink); };
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.host.lists[slCc] = {"carl@alpha.test|carl@alpha.test"};
    f.host.lists[slBcc] = {"Dee|dee@alpha.test"};
    f.settings.LogToDisk = true;
    f.host.onStatusPage = [&] { EXPECT_FALSE(f.host.controlsEnabled); };

    ASSERT_TRUE(f.Send());

    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(f.host.log);
    EXPECT_EQ(messages[0].from, "ann@zelva.test");
    EXPECT_EQ(messages[0].recipients, (Strings{"bob@alpha.test", "carl@alpha.test",
                                               "dee@alpha.test"}));
    EXPECT_NE(messages[0].data.find("Subject: Quarterly figures"), std::string::npos);
    EXPECT_EQ(messages[0].data.find("dee@alpha.test"), std::string::npos) << "no Bcc header";
    EXPECT_EQ(f.host.calls,
              (Strings{"lock", "status page", "finish", "sent notice", "composer", "unlock"}));
    EXPECT_TRUE(f.host.finish.ClearRecipients);
    EXPECT_TRUE(f.host.lists[slTo].empty());
    EXPECT_EQ(f.status.Mode(), kModeSent);
    EXPECT_EQ(f.status.Counter(TSendCounter::RecipientsTotal), 3);
    EXPECT_EQ(f.status.Counter(TSendCounter::RecipientsErrors), 0);
    EXPECT_EQ(f.host.log.front(), "(ZelvaPost)Preparing Mail Headers");
    EXPECT_FALSE(f.controller.Running());

    // The disk log holds the session header and the same entries.
    const std::string disk = ReadWholeFile(f.dir / "ZelvaLog.txt");
    EXPECT_EQ(disk.rfind("(ZelvaPost Log File)\r\n", 0), 0u);
    EXPECT_NE(disk.find("TO: Bob\r\n"), std::string::npos);
    EXPECT_NE(disk.find("]" + f.host.log.back() + "\r\n"), std::string::npos);
}

// Three domains over three sessions at once: every session's SMTP client reaches the window.
// The status bar follows the latest step of any session, the progress display follows the bytes
// of the whole run (so it passes through figures between nothing and all, where a display
// of each transfer would jump to full at the first one), and the page shows the domains the
// sessions deliver to.
TEST(SendController, SeveralSessionsShowTheirStepsAndTheRunsProgress) {
    test::DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        if (q.name == "alpha.test" || q.name == "beta.test" || q.name == "gamma.test")
            return DnsReply(q).MX(10, "127.0.0.1").Build();
        return DnsReply(q).RCode(3).Build();
    });
    test::SmtpSink sink;
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) { ToSink(cmd, sink); };
    f.settings.Send.Sessions = 3;
    f.host.lists[slTo] = {"Bob|bob@alpha.test", "Bea|bea@beta.test", "Gil|gil@gamma.test"};
    std::vector<int> percents;
    std::set<std::string> domains;
    f.status.Changed = [&] {
        const int p = f.status.Progress().Percent();
        if (percents.empty() || percents.back() != p) percents.push_back(p);
        domains.insert(f.status.Domain());
    };

    ASSERT_TRUE(f.Send());

    ASSERT_EQ(sink.Messages().size(), 3u) << ::testing::PrintToString(f.host.log);
    EXPECT_TRUE(f.status.WholeRun());
    const Strings& bar = f.host.statusBar;
    for (const char* step : {"  OPENING CONNECTION...", "  SENDING MESSAGE...",
                             "  CONNECTION CLOSED..."})
        EXPECT_EQ(std::count(bar.begin(), bar.end(), step), 3) << step << " once a session";
    ASSERT_GE(bar.size(), 2u);
    EXPECT_EQ(bar[bar.size() - 2], "  CONNECTION CLOSED...") << "the latest step before the end";
    EXPECT_EQ(bar.back(), kReady);
    EXPECT_EQ(f.status.Progress().Cells(), TSendProgress::kCells);
    EXPECT_EQ(f.status.Progress().Spoken(), "100 percent sent");
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; }))
        << ::testing::PrintToString(percents);
    for (const char* d : {"alpha.test", "beta.test", "gamma.test"})
        EXPECT_EQ(domains.count(d), 1u) << d << " shown while its session ran";
    EXPECT_EQ(f.status.Run().BytesSent(), f.status.Run().BytesToSend());
}

TEST(SendController, UnsentRowsKeepEverythingAndShowTheErrors) {
    test::DnsResponder dns(AlphaOnly());
    test::SmtpSink sink({"nobody@alpha.test"});
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) { ToSink(cmd, sink); };
    f.host.lists[slTo] = {"Bob|bob@alpha.test", "Nobody|nobody@alpha.test"};
    f.host.lists[slCc] = {"x@nosuch.test|x@nosuch.test"};
    f.settings.Finish.AutoClose = true;

    ASSERT_TRUE(f.Send());

    EXPECT_EQ(f.host.calls,
              (Strings{"lock", "status page", "finish", "send errors", "composer", "unlock",
                       "close"}));
    EXPECT_FALSE(f.host.finish.ClearRecipients);
    EXPECT_FALSE(f.host.finish.ClearBody);
    EXPECT_EQ(f.status.Mode(), kModeErrors);
    ASSERT_EQ(f.host.shownUnsent.size(), 2u);
    // Each unsent row says why: the server's refusal, or the missing domain.
    const auto find = [&](const std::string& address) -> const TUnsentRow* {
        for (const auto& row : f.host.shownUnsent)
            if (row.Row.find(address) != std::string::npos) return &row;
        return nullptr;
    };
    const TUnsentRow* nobody = find("nobody@alpha.test");
    const TUnsentRow* nosuch = find("x@nosuch.test");
    ASSERT_TRUE(nobody && nosuch);
    EXPECT_EQ(nobody->Row, "Nobody|nobody@alpha.test");
    EXPECT_EQ(nobody->Class, TFailClass::Rejected);
    EXPECT_NE(nobody->Reason.find("550"), std::string::npos) << nobody->Reason;
    EXPECT_EQ(nosuch->Class, TFailClass::Rejected);
    EXPECT_FALSE(nosuch->Reason.empty());
    // Exchangers were reached: nothing is said about the whole send.
    EXPECT_EQ(f.host.shownNotice, "");
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients, Strings{"bob@alpha.test"});
}

// No exchanger of any domain takes a connection (each refuses it, as a network that blocks
// port 25 may): the send-errors window shows the blocked-port notice above the rows, whose
// reasons say "port 25 blocked" once the run has found it.
TEST(SendController, ABlockedPort25IsNamedInTheSendErrorsWindow) {
    test::DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).MX(10, "127.0.0.1").Build();  // every domain: loopback
    });
    // A bound socket that does not listen: every connection to its port is refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&at), &size), 0);
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) {
        cmd.Smtp().ServiceName = "zp-test-sink";
        cmd.Smtp().DefaultPort = ntohs(at.sin_port);
        cmd.Smtp().SetTimeOut(10);
    };
    f.host.lists[slTo] = {"A|a@alpha.test", "B|b@beta.test", "C|c@gamma.test", "D|d@delta.test"};
    ASSERT_TRUE(f.Send());
    ::close(closed);

    EXPECT_EQ(f.host.calls,
              (Strings{"lock", "status page", "finish", "send errors", "composer", "unlock"}));
    EXPECT_EQ(f.host.shownNotice, TSendJob::kPortBlockedNotice);
    ASSERT_EQ(f.host.shownUnsent.size(), 4u);
    for (const auto& row : f.host.shownUnsent) EXPECT_EQ(row.Class, TFailClass::Deferred) << row.Row;
    EXPECT_EQ(f.host.shownUnsent.back().Row, "D|d@delta.test");
    EXPECT_EQ(f.host.shownUnsent.back().Reason, "port 25 blocked");
}

TEST(SendController, ChecksStopBeforeAnything) {
    Fixture f(1);
    f.Send();  // no To row
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("E:") + kNoToAddress});
    EXPECT_EQ(f.host.calls, Strings{"To editor"});

    f.prompts.Shown.clear();
    f.host.calls.clear();
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.host.subject = kSubjectPlaceholder;
    f.prompts.Default = false;
    EXPECT_FALSE(f.Send());
    EXPECT_EQ(f.host.calls, Strings{"focus subject"});
    EXPECT_FALSE(f.host.busy.Busy());
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);
}

TEST(SendController, NoNameServerAndUnreadableAttachment) {
    Fixture f(1);
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.settings.Send.NameServer1 = "not-dotted";
    f.settings.Send.NameServer2 = "not-dotted-either";
    f.settings.Send.NameServer1LastFound = "NONE";
    f.settings.Send.NameServer2LastFound = "";
    f.Send();
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("E:") + kCannotResolveNameServers});
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);

    // An attachment removed before the send: a clear message, nothing sent, lists kept.
    f.prompts.Shown.clear();
    f.host.calls.clear();
    f.host.request.Attachments = {(f.dir / "gone.pdf").string()};
    f.Send();
    ASSERT_EQ(f.prompts.Shown.size(), 1u);
    EXPECT_EQ(f.prompts.Shown[0].rfind("E:", 0), 0u);
    EXPECT_NE(f.prompts.Shown[0].find("gone.pdf"), std::string::npos) << f.prompts.Shown[0];
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);
}

// Relay settings that would send the password unencrypted: the reason is shown and logged,
// nothing is sent, the lists stay and the run is over.
TEST(SendController, RelayRefusedShowsItsReason) {
    Fixture f(1);
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.settings.Send.Relay.Enabled = true;
    f.settings.Send.Relay.Host = "smtp.example.test";
    f.settings.Send.Relay.Port = 25;
    f.settings.Send.Relay.Security = TRelaySecurity::None;
    f.settings.Send.Relay.UserName = "joe";
    f.Send();
    const std::string reason = RelayProblemText(TRelayProblem::UserWithoutTls);
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(f.prompts.Shown, Strings{"E:" + reason});
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);
    EXPECT_FALSE(f.host.busy.Busy());
}

TEST(SendController, TheWindowThreadNeverWaitsAndCancelStopsTheRun) {
    // The name server never answers. The press returns at once with the send under way on its
    // own thread; "Cancel Send" from the window's thread stops it in the middle of the query.
    test::DnsResponder dns([](const DnsQuery&) { return std::optional<std::string>(); });
    Fixture f(dns.Port());
    f.settings.Send.DnsTimeOut = 30;
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.host.lists[slBcc] = {"Dee|dee@beta.test"};
    ASSERT_TRUE(f.controller.SendButtonClick(f.settings));
    EXPECT_TRUE(f.controller.Running());
    EXPECT_TRUE(f.host.busy.Sending());
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page"}));
    // Once the run is looking up the domain, the user cancels.
    f.host.queue.RunUntil([&] {
        return std::any_of(f.host.log.begin(), f.host.log.end(), [](const std::string& e) {
            return e.find("Starting SMTP server - Verifying connection...") != std::string::npos;
        });
    });
    EXPECT_TRUE(f.controller.Running());
    f.controller.CancelSendBtnClick();
    f.host.queue.RunUntil([&] { return !f.controller.Running(); });
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("I:") + kSendCanceled});
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo], Strings{"Bob|bob@alpha.test"});
    EXPECT_EQ(f.host.lists[slBcc], Strings{"Dee|dee@beta.test"});
    EXPECT_FALSE(f.host.busy.Busy());
}

TEST(SendController, TheNoContactQuestionIsAskedOnTheWindowThread) {
    test::DnsResponder dns([](const DnsQuery&) { return std::optional<std::string>(); });
    Fixture f(dns.Port());
    f.settings.Send.DnsTimeOut = 1;
    f.settings.Send.DnsRetry = 0;
    f.settings.Send.DnsWarn = true;
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    ASSERT_TRUE(f.Send());
    EXPECT_EQ(f.noContact.asked, 1);
    EXPECT_EQ(f.noContact.askedOn, std::this_thread::get_id());
    // Cancel was the answer: the row stays.
    EXPECT_EQ(f.host.lists[slTo], Strings{"Bob|bob@alpha.test"});
}

TEST(SendController, OnlyTheRowsTheRunConsumedLeaveTheLists) {
    test::DnsResponder dns(AlphaOnly());
    test::SmtpSink sink({"nobody@alpha.test"});
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) { ToSink(cmd, sink); };
    f.host.lists[slTo] = {"Bob|bob@alpha.test", "Nobody|nobody@alpha.test"};
    // The user answers the no-subject question after adding a Cc row: it goes with the send.
    f.host.subject = kSubjectPlaceholder;
    f.host.subjectEntered = false;
    struct AddingPrompts : test::RecordingPrompts {
        RecordingHost* host = nullptr;
        bool Ask(const std::string& text) override {
            host->lists[slCc].push_back("Cy|cy@alpha.test");
            return RecordingPrompts::Ask(text);
        }
    } prompts;
    prompts.host = &f.host;
    TSendController controller(f.host, f.status, prompts, f.noContact, f.dir / "log.txt");
    controller.HostLookup = DottedOnly;
    controller.OnPrepareCommand = f.controller.OnPrepareCommand;
    ASSERT_TRUE(controller.SendButtonClick(f.settings));
    // A row that reaches the list while the run goes on (a mail link is one) is not the run's.
    f.host.lists[slTo].push_back("Eve|eve@alpha.test");
    f.host.queue.RunUntil([&] { return !controller.Running(); });

    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients, (Strings{"bob@alpha.test", "cy@alpha.test"}));
    // A row stayed unsent, so nothing is cleared: the run's rows leave, Eve stays.
    EXPECT_EQ(f.host.lists[slTo], Strings{"Eve|eve@alpha.test"});
    EXPECT_TRUE(f.host.lists[slCc].empty());
}

TEST(SendController, RemoveConsumedRows) {
    struct Case {
        const char* name;
        Strings live, taken, left, expected;
    };
    const Case cases[] = {
        {"all consumed", {"a", "b"}, {"a", "b"}, {}, {}},
        {"given back stay", {"a", "b", "c"}, {"a", "b", "c"}, {"b", "c"}, {"b", "c"}},
        {"added later stay", {"a", "x", "b"}, {"a", "b"}, {}, {"x"}},
        {"a duplicate consumed once", {"a", "a", "b"}, {"a", "a", "b"}, {"a"}, {"a"}},
        {"removed meanwhile: nothing else goes", {"b"}, {"a", "b"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strings live = c.live;
        RemoveConsumedRows(live, c.taken, c.left);
        EXPECT_EQ(live, c.expected);
    }
}

}  // namespace
}  // namespace zp::gui
