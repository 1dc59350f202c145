// "Zelva Reply" from end to end: the Saved Messages window (opened from the menu, or at once
// on the current account as the transfer-done window's "Read Messages Received" does), the
// viewer's button, the composer filled, and the SEND tab shown; the question before a message
// being written is replaced.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "addresses/AddressBookForm.h"
#include "check/InstallCheckTab.h"
#include "check/SavedListForm.h"
#include "common/AppContext.h"
#include "core/store/msgstore.h"
#include "data_home.h"
#include "recording_prompts.h"
#include "send/ComposerPage.h"
#include "send/InstallSendTab.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {
namespace {

// With ZP_SCREENSHOTS set to a folder, `w` is saved there as `name`.
void Shot(QWidget& w, const char* name) {
    const QByteArray dir = qgetenv("ZP_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QApplication::processEvents();
    w.grab().save(QString::fromUtf8(dir) + "/" + name);
}

// Acts on whichever modal window is up: opens the folder, opens the message in the viewer,
// presses "Zelva Reply". Every step is a timer of its own, so a step that waits in a modal
// window of its own still lets the next one run.
void DriveToReply(int stepsLeft) {
    if (stepsLeft == 0) return;
    QTimer::singleShot(20, [stepsLeft] {
        DriveToReply(stepsLeft - 1);
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* view = qobject_cast<TZelvaViewForm*>(modal)) {
            for (auto* b : view->findChildren<QPushButton*>())
                if (b->text() == "Zelva Reply") b->click();
        } else if (auto* saved = qobject_cast<TSavedListForm*>(modal)) {
            if (!saved->messageView()) {
                saved->open();
            } else {
                saved->openLocal();
            }
        }
    });
}

struct ReplyFixture {
    ReplyFixture() {
        {
            std::filesystem::create_directories(home.Data());
            std::ofstream out(home.Data() / "CheckAct.act", std::ios::binary);
            out << "Home\xb1" "127.0.0.1:1\xb1" "ann\xb1" "pw\xb1" "TRUE\r\n";
        }
        TMessageStore store(home.Data() / "Messages");
        TmsRemoteInfoItem item;
        item.UIDL = "m1";
        item.Size = 200;
        item.Headers = {"Subject: Re: Lunch", "From: Bob Smith <bob@a.test>"};
        store.SaveRetrievedMessage("Home", item,
                                   "From: Bob Smith <bob@a.test>\r\nTo: me@b.test\r\n"
                                   "Subject: Re: Lunch\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                                   "\r\nSee you at noon.\r\nBob\r\n.\r\n");
        context = std::make_unique<TAppContext>();
        context->ini.SetName("Me");
        context->ini.SetEmail("me@b.test");
        context->reload();
        form = std::make_unique<TZelvaPostForm>();
        page = installSendTab(*form, *context);
        page->setPrompts(&prompts);
        windows = installCheckTab(*form, *context);
        installReply(*form, *page, *windows);
        form->show();
        QApplication::processEvents();
        form->ShowTab(TMainTab::Check);
    }
    test::DataHome home;
    std::unique_ptr<TAppContext> context;
    std::unique_ptr<TZelvaPostForm> form;
    TComposerPage* page = nullptr;
    TCheckWindows* windows = nullptr;
    test::RecordingPrompts prompts;
};

const char* const kReplyBody =
    "On Tue, 15 Dec 2026 10:00:00 +0000, Bob Smith wrote:\n \nSee you at noon.\nBob";

TEST(Reply, FromTheViewerFillsTheComposerAndShowsTheSendTab) {
    // false: the "Saved Messages" menu command; true: "Read Messages Received".
    for (bool openCurrent : {false, true}) {
        ReplyFixture f;
        ASSERT_EQ(f.form->shownTab(), TMainTab::Check);
        DriveToReply(30);
        f.windows->tab().OpenSavedMessages(openCurrent);
        EXPECT_EQ(f.form->shownTab(), TMainTab::Send) << openCurrent;
        EXPECT_EQ(f.page->body()->toPlainText().toStdString(), kReplyBody) << openCurrent;
        EXPECT_EQ(f.page->subjectEdit()->text(), "RE: Lunch") << openCurrent;
        EXPECT_FALSE(f.page->subjectMissing()) << openCurrent;
        EXPECT_EQ(f.page->toField()->text(), "Bob Smith") << openCurrent;
        const auto& to = f.page->addressBook().data().To();
        ASSERT_EQ(to.Count(), 1) << openCurrent;
        EXPECT_EQ(to.Items[0].Text, "Bob Smith|bob@a.test") << openCurrent;
        EXPECT_TRUE(f.prompts.Shown.empty()) << "an empty composer loses nothing";
        if (openCurrent) {
            f.form->resize(760, 620);
            Shot(*f.form, "reply-composer.png");
        }
    }
}

TEST(Reply, AsksBeforeAMessageBeingWrittenIsReplaced) {
    const TReplyRequest request{"", "ann@c.test", "hello", "d", "Plans"};
    for (bool answer : {false, true}) {
        ReplyFixture f;
        f.form->ShowTab(TMainTab::Send);
        f.page->body()->setPlainText("Half a letter");
        f.form->ShowTab(TMainTab::Check);
        f.prompts.Answers = {answer};
        emit f.windows->replyRequested(request);
        ASSERT_EQ(f.prompts.Shown.size(), 1u);
        EXPECT_EQ(f.prompts.Shown[0], std::string("Q:") + kReplyQuestion);
        if (!answer) {
            EXPECT_EQ(f.page->body()->toPlainText(), "Half a letter");
            EXPECT_EQ(f.form->shownTab(), TMainTab::Check) << "nothing started, nothing shown";
            EXPECT_TRUE(f.page->addressBook().data().To().Empty());
            continue;
        }
        EXPECT_EQ(f.page->body()->toPlainText(), "On d, ann@c.test wrote:\n \nhello");
        EXPECT_EQ(f.page->subjectEdit()->text(), "RE: Plans");
        EXPECT_EQ(f.page->addressBook().data().To().Items.at(0).Text, "|ann@c.test");
        EXPECT_EQ(f.form->shownTab(), TMainTab::Send);
    }
}

}  // namespace
}  // namespace zp::gui
