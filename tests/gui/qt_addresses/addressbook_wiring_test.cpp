// The address book window and the list-file window wired to their data (offscreen): a large
// book opens and fills the To list at once, typed addresses, new contacts, drags between the
// lists, the contacts file written at close, and list files that cannot be taken.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>

#include "addresses/AddressBookForm.h"
#include "addresses/LoadFromFileForm.h"
#include "recording_prompts.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;

namespace {

// Does nothing unless ZP_SCREENSHOTS names a folder. Pending events are processed before the grab
// so that queued layout and paint work shows in the picture. The result of the save is not
// checked, so a missing folder does not fail a test.
void Shot(QWidget& w, const char* name) {
    QByteArray dir = qgetenv("ZP_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QApplication::processEvents();
    w.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// sendEvent delivers the press synchronously, so the widget's handler has finished when this
// returns. No release event follows.
void Key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

// Runs `body` while the window is shown modally, then closes it through Exit.
template <typename F>
void WhileShown(TAddressBookForm& book, int recipients, F body) {
    // The timer must be set before the show call, which blocks: it fires from the modal event
    // loop, with the window already up. The references it captures stay valid because the show
    // call returns only after the close. A failed ASSERT inside `body` leaves just that lambda, so
    // the window is still closed and the test cannot hang.
    QTimer::singleShot(0, &book, [&] {
        body();
        book.CloseBtnClick();
    });
    // 0 opens the book for the To list; a negative number opens it plain, without the recipient
    // lists.
    if (recipients >= 0)
        book.ShowForRecipients(recipients);
    else
        book.ShowPlain();
}

}  // namespace

TEST(AddressBookWiring, LargeBookOpensAndFillsToAtOnce) {
    zp::test::TempDir dir;
    const auto file = dir / "ZelvaAdr.Adr";
    const int n = 100000;
    {
        // Built in a scope of its own, so the large string is freed before the timing starts.
        std::string text;
        char line[96];
        for (int i = 0; i < n; ++i) {
            // The zero padding makes text order equal number order, so contact 0 sorts first and
            // is the one shown. A row takes 40 characters, well within the buffer.
            std::snprintf(line, sizeof line, "Contact %06d|c%06d@example.test|||\r\n", i, i);
            text += line;
        }
        zp::test::WriteFile(file, text);
    }
    QElapsedTimer t;
    t.start();
    TAddressBookForm book(file);
    const qint64 openMs = t.elapsed();
    zp::test::RecordingPrompts prompts;
    book.setPrompts(&prompts);
    EXPECT_EQ(book.totalLabel()->text(), "100000 Total addresses on file");
    EXPECT_EQ(book.EmailEdit->text(), "c000000@example.test") << "the first contact shows";
    int closed = 0;
    book.onClosed = [&] { ++closed; };
    qint64 fillMs = 0;
    WhileShown(book, 0, [&] {
        EXPECT_TRUE(book.recipientView(0)->isVisible());
        EXPECT_FALSE(book.EmailEdit->isVisible()) << "the lists stand over the fields";
        QElapsedTimer f;
        f.start();
        book.listing()->selectAll();
        // The focus matters to AddRecipients, which also takes typed text when the edit holds it.
        book.listing()->setFocus();
        book.AddRecipients(0);
        fillMs = f.elapsed();
        Shot(book, "address_book_recipients");
    });
    // The times are only printed; no limit is asserted, so a slow machine does not fail the test.
    std::printf("opening %d contacts: %lld ms; filling To with all: %lld ms\n", n,
                static_cast<long long>(openMs), static_cast<long long>(fillMs));
    // Counted in the data and in the view's model, so a view that missed the bulk add would show
    // up.
    EXPECT_EQ(book.data().To().Count(), n);
    EXPECT_EQ(book.recipientView(0)->model()->rowCount(), n);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(prompts.Shown.empty());
}

TEST(AddressBookWiring, TypedAddressesNewContactDragsAndTheFile) {
    zp::test::TempDir dir;
    const auto file = dir / "ZelvaAdr.Adr";
    // Deliberately unsorted and of mixed case: the file written at close has Ann, bob, Zed, an
    // order that ignores case, where plain byte order would put Zed before bob.
    zp::test::WriteFile(file, "bob|bob@x.test|1|2|3\r\nAnn|ann@x.test|||\r\n");
    TAddressBookForm book(file);
    zp::test::RecordingPrompts prompts;
    book.setPrompts(&prompts);
    WhileShown(book, 0, [&] {
        // A typed name in quotes with an address; Enter feeds the target list (To).
        book.activateWindow();
        book.sendToEdit()->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(book.sendToEdit()->hasFocus());
        book.sendToEdit()->setText("\"Jane Doe\" jane @x.test");
        Key(book.sendToEdit(), Qt::Key_Return);
        // Brings up the question first and then the error, and adds no row.
        book.sendToEdit()->setText("<broken");
        Key(book.sendToEdit(), Qt::Key_Return);
        // The Cc button with the focus in the edit takes the typed address too.
        book.sendToEdit()->setText("carl@x.test");
        book.AddRecipients(1);
        // New contact: the lists step aside for the entry and come back.
        book.NewContactBtnClick();
        EXPECT_FALSE(book.recipientView(0)->isVisible());
        book.AddEntryEdit->setText("Zed");
        book.EmailEdit->setText("zed@x.test");
        book.SaveChangeBtnClick();
        EXPECT_TRUE(book.recipientView(0)->isVisible());
        EXPECT_EQ(book.totalLabel()->text(), "3 Total addresses on file");
        // Dragging the two To rows onto Cc moves them.
        book.data().To().Append("x|x@x.test");
        // The row above went straight into the data, so the views are told before selectAll has to
        // cover it.
        book.listsChanged();
        book.recipientView(0)->selectAll();
        // Stands in for a real drag: called on the Cc view, with 0 naming To as the source list.
        book.recipientView(1)->dropped(0);
        QApplication::processEvents();
    });
    EXPECT_TRUE(book.data().To().Empty());
    EXPECT_EQ(book.data().Cc().Texts(),
              (std::vector<std::string>{"carl@x.test|carl@x.test", "Jane Doe|jane@x.test",
                                        "x|x@x.test"}));
    ASSERT_FALSE(prompts.Shown.empty());
    EXPECT_EQ(prompts.Shown[0], "Q:The email address you have entered does not appear valid. Use anyway?");
    EXPECT_EQ(prompts.Shown[1], "E:The address you have entered is invalid!");
    // The contacts were written at close, sorted.
    EXPECT_EQ(zp::test::ReadFile(file),
              "Ann|ann@x.test|||\r\nbob|bob@x.test|1|2|3\r\nZed|zed@x.test|||\r\n");

    // Plain mode: the fields show; Rename moves the contact to its sorted place.
    book.askNewName = [] { return QString("Aaron"); };
    WhileShown(book, -1, [&] {
        EXPECT_TRUE(book.EmailEdit->isVisible());
        EXPECT_FALSE(book.sendToEdit()->isVisible());
        // Row 2 is Zed in the sorted book; as Aaron it must end up in row 0 with its address
        // unchanged.
        book.listing()->setCurrentIndex(book.listing()->model()->index(2, 0));
        book.RenameContactBtnClick();
        Shot(book, "address_book");
    });
    EXPECT_EQ(book.data().Book.Contacts.Row(0), "Aaron|zed@x.test|||");
}

TEST(ListFileWiring, LoadReplacesRefusesBinaryAndSavesSingleAddresses) {
    zp::test::TempDir dir;
    zp::test::WriteFile(dir / "list.zpa", "A|a@x\r\nB|b@x\r\n");
    // The length is given because the text holds two NUL bytes after its five characters; without
    // it the string would end at the first NUL.
    zp::test::WriteFile(dir / "bin.zpa", std::string("A|a@x\0\0", 7));
    TRecipientList to;
    to.Append("old|old@x");
    zp::test::RecordingPrompts prompts;
    // Each call makes a new form over the same `to`, so the runs below build on each other and
    // their order matters.
    auto run = [&](bool save, bool single, const std::filesystem::path& path) {
        TLoadFromFileForm form(to, 0, save);
        form.setPrompts(&prompts);
        form.chooseFile = [&](const QString&, const QString&, bool) {
            return QString::fromStdString(path.string());
        };
        if (single) form.SingleAddressRadio->setChecked(true);
        if (!save && !single) Shot(form, "list_file");
        form.DoFileBtnClick();
    };
    run(false, false, dir / "bin.zpa");
    EXPECT_EQ(prompts.Shown.back(), "E:Error: \"" + (dir / "bin.zpa").string() +
                                        "\" is not a text file.");
    EXPECT_EQ(to.Texts(), std::vector<std::string>{"old|old@x"}) << "the list stays";
    run(false, false, dir / "list.zpa");
    EXPECT_EQ(prompts.Shown.back(), "I:File Loaded!");
    EXPECT_EQ(to.Texts(), (std::vector<std::string>{"A|a@x", "B|b@x"}));
    run(true, true, dir / "out.txt");
    EXPECT_EQ(prompts.Shown.back(), "I:File Saved!");
    EXPECT_EQ(zp::test::ReadFile(dir / "out.txt"), "a@x\r\nb@x\r\n");
    // Reads back the file saved just before: its two addresses join the two rows already there,
    // making four.
    run(false, true, dir / "out.txt");
    EXPECT_EQ(to.Count(), 4) << "a single-address file appends";
    EXPECT_EQ(to.Row(3), "b@x|b@x");
}
