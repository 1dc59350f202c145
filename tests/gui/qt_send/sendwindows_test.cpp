// The send status page, the send log and the three result windows on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QAccessible>
#include <QHeaderView>
#include <QTreeView>
#include <cstdlib>

#include "common/LedLabel.h"
#include "core/util/atomic_file.h"
#include "recording_prompts.h"
#include "send/SendLogList.h"
#include "send/SendResultWindows.h"
#include "send/SendStatusPage.h"
#include "send/UnsentRowModel.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

// Saves a picture of the widget when ZP_SCREENSHOTS names a folder (docs/screenshots).
void Screenshot(QWidget& w, const char* name) {
    // An unset and an empty variable both mean no picture. The result of save() is ignored, so a
    // folder that cannot be written does not fail a test.
    if (const char* dir = std::getenv("ZP_SCREENSHOTS"); dir && *dir) {
        w.grab().save(QString(dir) + "/" + name);
    }
}

// The match is exact. Smoothed letter edges blend with the background and do not count, so at
// least one pixel must have the pure colour.
bool HasColour(const QImage& image, QColor colour) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == colour) return true;
        }
    }
    return false;
}

TEST(SendLog, KeepsFiftyAndSelectsTheNewest) {
    TZPLogListBox log;
    auto* m = log.logModel();
    // Both ends are included: add(1, 51) makes 51 entries, one more than the list keeps.
    const auto add = [&](int from, int to) {
        for (int i = from; i <= to; ++i) log.AddEntry(lkMsg, "entry " + std::to_string(i));
    };
    const auto first = [&] { return m->index(0).data().toString(); };
    const auto last = [&] { return m->index(m->rowCount() - 1).data().toString(); };
    // Entries reach the list in one batch at the next turn of the loop; the newest is selected.
    add(1, 51);
    // Kinds outside the known range are dropped and take no row. If these two counted, 53 entries
    // would have come in and the first row kept would be entry 4 instead of entry 2.
    log.AddEntry(7, "no such kind");
    log.AddEntry(-1, "no such kind");
    // The entries are still waiting, as the event loop has not turned since they were added.
    EXPECT_EQ(m->rowCount(), 0);
    QApplication::processEvents();
    ASSERT_EQ(m->rowCount(), 50);
    EXPECT_EQ(first(), "(ZelvaPost)entry 2");
    EXPECT_EQ(last(), "(ZelvaPost)entry 51");
    EXPECT_EQ(log.currentIndex().row(), 49);
    // A full list moves its contents up.
    add(52, 54);
    QApplication::processEvents();
    ASSERT_EQ(m->rowCount(), 50);
    // After 54 entries the oldest of the 50 kept is 54 - 50 + 1 = 5.
    EXPECT_EQ(first(), "(ZelvaPost)entry 5");
    EXPECT_EQ(m->index(48).data().toString(), "(ZelvaPost)entry 53");
    EXPECT_EQ(last(), "(ZelvaPost)entry 54");
    EXPECT_EQ(log.currentIndex().row(), 49);
    log.Clear();
    EXPECT_EQ(m->rowCount(), 0);
    // One batch that both fills the list and moves it.
    add(1, 30);
    // Flush moves the waiting entries into the model at once, without a turn of the event loop.
    log.Flush();
    ASSERT_EQ(m->rowCount(), 30);
    EXPECT_EQ(log.currentIndex().row(), 29);
    add(31, 60);
    log.Flush();
    ASSERT_EQ(m->rowCount(), 50);
    // 30 rows plus 30 new ones make 60, so the ten oldest go and row 0 shows entry 11. Each row is
    // checked because a batch that partly fills and partly shifts could lose or repeat entries in
    // the middle.
    for (int row = 0; row < 50; ++row)
        ASSERT_EQ(m->index(row).data().toString(),
                  QString("(ZelvaPost)entry %1").arg(row + 11));
    EXPECT_EQ(log.currentIndex().row(), 49);
    // Entries waiting when the list is cleared are gone too.
    add(61, 62);
    log.Clear();
    // This turn of the loop gives a delivery scheduled before Clear its chance to run, so entries
    // that outlived the clearing would show up here.
    QApplication::processEvents();
    EXPECT_EQ(m->rowCount(), 0);
}

TEST(SendLog, PrefixColourOfEachKind) {
    struct Case {
        TLogKind kind;
        QColor colour;
        const char* name;
    };
    const QColor navy(0, 0, 128), maroon(128, 0, 0);
    const Case cases[] = {{lkMailSent, navy, "navy"},
                          {lkSendError, maroon, "maroon"},
                          {lkMXError, maroon, "maroon"}};
    for (const auto& c : cases) {
        // A new list for each case keeps the colour of one kind from being found in the picture of
        // another.
        TZPLogListBox log;
        log.resize(500, 100);
        QFont f = log.font();
        // Large bold letters have strokes thick enough to hold pixels of the unblended colour,
        // which HasColour needs.
        f.setPixelSize(20);
        f.setBold(true);
        log.setFont(f);
        log.AddEntry(c.kind, "bob@x.test");
        QApplication::processEvents();  // the view lays its rows out in the event loop
        const QImage image = log.viewport()->grab().toImage();
        EXPECT_TRUE(HasColour(image, c.colour)) << "kind " << int(c.kind) << " " << c.name;
    }
    // The opposite check: a connecting entry shows neither colour, so navy and maroon do not come
    // from the list's own background or selection.
    TZPLogListBox log;
    log.resize(500, 100);
    log.AddEntry(lkConnecting, "Starting SMTP server - Verifying connection...");
    QApplication::processEvents();
    const QImage image = log.viewport()->grab().toImage();
    EXPECT_FALSE(HasColour(image, navy));
    EXPECT_FALSE(HasColour(image, maroon));
}

TEST(SendStatusPage, ShowsTheEngineState) {
    TSendStatusPage page;
    page.resize(700, 450);
    TSendStatus& s = page.status();
    s.ShowCounter(TSendCounter::RecipientsTotal, 12);
    s.ShowCounter(TSendCounter::DomainsErrors, 3);
    s.SetMode("SERVER - (VERIFY CONNECTION)");
    s.SetDomain("example.test");
    s.SetRecipient("bob@example.test");
    // The wait below ends once this value shows as 3 cells. The labels are then read without
    // another wait, so they have to be refreshed together with the cells.
    s.SetPercent(50);
    // The page shows the state by itself, a few times a second at most.
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.SendPercLED->cells() == 3; }));
    EXPECT_EQ(page.counter(TSendCounter::RecipientsTotal)->text(), "12");
    EXPECT_EQ(page.counter(TSendCounter::DomainsErrors)->text(), "3");
    // This counter was never set and shows its starting value.
    EXPECT_EQ(page.counter(TSendCounter::DomainsTotal)->text(), "0");
    EXPECT_EQ(page.Stat_Mode->text(), "SERVER - (VERIFY CONNECTION)");
    EXPECT_EQ(page.Stat_Domain_Name->text(), "example.test");
    EXPECT_EQ(page.Stat_Recipient_Name->text(), "bob@example.test");
    EXPECT_EQ(page.SendPercLED->cells(), 3);
    // The cells carry no text, so the percentage reaches a screen reader through the description.
    EXPECT_EQ(page.SendPercLED->accessibleDescription(), "50 percent sent");
    EXPECT_EQ(page.SendPercLED->text(), "") << "no letters for a screen reader to read";
    page.LogListBox->AddEntry(lkMsg, "Preparing Mail Headers");
    page.LogListBox->AddEntry(lkMXResolve, "example.test");
    page.LogListBox->AddEntry(lkConnecting, "mx1.example.test.");
    page.LogListBox->AddEntry(lkSendingMail, "bob@example.test");
    page.LogListBox->AddEntry(lkMailSent, "bob@example.test");
    page.LogListBox->AddEntry(lkMXError, "nosuch.test");
    page.LogListBox->AddEntry(lkSendError, "550 5.1.1 user unknown");
    EXPECT_TRUE(QTest::qWaitFor([&] { return page.LogListBox->logModel()->rowCount() == 7; }));
    QApplication::processEvents();
    Screenshot(page, "send-status-page.png");

    int cancels = 0;
    QObject::connect(&page, &TSendStatusPage::cancelRequested, [&] { ++cancels; });
    // The page itself only passes the press on as one signal; stopping the send is up to whoever
    // is connected to it.
    page.CancelSendBtn->click();
    EXPECT_EQ(cancels, 1);

    // At the end of a send everything shows at once.
    s.Reset();
    // No event loop runs between this entry and the checks, so ShowNow has to bring in the waiting
    // log entry as well as the reset state. The entry lands at index 7, after the seven above:
    // Reset does not clear the log.
    page.LogListBox->AddEntry(lkMailSent, "carl@example.test");
    page.ShowNow();
    EXPECT_EQ(page.LogListBox->logModel()->index(7).data().toString(),
              "(Mail Sent)carl@example.test");
    EXPECT_EQ(page.counter(TSendCounter::RecipientsTotal)->text(), "0");
    EXPECT_EQ(page.Stat_Mode->text(), "N/A");
    EXPECT_EQ(page.SendPercLED->cells(), 0);
    EXPECT_EQ(page.SendPercLED->accessibleDescription(), "0 percent sent");
}

// The list's model over the run's unsent rows: the views hear of new rows before the old ones
// go (a view reading the model in between finds the old rows still whole), the headers are the
// captions, and a screen reader gets each cell's text with its column's caption.
TEST(UnsentRowModel, RowsColumnsAndWhatAScreenReaderGets) {
    TUnsentRowModel model;
    model.SetRows({{"Bob|bob@x.test", TFailClass::Deferred, "450 busy"}});
    // Starting at -1 makes a signal that never came differ from one that came with no rows.
    int rowsWhenAnnounced = -1;
    QString firstCellWhenAnnounced;
    // The handler runs inside SetRows, at the moment the signal is emitted, so it sees the model
    // just as a view would.
    QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset, [&] {
        rowsWhenAnnounced = model.rowCount();
        firstCellWhenAnnounced = model.index(0, 0).data().toString();
    });
    model.SetRows({{"bad@y.test", TFailClass::Rejected, "550 5.1.1 user unknown"},
                   {"Ann|ann@z.test", TFailClass::NotSent, ""}});
    EXPECT_EQ(rowsWhenAnnounced, 1);
    EXPECT_EQ(firstCellWhenAnnounced, "Bob");
    ASSERT_EQ(model.rowCount(), 2);
    ASSERT_EQ(model.columnCount(), 4);
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 0) << "a table: no child rows";
    const char* captions[] = {"Name", "Address", "Class", "Reason"};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), captions[c]);
        EXPECT_EQ(model.index(0, c).data(Qt::AccessibleDescriptionRole).toString(), captions[c]);
    }
    const QModelIndex reason = model.index(0, 3);
    EXPECT_EQ(reason.data().toString(), "550 5.1.1 user unknown");
    // The text role repeats what the cell shows, and the tooltip gives the same reason in full,
    // which helps when the column is too narrow for it.
    EXPECT_EQ(reason.data(Qt::AccessibleTextRole).toString(), "550 5.1.1 user unknown");
    EXPECT_EQ(reason.data(Qt::ToolTipRole).toString(), "550 5.1.1 user unknown");
    EXPECT_EQ(model.index(1, 2).data(Qt::AccessibleTextRole).toString(), "not sent");
    // With two rows the last index is 1, so row 2 is one past the end and gets an invalid index.
    EXPECT_FALSE(model.index(2, 0).isValid());

    // In the window: the list's cells, as the accessibility tree gives them to a screen reader.
    TMsgErrorForm form;
    form.SetRows(model.Rows());
    form.show();
    // Qt keeps accessibility interfaces in its own cache, so the test does not delete them. A null
    // would mean the list has no accessible form, hence the ASSERT before it is used.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(form.UnSentListBox);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->text(QAccessible::Name), "Unsent addresses");
    QAccessibleTableInterface* table = list->tableInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rowCount(), 2);
    QAccessibleInterface* cell = table->cellAt(0, 1);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->text(QAccessible::Name), "bad@y.test");
}

TEST(SendErrorsWindow, CountListAndSave) {
    test::TempDir dir;
    const auto target = dir.path() / "unsent.txt";
    TMsgErrorForm form;
    test::RecordingPrompts prompts;
    // The recorder takes the place of message boxes, which would wait for a user. It keeps each
    // text behind a letter for its kind, such as "I:" for information or "E:" for an error.
    form.Prompts = &prompts;
    form.SetRows({{"Bob Smith|bob@x.test", TFailClass::Deferred, "450 mailbox busy"},
                  {"bad@y.test", TFailClass::Rejected, "550 5.1.1 user unknown"},
                  {"Ann|ann@z.test", TFailClass::NotSent, "the send was cancelled"}});
    form.show();
    EXPECT_EQ(form.ErrorCountLbl->text(), "3 Total Errors Detected");
    EXPECT_EQ(form.UnSentListBox->model()->rowCount(), 3);
    // An entry without a bar has no separate name, so its address fills both the name and the
    // address column.
    EXPECT_EQ(form.UnSentListBox->model()->index(1, 0).data().toString(), "bad@y.test");
    EXPECT_EQ(form.UnSentListBox->model()->index(1, 1).data().toString(), "bad@y.test");
    EXPECT_EQ(form.UnSentListBox->model()->index(1, 2).data().toString(), "rejected");
    EXPECT_EQ(form.UnSentListBox->model()->index(1, 3).data().toString(),
              "550 5.1.1 user unknown");
    Screenshot(form, "send-errors-window.png");

    // This stands in for the file dialog and returns the path the user would have picked.
    form.ChooseFile = [&] { return QString::fromStdString(target.string()); };
    form.SaveToDiskBtnClick();
    // Only the addresses are written, without names, classes or reasons. Each line ends in CR LF,
    // the last one too.
    EXPECT_EQ(ReadWholeFile(target), "bob@x.test\r\nbad@y.test\r\nann@z.test\r\n");
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{"I:File Saved!"});
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);

    // A file that cannot be written is reported; the window still closes.
    prompts.Shown.clear();
    form.show();
    // `target` is a regular file by now, so no path below it can be created. Unlike a folder
    // without write permission, this fails for an administrator as well.
    form.ChooseFile = [&] { return QString::fromStdString((target / "under-a-file").string()); };
    form.SaveToDiskBtnClick();
    EXPECT_EQ(prompts.Shown, std::vector<std::string>{"E:Unable To Save File!"});
    EXPECT_FALSE(form.isVisible());

    // Cancelling the save dialog closes the window and writes nothing.
    prompts.Shown.clear();
    form.show();
    // An empty string is how ChooseFile reports that the dialog was cancelled.
    form.ChooseFile = [] { return QString(); };
    form.SaveToDiskBtnClick();
    EXPECT_TRUE(prompts.Shown.empty());
    EXPECT_FALSE(form.isVisible());
}

// A run that found port 25 blocked says so above the rows; without a notice the line is gone.
TEST(SendErrorsWindow, TheBlockedPortNoticeShowsAboveTheRows) {
    TMsgErrorForm form;
    form.SetRows({{"d@d.test", TFailClass::Deferred, "port 25 blocked"}});
    form.show();
    // isVisible() is false for any child of a hidden window, so the form has to be shown first for
    // this check to mean anything.
    EXPECT_FALSE(form.NoticeLbl->isVisible());
    form.SetNotice(TSendJob::kPortBlockedNotice);
    EXPECT_TRUE(form.NoticeLbl->isVisible());
    EXPECT_EQ(form.NoticeLbl->text().toStdString(), TSendJob::kPortBlockedNotice);
    EXPECT_EQ(form.NoticeLbl->accessibleName().toStdString(), TSendJob::kPortBlockedNotice);
    form.SetNotice("");
    EXPECT_FALSE(form.NoticeLbl->isVisible());
}

TEST(SendErrorsWindow, EmptyListSavesNothingAndStaysOpen) {
    TMsgErrorForm form;
    test::RecordingPrompts prompts;
    form.Prompts = &prompts;
    form.SetRows({});
    int asked = 0;
    form.ChooseFile = [&] {
        ++asked;
        return QString("/nonexistent/x.txt");
    };
    form.show();
    EXPECT_EQ(form.ErrorCountLbl->text(), "0 Total Errors Detected");
    // With no rows, Save returns before it asks for a file and leaves the window open, whereas a
    // cancelled file dialog closes it.
    form.SaveToDiskBtnClick();
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(form.isVisible());
}

TEST(ResultWindows, BlinkAndKeys) {
    TMsgErrorForm errors;
    const QString first = errors.StatBar->text();
    // Tick is called by hand, so the test does not wait for a timer. Which phase comes first is
    // left open: one of the two texts has to be the caption.
    errors.Tick();
    const QString second = errors.StatBar->text();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first == "SEND ERRORS" || second == "SEND ERRORS");

    TMsgSentForm sent;
    sent.show();
    EXPECT_TRUE(sent.Image1->isVisible());
    EXPECT_FALSE(sent.Image2->isVisible());
    Screenshot(sent, "mail-sent-notice.png");
    sent.Tick();
    EXPECT_FALSE(sent.Image1->isVisible());
    EXPECT_TRUE(sent.Image2->isVisible());
    sent.Tick();
    EXPECT_TRUE(sent.Image1->isVisible());
    // sendEvent delivers to the given window directly, whatever has the focus, and does not take
    // ownership, so this one event serves both windows.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&sent, &esc);
    EXPECT_EQ(sent.result(), QDialog::Accepted) << "Esc acts as Okay";

    TDNSNoContactFrm dns;
    dns.show();
    Screenshot(dns, "dns-no-contact-window.png");
    QApplication::sendEvent(&dns, &esc);
    EXPECT_EQ(dns.result(), QDialog::Rejected) << "Esc cancels the send";
    // The window is shown again after the rejection, so the Accepted result below can only come
    // from the button.
    dns.show();
    dns.TryAgainBtn->click();
    EXPECT_EQ(dns.result(), QDialog::Accepted);
}

TEST(ResultWindows, NoContactPromptAnswers) {
    QWidget parent;
    TQtNoContactPrompt prompt(&parent);
    const auto answerWith = [](const char* button) {
        // AskNoContact blocks in its own event loop, so the click is scheduled before the call.
        // The timer fires once that loop runs, when the dialog is the active modal widget.
        QTimer::singleShot(0, [button] {
            auto* w = qobject_cast<TDNSNoContactFrm*>(QApplication::activeModalWidget());
            ASSERT_NE(w, nullptr);
            // The button is looked up by its object name, so these strings must match the names
            // set in the dialog.
            w->findChild<QPushButton*>(button)->click();
        });
    };
    answerWith("TryAgainBtn");
    EXPECT_EQ(prompt.AskNoContact(), TNoContactAnswer::SendAgain);
    answerWith("CancelBtn");
    EXPECT_EQ(prompt.AskNoContact(), TNoContactAnswer::Cancel);
}

}  // namespace
}  // namespace zp::gui
