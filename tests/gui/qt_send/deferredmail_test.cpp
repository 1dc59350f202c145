// The "Deferred Mail" window on the offscreen platform: its list, names, keys and commands.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <cstdlib>

#include "recording_prompts.h"
#include "send/DeferredMailForm.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

// The widget Tab moves to from `w`: the next in the focus chain that takes Tab focus.
QWidget* NextTabStop(QWidget* w) {
    // The focus chain is a ring, so the walk ends when it comes round to `w` again. Hidden and
    // disabled widgets are passed over, which means the answer changes with the state of the
    // buttons.
    for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain())
        if ((n->focusPolicy() & Qt::TabFocus) && n->isVisible() && n->isEnabled()) return n;
    return w;
}

// The window under test is a local of each test body, so it is destroyed before `prompts`, which
// it holds by pointer, and before the folder it reads.
struct DeferredMailWindow : ::testing::Test {
    test::TempDir dir;
    test::RecordingPrompts prompts;

    void SetUp() override {
        // This queue object is gone when SetUp returns. The windows open the same folder later, so
        // what they list has come from the disk.
        TDeferredQueue q(dir / "Queue");
        q.Add("m", "me@here.test",
              {{"Ann|ann@grey.test", "451 4.7.1 greylisted"}, {"b|bob@b.test", "421 busy"},
               {"c|carol@c.test", "connection refused"}});
    }
};

TEST_F(DeferredMailWindow, ListsTheQueueWithNamedControls) {
    TDeferredMailForm w(dir / "Queue", nullptr, &prompts);
    w.show();
    EXPECT_EQ(w.windowTitle(), "Deferred Mail");
    QAbstractItemModel* model = w.list()->model();
    ASSERT_EQ(model->rowCount(), 3);
    ASSERT_EQ(model->columnCount(), 5);
    QStringList headers;
    for (int c = 0; c < 5; ++c) headers << model->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Address", "Domain", "Attempts", "Next Attempt", "Last Reason"}));
    EXPECT_EQ(model->index(0, 0).data().toString(), "ann@grey.test");
    EXPECT_EQ(model->index(0, 1).data().toString(), "grey.test");
    EXPECT_EQ(model->index(0, 2).data().toInt(), 1);
    EXPECT_EQ(model->index(0, 4).data().toString(), "451 4.7.1 greylisted");
    // Only the first 22 characters are compared, up to the "n" that follows the comma. The rest of
    // the line is left open.
    EXPECT_EQ(w.summary()->text().left(22), "3 recipients queued, n");
    // Every control is named, and Tab walks list, Retry Now, Remove, Exit.
    EXPECT_EQ(w.list()->accessibleName(), "Deferred recipients");
    EXPECT_EQ(w.retryNowButton()->accessibleName(), "Retry Now");
    EXPECT_EQ(w.removeButton()->accessibleName(), "Remove");
    EXPECT_EQ(w.exitButton()->accessibleName(), "Exit");
    EXPECT_TRUE(w.retryNowButton()->isEnabled());
    // Nothing is selected yet, so Remove is off. The row must be selected before the Tab checks
    // below, because NextTabStop skips a disabled button and would go from Retry Now straight to
    // Exit.
    EXPECT_FALSE(w.removeButton()->isEnabled());
    w.list()->selectRow(0);
    EXPECT_TRUE(w.removeButton()->isEnabled());
    EXPECT_EQ(NextTabStop(w.list()), w.retryNowButton());
    EXPECT_EQ(NextTabStop(w.retryNowButton()), w.removeButton());
    EXPECT_EQ(NextTabStop(w.removeButton()), w.exitButton());
    EXPECT_EQ(NextTabStop(w.exitButton()), w.list());
    if (const char* shots = std::getenv("ZP_SCREENSHOTS"); shots && *shots)
        w.grab().save(QString(shots) + "/deferred-mail.png");
}

TEST_F(DeferredMailWindow, RemoveAndDeleteKeyDropTheSelectedRows) {
    TDeferredMailForm w(dir / "Queue", nullptr, &prompts);
    w.show();
    QTableView* list = w.list();
    // Sorted by domain: b.test, c.test, grey.test.
    list->sortByColumn(1, Qt::AscendingOrder);
    // Row 1 is Carol in the sorted view but Bob in the order of adding. A removal that took the
    // view's row for a queue position would drop Bob, and the checks below would fail.
    list->selectRow(1);
    EXPECT_TRUE(w.removeButton()->isEnabled());
    // The answers are set before the click because the question is asked and answered inside it.
    // The second yes is left for the Delete key.
    prompts.Answers = {true, true};
    QTest::mouseClick(w.removeButton(), Qt::LeftButton);
    ASSERT_EQ(list->model()->rowCount(), 2);
    EXPECT_EQ(prompts.Shown.back(), "Q:Remove 1 queued recipient? It will not be delivered.");
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "bob@b.test");
    EXPECT_EQ(list->model()->index(1, 0).data().toString(), "ann@grey.test");
    EXPECT_FALSE(w.removeButton()->isEnabled());  // the selection went with the rows

    list->setFocus();
    list->selectRow(0);
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(list->model()->rowCount(), 1);
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "ann@grey.test");
    // A second queue object loads the folder afresh, so the count of 3 - 2 = 1 shows that both
    // removals reached the disk and not just the list.
    TDeferredQueue q(dir / "Queue");
    q.Load();
    EXPECT_EQ(q.RecipientCount(), 1u);
}

TEST_F(DeferredMailWindow, RetryNowMakesRowsDueAndSignalsTheHost) {
    TDeferredMailForm w(dir / "Queue", nullptr, &prompts);
    // A spy records only what is emitted after it is made, so it comes before the click.
    QSignalSpy retried(&w, &TDeferredMailForm::retryRequested);
    w.show();
    // No row is selected here: Retry Now acts on all three recipients.
    QTest::mouseClick(w.retryNowButton(), Qt::LeftButton);
    EXPECT_EQ(retried.count(), 1);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(w.list()->model()->index(r, 3).data().toString(), "due now");
    EXPECT_EQ(w.summary()->text(), "3 recipients queued, some due now");
}

TEST_F(DeferredMailWindow, ExitAndEscapeClose) {
    TDeferredMailForm w(dir / "Queue", nullptr, &prompts);
    w.show();
    QTest::mouseClick(w.exitButton(), Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
    // Closing only hides the window, so the same object can be shown again for the Escape key.
    w.show();
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(DeferredMailWindow, AnEmptyQueueSaysSo) {
    // SetUp has already filled `dir`, so this test needs a folder of its own. The list and summary
    // are read without show(), so the constructor has to fill them.
    test::TempDir empty;
    TDeferredMailForm w(empty / "Queue", nullptr, &prompts);
    EXPECT_EQ(w.list()->model()->rowCount(), 0);
    EXPECT_EQ(w.summary()->text(), "No deferred mail.");
    EXPECT_FALSE(w.retryNowButton()->isEnabled());
    EXPECT_TRUE(prompts.Shown.empty());
}

}  // namespace
}  // namespace zp::gui
