// The Send Accounts window's DKIM controls: "Create DKIM Key" shows the record with its Copy
// button, and "Check Sender Domain" runs off the window's thread and reports through a queued
// event.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <future>
#include <thread>

#include "recording_prompts.h"
#include "send/AccountsForms.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

// Processes events until `done` holds (bounded, so a fault cannot hang the run).
template <typename F>
bool Until(F done) {
    // The steady clock does not follow changes of the system time, so the 30 seconds stay 30
    // seconds. The limit is looked at between event passes; a handler that blocks is not cut
    // short.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before anything is processed, so one that already holds returns true
    // without running a single event.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The handlers are called directly and the window's public controls are read afterwards. One
// window goes through three states in order: no record yet, a record made and copied, then a
// second request that is declined.
TEST(AccountsDkimWindow, CreateKeyShowsTheRecordAndCopiesIt) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    TAccounts win(store);
    test::RecordingPrompts prompts;
    win.setPrompts(&prompts);
    // Set before the key is made, so that the key lands in the test's temporary folder.
    win.DkimFolder = dir / "DKIM";
    win.show();
    QApplication::processEvents();
    EXPECT_EQ(win.CreateDkimKeyBtn->text(), "Create DKIM Key");
    EXPECT_EQ(win.CheckDomainBtn->text(), "Check Sender Domain");
    EXPECT_EQ(win.CopyRecordBtn->text(), "Copy");
    EXPECT_FALSE(win.CopyRecordBtn->isEnabled());
    EXPECT_EQ(win.RecordValueEdit->accessibleName(), "DKIM Record (TXT):");
    EXPECT_EQ(win.CheckResultEdit->accessibleName(), "Sender Domain Check:");

    win.DkimKeyTypeBox->setCurrentIndex(1);  // Ed25519
    win.selectRow(0);
    win.CreateDkimKeyBtnClick();
    // The streamed front() is evaluated only when the expectation fails, that is when Shown has an
    // entry, so an empty list is never read.
    EXPECT_TRUE(prompts.Shown.empty()) << prompts.Shown.front();
    EXPECT_EQ(win.RecordNameEdit->text(), "zelvapost._domainkey.example.test");
    const QString value = win.RecordValueEdit->toPlainText();
    EXPECT_TRUE(value.startsWith("v=DKIM1; k=ed25519; p=")) << value.toStdString();
    // The record is worked out again from the key file the account now names. Equal texts show
    // that the key was written to disk, that the account points to it, and that the window shows
    // that very key.
    EXPECT_EQ(value.toStdString(),
              TDkimKey::FromFile(store.Accounts.AccountAt(0).Dkim.KeyFile).DnsRecord());
    ASSERT_TRUE(win.CopyRecordBtn->isEnabled());
    win.CopyRecordBtnClick();
    EXPECT_EQ(QApplication::clipboard()->text(), value);

    // A second key for an account that signs already is asked for first; No keeps the first.
    prompts.Answers = {false};
    win.CreateDkimKeyBtnClick();
    ASSERT_EQ(prompts.Shown.size(), 1u);
    EXPECT_TRUE(prompts.Shown[0].starts_with("Q:This account signs with ")) << prompts.Shown[0];
}

// The real lookup is replaced by a function that waits for the test's signal. This holds the check
// half-way for as long as needed, so the busy state can be examined without a race or a network.
TEST(AccountsDkimWindow, CheckRunsOffTheWindowThreadAndReportsThroughTheQueue) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    TAccounts win(store);
    test::RecordingPrompts prompts;
    win.setPrompts(&prompts);
    win.NameServer = "ns.example.test";
    win.NameServerPort = 5353;
    win.NameServerTimeOut = 7;
    std::promise<void> release;
    // A shared future can be copied into the lambda's capture; a plain std::future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    std::thread::id ranOn;
    TDomainCheckRequest seen;
    // ranOn and seen are written on the checking thread. The test reads them only after checking()
    // has turned false, so the two threads do not use them at the same time.
    win.domainCheck = [&ranOn, &seen, released](const TDomainCheckRequest& r) {
        ranOn = std::this_thread::get_id();
        seen = r;
        released.wait();  // the window goes on meanwhile
        return std::string("Warning: No SPF record (v=spf1) at example.test.");
    };
    win.show();
    QApplication::processEvents();
    win.selectRow(0);
    win.CheckDomainBtnClick();
    // Reaching this line is a test in itself: if the check ran on the window's thread, the click
    // would wait for a signal that is given only further down.
    EXPECT_TRUE(win.checking());
    EXPECT_FALSE(win.CheckDomainBtn->isEnabled());
    EXPECT_EQ(win.CheckResultEdit->toPlainText(), "Checking example.test ...");
    QApplication::processEvents();  // the window's thread is free while the check waits
    EXPECT_TRUE(win.checking());
    release.set_value();
    // The result arrives as a queued event, so the end of the worker alone changes nothing in the
    // window; events must be processed until checking() turns false.
    ASSERT_TRUE(Until([&win] { return !win.checking(); }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(seen.Domain, "example.test");
    EXPECT_EQ(seen.NameServer, "ns.example.test");
    EXPECT_EQ(seen.Port, 5353);
    EXPECT_EQ(seen.TimeOut, 7);
    EXPECT_TRUE(win.CheckDomainBtn->isEnabled());
    EXPECT_EQ(win.CheckResultEdit->toPlainText(),
              "Warning: No SPF record (v=spf1) at example.test.");
}

TEST(AccountsDkimWindow, TheAccountDialogCarriesTheDkimFields) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    test::RecordingPrompts prompts;
    TAddNewAct dlg(store.Accounts, 0, prompts);
    dlg.setInput({"Me", "Me", "me@example.test", {"/k.pem", "", "example.test"}});
    dlg.AddBtnClick();
    // The whole list is compared, so exactly one message has come up. The refused dialog keeps its
    // fields, and adding the selector alone is enough for the next click.
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{"E:A DKIM key file needs a selector!"});
    dlg.DkimSelectorEdit->setText("sel");
    dlg.AddBtnClick();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ(dlg.input().Dkim, (TAccountDkim{"/k.pem", "sel", "example.test"}));
}

}  // namespace
}  // namespace zp::gui
