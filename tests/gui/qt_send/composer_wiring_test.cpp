// The SEND tab's windows wired into the real main window (offscreen): the composer's
// subject, menus, attachments and drops, Start New and priority; the accounts window with
// its dialog. With ZP_SCREENSHOTS set to a folder, the windows are saved there as PNG.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QListWidget>
#include <filesystem>

#include "addresses/AddressBookForm.h"
#include "common/AppContext.h"
#include "core/settings/MiscProcs.h"
#include "data_home.h"
#include "recording_prompts.h"
#include "send/AccountsForms.h"
#include "send/ComposerPage.h"
#include "send/FindDialog.h"
#include "send/InstallSendTab.h"
#include "send/SpellDialog.h"
#include "send/rules/SpellRules.h"
#include "shell/ZelvaPostmain.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;

namespace {

// Key presses as the user makes them (QTest is not linked into these tests).
void Key(QWidget* w, int key, const QString& text = {}) {
    // sendEvent delivers at once and does not take ownership, so an event on the stack is fine. It
    // goes straight to `w`, whichever widget has the focus.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &release);
}
void Type(QWidget* w, const QString& text) {
    for (QChar ch : text) {
        // Qt's key codes for Latin letters equal the upper-case character: 'a' gives 0x41, which
        // is Qt::Key_A. The event's text keeps the case as typed, so the widget still receives
        // "a". A tab has a key code of its own.
        int key = ch == '\t' ? int(Qt::Key_Tab) : int(ch.toUpper().unicode());
        Key(w, key, QString(ch));
    }
}

// Does nothing unless the variable is set, so ordinary runs write no pictures. Pending events are
// processed first, so that the picture shows the finished layout.
void Shot(QWidget& w, const char* name) {
    QByteArray dir = qgetenv("ZP_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QApplication::processEvents();
    w.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// The order of the members matters: they are built from the top and destroyed from the bottom. The
// data folder is there before the context and outlives it, and the form goes before the context it
// was installed with.
struct Fixture {
    zp::test::DataHome home;
    std::unique_ptr<TAppContext> context;
    std::unique_ptr<TZelvaPostForm> form;
    TComposerPage* page = nullptr;
    zp::test::RecordingPrompts prompts;

    explicit Fixture(const std::string& email = "me@example.test") {
        context = std::make_unique<TAppContext>();
        context->ini.SetName("Me");
        context->ini.SetEmail(email);
        // The name and address go in before reload(), and reload() runs before the tab is
        // installed, so the composer starts with "Me" as its account.
        context->reload();
        form = std::make_unique<TZelvaPostForm>();
        page = installSendTab(*form, *context);
        // Questions go to the recorder, which answers from its list. A real modal box would wait
        // for a user and stop the test.
        page->setPrompts(&prompts);
        form->resize(760, 620);
        form->show();
        QApplication::processEvents();
    }
    ~Fixture() {
        // The accounts are written when the window closes; nothing to ask.
    }
};

}  // namespace

// Follows a fresh composer through its first use. Each step builds on the one before: the
// placeholder, an entered subject, a body with text, then a selection, with the commands checked
// after each change.
TEST(ComposerWiring, StartUpSubjectAndEditEnabling) {
    Fixture f;
    Shot(*f.form, "composer");
    EXPECT_EQ(f.page->fromField()->text(), "Me");
    EXPECT_EQ(f.form->statusText(), "  Ready...");
    EXPECT_EQ(f.page->subjectEdit()->text(), kSubjectPlaceholder);
    EXPECT_TRUE(f.page->subjectMissing());
    // Entering the subject empties it; leaving with text sets the mark.
    f.page->subjectEdit()->setFocus();
    // The placeholder is removed in answer to the focus change, so events are processed before the
    // text is read.
    QApplication::processEvents();
    EXPECT_EQ(f.page->subjectEdit()->text(), "");
    Type(f.page->subjectEdit(), "Lunch");
    Key(f.page->subjectEdit(), Qt::Key_Return);  // Enter goes to the body
    QApplication::processEvents();
    EXPECT_TRUE(f.page->body()->hasFocus());
    EXPECT_FALSE(f.page->subjectMissing());
    // The mark is the dynamic property "Tag" on the edit itself, 1 once a subject has been
    // entered.
    EXPECT_EQ(f.page->subjectEdit()->property("Tag").toInt(), 1);

    // Empty body: the text commands are off; typing (with a tab) turns them on.
    EXPECT_FALSE(f.page->SearchFind->isEnabled());
    EXPECT_FALSE(f.page->SpellCheckBtn->isEnabled());
    // Sent as key presses and not with setPlainText, because only a real Tab key can show that the
    // body takes it as text and does not move the focus.
    Type(f.page->body(), "a\tb");
    EXPECT_EQ(f.page->body()->toPlainText(), "a\tb") << "tabs are typed into the body";
    EXPECT_TRUE(f.page->SearchFind->isEnabled());
    EXPECT_TRUE(f.page->SpellCountWords->isEnabled());
    // Cut needs a selection, not just text, and typing leaves none; selectAll() below turns it on.
    EXPECT_FALSE(f.page->EditCut->isEnabled());
    f.page->body()->selectAll();
    EXPECT_TRUE(f.page->EditCut->isEnabled() && f.page->EditCopy->isEnabled());
    // The clipboard's change updates Paste.
    QApplication::clipboard()->setText("x");
    QApplication::processEvents();
    EXPECT_TRUE(f.page->EditPaste->isEnabled());
    QApplication::clipboard()->clear();
    QApplication::processEvents();
    EXPECT_FALSE(f.page->EditPaste->isEnabled());
    // The composer's menus show on the SEND tab.
    EXPECT_TRUE(f.form->EditMnu->menuAction()->isVisible());
    EXPECT_TRUE(f.form->PriorityMnu->menuAction()->isVisible());
}

// One list is carried through the whole test: a.txt is added, b.txt is dropped, a folder is
// refused, b.txt vanishes from the disk, and both rows are deleted. The row counts depend on this
// order.
TEST(ComposerWiring, AttachmentsDropsAndMessages) {
    Fixture f;
    zp::test::TempDir dir;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) zp::test::WriteFile(dir / n, "x");
    EXPECT_TRUE(f.page->AddAttachment(QString::fromStdString((dir / "a.txt").string())));
    auto* list = f.page->attachList();
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(f.page->ViewShowAttachments->isChecked());
    // Stops here if the row is missing, since topLevelItem(0) would then be null and the next
    // lines use it.
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "a.txt");
    EXPECT_EQ(list->topLevelItem(0)->text(1), QString::fromStdString((dir / "a.txt").string()));
    EXPECT_FALSE(list->topLevelItem(0)->icon(0).isNull());

    // Dropping three files attaches only the first.
    QMimeData mime;
    QList<QUrl> urls;
    // b.txt comes first in the drop, so it is the one expected as the second row; a.txt, attached
    // already, comes last.
    for (const char* n : {"b.txt", "c.txt", "a.txt"})
        urls << QUrl::fromLocalFile(QString::fromStdString((dir / n).string()));
    mime.setUrls(urls);
    EXPECT_TRUE(f.page->FilesDropped(&mime));
    QApplication::processEvents();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(1)->text(0), "b.txt");
    Shot(*f.form, "composer_attachments");

    // A folder gets a message and no row.
    EXPECT_FALSE(f.page->AddAttachment(QString::fromStdString(dir.path().string())));
    ASSERT_FALSE(f.prompts.Shown.empty());
    EXPECT_NE(f.prompts.Shown.back().find("folder"), std::string::npos);
    EXPECT_EQ(list->topLevelItemCount(), 2);

    // A file removed before the send is named, and no send is requested.
    int sends = 0;
    // The button's handler emits sendRequested once its own checks pass, so counting the signal
    // shows whether a send got through: 0 with a file missing, 1 after the list has been emptied.
    QObject::connect(f.page, &TComposerPage::sendRequested, [&] { ++sends; });
    // Removed only after it was attached: the row stays in the list, and the loss shows when the
    // send is tried.
    std::filesystem::remove(dir / "b.txt");
    f.page->SendButtonClick();
    EXPECT_EQ(sends, 0);
    EXPECT_NE(f.prompts.Shown.back().find("b.txt"), std::string::npos);

    // The Delete key removes the selected row; the last one hides the list.
    list->setFocus();
    // Row 0 is taken both times. Deleting a.txt moves b.txt up to row 0, and the current item is
    // set again before each key press.
    for (int i = 0; i < 2; ++i) {
        list->setCurrentItem(list->topLevelItem(0));
        Key(list, Qt::Key_Delete);
    }
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(f.page->ViewShowAttachments->isChecked());
    // The same click that was refused now goes through, because the row naming the missing file is
    // gone.
    f.page->SendButtonClick();
    EXPECT_EQ(sends, 1);
}

TEST(ComposerWiring, StartNewPriorityFindAndEscape) {
    Fixture f;
    // The signature is stored before Start New runs, so the empty body checked after it shows that
    // the text was there and was not inserted by itself.
    zp::test::WriteFile(std::filesystem::path(ProgramDir()) / "SignitureText.txt", "--\r\nMe\r\n");
    f.page->body()->setPlainText("the cat and the Cat");
    f.page->SetSubject("Hello");
    f.page->addressBook().data().To().Append("Ann|ann@x.test");
    // The recipient was put straight into the address book's data, so the field has to be
    // refreshed before it shows the name in front of the bar.
    f.page->RefreshRecipientFields();
    EXPECT_EQ(f.page->toField()->text(), "Ann");
    f.page->PriorityHigh->trigger();
    EXPECT_EQ(f.page->priority(), ptHigh);

    // Find: the first match, then the next; a missing word says so.
    TFindOptions down;
    // textCursor() returns a copy. Moving it changes nothing in the editor until setTextCursor()
    // hands it back.
    QTextCursor c = f.page->body()->textCursor();
    c.setPosition(0);
    f.page->body()->setTextCursor(c);
    EXPECT_TRUE(f.page->Find("cat", down));
    // In "the cat and the Cat" the first match starts at 4, after "the" and a space.
    EXPECT_EQ(f.page->body()->textCursor().selectionStart(), 4);
    // With the default options case is ignored: "cat" at 4 and "Cat" at 16 are both replaced.
    f.page->Replace("cat", "dog", down, /*all=*/true);
    EXPECT_EQ(f.page->body()->toPlainText(), "the dog and the dog");
    f.page->Replace("cow", "x", down, false);
    EXPECT_EQ(f.prompts.Shown.back(), "I:Cannot find \"cow\".");

    // Escape in the body asks; No keeps the window.
    f.prompts.Answers = {false};
    Key(f.page->body(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(f.prompts.Shown.back(), "Q:Sure you want to exit?");
    EXPECT_TRUE(f.form->isVisible());

    // Start New (Yes) clears all but the priority and the subject without ClearText... here
    // ClearText is on by default, so the placeholder comes back.
    f.prompts.Answers = {true};
    f.page->SysMnuStartNewClick();
    EXPECT_EQ(f.page->body()->toPlainText(), "") << "AutoInsertSig is off";
    EXPECT_EQ(f.page->toField()->text(), "");
    EXPECT_TRUE(f.page->addressBook().data().To().Empty());
    EXPECT_EQ(f.page->subjectEdit()->text(), kSubjectPlaceholder);
    EXPECT_EQ(f.page->priority(), ptHigh) << "the priority keeps its value";
    // The signature command appends the stored text.
    f.page->InsertSigBtnClick();
    // The body was empty, so the two line ends in front belong to the insertion. The file's CR LF
    // pairs become single line ends, and the last one adds no empty line.
    EXPECT_EQ(f.page->body()->toPlainText(), "\n\n--\nMe");

    // A mail link from the main window fills the lists, the subject and the body; `replace`
    // empties the lists first.
    EXPECT_FALSE(f.form->hasRecipients());
    TParamRequest link;
    link.To = {"a@x.test", "b@x.test"};
    link.Cc = {"c@x.test"};
    link.Subject = "From a link";
    link.Body = "Linked text\n";
    // Start New and the signature left text behind; it is cleared so that the body can be compared
    // with the link's text alone.
    f.page->body()->clear();
    // Sender and receiver live on one thread, so the slot has run by the time emit returns and no
    // events need processing.
    emit f.form->mailtoReceived(link, false);
    // The field names the first recipient and counts the rest: two addresses give "+ 1 MORE".
    EXPECT_EQ(f.page->toField()->text(), "a@x.test (+ 1 MORE)");
    EXPECT_EQ(f.page->ccField()->text(), "c@x.test");
    EXPECT_EQ(f.page->subjectEdit()->text(), "From a link");
    EXPECT_FALSE(f.page->subjectMissing());
    EXPECT_EQ(f.page->body()->toPlainText(), "Linked text\n");
    EXPECT_TRUE(f.form->hasRecipients());
    link.To = {"d@x.test"};
    link.Cc.clear();
    emit f.form->mailtoReceived(link, true);
    EXPECT_EQ(f.page->toField()->text(), "d@x.test");
    EXPECT_EQ(f.page->ccField()->text(), "");
}

// Adds an account through the dialog, with one refusal by the dialog and one duplicate on the way,
// and then makes the new account the one in use. All the windows work on the composer's own store,
// so each sees what the one before it changed.
TEST(AccountsWiring, AddNewDuplicateChangeAndSelection) {
    Fixture f;
    auto& store = f.page->accounts();
    TAccounts win(store, f.form.get());
    win.setPrompts(&f.prompts);
    win.show();
    QApplication::processEvents();
    ASSERT_EQ(win.AccountsListBox->count(), 1);
    EXPECT_EQ(win.DefaultPanel->text(), "Me");
    EXPECT_EQ(win.DefaultPanel->accessibleDescription(), "Me") << "read after its caption";
    EXPECT_EQ(win.FromEmailEdit->text(), "me@example.test");

    // The dialog: empty fields are refused, a duplicate comes back with its texts.
    std::vector<std::array<QString, 3>> inputs = {
        {"", "x", "x@y"}, {"me", "Dup", "d@x.test"}, {"Work", "Me at Work", "w@x.test"}};
    // The position is shared by all runs of the dialog, so a second run goes on with the next set
    // of texts and does not start over.
    std::size_t next = 0;
    std::vector<QString> shownNames;
    // Stands in for the modal run. In the first run the empty name is refused and the loop goes
    // on; "me" is then accepted by the dialog and the run ends. The window finds the duplicate and
    // runs the dialog again, where "Work" is accepted. Hence two names are recorded: the first as
    // the dialog opened, the second "me".
    win.runDialog = [&](TAddNewAct& dlg) {
        shownNames.push_back(dlg.DisplayNameEdit->text());
        for (;;) {
            // With the texts used up the dialog counts as cancelled, so an unexpected further run
            // ends and does not read past the list.
            if (next >= inputs.size()) return int(QDialog::Rejected);
            auto in = inputs[next++];
            dlg.DisplayNameEdit->setText(in[0]);
            dlg.FromNameEdit->setText(in[1]);
            dlg.FromEmailEdit->setText(in[2]);
            dlg.AddBtnClick();
            if (dlg.result() == QDialog::Accepted) return int(QDialog::Accepted);
        }
    };
    win.AddNewBtnClick();
    // "me" clashes with the existing "Me", so display names are compared without regard to case.
    EXPECT_EQ(f.prompts.Shown[0], "E:All Fields Must Be Filled In!");
    EXPECT_EQ(f.prompts.Shown[1],
              "E:The Display name is already on the list. Duplicates not allowed!");
    ASSERT_EQ(shownNames.size(), 2u);
    EXPECT_EQ(shownNames[1], "me") << "the dialog comes back with the texts as entered";
    ASSERT_EQ(win.AccountsListBox->count(), 2);
    EXPECT_EQ(win.AccountsListBox->item(1)->text(), "Work");
    EXPECT_EQ(win.selectedRow(), 1);
    EXPECT_EQ(win.FromNameEdit->text(), "Me at Work");
    // Written at once.
    EXPECT_NE(zp::test::ReadFile(store.File()).find("Work|Me at Work|w@x.test|FALSE"),
              std::string::npos);
    Shot(win, "send_accounts");

    // The selection window: Use Selected makes "Work" the account in use.
    TAccountSelectionFrm sel(store, f.form.get());
    sel.show();
    QApplication::processEvents();
    EXPECT_EQ(sel.AccountsListBox->currentRow(), 0) << "the account in use is selected";
    EXPECT_EQ(sel.CurrentAccountPanel->text(), "Me");
    Shot(sel, "account_selection");
    sel.AccountsListBox->setCurrentRow(1);
    sel.UseSelectedBtnClick();
    EXPECT_EQ(sel.result(), QDialog::Accepted);
    // The selection window changed the store; the composer's field is brought up to date by this
    // call.
    f.page->RefreshFromField();
    EXPECT_EQ(f.page->fromField()->text(), "Work");

    // This dialog is filled and shown for its picture only; nothing about it is checked.
    TAddNewAct dlg(store.Accounts, 1, f.prompts, f.form.get());
    dlg.setInput({"Work", "Me at Work", "w@x.test"});
    dlg.show();
    Shot(dlg, "account_dialog");
}

TEST(SpellWiring, DialogChangesTheBodyInPlace) {
    if (!std::filesystem::exists("/usr/share/hunspell/en_US.dic"))
        GTEST_SKIP() << "hunspell-en-us is not installed";
    Fixture f;
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::path(ProgramDir()) / "English.dct"))
        << "the system dictionary is linked on first use";
    EXPECT_TRUE(f.form->SpellMnu->isEnabled());
    f.page->body()->setPlainText("Teh cat and teh dog wlak.");
    TSpellDialog dlg(f.page->spellChecker(), f.page->body(), f.prompts, f.form.get());
    // Start() stops at the first word the dictionary does not know and selects it in the body. The
    // steps below rely on that, so the test ends here if nothing was found.
    ASSERT_TRUE(dlg.Start());
    EXPECT_EQ(dlg.currentWord(), "Teh");
    EXPECT_EQ(f.page->body()->textCursor().selectedText(), "Teh");
    dlg.show();
    Shot(dlg, "spelling");
    dlg.ChangeToEdit->setText("The");
    dlg.ChangeAllClick();  // "teh" differs in case: asked again
    EXPECT_EQ(dlg.currentWord(), "teh");
    dlg.ChangeToEdit->setText("the big");  // longer: the search goes on past the new text
    dlg.ChangeClick();
    EXPECT_EQ(dlg.currentWord(), "wlak");
    // "the big" is four characters longer than "teh", so "wlak" has moved from 20 to 24. The
    // selection shows that the search allowed for the shift.
    EXPECT_EQ(f.page->body()->textCursor().selectedText(), "wlak");
    EXPECT_FALSE(dlg.SuggestionList->findItems("walk", Qt::MatchExactly).isEmpty());
    // Ignoring leaves "wlak" as it is. It was the last unknown word, so the completion message
    // follows.
    dlg.IgnoreClick();
    EXPECT_EQ(f.page->body()->toPlainText(), "The cat and the big dog wlak.");
    EXPECT_EQ(f.prompts.Shown.back(), std::string("I:") + kSpellComplete);
    // Without any dictionary the Spelling menu is disabled.
    for (const auto& e : std::filesystem::directory_iterator(ProgramDir()))
        if (e.path().extension() == ".dct") std::filesystem::remove(e.path());
    // The third dictionary is asked for, but no .dct entry is left, so the returned flags have it
    // off. Removing English.dct took away only the link; the system's dictionary stays.
    TSpellDics after = f.page->ApplySpellDictionaries(TSpellDics{false, false, true});
    EXPECT_FALSE(after[2]);
    EXPECT_FALSE(f.form->SpellMnu->isEnabled());
    EXPECT_FALSE(f.page->SpellCheckBtn->isEnabled());
}

// Three searches go through one dialog. The body's cursor is kept between them, so their order
// decides the results.
TEST(ComposerWiring, FindDialogsFindNextSaysWhenNothingIsFoundAndGivesTheBodyTheFocus) {
    Fixture f;
    f.page->body()->setPlainText("the cat sat");
    f.form->activateWindow();
    f.page->SearchFind->trigger();
    QApplication::processEvents();
    auto* dialog = f.form->findChild<TFindDialog*>("FindDialog");
    ASSERT_NE(dialog, nullptr);
    QPushButton* findNext = nullptr;
    // The button is found by its text, including the & that marks its shortcut letter.
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->text() == "&Find Next") findNext = b;
    ASSERT_NE(findNext, nullptr);
    struct Case {
        const char* text;
        bool found;
    };
    // "cow" is nowhere in the text. The first "cat" is found and selected; the second search goes
    // on after that match and does not wrap round, so the same word is now missing.
    for (const Case& k : {Case{"cow", false}, Case{"cat", true}, Case{"cat", false}}) {
        f.prompts.Shown.clear();
        dialog->FindEdit->setText(k.text);
        // The previous round left the focus in the body. It is put back into the dialog each time,
        // as otherwise the focus check at the end of the round would hold without the button doing
        // anything.
        dialog->activateWindow();
        dialog->FindEdit->setFocus();
        findNext->click();
        QApplication::processEvents();
        if (k.found) {
            EXPECT_TRUE(f.prompts.Shown.empty()) << k.text;
            EXPECT_EQ(f.page->body()->textCursor().selectedText(), k.text);
        } else {
            ASSERT_EQ(f.prompts.Shown.size(), 1u) << k.text;
            EXPECT_EQ(f.prompts.Shown[0], std::string("I:Cannot find \"") + k.text + "\".");
        }
        EXPECT_EQ(QApplication::focusWidget(), f.page->body()) << k.text;
    }
}

// The font must be stored before the page is built, so this test sets up its own context and form
// and does not use the fixture.
TEST(ComposerWiring, StartUpFontTakesColourBoldAndItalic) {
    zp::test::DataHome home;
    TAppContext context;
    TFontValue font;
    font.Name = "DejaVu Serif";
    font.Size = 14;
    font.Color = 0x0000C0;  // TColor: 0x00BBGGRR, a dark red
    font.Bold = true;
    font.Italic = true;
    font.Underline = true;
    context.ini.WriteEditFont(font);
    context.reload();
    TZelvaPostForm form;
    TComposerPage* page = installSendTab(form, context);
    const QFont shown = page->body()->font();
    EXPECT_EQ(shown.family(), "DejaVu Serif");
    EXPECT_EQ(shown.pointSize(), 14);
    EXPECT_TRUE(shown.bold());
    EXPECT_TRUE(shown.italic());
    EXPECT_TRUE(shown.underline());
    EXPECT_FALSE(shown.strikeOut());
    // 0x0000C0 has its red in the lowest byte: C0 red, no green, no blue. Read in the usual RGB
    // order it would come out blue.
    EXPECT_EQ(page->body()->palette().color(QPalette::Text), QColor(0xC0, 0, 0));
}

// The same insert commands are run twice, first with no text functions set in the context and then
// with them.
TEST(ComposerWiring, InsertCommandsUseTheTextsTheSettingsGiveThem) {
    Fixture f;
    // Without the settings dialog: the stored file, read as the dialog would show it.
    zp::test::WriteFile(std::filesystem::path(ProgramDir()) / "HeaderText.txt", "Dear all,\r\n");
    f.page->EditInsertHeader->trigger();
    QApplication::processEvents();
    // The header is followed by a line holding a single space, and the file's CR LF becomes one
    // line end.
    EXPECT_EQ(f.page->body()->toPlainText(), "Dear all,\n \n");
    // With it: its texts, not the file's.
    f.context->headerText = [] { return std::vector<std::string>{"From the dialog"}; };
    f.context->signatureText = [] { return std::vector<std::string>{"-- ", "Me"}; };
    f.page->body()->clear();
    // The page's state keeps its own note that a header is in. Clearing the body is not relied on
    // to reset it, so the flag is put back by hand before the second insertion.
    f.page->state().HeaderInserted = false;
    f.page->EditInsertHeader->trigger();
    f.page->EditInsertSig->trigger();
    QApplication::processEvents();
    // The header gives "From the dialog" and the line with one space; the signature then adds its
    // two line ends, "-- " with its trailing space kept, and "Me".
    EXPECT_EQ(f.page->body()->toPlainText(), "From the dialog\n \n\n\n-- \nMe");
}
