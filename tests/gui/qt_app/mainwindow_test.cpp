/*
 * Drives a real main window through its tabs, menus and busy state. Switching the tab decides
 * which menus and system commands show, and a menu without entries stays hidden, so a test adds
 * entries before it looks at visibility. The busy state acts as a lock on the tabs: while a send
 * or a check runs, a change of the current index is undone or refused.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>

#include "app/ZelvaPostmain.h"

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
    form.EditMnu->addAction("Cu&t");  // as the composer would
    form.CheckMnu->addAction("&Get Headers");
    // Actions are compared only once the window is shown, with the SEND tab in front.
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
    TZelvaPostForm form;
    form.busy().SetSending(true);
    form.tabs()->setCurrentIndex(1);
    // The index was set to 1, yet the shown tab is still SEND; the same call succeeds once sending
    // is over.
    EXPECT_EQ(form.shownTab(), zp::gui::TMainTab::Send);
    form.busy().SetSending(false);
    form.tabs()->setCurrentIndex(1);
    EXPECT_EQ(form.shownTab(), zp::gui::TMainTab::Check);
    form.busy().SetChecking(true);
    form.tabs()->setCurrentIndex(0);
    EXPECT_EQ(form.shownTab(), zp::gui::TMainTab::Check);
}

TEST(MainWindow, EveryMenuCommandHasAnObjectNameAndTheHelpKeys) {
    TZelvaPostForm form;
    for (QAction* menu : form.menuBar()->actions()) {
        for (QAction* a : menu->menu()->actions()) {
            // Separators carry no command, so they need no name.
            if (a->isSeparator()) continue;
            EXPECT_FALSE(a->objectName().isEmpty()) << a->text().toStdString();
        }
    }
    EXPECT_EQ(form.HelpMnu_Contents->shortcut(), QKeySequence("Shift+F1"));
    EXPECT_EQ(form.HelpMnu_HomePage->shortcut(), QKeySequence("Shift+F3"));
    EXPECT_EQ(form.SysMnu_Settings->shortcut(), QKeySequence("Ctrl+E"));
}
