/*
 * Drives a real TZelvaPostForm and checks what follows from its current tab: which menus show,
 * which status text is displayed, and whether the tab may change at all. Tabs are switched through
 * form.tabs(), by synthetic clicks and keys or by setCurrentIndex, and the outcome is read back
 * from shownTab(), statusText() and the visibility of actions. A run is imitated by holding a
 * guard from form.busy(), and the window has to stay on its tab while that guard lives. Each test
 * builds its own form, so no window state passes between them.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "shell/ZelvaPostmain.h"

TEST(MainWindow, TabsCaptionAndSize) {
    TZelvaPostForm form;
    EXPECT_EQ(form.windowTitle(), "Tarnwex ZelvaPost");
    EXPECT_EQ(form.minimumSize(), QSize(465, 450));
    ASSERT_EQ(form.tabs()->count(), 2);
    EXPECT_EQ(form.tabs()->tabText(0), "Zelva SEND");
    EXPECT_EQ(form.tabs()->tabText(1), "Zelva CHECK");
    EXPECT_EQ(form.tabs()->widget(0), form.sendPage());
    EXPECT_EQ(form.tabs()->widget(1), form.checkPage());
}

TEST(MainWindow, MenusFollowTheShownTab) {
    TZelvaPostForm form;
    // An empty menu stays hidden on either tab, so both menus get an entry before their visibility
    // can be read as following the tab. SearchMnu gets none and covers the opposite case.
    form.EditMnu->addAction("Cu&t");  // as the composer would
    form.CheckMnu->addAction("&Get Headers");
    form.show();
    EXPECT_TRUE(form.EditMnu->menuAction()->isVisible());
    EXPECT_FALSE(form.CheckMnu->menuAction()->isVisible());
    EXPECT_FALSE(form.SearchMnu->menuAction()->isVisible()) << "an empty menu shows";
    EXPECT_TRUE(form.SysMnu_SendMail->isVisible());

    form.tabs()->setCurrentIndex(1);
    EXPECT_FALSE(form.EditMnu->menuAction()->isVisible());
    EXPECT_TRUE(form.CheckMnu->menuAction()->isVisible());
    EXPECT_FALSE(form.SysMnu_SendMail->isVisible());
    EXPECT_TRUE(form.SysMnu_Settings->isVisible());
}

TEST(MainWindow, TabsStayWhileASendOrCheckRuns) {
    using zp::gui::TMainTab;
    using zp::gui::TRunKind;
    TZelvaPostForm form;
    form.show();
    std::vector<int> changes;
    int shown = 0;
    QObject::connect(&form, &TZelvaPostForm::tabShown, [&] { ++shown; });
    QObject::connect(form.tabs(), &QTabWidget::currentChanged, [&](int i) { changes.push_back(i); });
    QTabBar* bar = form.tabs()->tabBar();
    const auto boxes = [&] { return form.findChildren<QMessageBox*>("TransferInProgressBox").size(); };
    {
        // The guard lives until the end of this block. Its destruction is what lets the click
        // after the block change the tab.
        auto run = form.busy().Hold(TRunKind::Send);
        // A click on the other tab and Ctrl+Tab: refused with the box, no change at all.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        QTest::keyClick(form.tabs(), Qt::Key_Tab, Qt::ControlModifier);
        EXPECT_EQ(form.shownTab(), TMainTab::Send);
        EXPECT_TRUE(changes.empty());
        // Two attempts were refused, the click and Ctrl+Tab, yet the count is 1: the second
        // refusal must not stack another box on the first.
        EXPECT_EQ(boxes(), 1) << "one box at a time";
        for (QMessageBox* b : form.findChildren<QMessageBox*>("TransferInProgressBox")) b->close();
        QCoreApplication::processEvents();
        // A change made some other way (an accessibility client) is turned back at once, and
        // the tabs' windows never hear of it.
        form.tabs()->setCurrentIndex(1);
        EXPECT_EQ(form.shownTab(), TMainTab::Send);
        EXPECT_EQ(shown, 0);
        for (QMessageBox* b : form.findChildren<QMessageBox*>("TransferInProgressBox")) b->close();
        QCoreApplication::processEvents();
        // Turning the index back may itself emit currentChanged, so the list is emptied here. The
        // comparison with {1} below then sees the permitted click alone.
        changes.clear();
    }
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
    EXPECT_EQ(form.shownTab(), TMainTab::Check);
    EXPECT_EQ(changes, std::vector<int>{1});
    auto check = form.busy().Hold(TRunKind::Check);
    form.tabs()->setCurrentIndex(0);
    EXPECT_EQ(form.shownTab(), TMainTab::Check);
}

TEST(MainWindow, EachTabKeepsItsStatusText) {
    TZelvaPostForm form;
    form.setTabStatusText(zp::gui::TMainTab::Send, "  SENDING MESSAGE...");
    form.setTabStatusText(zp::gui::TMainTab::Check, "3 message(s)");
    EXPECT_EQ(form.statusText(), "  SENDING MESSAGE...");
    form.tabs()->setCurrentIndex(1);
    EXPECT_EQ(form.statusText(), "3 message(s)");
    form.setTabStatusText(zp::gui::TMainTab::Send, "  Ready...");
    EXPECT_EQ(form.statusText(), "3 message(s)");
    form.tabs()->setCurrentIndex(0);
    EXPECT_EQ(form.statusText(), "  Ready...");
}

TEST(MainWindow, EveryMenuCommandHasAnObjectNameAndTheHelpKeys) {
    TZelvaPostForm form;
    for (QAction* menu : form.menuBar()->actions()) {
        // menu() is dereferenced unchecked, so an entry placed on the menu bar without a submenu
        // would crash this loop instead of failing an expectation.
        for (QAction* a : menu->menu()->actions()) {
            if (a->isSeparator()) continue;
            EXPECT_FALSE(a->objectName().isEmpty()) << a->text().toStdString();
        }
    }
    EXPECT_EQ(form.HelpMnu_Contents->shortcut(), QKeySequence("Shift+F1"));
    EXPECT_EQ(form.HelpMnu_HomePage->shortcut(), QKeySequence("Shift+F3"));
    EXPECT_EQ(form.SysMnu_Settings->shortcut(), QKeySequence("Ctrl+E"));
}
