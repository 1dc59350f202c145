// "Send Message" in the real main window (offscreen): a send to a loopback name server and a
// lenient SMTP sink, the status page while it runs, the return to the composer, and Cancel
// while a slow exchanger holds the session.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLCDNumber>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "addresses/AddressBookForm.h"
#include "app/AppContext.h"
#include "app/ZelvaPostmain.h"
#include "data_home.h"
#include "dns_responder.h"
#include "mail/msmsg.h"
#include "net/hostlookup.h"
#include "recording_prompts.h"
#include "send/ComposerPage.h"
#include "send/InstallSendTab.h"
#include "send/SendStatusPage.h"
#include "send/SendTab.h"
#include "smtp_sink.h"
#include "tempdir.h"
#include "util/pump.h"

using namespace zp;
using namespace zp::gui;

namespace {

struct Fixture {
    test::DataHome home;
    test::DnsResponder dns{[](const test::DnsQuery& q) -> std::optional<std::string> {
        if (q.name == "alpha.test") return test::DnsReply(q).MX(10, "127.0.0.1").Build();
        return test::DnsReply(q).RCode(3).Build();
    }};
    std::unique_ptr<TAppContext> context;
    std::unique_ptr<TZelvaPostForm> form;
    TComposerPage* page = nullptr;
    TSendTab* tab = nullptr;
    test::RecordingPrompts prompts;
    PumpHook oldPump;

    explicit Fixture(test::SmtpSink& sink) {
        oldPump = SetPumpHook([] { QCoreApplication::processEvents(); });
        context = std::make_unique<TAppContext>();
        context->ini.SetName("Ann Lee");
        context->ini.SetEmail("ann@zelva.test");
        context->ini.SetDNSNameServer("127.0.0.1");
        context->ini.SetDNSNameServer2("127.0.0.1");
        context->ini.SetDNSServerPort(dns.Port());
        context->ini.SetNotify(false);
        context->ini.SetDNSWarn(false);
        context->reload();
        form = std::make_unique<TZelvaPostForm>();
        page = installSendTab(*form, *context);
        page->setPrompts(&prompts);
        tab = installSendRun(*form, *context, *page);
        tab->controller().HostLookup = [](const std::string& name, std::string& address) {
            if (!IsDottedAddress(name)) return false;
            address = name;
            return true;
        };
        const std::uint16_t port = sink.Port();
        tab->controller().OnPrepareCommand = [port](TSendCommand& cmd) {
            cmd.Smtp().ServiceName = "zp-test-sink";  // not in /etc/services: DefaultPort
            cmd.Smtp().DefaultPort = port;
            cmd.Smtp().SetTimeOut(10);
        };
        form->resize(760, 620);
        form->show();
        QApplication::processEvents();
    }
    ~Fixture() {
        form->busy().SetSending(false);
        SetPumpHook(oldPump);
    }

    void compose(std::vector<std::string> to) {
        page->addressBook().data().To().Assign(to);
        page->addressBook().listsChanged();
        page->RefreshRecipientFields();
        page->SetSubject("Quarterly figures");
        page->body()->setPlainText("The figures are attached.");
    }
};

}  // namespace

TEST(SendTab, SendsAndReturnsToTheComposer) {
    test::SmtpSink sink;
    Fixture f(sink);
    f.compose({"Bob|bob@alpha.test", "carl@alpha.test|carl@alpha.test"});
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const auto attachment = f.home.Data().parent_path() / "figures.bin";
    test::WriteFile(attachment, bytes);
    ASSERT_TRUE(f.page->AddAttachment(QString::fromStdString(attachment.string())));
    EXPECT_EQ(f.page->toField()->text(), "Bob (+ 1 MORE)");
    bool sawStatusPage = false, sendLocked = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (f.tab->controller().Running()) {
            sawStatusPage |= f.tab->statusPage()->isVisible();
            sendLocked |= !f.form->SysMnu_SendMail->isEnabled() && f.form->busy().Sending();
        }
    });
    probe.start(0);
    f.tab->SendButtonClick();
    probe.stop();

    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients,
              (std::vector<std::string>{"bob@alpha.test", "carl@alpha.test"}));
    // What the exchanger got decodes to the subject, the body and the attachment's bytes.
    const auto received = f.home.Data().parent_path() / "received.eml";
    test::WriteFile(received, sink.Messages()[0].data);
    TmsMessage message;
    message.LoadMessageFile(received.string());
    EXPECT_EQ(message.Subject(), "Quarterly figures");
    ASSERT_EQ(message.Attachments().Count(), 1);
    EXPECT_EQ(message.Attachments().Items(0).Content().Data(), bytes);
    EXPECT_TRUE(sawStatusPage);
    EXPECT_TRUE(sendLocked);
    EXPECT_TRUE(f.page->isVisible()) << "back to the composer";
    EXPECT_FALSE(f.tab->statusPage()->isVisible());
    EXPECT_TRUE(f.form->SysMnu_SendMail->isEnabled());
    EXPECT_FALSE(f.form->busy().Sending());
    EXPECT_EQ(f.form->statusText(), "  Ready...");
    // ClearSends and ClearText are on by default: lists, summaries and body are cleared.
    EXPECT_TRUE(f.page->addressBook().data().To().Empty());
    EXPECT_EQ(f.page->body()->toPlainText(), "");
    EXPECT_EQ(f.tab->statusPage()->counter(TSendCounter::RecipientsProcessed)->intValue(), 2);
}

TEST(SendTab, CancelWhileASlowExchangerHoldsTheSession) {
    test::SmtpSink sink({}, std::chrono::seconds(8));
    Fixture f(sink);
    f.compose({"Bob|bob@alpha.test"});
    // The user presses "Cancel Send" once the session is under way.
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
        if (sink.Sessions() > 0 && f.tab->statusPage()->isVisible()) {
            press.stop();
            f.tab->statusPage()->CancelSendBtn->click();
        }
    });
    press.start(20);
    // "Send has been canceled" is shown as a message box; answer it.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    closer.start(50);
    f.tab->SendButtonClick();
    closer.stop();
    // Without the cancel the sink would have greeted after its hold and taken the message.
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(f.page->addressBook().data().To().Texts(),
              std::vector<std::string>{"Bob|bob@alpha.test"});
    EXPECT_EQ(f.page->toField()->text(), "Bob");
    EXPECT_TRUE(f.page->isVisible());
}

TEST(SendTab, SendsWithTheDeliverySettings) {
    test::SmtpSink sink;
    Fixture f(sink);
    f.context->ini.SetHeloName("client.example.org");
    f.context->ini.SetSmtpDataTimeOut(900);
    f.context->ini.SetSmtpTls(0);
    f.context->ini.SetBucketSize(7);
    f.context->reload();
    const TSendRunSettings s = f.tab->RunSettings();
    EXPECT_EQ(s.Send.HeloName, "client.example.org");
    EXPECT_EQ(s.Send.SmtpDataTimeOut, 900);
    EXPECT_EQ(s.Send.SmtpTls, TSmtpTls::Off);
    EXPECT_EQ(s.Send.BucketSize, 7);
    EXPECT_EQ(s.Send.DnsPort, f.dns.Port());
    EXPECT_FALSE(s.Finish.Notify);
}
