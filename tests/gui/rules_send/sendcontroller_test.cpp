// The "Send Message" command over the real send command: a loopback name server, a lenient
// SMTP sink for the exchanger, and a recording host in place of the window.
#include "send/rules/SendController.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dns_responder.h"
#include "net/hostlookup.h"
#include "recording_prompts.h"
#include "smtp_sink.h"
#include "tempdir.h"
#include "util/atomic_file.h"
#include "util/pump.h"

namespace zp::gui {
namespace {

using test::DnsQuery;
using test::DnsReply;
using Strings = std::vector<std::string>;

struct RecordingHost : TSendHost {
    TSendJob::TRows lists[3];
    std::string subject = "Quarterly figures";
    bool subjectEntered = true;
    TSendRequest request;
    Strings calls;  // window operations, in order
    Strings log;
    TFinishActions finish;
    TSendJob::TRows shownUnsent;
    bool controlsEnabled = true;
    bool statusPage = false;
    std::function<void()> onStatusPage;

    TSendJob::TRows& Rows(TSendList l) override { return lists[l]; }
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
    void SetStatusBar(const std::string&) override {}
    void ClearLog() override { log.clear(); }
    void AddLogEntry(TLogKind kind, const std::string& text) override {
        log.push_back(EntryText(kind, text));
    }
    void ApplyFinish(const TFinishActions& a) override {
        finish = a;
        if (a.ClearRecipients)
            for (auto& l : lists) l.clear();
        calls.push_back("finish");
    }
    void ShowSentNotice() override { calls.push_back("sent notice"); }
    void ShowSendErrors(const TSendJob::TRows& unsent) override {
        shownUnsent = unsent;
        calls.push_back("send errors");
    }
    void RefreshRecipientFields() override {}
    void CloseMainWindow() override { calls.push_back("close"); }
};

struct AnswerCancel : TNoContactPrompt {
    int asked = 0;
    TNoContactAnswer AskNoContact() override {
        ++asked;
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

    ASSERT_TRUE(f.controller.SendButtonClick(f.settings));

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

TEST(SendController, UnsentRowsKeepEverythingAndShowTheErrors) {
    test::DnsResponder dns(AlphaOnly());
    test::SmtpSink sink({"nobody@alpha.test"});
    Fixture f(dns.Port());
    f.controller.OnPrepareCommand = [&](TSendCommand& cmd) { ToSink(cmd, sink); };
    f.host.lists[slTo] = {"Bob|bob@alpha.test", "Nobody|nobody@alpha.test"};
    f.host.lists[slCc] = {"x@nosuch.test|x@nosuch.test"};
    f.settings.Finish.AutoClose = true;

    ASSERT_TRUE(f.controller.SendButtonClick(f.settings));

    EXPECT_EQ(f.host.calls,
              (Strings{"lock", "status page", "finish", "send errors", "composer", "unlock",
                       "close"}));
    EXPECT_FALSE(f.host.finish.ClearRecipients);
    EXPECT_FALSE(f.host.finish.ClearBody);
    EXPECT_EQ(f.status.Mode(), kModeErrors);
    ASSERT_EQ(f.host.shownUnsent.size(), 2u);
    const auto has = [&](const std::string& address) {
        return std::any_of(f.host.shownUnsent.begin(), f.host.shownUnsent.end(),
                           [&](const std::string& row) {
                               return row.find(address) != std::string::npos;
                           });
    };
    EXPECT_TRUE(has("nobody@alpha.test"));
    EXPECT_TRUE(has("x@nosuch.test"));
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients, Strings{"bob@alpha.test"});
}

TEST(SendController, ChecksStopBeforeAnything) {
    Fixture f(1);
    f.controller.SendButtonClick(f.settings);  // no To row
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("E:") + kNoToAddress});
    EXPECT_EQ(f.host.calls, Strings{"To editor"});

    f.prompts.Shown.clear();
    f.host.calls.clear();
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.host.subject = kSubjectPlaceholder;
    f.prompts.Default = false;
    EXPECT_FALSE(f.controller.SendButtonClick(f.settings));
    EXPECT_EQ(f.host.calls, Strings{"focus subject"});
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);
}

TEST(SendController, NoNameServerAndUnreadableAttachment) {
    Fixture f(1);
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.settings.Send.NameServer1 = "not-dotted";
    f.settings.Send.NameServer2 = "not-dotted-either";
    f.settings.Send.NameServer1LastFound = "NONE";
    f.settings.Send.NameServer2LastFound = "";
    f.controller.SendButtonClick(f.settings);
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("E:") + kCannotResolveNameServers});
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);

    // An attachment removed before the send: a clear message, nothing sent, lists kept.
    f.prompts.Shown.clear();
    f.host.calls.clear();
    f.host.request.Attachments = {(f.dir / "gone.pdf").string()};
    f.controller.SendButtonClick(f.settings);
    ASSERT_EQ(f.prompts.Shown.size(), 1u);
    EXPECT_EQ(f.prompts.Shown[0].rfind("E:", 0), 0u);
    EXPECT_NE(f.prompts.Shown[0].find("gone.pdf"), std::string::npos) << f.prompts.Shown[0];
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo].size(), 1u);
}

TEST(SendController, CancelFromThePumpKeepsTheRows) {
    // The name server never answers; the user presses "Cancel Send" while the query waits.
    test::DnsResponder dns([](const DnsQuery&) { return std::optional<std::string>(); });
    Fixture f(dns.Port());
    f.settings.Send.DnsTimeOut = 30;
    f.host.lists[slTo] = {"Bob|bob@alpha.test"};
    f.host.lists[slBcc] = {"Dee|dee@beta.test"};
    int pumps = 0;
    const PumpHook old = SetPumpHook([&] {
        if (++pumps == 3) f.controller.CancelSendBtnClick();
    });
    f.controller.SendButtonClick(f.settings);
    SetPumpHook(old);
    EXPECT_EQ(f.prompts.Shown, Strings{std::string("I:") + kSendCanceled});
    EXPECT_EQ(f.host.calls, (Strings{"lock", "status page", "composer", "unlock"}));
    EXPECT_EQ(f.host.lists[slTo], Strings{"Bob|bob@alpha.test"});
    EXPECT_EQ(f.host.lists[slBcc], Strings{"Dee|dee@beta.test"});
    EXPECT_FALSE(f.controller.Running());
}

}  // namespace
}  // namespace zp::gui
