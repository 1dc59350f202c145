// The settings dialog, the address update window and the setup wizard, wired to a real settings
// file and data folder (both temporary for the whole run).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <filesystem>
#include <functional>

#include "common/AppContext.h"
#include "core/settings/MiscProcs.h"
#include "data_home.h"
#include "recording_prompts.h"
#include "send/ComposerPage.h"
#include "send/InstallSendTab.h"
#include "settings/IPCheckForm.h"
#include "settings/NewSetupFrm.h"
#include "settings/SettingsFrm.h"
#include "shell/ZelvaPostmain.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

// Set before QApplication and the first QSettings, which keep the paths they first saw.
test::DataHome gHome;

// Runs `act` on the next modal window of type T once `ready` says so (polling the event loop).
template <class T>
void OnModal(std::function<bool(T*)> ready, std::function<void(T*)> act) {
    // The timer has no parent and outlives this call, since the window is expected only later.
    // Call OnModal before the step that opens the window: a modal window holds its caller until it
    // closes, so nothing after that step could arm the timer in time.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, ready, act] {
        // With no modal window up, or one of another type, the cast gives nullptr and this tick
        // does nothing; the next tick looks again.
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            if (ready(w)) {
                // Stop before acting: `act` may itself run an event loop, and a further tick there
                // would act a second time. deleteLater rather than delete, because this code is
                // running inside the timer's own signal and its captures live in that connection.
                timer->stop();
                timer->deleteLater();
                act(w);
            }
        }
    });
    // The ticks are delivered by whichever event loop is running, including the nested one of the
    // modal window, which is how `act` reaches a window whose caller is blocked.
    timer->start(10);
}

// EXIT of the address update window once its look-ups are done.
void ExitAddressUpdateWhenFinished() {
    // The click waits for finished(), as the button starts out hidden and the results are complete
    // only then. Closing the window lets the blocked Apply or OK call go on.
    OnModal<TIPCheckFrm>([](TIPCheckFrm* w) { return w->finished(); },
                         [](TIPCheckFrm* w) { w->OkBtn->click(); });
}

// Shared by all three suites below, which are aliases of it. Each test gets a new object, but the
// settings file and folder last for the whole run, so SetUp has to undo what earlier tests stored
// there.
struct Fixture : ::testing::Test {
    void SetUp() override {
        // Every test starts from the defaults plus a known pair of name servers.
        for (const TSettingDef& def : SettingsTable()) {
            // Goes through the backend by name, so every row of the table is covered without a
            // setter for each. Tests that expect an untouched value, such as "99" for BucketSize,
            // rely on the default written here.
            context.backend.WriteValue(kSettingsSection, def.Name, def.Default);
        }
        // A header or signature left by another test would be loaded into the dialog. Removing a
        // file that is not there is no error, so the first test passes here too.
        std::filesystem::remove(std::filesystem::path(ProgramDir()) / kHeaderTextFile);
        std::filesystem::remove(std::filesystem::path(ProgramDir()) / kSignatureTextFile);
        context.ini.SetDNSNameServer("one.example");
        context.ini.SetDNSNameServer2("two.example");
        // Has to follow the writes: the dialog and composer take their values from the working
        // copies in context.values, which would otherwise still hold what was there before.
        context.reload();
        TIPCheckFrm::TestLookup = [this](const std::string& name, std::string& address) {
            looked.push_back(name);
            if (name == "bad.example") return false;
            address = name == "one.example" ? "192.0.2.1" : "192.0.2.2";
            return true;
        };
    }
    // The hook is static and its lambda holds `this`; left in place it would point to a destroyed
    // fixture in the next test.
    void TearDown() override { TIPCheckFrm::TestLookup = nullptr; }

    // Reads the settings store and not context.values, so a test can tell what was stored from
    // what the running program uses.
    std::string Stored(const char* name) { return context.ini.ReadAsText(name); }

    TAppContext context;
    test::RecordingPrompts prompts;
    std::vector<std::string> looked;
};

using SettingsDialog = Fixture;

// Walks the whole dialog for names and limits. The double ampersand in " Logs && Completion" is
// Qt's way to show one literal "&" in a tab, and tabText returns it undoubled by nothing, so the
// expected text carries both.
TEST_F(SettingsDialog, PagesGroupsAndControlsAreNamed) {
    TSettingsForm form(context);
    EXPECT_EQ(form.windowTitle(), "ZelvaPost Settings");
    const QStringList tabs = {"General",  "Display", " Logs && Completion", "Header", "Signature",
                              "Spelling", "Send"};
    // An assertion that ends the test, because the loop below uses the same index for the list and
    // the pages.
    ASSERT_EQ(form.pages()->count(), tabs.size());
    // Pictures are saved only when this variable names a folder; otherwise the loop just checks
    // the tab texts.
    const QString dir = qEnvironmentVariable("ZP_SCREENSHOT_DIR");
    form.show();
    for (int i = 0; i < tabs.size(); ++i) {
        EXPECT_EQ(form.pages()->tabText(i), tabs[i]);
        form.pages()->setCurrentIndex(i);
        if (!dir.isEmpty()) {
            // Lets the page just made current be laid out and painted before it is grabbed.
            QApplication::processEvents();
            form.grab().save(dir + QString("/settings_%1.png").arg(i + 1));
        }
    }
    QStringList groups;
    for (auto* g : form.findChildren<QGroupBox*>()) groups << g->title();
    for (const char* t : {"DNS Name Server:", "Messages:", "Fonts:", "Log To Disk:",
                          "Send Completion:", "Header Text:", "Signature Text:",
                          "Default Dictionary Combinations:", "Max Send Bucket Size:"}) {
        EXPECT_TRUE(groups.contains(t)) << t;
    }
    // Every group has its help button; every control a name a screen reader can say.
    EXPECT_EQ(form.findChildren<QToolButton*>(QRegularExpression("HelpBtn$")).size(), 9);
    for (QWidget* w : form.findChildren<QWidget*>()) {
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QSpinBox*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QPlainTextEdit*>(w)) {
            // A spin box or combo box holds a line edit of its own as a child. The name belongs to
            // the outer control, so the inner edit is passed over here and on the next line.
            if (qobject_cast<QLineEdit*>(w) && qobject_cast<QSpinBox*>(w->parent())) continue;
            if (qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parent())) continue;
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
        }
    }
    EXPECT_EQ(form.ZelvaPostDNSEdit->accessibleName(), "Server1");
    EXPECT_EQ(form.BucketSizeSpin->minimum(), 5);
    EXPECT_EQ(form.BucketSizeSpin->maximum(), 99);
    EXPECT_EQ(form.TimeOutSpin->minimum(), 15);
    EXPECT_EQ(form.TimeOutSpin->maximum(), 60);
    EXPECT_EQ(form.DNSMaxRetrySpin->maximum(), 3);
    EXPECT_EQ(form.MaxWrapSpin->minimum(), 30);
    EXPECT_EQ(form.MaxWrapSpin->maximum(), 132);
}

// Follows one edit session from a clean dialog, through a refused Apply, to one that stores. Apply
// has three effects to check: the text in the settings file, the working copies, and one
// settingsApplied signal.
TEST_F(SettingsDialog, ChangesEnableApplyWhichStoresAndReloadsTheWorkingCopies) {
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    QSignalSpy applied(&form, &TSettingsForm::settingsApplied);
    form.show();
    // Filling the controls while loading must not count as an edit, or the dialog would open with
    // Apply already enabled.
    EXPECT_FALSE(form.applyButton()->isEnabled());
    EXPECT_FALSE(form.state().DataChanged);

    form.BucketSizeSpin->setValue(12);
    EXPECT_TRUE(form.applyButton()->isEnabled());
    // The next check uses isHidden and not isVisible, since a widget on a page that is not current
    // is invisible even when nobody has hidden it.
    form.NotifyCheckBox->setChecked(false);
    EXPECT_TRUE(form.BellImage->isHidden());
    form.LogToDiskAppendRadio->setChecked(true);
    form.EncodingComboBox->setCurrentIndex(1);
    form.DNSMaxRetrySpin->setValue(3);
    form.LanguageBoxes[0]->setChecked(true);
    form.HomePageEdit->setText(" https://www.example.org/ ");
    form.HeloNameEdit->setText("client.example.org");
    form.DataTimeOutSpin->setValue(900);
    EXPECT_EQ(form.SessionsSpin->value(), 100);  // the default, also the most
    EXPECT_EQ(form.SessionsSpin->maximum(), 100);
    EXPECT_EQ(form.SessionsSpin->accessibleName(), "Sessions at once");
    form.SessionsSpin->setValue(3);
    form.SmtpTlsComboBox->setCurrentIndex(2);
    EXPECT_EQ(form.RetryScheduleEdit->text(), "1m, 5m, 15m, 30m, 1h, 2h, 4h, 8h");
    EXPECT_EQ(form.RetryScheduleEdit->accessibleName(), "Retry schedule");
    EXPECT_EQ(form.IpVersionComboBox->accessibleName(), "IP version");
    EXPECT_EQ(form.IpVersionComboBox->currentText(), "Both");
    // A schedule that is no list of waits is refused with its reason; nothing is stored.
    form.RetryScheduleEdit->setText("1m, soon");
    // A refusal leaves the edits pending: Apply stays enabled and no signal goes out, so
    // correcting the one field and applying again stores all the other changes too.
    form.ApplyBtnClick();
    ASSERT_EQ(prompts.Shown.size(), 1u);
    EXPECT_NE(prompts.Shown[0].find("\"soon\" is not a wait"), std::string::npos) << prompts.Shown[0];
    EXPECT_TRUE(form.applyButton()->isEnabled());
    EXPECT_EQ(applied.count(), 0);
    // Emptied so that the later check for no messages speaks of the second Apply alone.
    prompts.Shown.clear();
    form.RetryScheduleEdit->setText(" 3s, 1m ");
    form.IpVersionComboBox->setCurrentIndex(2);
    form.ApplyBtnClick();

    EXPECT_TRUE(prompts.Shown.empty());
    EXPECT_FALSE(form.applyButton()->isEnabled());
    EXPECT_EQ(applied.count(), 1);
    // Stored values are text: a check box becomes "0" or "1", and a combo box the index of its
    // choice, as with "SMTP TLS" at index 2.
    EXPECT_EQ(Stored("BucketSize"), "12");
    EXPECT_EQ(Stored("Notify"), "0");
    EXPECT_EQ(Stored("LogAppend"), "1");
    EXPECT_EQ(Stored("Encode"), "1");
    EXPECT_EQ(Stored("DNS Retry"), "3");
    EXPECT_EQ(Stored("SpellDic1"), "1");
    EXPECT_EQ(Stored("HomePage"), "https://www.example.org/");
    EXPECT_EQ(Stored("HELO name"), "client.example.org");
    EXPECT_EQ(Stored("SMTP Data TimeOut"), "900");
    EXPECT_EQ(Stored("SMTP TLS"), "2");
    EXPECT_EQ(Stored("Sessions at once"), "3");
    EXPECT_EQ(Stored("Retry schedule"), "3s, 1m");
    EXPECT_EQ(Stored("IP version"), "2");
    EXPECT_EQ(context.values.IpVersion, 2);
    EXPECT_EQ(context.values.SendSessions, 3);
    EXPECT_EQ(context.values.BucketSize, 12);  // the working copies, without a restart
    EXPECT_EQ(context.values.DNSRetry, 3);
    EXPECT_EQ(Stored("Email"), "");  // never written by the dialog

    // Showing again reloads from the working copies; Cancel keeps the stored values.
    form.BucketSizeSpin->setValue(40);
    // The pending 40 is dropped, and the file keeps the 12 from the last Apply.
    form.CancelBtnClick();
    EXPECT_EQ(Stored("BucketSize"), "12");
}

TEST_F(SettingsDialog, FieldsRefuseWhatTheyCannotHold) {
    TSettingsForm form(context);
    form.show();
    form.PortEdit->clear();
    // Keys arrive one at a time, so each is judged alone: "5" and "3" get in while "a" and the
    // space are dropped, leaving "53". The paste below is judged as one piece instead.
    QTest::keyClicks(form.PortEdit, "5a3 ");
    EXPECT_EQ(form.PortEdit->text(), "53");
    form.PortEdit->selectAll();
    form.PortEdit->insert("80x");  // pasted text with a letter is refused as a whole
    EXPECT_EQ(form.PortEdit->text(), "53");
    form.ZelvaPostDNSEdit->clear();
    // The two spaces are dropped as they are typed, which joins the rest into "ns1.example".
    QTest::keyClicks(form.ZelvaPostDNSEdit, "ns 1.exa mple");
    EXPECT_EQ(form.ZelvaPostDNSEdit->text(), "ns1.example");
    form.BucketSizeSpin->setValue(250);
    EXPECT_EQ(form.BucketSizeSpin->value(), 99);
    form.TimeOutSpin->setValue(1);
    EXPECT_EQ(form.TimeOutSpin->value(), 15);
}

// Two kinds of repair are expected. A number past a limit moves to that limit, so 250 becomes 99
// and -7 becomes 30. Text that is no number, an unknown character set or a port far too large
// falls back instead: 30, index 0 and "53".
TEST_F(SettingsDialog, NonsenseInTheSettingsFileLoadsInRange) {
    for (auto [name, value] :
         std::vector<std::pair<const char*, const char*>>{{"BucketSize", "250"},
                                                          {"DNS TimeOut", "abc"},
                                                          {"CharSet", "9"},
                                                          {"SendWrap", "-7"},
                                                          {"DNS Server Port", "99999999999"},
                                                          {"Notify", "yes"},
                                                          {"EditFont", "\"Broken"}}) {
        // Written through the backend, as a hand-edited file would hold it, with the reload after
        // the loop bringing it into the working copies.
        context.backend.WriteValue(kSettingsSection, name, value);
    }
    context.reload();
    TSettingsForm form(context);
    EXPECT_EQ(form.BucketSizeSpin->value(), 99);
    EXPECT_EQ(form.TimeOutSpin->value(), 30);
    EXPECT_EQ(form.CharSetComboBox->currentIndex(), 0);
    EXPECT_EQ(form.MaxWrapSpin->value(), 30);
    EXPECT_EQ(form.PortEdit->text(), "53");
    EXPECT_TRUE(form.NotifyCheckBox->isChecked());
}

// Apply with a changed server name takes two clicks here: the first looks up the addresses and
// stops at the failed one, the second stores. Both the name and the unrelated bucket size have to
// wait for that second click.
TEST_F(SettingsDialog, ChangedServerRunsTheAddressUpdateBeforeStoring) {
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    form.show();
    form.ZelvaPostDNSEdit2->setText("bad.example");
    form.BucketSizeSpin->setValue(20);
    // Armed before Apply, because Apply returns only once the address update window has been
    // closed.
    ExitAddressUpdateWhenFinished();
    form.ApplyBtnClick();
    // The notice, the online question, the look-ups; nothing stored yet.
    ASSERT_EQ(prompts.Shown.size(), 2u);
    EXPECT_EQ(prompts.Shown[0], std::string("I:") + kServerChangedNotice);
    EXPECT_EQ(prompts.Shown[1], std::string("Q:") + kConnectedQuestion);
    // Both servers are looked up, first server first, though only the second was changed.
    EXPECT_EQ(looked, (std::vector<std::string>{"one.example", "bad.example"}));
    EXPECT_EQ(form.DNS1IPDisplay->text(), "192.0.2.1");
    // A failed look-up shows as "NONE" and, two lines on, puts the focus in the field of the
    // server that failed.
    EXPECT_EQ(form.DNS2IPDisplay->text(), "NONE");
    EXPECT_EQ(form.focusWidget(), form.ZelvaPostDNSEdit2);
    EXPECT_EQ(Stored("DNS Name Server2"), "two.example");
    // Still the default from SetUp; the 20 typed above is not stored yet.
    EXPECT_EQ(Stored("BucketSize"), "99");
    EXPECT_TRUE(form.applyButton()->isEnabled());
    // The second Apply stores everything, the new addresses included.
    form.ApplyBtnClick();
    // The count stays at 2: the name has already been looked up, so the second Apply neither asks
    // nor looks up again. A server that failed does not bar storing, and its address is stored as
    // "NONE".
    EXPECT_EQ(prompts.Shown.size(), 2u);
    EXPECT_EQ(Stored("DNS Name Server2"), "bad.example");
    EXPECT_EQ(Stored("DNS1LastFoundIP"), "192.0.2.1");
    EXPECT_EQ(Stored("DNS2LastFoundIP"), "NONE");
    EXPECT_EQ(Stored("BucketSize"), "20");
}

// Unlike the Apply test above, both look-ups succeed here, and a single OK updates, stores and
// closes.
TEST_F(SettingsDialog, OkWithAChangedServerUpdatesStoresAndCloses) {
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    form.show();
    form.ZelvaPostDNSEdit->setText("ONE.example.");  // differs from the remembered name
    form.ZelvaPostDNSEdit->setText("One.Example");   // same ignoring case: no update needed
    // The flag is worked out afresh from the current text at each edit, so going back to the
    // remembered name clears it. The trailing dot in the first text counts as a difference, letter
    // case does not.
    EXPECT_FALSE(form.state().Server1Changed);
    form.ZelvaPostDNSEdit->setText("one.example.org");
    ExitAddressUpdateWhenFinished();
    form.OkBtnClick();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(Stored("DNS Name Server"), "one.example.org");
    EXPECT_EQ(Stored("DNS1LastFoundIP"), "192.0.2.2");
}

TEST_F(SettingsDialog, AnsweringNoLeavesTheAddressesAndOkKeepsTheDialogOpen) {
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    // Every question without an answer of its own now gets a No, which declines the address
    // update.
    prompts.Default = false;
    form.show();
    const QString before = form.DNS1IPDisplay->text();
    form.ZelvaPostDNSEdit->setText("new.example");
    // Declining stops the whole OK: no look-up, no new name in the file, and the window stays up
    // with the edit still in it.
    form.OkBtnClick();
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(looked.empty());
    EXPECT_EQ(form.DNS1IPDisplay->text(), before);
    EXPECT_EQ(Stored("DNS Name Server"), "one.example");
    // A blank server is refused before the question.
    prompts.Shown.clear();
    form.ZelvaPostDNSEdit->clear();
    form.IPUpdateBtnClick();
    // One message in all, so neither the notice nor the online question came up before the
    // refusal.
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{std::string("E:") + kServer1Blank});
    EXPECT_EQ(form.focusWidget(), form.ZelvaPostDNSEdit);
}

// Both checks guard the whole save: while one fails, no setting is written, not even those that
// are fine by themselves.
TEST_F(SettingsDialog, NoLanguageAndBadPortAreRefused) {
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    form.show();
    for (QCheckBox* b : form.LanguageBoxes) b->setChecked(false);
    form.OkBtnClick();
    EXPECT_TRUE(form.isVisible());
    // Counting from 0, page 5 is Spelling, where the language boxes are.
    EXPECT_EQ(form.pages()->currentIndex(), 5);
    // Back to the first page, so that the check after Apply proves Apply moves to the Spelling
    // page by itself and does not just find it open.
    form.pages()->setCurrentIndex(0);
    form.ApplyBtnClick();
    EXPECT_EQ(form.pages()->currentIndex(), 5);
    EXPECT_EQ(prompts.Shown, (std::vector<std::string>{std::string("E:") + kNoLanguage,
                                                       std::string("E:") + kNoLanguage}));
    EXPECT_EQ(Stored("SpellDic3"), "1");

    prompts.Shown.clear();
    // Box 4 goes with the setting "SpellDic5", as the boxes count from 0 and the settings from 1.
    // One ticked box satisfies the language check, so the port is what gets refused next.
    form.LanguageBoxes[4]->setChecked(true);
    form.PortEdit->clear();
    form.ApplyBtnClick();
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{std::string("E:") + kPortInvalid});
    EXPECT_EQ(form.focusWidget(), form.PortEdit);
    // The newly ticked language is valid, yet it stays unstored because the port was refused in
    // the same Apply.
    EXPECT_EQ(Stored("SpellDic5"), "0");
}

// The hint switch is program-wide state outside the fixture, so the test sets it at the start and
// puts it back at the end. Cancel undoes neither the switch nor the file: the file was not written
// and still says "1".
TEST_F(SettingsDialog, HintSwitchActsAtOnceAndStaysAfterCancel) {
    SetHintsShown(true);
    TSettingsForm form(context);
    form.show();
    form.ShowHintsCheckBox->setChecked(false);
    EXPECT_FALSE(HintsShown());
    form.CancelBtnClick();
    EXPECT_FALSE(HintsShown());
    EXPECT_EQ(Stored("ShowHints"), "1");
    SetHintsShown(true);
}

TEST_F(SettingsDialog, TextFilesKeepBytesThatAreNotUtf8) {
    const auto header = std::filesystem::path(ProgramDir()) / kHeaderTextFile;
    // FC, DF and F6 are single bytes that are not valid UTF-8 here. The literal is split after
    // \xDF because the "e" that follows is a hex digit and would be read as part of the escape.
    const std::string bytes =
        "Gr\xFC\xDF"
        "e aus K\xF6ln\r\n\tsecond line\r\n";
    test::WriteFile(header, bytes);
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    form.show();
    // Each invalid byte shows as one replacement character (EF BF BD in UTF-8), CR LF becomes a
    // plain line feed, and the line end at the close of the file is not shown.
    EXPECT_EQ(form.HeaderTextMemo->toPlainText(),
              QString::fromUtf8("Gr\xEF\xBF\xBD\xEF\xBF\xBD"
                                "e aus K\xEF\xBF\xBDln\n\tsecond line"));
    EXPECT_FALSE(form.state().DataChanged);
    // Only the signature is edited, so Apply has data to store while the header remains as loaded.
    form.SigTextMemo->setPlainText(QString::fromUtf8("-- \nJo \xC3\xA9"));
    EXPECT_TRUE(form.applyButton()->isEnabled());
    form.ApplyBtnClick();
    EXPECT_EQ(test::ReadFile(header), bytes);
    // Saving reverses the loading: line feeds become CR LF and a closing line end is added.
    EXPECT_EQ(test::ReadFile(std::filesystem::path(ProgramDir()) / kSignatureTextFile),
              "-- \r\nJo \xC3\xA9\r\n");
    // Clear empties the area and marks the data changed; the file follows at Apply.
    form.ClearHeaderTextBtn->click();
    EXPECT_TRUE(form.HeaderTextMemo->toPlainText().isEmpty());
    form.ApplyBtnClick();
    EXPECT_EQ(test::ReadFile(header), "");
    EXPECT_TRUE(prompts.Shown.empty());
}

TEST_F(SettingsDialog, HelpButtonsOpenTheirTopicsAndEveryControlTakesTheKeyboard) {
    TSettingsForm form(context);
    std::vector<int> topics;
    // Catches the topic numbers in place of opening help, in the order the buttons are clicked.
    form.showHelp = [&topics](int topic) { topics.push_back(topic); };
    form.show();
    for (const char* name :
         {"DNSHelpBtn", "MessagesHelpBtn", "FontsHelpBtn", "LogToDiskHelpBtn",
          "NotificationHelpBtn", "HeaderTextHelpBtn", "SignitureTextHelpBtn",
          "SpellingCheckHelpBtn", "BucketHelpBtn"}) {
        auto* b = form.findChild<QToolButton*>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_EQ(b->toolTip(), "Click for live help on this subject!") << name;
        b->click();
    }
    // Runs the event loop while waiting, so a topic that arrives after click() has returned is
    // still counted.
    QTRY_COMPARE_WITH_TIMEOUT(topics.size(), 9u, 5000);
    // In the order of the names above; the DNS and Messages buttons share topic 2010.
    EXPECT_EQ(topics, (std::vector<int>{2010, 2010, 2030, 2040, 2050, 2060, 2061, 2070, 2080}));
    for (QWidget* w : form.findChildren<QWidget*>()) {
        // Covers anything that can be operated. The line edit inside a spin box is left out, as
        // the spin box around it is what must take the focus.
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            (qobject_cast<QLineEdit*>(w) && !qobject_cast<QAbstractSpinBox*>(w->parent()))) {
            if (w->parent() == form.pages()) continue;  // the tab bar's scroll buttons
            EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus) << w->objectName().toStdString();
        }
    }
}

TEST_F(SettingsDialog, LogButtonsViewAndClearWithAQuestion) {
    const auto log = std::filesystem::path(ProgramDir()) / "ZelvaLog.txt";
    // Begins without a log, so both buttons have to report that and neither may ask a question.
    std::filesystem::remove(log);
    TSettingsForm form(context);
    form.setPrompts(&prompts);
    form.ViewCurrentLogBtnClick();
    form.ClearCurrentLogBtnClick();
    EXPECT_EQ(prompts.Shown, (std::vector<std::string>{"E:No log file found!",
                                                       "E:No current log file found"}));
    test::WriteFile(log, "[x] sent\r\n");
    prompts.Shown.clear();
    // Answers are used in order: the first Clear is declined and keeps the file, the second is
    // accepted and deletes it. The question is thus asked twice, and the closing message comes
    // once.
    prompts.Answers = {false, true};
    form.ClearCurrentLogBtnClick();
    EXPECT_TRUE(std::filesystem::exists(log));
    form.ClearCurrentLogBtnClick();
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(prompts.Shown,
              (std::vector<std::string>{"Q:Are you sure you want to clear the Log File?",
                                        "Q:Are you sure you want to clear the Log File?",
                                        "I:Current Log File deleted"}));
}

TEST_F(SettingsDialog, InstallConnectsTheSettingsCommand) {
    TZelvaPostForm window;
    TSettingsForm* form = installSettings(window, context);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(SettingsForm(), form);
    bool shown = false;
    // Set up before the command is triggered, as the settings window is modal. It is accepted as
    // soon as it appears, and Cancel then closes it so that the test can go on.
    OnModal<TSettingsForm>([](TSettingsForm*) { return true; },
                           [&shown](TSettingsForm* f) {
                               shown = f->isVisible();
                               f->CancelBtnClick();
                           });
    window.SysMnu_Settings->trigger();
    // Waits instead of checking at once, which holds whether the window opens during trigger() or
    // later from the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(shown, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 5000);
}

// Composer and dialog share one context and are joined only by being installed in the same window.
// Applying 40 must reach both the composer's state and the editor that wraps the text, with no
// restart.
TEST_F(SettingsDialog, ApplyGivesTheBodyEditorTheNewWrapWidth) {
    TZelvaPostForm window;
    TComposerPage* composer = installSendTab(window, context);
    ASSERT_NE(composer, nullptr);
    composer->setPrompts(&prompts);
    TSettingsForm* form = installSettings(window, context);
    form->setPrompts(&prompts);
    form->show();
    form->MaxWrapSpin->setValue(40);
    form->ApplyBtnClick();
    EXPECT_EQ(composer->state().WrapWidth, 40);
    EXPECT_EQ(composer->body()->MaxChars, 40);
    EXPECT_TRUE(prompts.Shown.empty());
}

// The spelling underline: off and on again from the Spelling page, and off from the start when
// the stored setting says so. A misspelt word in the body shows as a format range of its line.
TEST_F(SettingsDialog, SpellingUnderlineFollowsTheSetting) {
    // Looks at the first line only, so the text used below is a single line. The formats sit in
    // the line's layout and not in the document, so the text itself is unchanged by them.
    auto underlined = [](TComposerPage* c) {
        return !c->body()->document()->firstBlock().layout()->formats().isEmpty();
    };
    {
        // This window lives in a block of its own and is gone before the second one is built, so
        // the second has to take the setting from the start.
        TZelvaPostForm window;
        TComposerPage* composer = installSendTab(window, context);
        composer->setPrompts(&prompts);
        composer->body()->setPlainText("A wrod misspelt.");
        composer->spellChecker();  // waits for the dictionaries the start-up reads on a thread
        // Without a dictionary no word can be found misspelt, and the checks below would fail for
        // a reason that has nothing to do with the setting.
        if (!composer->SpellCheckBtn->isEnabled()) GTEST_SKIP() << "no English dictionary";
        EXPECT_TRUE(underlined(composer));
        TSettingsForm* form = installSettings(window, context);
        form->setPrompts(&prompts);
        form->show();
        QCheckBox* box = form->findChild<QCheckBox*>("SpellUnderlineCheckBox");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->accessibleName(), "Underline misspelt words while typing");
        EXPECT_TRUE(box->isChecked());
        box->setChecked(false);
        form->ApplyBtnClick();
        EXPECT_EQ(Stored("Spell Underline"), "0");
        // The text has not been touched since the last check, so Apply alone has to take the
        // underline away, and later bring it back.
        EXPECT_FALSE(underlined(composer));
        box->setChecked(true);
        form->ApplyBtnClick();
        EXPECT_EQ(Stored("Spell Underline"), "1");
        EXPECT_TRUE(underlined(composer));
        EXPECT_TRUE(prompts.Shown.empty());
    }
    // Stored without the dialog and reloaded before the composer exists, as at a program start
    // with the underline switched off.
    context.ini.SetSpellUnderline(false);
    context.reload();
    TZelvaPostForm window;
    TComposerPage* composer = installSendTab(window, context);
    composer->body()->setPlainText("A wrod misspelt.");
    // Wait for the dictionaries here as well: before they are read nothing is underlined anyway,
    // and the check would pass whatever the setting says.
    composer->spellChecker();
    EXPECT_FALSE(underlined(composer));
}

using AddressUpdateWindow = Fixture;

TEST_F(AddressUpdateWindow, ShowsEachStepAndAnswersWhileLookingUp) {
    TIPCheckFrm::TestLookup = nullptr;  // the system's look-up; both names need no network
    TIPCheckFrm w("localhost", "192.0.2.7");
    EXPECT_EQ(w.windowTitle(), "DNS IP CHECK");
    EXPECT_EQ(w.Memo->toPlainText(), "--> Initializing...");
    EXPECT_TRUE(w.OkBtn->isHidden());
    // Attached before show(), so that the signal cannot be missed.
    QSignalSpy done(&w, &TIPCheckFrm::lookupsFinished);
    w.show();
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    // The finished text has replaced "Initializing...". The two look-ups are parted by a line that
    // holds one space, not by an empty one.
    EXPECT_EQ(w.Memo->toPlainText(),
              "Resolving: localhost\n--> Resolved To: 127.0.0.1\n \nResolving: 192.0.2.7\n"
              "--> Resolved To: 192.0.2.7");
    EXPECT_EQ(w.NoticeLabel->text(), "Finished");
    EXPECT_FALSE(w.OkBtn->isHidden());
    EXPECT_GE(w.height(), 190);
    if (const QString dir = qEnvironmentVariable("ZP_SCREENSHOT_DIR"); !dir.isEmpty()) {
        w.grab().save(dir + "/dns_ip_check.png");
    }
}

TEST_F(AddressUpdateWindow, ClosingEarlyLeavesTheRestUnresolved) {
    TIPCheckFrm w("one.example", "two.example");
    w.show();
    // Closing before the delayed start means no look-up is ever begun, so both servers count as
    // not found and `looked` stays empty.
    w.reject();  // before the 350 ms start
    EXPECT_FALSE(w.run().Found(1));
    EXPECT_FALSE(w.run().Found(2));
    EXPECT_TRUE(looked.empty());
    // The override cursor belongs to the whole application; one left behind would show over every
    // window.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

using SetupWindow = Fixture;

TEST_F(SetupWindow, PagesButtonsAndFinish) {
    test::TempDir dir;
    test::WriteFile(dir / "resolv.conf", "nameserver ::1\nnameserver 127.0.0.53\n");
    // ResolvConfPath() hands out a reference to a path shared by the whole program. It is put back
    // right after the form is built, and the field still shows the test file's server, so the file
    // is read during construction.
    ResolvConfPath() = (dir / "resolv.conf").string();
    TNewSetupForm form(context.ini);
    ResolvConfPath() = "/etc/resolv.conf";
    form.setPrompts(&prompts);
    form.show();
    const QString shots = qEnvironmentVariable("ZP_SCREENSHOT_DIR");
    auto shot = [&](const char* name) {
        if (shots.isEmpty()) return;
        QApplication::processEvents();
        form.grab().save(shots + "/" + name);
    };
    EXPECT_EQ(form.windowTitle(), "ZelvaPost Setup");
    EXPECT_EQ(form.ZelvaPostDNSEdit->text(), "127.0.0.53");
    // Spells the visible buttons in fixed places: "-N-" on the first page, "BN-" in the middle and
    // "B-F" on the last, where Finish takes the place of Next.
    auto visible = [&] {
        return QString(form.BackBtn->isVisible() ? "B" : "-") +
               (form.NextBtn->isVisible() ? "N" : "-") + (form.FinishBtn->isVisible() ? "F" : "-");
    };
    EXPECT_EQ(visible(), "-N-");
    shot("setup_1.png");
    form.NextBtnClick();
    EXPECT_EQ(form.Pages->currentWidget(), form.NameServerSheet);
    EXPECT_EQ(visible(), "BN-");
    shot("setup_2.png");
    // A mail address is not accepted as a name server: Next reports it, puts the focus back in the
    // field and does not turn the page.
    form.ZelvaPostDNSEdit->setText("me@example.org");
    form.NextBtnClick();
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{std::string("E:") + kBadNameServer});
    EXPECT_EQ(form.focusWidget(), form.ZelvaPostDNSEdit);
    form.ZelvaPostDNSEdit->setText("ns.example.org");
    form.NextBtnClick();
    EXPECT_EQ(form.Pages->currentWidget(), form.MailFromSheet);
    EXPECT_EQ(visible(), "B-F");
    form.NameEdit->setText("Jo Smith");
    form.EmailEdit->setText("jo@example.org");
    shot("setup_3.png");
    // Finish writes straight to the settings object the form was given, so the values can be read
    // back without a reload.
    form.FinishBtnClick();
    EXPECT_TRUE(form.wizard().SetupFinished());
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(Stored("DNS Name Server"), "ns.example.org");
    EXPECT_EQ(Stored("Name"), "Jo Smith");
    EXPECT_EQ(Stored("Email"), "jo@example.org");
}

TEST_F(SetupWindow, CloseAsksAndYesAbandons) {
    TNewSetupForm form(context.ini);
    form.setPrompts(&prompts);
    // The first close is answered No and must leave the window open and the setup not abandoned;
    // the second is answered Yes. Each close asks anew, which makes two messages.
    prompts.Answers = {false, true};
    form.show();
    form.close();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.wizard().SetupAbandoned());
    form.close();
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(form.wizard().SetupAbandoned());
    EXPECT_EQ(prompts.Shown.size(), 2u);
    EXPECT_EQ(Stored("Email"), "");
}

TEST_F(SetupWindow, NotRunWhenTheSettingsAreThere) {
    // SetUp has already stored the name servers but leaves the address empty; adding it makes the
    // settings complete, and the call returns true without opening the wizard.
    context.ini.SetEmail("jo@example.org");
    // Would block in the modal wizard if it ran.
    EXPECT_TRUE(runFirstRunSetup(context));
}

}  // namespace
}  // namespace zp::gui
