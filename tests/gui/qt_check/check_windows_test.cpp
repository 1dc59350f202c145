// Wiring of the CHECK tab's windows on the offscreen platform: buttons, menu items and keys
// reach the controller, the enabled commands follow its state, the list sorts without losing
// the link to its messages, and the saved-messages windows, the viewer and the account editor
// behave as a user sees them.
#include <gtest/gtest.h>

#include <QAction>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTextDocument>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "check/CheckAccountsFrm.h"
#include "check/CheckTab.h"
#include "check/InstallCheckTab.h"
#include "check/SavedListForm.h"
#include "common/AccessibleCombo.h"
#include "common/AppContext.h"
#include "core/mail/mscoding.h"
#include "core/util/pump.h"
#include "data_home.h"
#include "recording_prompts.h"
#include "script_server.h"
#include "shell/ZelvaPostmain.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

using test::Expect;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using Steps = std::vector<ScriptStep>;

// Answers every message box that opens while it lives, recording its text.
struct BoxAnswerer {
    // A message box runs its own event loop and would block the test for good. The timer keeps
    // firing inside that loop, finds the box as the active modal widget and clicks it, so the call
    // that opened it returns.
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                // A box without the wanted button is closed with Ok, so one answerer set to Yes
                // can serve both questions and plain notices.
                QAbstractButton* b = box->button(answer_);
                if (!b) b = box->button(QMessageBox::Ok);
                b->click();
            }
        });
        timer_.start();
    }
    std::vector<std::string> texts;

  private:
    QMessageBox::StandardButton answer_;
    QTimer timer_;
};

// The server's side of one POP3 listing, in the exact order the client must speak: login, a
// refused CAPA that must not stop it, the counts, ids and sizes, the headers of each message, then
// QUIT. Messages 1, 2 and 3 have the sizes 300, 5000 and 120.
Steps Listing() {
    Steps s = {Send("+OK ready\r\n"), Expect("USER ann"), Send("+OK\r\n"), Expect("PASS pw"),
               Send("+OK\r\n"),       Expect("CAPA"),     Send("-ERR\r\n"),
               Expect("STAT"),        Send("+OK 3 999\r\n"),
               Expect("UIDL"),        Send("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n"),
               Expect("LIST"),        Send("+OK\r\n1 300\r\n2 5000\r\n3 120\r\n.\r\n")};
    const char* subjects[] = {"Lunch", "Invoice", "Hello"};
    for (int n = 1; n <= 3; ++n) {
        // TOP n 1 asks for the headers and one line of the body, so nothing is downloaded in full;
        // the reply ends with a line holding a single dot.
        s.push_back(Expect("TOP " + std::to_string(n) + " 1"));
        s.push_back(Send(std::string("+OK\r\nFrom: a@b.test\r\nSubject: ") + subjects[n - 1] +
                         "\r\n\r\n.\r\n"));
    }
    s.push_back(Expect("QUIT"));
    s.push_back(Send("+OK\r\n"));
    return s;
}

// The CHECK tab in a shown main window, with one account named "Home" that points to the given
// server. Requests to open the accounts or saved-messages windows are only recorded, so no further
// window comes up.
struct TabFixture {
    explicit TabFixture(const std::string& server) : store(home.Data() / "Messages") {
        // The scripts start with a plain greeting and have no encryption step, hence no security.
        TPopAccountInput in{"Home", server, "ann", "pw", "pw", TPopSecurity::None};
        accounts.AddNew(in, store.Base(), prompts);
        TCheckTab::TWindows w;
        w.popAccounts = [this] {
            ++accountsOpened;
            return false;
        };
        w.savedMessages = [this](bool current) { savedOpened.push_back(current); };
        tab = new TCheckTab(form, pop, accounts, store, w);
        form.tabs()->setCurrentIndex(1);
        form.show();
        form.activateWindow();
        // Key presses and focus need an active window, so the tests may start only after this.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    // Members are built in this order, and the store's path comes from the data home, so the home
    // stands first; being first it is also destroyed last.
    test::DataHome home;
    TmsRemotePOP pop;
    TPopAccounts accounts;
    TMessageStore store;
    // Swallows messages and says yes to every question, so adding the account cannot stop at a
    // dialog.
    struct NoPrompts : TUserPrompts {
        void Error(const std::string&) override {}
        void Information(const std::string&) override {}
        bool Ask(const std::string&) override { return true; }
    } prompts;
    TZelvaPostForm form;  // goes first, with the tab that drives `pop`
    TCheckTab* tab = nullptr;
    int accountsOpened = 0;
    std::vector<bool> savedOpened;
};

// Searches by object name, which does not change with the caption or its mnemonic. It looks only
// at the menu's direct entries and gives null when none matches.
QAction* MenuAction(QMenu* m, const char* name) {
    for (QAction* a : m->actions())
        if (a->objectName() == name) return a;
    return nullptr;
}

TEST(CheckTabWiring, CommandsFollowTheStateAndMarksFindTheirMessageWhenSorted) {
    ScriptServer server(Listing());
    TabFixture f(server.Address());
    TCheckTab& tab = *f.tab;
    EXPECT_EQ(f.tab->accountBox()->currentText(), "Home");
    EXPECT_TRUE(tab.button("Get Headers")->isEnabled());
    EXPECT_FALSE(tab.button("Transfer Data")->isEnabled());
    EXPECT_FALSE(tab.button("Cancel")->isEnabled());
    QStringList menu;
    for (QAction* a : f.form.CheckMnu->actions()) menu << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(menu.join(","), "&Get Headers,&Transfer Data,&Reset All,Reset &Sel,-,Mark R&etrieve,"
                              "Mark Get C&opy,Mark &Delete,&Cancel,-,&Accounts,&List Settings,-,"
                              "&View Saved Messages");

    // While the listing runs: only Cancel, the window may not close or change tabs.
    bool sawBusy = false;
    // The probe looks at the window from inside the event loop while the test waits below. Its
    // interval of 0 makes it fire on each pass, so the short busy phase is not missed.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (f.form.busy().Checking()) {
            sawBusy = true;
            EXPECT_TRUE(tab.button("Cancel")->isEnabled());
            EXPECT_FALSE(tab.button("Get Headers")->isEnabled());
            EXPECT_FALSE(tab.accountBox()->isEnabled());
            EXPECT_FALSE(f.form.busy().CanChangeTab());
        }
    });
    probe.start(0);
    // The click only queues the command, so the listing starts when the wait on the next line runs
    // the event loop.
    tab.button("Get Headers")->click();  // queued
    QTRY_COMPARE_WITH_TIMEOUT(tab.proxy()->rowCount(), 3, 10000);
    // The rows may show before the run's end has been applied; the busy state ends with it.
    QTRY_VERIFY_WITH_TIMEOUT(!f.form.busy().Checking(), 10000);
    probe.stop();
    server.Wait();
    // Without this the checks inside the probe could have been skipped altogether and the test
    // would still pass.
    EXPECT_TRUE(sawBusy);
    EXPECT_FALSE(f.form.busy().PopConnected());
    EXPECT_TRUE(tab.button("Transfer Data")->isEnabled());
    EXPECT_TRUE(MenuAction(f.form.CheckMnu, "CheckMnu_MarkRetrieve")->isEnabled());
    // 5000 is the largest of the three sizes, not their sum of 5420 and not the 999 that STAT
    // reported.
    EXPECT_EQ(tab.counter(2)->text(), "5000");
    EXPECT_EQ(f.form.statusText(), "3 message(s)");

    // Sorted by size, largest first: the top row is message 2 ("Invoice").
    tab.list()->sortByColumn(TCheckRowModel::Size, Qt::DescendingOrder);
    EXPECT_EQ(tab.proxy()->index(0, 0).data().toString(), "Invoice");
    // The view now shows the sizes 5000, 300, 120, which are the controller's rows 1, 0 and 2.
    // Selections below count in the view, while Rows() keeps the order of the server, so each mark
    // must be mapped back through the proxy.
    tab.list()->selectRow(0);
    tab.list()->setFocus();
    QTest::keyClick(tab.list(), Qt::Key_R);  // the key
    EXPECT_EQ(tab.controller().Rows()[1].Icon, kMarkRetrieve);
    // The mark must also arrive in the POP object, under the same message as in the controller's
    // row.
    EXPECT_EQ(f.pop.RemoteInfo.Items(1).Marks, 3);
    tab.list()->selectRow(2);  // "Hello", the smallest
    MenuAction(f.form.CheckMnu, "CheckMnu_MarkCopy")->trigger();  // the menu
    EXPECT_EQ(tab.controller().Rows()[2].Icon, kMarkCopy);
    // The middle row of the view is the message of size 300, the controller's row 0.
    tab.list()->selectRow(1);
    tab.button("Mark Delete")->click();  // the button
    EXPECT_EQ(tab.controller().Rows()[0].Icon, kMarkDelete);
    // One message each has been marked for retrieval, copy and deletion; the counters must follow
    // at once, and Reset All below has to bring the last of them back to 0.
    EXPECT_EQ(tab.counter(3)->text(), "1");
    EXPECT_EQ(tab.counter(4)->text(), "1");
    EXPECT_EQ(tab.counter(5)->text(), "2");
    EXPECT_FALSE(tab.proxy()->index(1, 0).data(Qt::DecorationRole).value<QIcon>().isNull());

    // The list layout is kept in "CheckDisplay".
    QSettings s(QSettings::IniFormat, QSettings::UserScope, "Tarnwex", "ZelvaPost");
    // The state is read while the tab is still alive, so it must have been stored when the list
    // was sorted and not only at the end.
    EXPECT_FALSE(s.value("CheckDisplay/HeaderState").toByteArray().isEmpty());
    EXPECT_TRUE(s.value("CheckDisplay/GridLines").toBool());

    MenuAction(f.form.CheckMnu, "CheckMnu_ResetAll")->trigger();
    EXPECT_EQ(tab.counter(5)->text(), "0");
    f.form.CheckMnu_Accounts->trigger();
    QTRY_COMPARE(f.accountsOpened, 1);
}

// A folder of three stored messages, one of whose files is gone.
struct SavedFixture {
    SavedFixture() : store(home.Data() / "Messages") {
        for (int i = 1; i <= 3; ++i) {
            TmsRemoteInfoItem item;
            // The id is the key under which the store finds the message again, as MessageFile does
            // below.
            item.UIDL = "m" + std::to_string(i);
            item.Size = 100 * i;
            item.Headers = {"Subject: message " + std::to_string(i), "From: Ann <ann@a.test>"};
            store.SaveRetrievedMessage("Home", item,
                                       "From: Ann <ann@a.test>\r\nTo: me@b.test\r\nSubject: message " +
                                           std::to_string(i) +
                                           "\r\n\r\nbody\r\n.\r\n");
        }
        // Only the file goes. The index still names m2, so the list keeps a row for a message that
        // cannot be opened.
        std::filesystem::remove(store.MessageFile("Home", "m2"));
    }
    test::DataHome home;
    TMessageStore store;
};

TEST(SavedMessagesWindow, MissingFileShownAndDeletableOthersOpen) {
    SavedFixture f;
    TSavedListForm form(f.store, "Home", QFont(), nullptr);
    ASSERT_TRUE(form.hasFolders());
    form.open();
    ASSERT_TRUE(form.messageView());
    QTableView* list = form.messages();
    ASSERT_EQ(list->model()->rowCount(), 3);
    // The list is not sorted by the test yet, so row 1 is m2, the message without a file; its
    // neighbour has no such hint.
    EXPECT_EQ(list->model()->index(1, 0).data(Qt::ToolTipRole).toString(), "Message file missing");
    EXPECT_TRUE(list->model()->index(0, 0).data(Qt::ToolTipRole).isNull());

    int viewers = 0;
    // Takes the place of showing the viewer, which would otherwise wait for a user. The form has
    // loaded the message by the time it calls this.
    form.showViewer = [&](TZelvaViewForm& v) {
        ++viewers;
        EXPECT_TRUE(v.loaded());
        EXPECT_EQ(v.message().Subject(), "message 3");
    };
    {
        BoxAnswerer yes(QMessageBox::Yes);
        list->selectRow(1);
        form.openLocal();  // the missing one
        EXPECT_EQ(yes.texts, std::vector<std::string>{"Unable to open message!"});
        // A message whose file is gone must still be deletable, or its row could never be got rid
        // of.
        form.deleteSelected();
        EXPECT_EQ(yes.texts.back(), "Delete the selected message?");
    }
    EXPECT_EQ(list->model()->rowCount(), 2);
    // The entry must leave the index on disk as well as the list, or it would come back the next
    // time the folder is opened.
    EXPECT_EQ(f.store.LoadIndex("Home").size(), 2u);
    // Sorted by subject, descending: "message 3" on top opens message 3.
    list->sortByColumn(0, Qt::DescendingOrder);
    list->selectRow(0);
    form.openLocal();
    // One viewer in all: the missing message ended at the error box and never reached showViewer.
    EXPECT_EQ(viewers, 1);
    QSettings s(QSettings::IniFormat, QSettings::UserScope, "Tarnwex", "ZelvaPost");
    EXPECT_FALSE(s.value("SavedDisplay/HeaderState").toByteArray().isEmpty());

    // Deleting the last messages goes back to the folder view.
    BoxAnswerer yes(QMessageBox::Yes);
    // Two messages are left. Each deletion takes the row away, so row 0 is selected afresh for the
    // second.
    list->selectRow(0);
    form.deleteSelected();
    list->selectRow(0);
    form.deleteSelected();
    EXPECT_FALSE(form.messageView());
    // The index file goes with the last message, so an emptied folder leaves no list behind.
    EXPECT_FALSE(std::filesystem::exists(f.store.AccountFolder("Home") / "MsgIdx.Idx"));
}

TEST(SavedMessagesWindow, NoFolderShowsNoWindow) {
    test::DataHome home;
    // The folder "Empty" is never created, so the store has nothing to show. Run reports that in a
    // box, which the answerer must close, and returns false.
    TMessageStore store(home.Data() / "Empty");
    BoxAnswerer ok(QMessageBox::Ok);
    EXPECT_FALSE(TSavedListForm::Run(store, "Home", false, QFont(), nullptr));
    EXPECT_EQ(ok.texts, std::vector<std::string>{"No Saved Messages Found"});
}

TEST(ZelvaView, AttachmentsSavedUnderTheirFinalNameOnly) {
    test::TempDir dir;
    const auto file = dir / "att.eml";
    {
        std::ofstream out(file, std::ios::binary);
        // The attachment's name carries a path that climbs out of the folder. The boundary lines
        // split the message into a text part and the attachment, and the lone dot at the end is
        // the POP3 end mark, kept in the stored file.
        out << "From: Bob <bob@a.test>\r\nTo: me@b.test\r\nCc: cc@c.test\r\n"
               "Subject: files\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
               "--XX\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
               "--XX\r\nContent-Type: text/plain; name=\"../../evil.txt\"\r\n"
               "Content-Disposition: attachment; filename=\"../../evil.txt\"\r\n\r\n"
               "payload\r\n--XX--\r\n.\r\n";
    }
    QFont font("Monospace", 13);
    TZelvaViewForm v(file.string(), font, nullptr);
    ASSERT_TRUE(v.loaded());
    EXPECT_EQ(v.body()->font().pointSize(), 13);
    ASSERT_EQ(v.attachments()->count(), 1);
    // Everything up to the last slash is dropped, so "../../evil.txt" becomes "evil.txt".
    EXPECT_EQ(v.attachments()->item(0)->text(), "evil.txt");
    EXPECT_FALSE(v.attachments()->item(0)->icon().isNull());
    const QString target = QString::fromStdString((dir / "saved.txt").string());
    // The file goes to the path passed in, whatever name the message gives the attachment.
    v.saveAttachment(0, target);
    // Comparing seven characters leaves the line end after the content out of the test.
    EXPECT_EQ(test::ReadFile(dir / "saved.txt").substr(0, 7), "payload");
    {
        BoxAnswerer ok(QMessageBox::Ok);
        // The folders "no/such" do not exist, so the file cannot be created and the user must be
        // told.
        v.saveAttachment(0, QString::fromStdString((dir / "no" / "such" / "x").string()));
        ASSERT_EQ(ok.texts.size(), 1u);
        EXPECT_NE(ok.texts[0].find("Unable to save the attachment"), std::string::npos);
    }
    // The sender is split into name and address, while the date stays the header's text, zone
    // included, and is not reformatted.
    const TReplyRequest r = v.replyRequest();
    EXPECT_EQ(r.SenderName, "Bob");
    EXPECT_EQ(r.SenderAddress, "bob@a.test");
    EXPECT_EQ(r.Subject, "files");
    EXPECT_EQ(r.Date, "Tue, 15 Dec 2026 10:00:00 +0000");
    EXPECT_NE(r.Body.find("see attached"), std::string::npos);
}

TEST(AccountEditor, DisplayNameKeepsFolderSafeCharactersAndEnterMovesOn) {
    TPopAccounts accounts;
    TAddNewCheckActForm editor(accounts, -1, nullptr);
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    QLineEdit* name = editor.field(TPopField::DisplayName);
    name->setFocus();
    // The dot, underscore, hyphen and slash are dropped as they are typed, letters and digits
    // stay: "My.Work_1-/x" leaves "MyWork1x".
    QTest::keyClicks(name, "My.Work_1-/x");
    EXPECT_EQ(name->text(), "MyWork1x");
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_TRUE(editor.field(TPopField::Server)->hasFocus());
    // Return on the last field goes round to the first, so it does not submit the form.
    QTest::keyClick(editor.verification(), Qt::Key_Return);
    EXPECT_TRUE(name->hasFocus());
    EXPECT_EQ(editor.field(TPopField::Password)->echoMode(), QLineEdit::Password);
}

}  // namespace
}  // namespace zp::gui

namespace zp::gui {
namespace {

TEST(InstallCheckTab, PlugsIntoTheFrameAndKeepsTheAccounts) {
    test::DataHome home;
    std::filesystem::create_directories(home.Data());
    {
        std::ofstream out(home.Data() / "CheckAct.act", std::ios::binary);
        // Fields are separated by the byte B1. The literal is cut after each one because a hex
        // escape takes in all hex digits that follow: "\xb1ann" would read the a as part of the
        // number.
        out << "Home\xb1" "127.0.0.1:1\xb1" "ann\xb1" "plain\xb1" "TRUE\r\n";
    }
    TAppContext context;
    TZelvaPostForm form;
    installCheckTab(form, context);
    // The windows object is found by name among the form's children, so installCheckTab must have
    // both named and parented it.
    auto* windows = form.findChild<TCheckWindows*>("CheckWindows");
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows->tab().accountBox()->currentText(), "Home");
    // The frame has no POP code of its own here; it gets this callback from the installed tab.
    EXPECT_TRUE(form.endPopSession);
    ASSERT_FALSE(form.CheckMnu->actions().isEmpty());
    EXPECT_EQ(form.CheckMnu->actions().first()->text(), "&Get Headers");
    // At the end the accounts are written back, the password no longer in the clear.
    emit form.closing();
    const std::string saved = test::ReadFile(home.Data() / "CheckAct.act");
    EXPECT_EQ(saved.find("plain"), std::string::npos);
    EXPECT_NE(saved.find("ZP1:"), std::string::npos);
}

}  // namespace
}  // namespace zp::gui

namespace zp::gui {
namespace {

TEST(ZelvaView, UndecodableMessageOpensAsFarAsItWasRead) {
    test::TempDir dir;
    const auto file = dir / "bad.eml";
    // The From address has no closing bracket, which makes decoding fail; the window must still be
    // built, with loaded() false and a note in it.
    test::WriteFile(file, "From: Broken <broken@a.test\r\nSubject: half\r\n\r\nbody\r\n.\r\n");
    TZelvaViewForm v(file.string(), QFont(), nullptr);
    EXPECT_FALSE(v.loaded());
    auto* note = v.findChild<QLabel*>("UnreadableNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), "This message could not be read completely.");
}

}  // namespace
}  // namespace zp::gui

namespace zp::gui {
namespace {

TEST(ZelvaView, HtmlPartShownWithoutLoadingAnything) {
    test::TempDir dir;
    const auto file = dir / "html.eml";
    test::WriteFile(file,
                    "From: A <a@b.test>\r\nSubject: html\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/alternative; boundary=\"B\"\r\n\r\n"
                    "--B\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"
                    "--B\r\nContent-Type: text/html\r\n\r\n<p>Hello <b>bold</b> "
                    "<img src=\"http://127.0.0.1:1/track.png\"></p>\r\n--B--\r\n.\r\n");
    TZelvaViewForm v(file.string(), QFont(), nullptr);
    ASSERT_TRUE(v.loaded());
    ASSERT_NE(v.html(), nullptr);
    EXPECT_NE(v.html()->toPlainText().indexOf("Hello bold"), -1);
    // The viewer must handle clicks on links itself, so the browser widget may not follow them.
    EXPECT_FALSE(v.html()->openLinks());
    // This is the call the text document makes when it meets an image. An empty result means the
    // remote picture is left out.
    EXPECT_TRUE(v.html()->loadResource(QTextDocument::ImageResource,
                                       QUrl("http://127.0.0.1:1/track.png"))
                    .isNull());
    // With both a plain and an HTML part in the message, the reply quotes the plain one.
    EXPECT_NE(v.replyRequest().Body.find("plain words"), std::string::npos);
}

}  // namespace
}  // namespace zp::gui

namespace zp::gui {
namespace {

// A red PNG, large enough to be seen in the picture of the viewer.
std::string RedPng() {
    // PNG loses no colour, so a pixel read back from the viewer can be compared with plain red
    // exactly.
    QImage image(160, 48, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into `bytes` and has to be open before the image can be saved to it.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

TEST(ZelvaView, HtmlOnlyMessageRenderedWithItsOwnImagesAndAToggleToText) {
    test::TempDir dir;
    const auto file = dir / "news.eml";
    // A related message without a plain part: its HTML refers to the PNG part by Content-ID, and
    // also to a remote style sheet, a remote picture and a javascript link. EncodeBase64 makes the
    // PNG fit for a text message.
    test::WriteFile(file,
                    "From: News <news@a.test>\r\nTo: me@b.test\r\nSubject: letter\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/related; boundary=\"R\"\r\n\r\n"
                    "--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                    "<html><head><link rel=stylesheet href=\"http://127.0.0.1:1/s.css\"></head>"
                    "<body><h1>Weekly</h1><p>Read <a href=\"https://example.test/a?b=1\">more</a>"
                    " or <a href=\"javascript:alert(1)\">this</a>.</p>"
                    "<p>The picture below comes with the message; the one after it would be "
                    "fetched from the network and is not.</p>"
                    "<img src=\"cid:logo@a.test\"><img src=\"http://127.0.0.1:1/t.png\">"
                    "</body></html>\r\n"
                    "--R\r\nContent-Type: image/png\r\nContent-ID: <logo@a.test>\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        EncodeBase64(RedPng()) + "\r\n--R--\r\n.\r\n");
    TZelvaViewForm v(file.string(), QFont(), nullptr);
    ASSERT_TRUE(v.loaded());
    ASSERT_NE(v.html(), nullptr);
    ASSERT_NE(v.textToggle(), nullptr);
    EXPECT_EQ(v.textToggle()->text(), "Show as Text");
    v.resize(640, 520);
    // The checks of isVisible below need a shown window, since a child of a hidden one never
    // counts as visible.
    v.show();
    // The picture is taken only on request; the events are handled first so that the layout is up
    // to date.
    if (const QByteArray shots = qgetenv("ZP_SCREENSHOTS"); !shots.isEmpty()) {
        QApplication::processEvents();
        v.grab().save(QString::fromUtf8(shots) + "/zelva-view-html.png");
    }
    EXPECT_FALSE(v.showingText());
    EXPECT_TRUE(v.html()->isVisible());
    EXPECT_FALSE(v.body()->isVisible());
    // The image of the message's own part is there; the remote ones and the style sheet not.
    const QVariant logo =
        v.html()->loadResource(QTextDocument::ImageResource, QUrl("cid:logo@a.test"));
    // The type is asserted first, because value() on another type would just give an empty image.
    ASSERT_EQ(logo.typeId(), QMetaType::QImage);
    EXPECT_EQ(logo.value<QImage>().pixelColor(0, 0), QColor(Qt::red));
    // A cid that no part carries gives nothing, the same as a remote address.
    EXPECT_TRUE(v.html()->loadResource(QTextDocument::ImageResource, QUrl("cid:other@a.test")).isNull());
    EXPECT_TRUE(v.html()->loadResource(QTextDocument::ImageResource,
                                       QUrl("http://127.0.0.1:1/t.png")).isNull());
    EXPECT_TRUE(v.html()->loadResource(QTextDocument::StyleSheetResource,
                                       QUrl("http://127.0.0.1:1/s.css")).isNull());
    // The text made from the HTML is what "Show as Text" shows and what a reply quotes.
    EXPECT_NE(v.body()->toPlainText().indexOf("Weekly"), -1);
    // No "<" at all means that the tags were turned into text and not just shown as source.
    EXPECT_EQ(v.body()->toPlainText().indexOf("<"), -1);
    // The button swaps the two views, so exactly one of them is visible after each click.
    v.textToggle()->click();
    EXPECT_TRUE(v.showingText());
    EXPECT_TRUE(v.body()->isVisible());
    EXPECT_FALSE(v.html()->isVisible());
    v.textToggle()->click();
    EXPECT_FALSE(v.showingText());
    EXPECT_NE(v.replyRequest().Body.find("Weekly"), std::string::npos);

    // Links: the address is shown and the browser gets it only on Yes; other schemes never.
    test::RecordingPrompts prompts;
    std::vector<QString> opened;
    v.setPrompts(&prompts);
    v.openLink = [&opened](const QUrl& u) {
        opened.push_back(u.toString());
        return true;
    };
    // The answers are used up in order: No to the first click on the address, Yes to the second.
    prompts.Answers = {false, true};
    v.linkClicked(QUrl("https://example.test/a?b=1"));
    v.linkClicked(QUrl("https://example.test/a?b=1"));
    v.linkClicked(QUrl("javascript:alert(1)"));
    v.linkClicked(QUrl("file:///etc/passwd"));
    // Two questions and two notices. The refused schemes are reported with "I:" and ask nothing,
    // so they need no answer from the list.
    ASSERT_EQ(prompts.Shown.size(), 4u);
    EXPECT_EQ(prompts.Shown[0],
              "Q:Open this address in your web browser?\n\nhttps://example.test/a?b=1");
    EXPECT_EQ(prompts.Shown[2].rfind("I:", 0), 0u);
    EXPECT_NE(prompts.Shown[3].find("file:///etc/passwd"), std::string::npos);
    // One entry only, from the second click: neither the No nor the refused schemes reached the
    // browser.
    EXPECT_EQ(opened, std::vector<QString>{"https://example.test/a?b=1"});
}

TEST(ZelvaView, ContentIdUrlsNameTheMessagesParts) {
    TmsAttList parts;
    auto add = [&parts](const char* id) {
        auto a = std::make_unique<TmsAttItem>();
        a->SetContentID(id);
        parts.Add(std::move(a));
    };
    // The parts get the indexes 0, 1 and 2 in this order. The first has an empty id on purpose:
    // "cid:" must give -1 and not match it.
    add("");
    add("a b@x");
    add("logo@x");
    const std::pair<const char*, int> cases[] = {
        {"cid:logo@x", 2}, {"CID:logo@x", 2},     {"cid:a%20b@x", 1}, {"cid:", -1},
        {"cid:none@x", -1}, {"http://logo@x", -1}, {"logo@x", -1},
    };
    // The id is compared after decoding, so "a%20b@x" finds "a b@x" at index 1, and the scheme may
    // be in capitals. An id without the cid scheme matches nothing.
    for (auto [url, part] : cases) EXPECT_EQ(PartForContentId(parts, QUrl(url)), part) << url;
    // Only http, https and mailto may open, in either case of letters; other schemes and an empty
    // address are turned down.
    const std::pair<const char*, bool> links[] = {
        {"http://a.test/", true}, {"HTTPS://a.test/", true}, {"mailto:ann@a.test", true},
        {"file:///etc/passwd", false}, {"javascript:x()", false}, {"cid:logo@x", false},
        {"ftp://a.test/f", false}, {"", false},
    };
    for (auto [url, ok] : links) EXPECT_EQ(LinkMayOpen(QUrl(url)), ok) << url;
}

}  // namespace
}  // namespace zp::gui

namespace zp::gui {
namespace {

TEST(AccountEditor, SecurityBoxIsNamedByItsLabelForScreenReaders) {
    // Must come before the first query, because Qt keeps the accessible interface it once made for
    // a widget.
    InstallAccessibleCombo();
    TPopAccounts accounts;
    TAddNewCheckActForm editor(accounts, -1, nullptr);
    auto* box = editor.findChild<QComboBox*>();
    ASSERT_NE(box, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::ComboBox);
    EXPECT_EQ(a->text(QAccessible::Name), "Security:");
    EXPECT_EQ(a->text(QAccessible::Value), box->currentText());
    EXPECT_FALSE(box->currentText().isEmpty());
    box->setCurrentIndex(0);
    // The interface was fetched before the index changed, so it has to read the box anew and not
    // keep the old entry.
    EXPECT_EQ(a->text(QAccessible::Value), box->itemText(0));
    // The entry shown is the box's text, where screen readers read it.
    ASSERT_NE(a->textInterface(), nullptr);
    // An end of -1 asks for the text up to its end.
    EXPECT_EQ(a->textInterface()->text(0, -1), box->itemText(0));
    EXPECT_EQ(a->textInterface()->characterCount(), box->itemText(0).size());
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->text(QAccessible::Name), "Security:") << "the list of entries";
    // A box named only by a buddy label takes the label's caption.
    QWidget w;
    auto* other = new QComboBox(&w);
    other->addItems({"MIME", "UUCode"});
    auto* label = new QLabel("&Encoding:", &w);
    // The ampersand only marks the shortcut key, so the spoken name is "Encoding:" without it.
    label->setBuddy(other);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(other)->text(QAccessible::Name), "Encoding:");
}

}  // namespace
}  // namespace zp::gui
