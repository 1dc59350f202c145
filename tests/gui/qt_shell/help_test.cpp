// The help: every picture it shows is in the program, every settings topic has its anchor, and
// Shift+F1 and the home-page command (while no address is set) open the help window.
#include "common/Help.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include "core/send/sendroles.h"
#include "recording_prompts.h"
#include "send/AccountsForms.h"
#include "shell/ZelvaPostmain.h"

namespace {

QTextBrowser* HelpWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "HelpWindow" && w->isVisible())
            return qobject_cast<QTextBrowser*>(w);
    return nullptr;
}

TEST(Help, PicturesAndTopics) {
    zp::gui::InitResources();
    QFile file(":/help/ZelvaPost.html");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    int pictures = 0;
    for (const auto& m : QRegularExpression("src=\"([^\"]+)\"").globalMatch(html)) {
        ++pictures;
        EXPECT_TRUE(QFile::exists(":/help/" + m.captured(1))) << m.captured(1).toStdString();
    }
    EXPECT_GE(pictures, 5);
    for (int topic : {1000, 2010, 2030, 2040, 2050, 2060, 2061, 2070, 2080})
        EXPECT_TRUE(html.contains("id=\"" + zp::gui::HelpTopic(topic) + "\"")) << topic;
    for (const char* anchor : {"main", "splash", "handoff", "notdefault", "about", "problems",
                               "greylisting", "port25", "refused", "dkim"})
        EXPECT_TRUE(html.contains(QString("id=\"%1\"").arg(anchor))) << anchor;
}

TEST(Help, AnswersWhatTheProgramsMessagesPointTo) {
    zp::gui::InitResources();
    QFile file(":/help/ZelvaPost.html");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QTextDocument doc;
    doc.setHtml(QString::fromUtf8(file.readAll()));
    const QString text = doc.toPlainText();
    // The send-errors window sends the user to this section by its title.
    EXPECT_TRUE(text.contains("\nHandling Problems\n"));
    // Every failure class the window shows is explained.
    for (auto c : {zp::TFailClass::Deferred, zp::TFailClass::Rejected,
                   zp::TFailClass::Uncertain, zp::TFailClass::NotSent})
        EXPECT_TRUE(text.contains(QString(zp::FailClassText(c)) + ":")) << zp::FailClassText(c);
    // The send account as the account dialog asks for it: each of its captions is named.
    zp::TSendAccounts accounts;
    zp::test::RecordingPrompts prompts;
    zp::gui::TAddNewAct dialog(accounts, -1, prompts, nullptr);
    auto* form = dialog.findChild<QFormLayout*>();
    ASSERT_NE(form, nullptr);
    int captions = 0;
    for (int row = 0; row < form->rowCount(); ++row) {
        auto* item = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (!label) continue;
        ++captions;
        EXPECT_TRUE(text.contains(label->text())) << label->text().toStdString();
    }
    EXPECT_GE(captions, 3) << "the dialog's captions were found";
}

TEST(Help, ShiftF1AndHomePageOpenTheHelp) {
    TZelvaPostForm form;
    form.show();
    EXPECT_EQ(form.HelpMnu_Contents->shortcut(), QKeySequence("Shift+F1"));
    form.HelpMnu_Contents->trigger();
    QElapsedTimer t;
    t.start();
    while (!HelpWindow() && t.elapsed() < 5000) QApplication::processEvents();
    QTextBrowser* help = HelpWindow();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->windowTitle(), "ZelvaPost Help");
    EXPECT_TRUE(help->toPlainText().contains("Address Add Warning"));
    help->close();
    QApplication::processEvents();
    ASSERT_EQ(HelpWindow(), nullptr);
    // No HomePage setting in this test's (empty) settings: the help opens instead.
    form.HomePageClick();
    EXPECT_NE(HelpWindow(), nullptr);
}

TEST(Help, ClosesWithTheMainWindowSoTheProgramEnds) {
    TZelvaPostForm form;
    form.show();
    form.HelpBtnClick();
    ASSERT_NE(HelpWindow(), nullptr);
    // "Sure you want to close ZelvaPost?": Yes.
    QTimer yes;
    QObject::connect(&yes, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    yes.start(20);
    EXPECT_TRUE(form.close());
    yes.stop();
    QApplication::processEvents();
    EXPECT_EQ(HelpWindow(), nullptr) << "the help window would keep the program running";
}

}  // namespace
