#include <QTabWidget>
#include <gtest/gtest.h>

#include "app/ZelvaPostmain.h"

TEST(MainWindow, HasTheSendAndCheckTabsInThatOrder) {
    TZelvaPostForm form;
    ASSERT_EQ(form.tabs()->count(), 2);
    EXPECT_EQ(form.tabs()->tabText(0), "Zelva SEND");
    EXPECT_EQ(form.tabs()->tabText(1), "Zelva CHECK");
    EXPECT_EQ(form.tabs()->widget(0), form.sendPage());
    EXPECT_EQ(form.tabs()->widget(1), form.checkPage());
}
