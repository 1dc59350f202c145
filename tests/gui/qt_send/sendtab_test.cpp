// "Send Message" in the real main window (offscreen): a send to a loopback name server and a
// lenient SMTP sink, the status page while it runs, the return to the composer, and Cancel
// while a slow exchanger holds the session.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <set>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "addresses/AddressBookForm.h"
#include "common/AppContext.h"
#include "common/LedLabel.h"
#include "core/mail/msmsg.h"
#include "core/net/hostlookup.h"
#include "core/util/pump.h"
#include "data_home.h"
#include "dns_responder.h"
#include "recording_prompts.h"
#include "send/ComposerPage.h"
#include "send/InstallSendTab.h"
#include "send/SendStatusPage.h"
#include "send/SendTab.h"
#include "shell/ZelvaPostmain.h"
#include "smtp_sink.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;

namespace {

struct Fixture {
    test::DataHome home;
    test::DnsResponder dns{[](const test::DnsQuery& q) -> std::optional<std::string> {
        if (q.name == "alpha.test" || q.name == "beta.test" || q.name == "gamma.test")
            return test::DnsReply(q).MX(10, "127.0.0.1").Build();
        return test::DnsReply(q).RCode(3).Build();
    }};
    std::unique_ptr<TAppContext> context;
    std::unique_ptr<TZelvaPostForm> form;
    TComposerPage* page = nullptr;
    TSendTab* tab = nullptr;
    test::RecordingPrompts prompts;

    explicit Fixture(test::SmtpSink& sink) {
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
    // Presses "Send Message"; the window's event loop runs until the send's end is applied.
    void send() {
        tab->SendButtonClick();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !tab->controller().Running(); }, 60000));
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
    f.send();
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
    EXPECT_EQ(f.tab->statusPage()->counter(TSendCounter::RecipientsProcessed)->text(), "2");
}

// A send to three domains over several sessions at once (the default): the progress cells
// in the status bar light up as the run goes, the status bar shows the sessions' steps, and
// the page shows a session's domain. Under Xvfb with ZP_SCREENSHOT_DIR set, the window is
// taken while the cells show part of the run.
TEST(SendTab, SeveralSessionsMoveTheProgressCells) {
    test::SmtpSink sink;
    Fixture f(sink);
    ASSERT_GT(f.context->values.SendSessions, 1);
    f.compose({"Bob|bob@alpha.test", "Bea|bea@beta.test", "Gil|gil@gamma.test"});
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 13 + i / 512) & 0xFF);
    const auto attachment = f.home.Data().parent_path() / "figures.bin";
    test::WriteFile(attachment, bytes);
    ASSERT_TRUE(f.page->AddAttachment(QString::fromStdString(attachment.string())));
    TProgressCells* cells = f.tab->statusPage()->SendPercLED;
    QLabel* domain = f.tab->statusPage()->Stat_Domain_Name;
    std::set<int> litCounts;
    std::set<QString> statusTexts, domains;
    bool shot = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!f.tab->controller().Running()) return;
        litCounts.insert(cells->cells());
        statusTexts.insert(f.form->statusText());
        domains.insert(domain->text());
        const QString dir = qEnvironmentVariable("ZP_SCREENSHOT_DIR");
        if (!shot && !dir.isEmpty() && cells->cells() > 0 && cells->cells() < 7 &&
            domain->text() != "N/A") {
            shot = f.form->grab().save(dir + "/send-progress-sessions.png");
        }
    });
    probe.start(0);
    f.send();
    probe.stop();

    ASSERT_EQ(sink.Messages().size(), 3u);
    EXPECT_TRUE(std::any_of(litCounts.begin(), litCounts.end(), [](int n) { return n > 0 && n < 7; }))
        << "the cells passed through part of the run";
    EXPECT_EQ(statusTexts.count("  SENDING MESSAGE..."), 1u);
    EXPECT_TRUE(domains.count("alpha.test") + domains.count("beta.test") +
                    domains.count("gamma.test") > 0);
    if (!qEnvironmentVariableIsEmpty("ZP_SCREENSHOT_DIR")) EXPECT_TRUE(shot);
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
    f.send();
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

TEST(SendTab, ToRowsAddedInTheEditorAfterTheEmptyToErrorStay) {
    test::SmtpSink sink;
    Fixture f(sink);
    f.compose({});
    // The error box is answered; in the To editor that opens next the user adds Bob.
    bool edited = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto* book = qobject_cast<TAddressBookForm*>(modal)) {
            book->data().To().Assign({"Bob|bob@alpha.test"});
            book->listsChanged();
            edited = true;
        }
        modal->close();
    });
    user.start(20);
    f.tab->SendButtonClick();
    user.stop();
    ASSERT_TRUE(edited);
    EXPECT_FALSE(f.tab->controller().Running());
    EXPECT_EQ(f.page->addressBook().data().To().Texts(),
              std::vector<std::string>{"Bob|bob@alpha.test"});
    // And the next Send takes him.
    f.send();
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients, std::vector<std::string>{"bob@alpha.test"});
}

TEST(SendTab, CloseLinkAndAddressBookDuringASlowSendWhichStillDelivers) {
    // The exchanger greets after a second: the send is under way all that time.
    test::SmtpSink sink({}, std::chrono::seconds(1));
    Fixture f(sink);
    f.compose({"Bob|bob@alpha.test"});
    f.tab->SendButtonClick();
    ASSERT_TRUE(f.tab->controller().Running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sink.Sessions() > 0; }, 20000));
    ASSERT_TRUE(f.tab->controller().Running());

    // Closing asks once, without holding the send up; No keeps the window and the send.
    EXPECT_FALSE(f.form->close());
    EXPECT_FALSE(f.form->close());
    const auto boxes = f.form->findChildren<QMessageBox*>("CancelAndCloseBox");
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->text(), kCancelAndCloseQuestion);
    boxes[0]->button(QMessageBox::No)->click();

    // A mail link from a second copy waits for the end of the send.
    f.context->ini.SetLastParamStr("dee@alpha.test");
    f.form->HandOffMessage();
    EXPECT_EQ(f.page->addressBook().data().To().Texts(),
              std::vector<std::string>{"Bob|bob@alpha.test"});

    // The address book cannot be opened (Ctrl+O and the menu item are off).
    EXPECT_FALSE(f.form->ViewMnu_AddressBook->isEnabled());
    f.form->ViewMnu_AddressBook->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Switching tabs is refused with the box, and the tab does not change.
    int changes = 0;
    QObject::connect(f.form->tabs(), &QTabWidget::currentChanged, [&] { ++changes; });
    QTabBar* bar = f.form->tabs()->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    EXPECT_EQ(f.form->shownTab(), TMainTab::Send);
    EXPECT_EQ(changes, 0);
    const auto refused = f.form->findChildren<QMessageBox*>("TransferInProgressBox");
    ASSERT_EQ(refused.size(), 1);
    refused[0]->close();

    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.tab->controller().Running(); }, 60000));
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].recipients, std::vector<std::string>{"bob@alpha.test"});
    // After the send (which cleared its lists) the kept link is applied.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return f.page->addressBook().data().To().Texts() ==
                   std::vector<std::string>{"dee@alpha.test|dee@alpha.test"};
        },
        5000))
        << ::testing::PrintToString(f.page->addressBook().data().To().Texts());
    EXPECT_TRUE(f.form->isVisible());
}
