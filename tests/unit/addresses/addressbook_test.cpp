/*
 * Tests the address book and the recipient lists filled from it, mostly by comparing rows of text
 * whose fields are parted by "|". Contacts are loaded, sorted, added, edited, renamed and deleted;
 * recipients come from selected contacts or a typed line and move between lists. RecordingPrompts
 * takes the place of the dialogs: a test queues yes/no replies in Answers, then compares Shown,
 * where "E:" starts a notice and "Q:" a question. Tests on the fixture call Fill first to get the
 * same three contacts.
 */
#include "addresses/AddressBook.h"

#include <gtest/gtest.h>

#include "recording_prompts.h"
#include "tempdir.h"

namespace zp {
namespace {

const char* const kInvalidQuestion =
    "Q:The email address you have entered does not appear valid. Use anyway?";

struct AddressBookTest : ::testing::Test {
    TAddressBook book;
    test::RecordingPrompts p;
    // Three contacts, loaded from a file whose rows are not in order.
    void Fill() {
        // The folder is deleted when Fill returns, so the book must have read the whole file by
        // the end of LoadFromFile.
        test::TempDir dir;
        test::WriteFile(dir / "a.Adr",
                        "Zoe|zoe@x.org|1|2|3\r\nadam|adam@x.org||||\r\nBea|bea@x.org|||\r\n");
        book.LoadFromFile(dir / "a.Adr");
    }
};

TEST(CleanField, Table) {
    struct Case {
        const char *in, *out;
    };
    // Pipes go because they part the fields of a row. Blanks are trimmed at the ends only: in "Joe
    // | Doe" the two around the pipe both stay.
    const Case cases[] = {
        {"  Joe | Doe  ", "Joe  Doe"},
        {"   ", ""},
        {"|", ""},
        {" | ", ""},
        {"a|b|c", "abc"},
        {"", ""},
        {"x  ", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanField(c.in), c.out) << c.in;
}

TEST_F(AddressBookTest, LoadSortsIgnoringCaseAndSaveWritesListOrder) {
    Fill();
    // Plain byte order would put "adam" last, since capitals sort before small letters. The extra
    // "|" at the end of adam's row shows that loading keeps a row as it stands.
    EXPECT_EQ(book.Contacts.Texts(),
              (std::vector<std::string>{"adam|adam@x.org||||", "Bea|bea@x.org|||",
                                        "Zoe|zoe@x.org|1|2|3"}));
    EXPECT_EQ(book.Contacts.Current, 0);
    EXPECT_EQ(book.TotalText(), "3 Total addresses on file");
    // Index 2 is Zoe's place after sorting; in the file she came first.
    EXPECT_EQ(book.ContactAt(2), (TContactInput{"Zoe", "zoe@x.org", "1", "2", "3"}));
    EXPECT_EQ(book.ContactAt(1), (TContactInput{"Bea", "bea@x.org", "", "", ""}));
    test::TempDir dir;
    book.SaveToFile(dir / "ZelvaAdr.Adr");
    EXPECT_EQ(test::ReadFile(dir / "ZelvaAdr.Adr"),
              "adam|adam@x.org||||\r\nBea|bea@x.org|||\r\nZoe|zoe@x.org|1|2|3\r\n");
    EXPECT_EQ(TAddressBook{}.TotalText(), "0 Total addresses on file");
}

TEST_F(AddressBookTest, NewEntryRules) {
    Fill();
    struct Case {
        const char* name;
        TContactInput in;
        std::deque<bool> answers;
        // What SaveNewEntry returns: the field at fault, or None when the row was added.
        TContactField focus;
        std::vector<std::string> shown;
        const char* row;  // the row added, when any
    };
    // The name is checked before the address, and a missing address is refused outright, while one
    // without "@" only raises a question that the queued answer settles.
    const Case cases[] = {
        {"pipes are cleaned",
         {" Jo|hn ", "john@x.org", "5|5", "", ""},
         {},
         TContactField::None,
         {},
         "John|john@x.org|55||"},
        {"blank name",
         {"   ", "a@b.c", "", "", ""},
         {},
         TContactField::Name,
         {"E:You must enter a name for the address in the edit field!"},
         nullptr},
        {"duplicate in other case",
         {"ZOE", "z@x.org", "", "", ""},
         {},
         TContactField::Name,
         {"E:The name you have chosen is already on the list. Duplicates not allowed!"},
         nullptr},
        {"no address",
         {"Carl", "  ", "", "", ""},
         {},
         TContactField::Email,
         {"E:You must enter a Email address in the edit field!"},
         nullptr},
        {"address without @ refused",
         {"Carl", "carl.x.org", "", "", ""},
         {false},
         TContactField::Email,
         {kInvalidQuestion},
         nullptr},
        {"address without @ accepted",
         {"Carl", "carl", "", "", ""},
         {true},
         TContactField::None,
         {kInvalidQuestion},
         "Carl|carl|||"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so one added contact cannot change the counts or duplicates
        // of the next: 4 rows after an addition, 3 after a refusal.
        TAddressBook b = book;
        // The recorder is shared by all the cases, so what the last one showed must go first.
        p.Shown.clear();
        p.Answers = c.answers;
        TContactInput in = c.in;
        EXPECT_EQ(b.SaveNewEntry(in, p), c.focus);
        EXPECT_EQ(p.Shown, c.shown);
        if (c.row) {
            EXPECT_EQ(b.Contacts.Count(), 4);
            // Looks for the row anywhere in the list, as its place depends on the sort order.
            EXPECT_NE(
                std::find(b.Contacts.Items.begin(), b.Contacts.Items.end(), TListRow{c.row, false}),
                b.Contacts.Items.end());
        } else {
            EXPECT_EQ(b.Contacts.Count(), 3);
        }
    }
}

TEST_F(AddressBookTest, EditingRenamingAndDeleting) {
    Fill();
    // The blank name does not rename anyone: the changes go to the current row, 0 after loading,
    // which stays "adam". " 222 " is trimmed, and the empty field before it leaves "||".
    TContactInput in{"", "adam@new.org", "111", "", " 222 "};
    EXPECT_EQ(book.SaveChanges(in, p), TContactField::None);
    EXPECT_EQ(book.Contacts.Row(0), "adam|adam@new.org|111||222");

    // The new name is trimmed and the list sorted again, so the row moves from 0 to 1, between Bea
    // and Zoe, and Current moves with it.
    EXPECT_EQ(book.Rename("  zed", p), TContactField::None);
    EXPECT_EQ(book.Contacts.Texts(),
              (std::vector<std::string>{"Bea|bea@x.org|||", "zed|adam@new.org|111||222",
                                        "Zoe|zoe@x.org|1|2|3"}));
    EXPECT_EQ(book.Contacts.Current, 1);
    // "bea" clashes with "Bea" because case is ignored. The blank name after it changes nothing
    // and shows no message, as the full list of prompts at the end confirms.
    EXPECT_EQ(book.Rename("bea", p), TContactField::Listing);
    EXPECT_EQ(book.Rename("   ", p), TContactField::None);
    EXPECT_EQ(book.Contacts.Count(), 3);

    // Rows 0 and 2 are Bea and Zoe. The first answer, no, must leave both rows and their selection
    // alone, so that the second call can delete them without a new Select.
    book.Contacts.Select({0, 2});
    p.Answers = {false, true};
    EXPECT_FALSE(book.DeleteSelected(p));
    EXPECT_TRUE(book.DeleteSelected(p));
    EXPECT_EQ(book.Contacts.Texts(), std::vector<std::string>{"zed|adam@new.org|111||222"});
    // One question covers both selected rows. The list runs from the start of the test, so it also
    // shows that the edit and the good rename asked nothing.
    EXPECT_EQ(p.Shown, (std::vector<std::string>{
                           "E:The name you have chosen is already on the list. Duplicates not "
                           "allowed!",
                           "Q:Are you sure you want to delete this?",
                           "Q:Are you sure you want to delete this?"}));
}

TEST(TypedAddress, MarksAndChecks) {
    struct Case {
        const char* name;
        const char* typed;
        std::deque<bool> answers;
        const char* row;  // nullptr: nothing added
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"bare address", "  jane@x.org", {}, "jane@x.org|jane@x.org", {}},
        {"double quotes", "\"Jane Doe\" jane @ x.org", {}, "Jane Doe|jane@x.org", {}},
        {"brackets", "< Jane Doe> jane@x.org ", {}, "Jane Doe|jane@x.org", {}},
        {"single quotes", "'J' j@x.org", {}, "J|j@x.org", {}},
        {"no closing bracket",
         "<jane@x.org",
         {},
         nullptr,
         {"E:The address you have entered is invalid!"}},
        {"nothing before the mark",
         "\"\" j@x.org",
         {},
         nullptr,
         {"E:The address you have entered is invalid!"}},
        {"doubtful refused", "jane", {false}, nullptr, {kInvalidQuestion}},
        {"doubtful accepted", "jane", {true}, "jane|jane", {kInvalidQuestion}},
        {"empty", "   ", {}, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecipientList list;
        test::RecordingPrompts p;
        p.Answers = c.answers;
        std::string edit = c.typed;
        bool added = AddTypedAddress(list, edit, p);
        EXPECT_EQ(added, c.row != nullptr);
        EXPECT_EQ(p.Shown, c.shown);
        if (c.row) {
            EXPECT_EQ(list.Texts(), std::vector<std::string>{c.row});
            EXPECT_EQ(list.Current, 0);
            // The typed text is cleared once it has been added. What is left of it after a refusal
            // is not tested.
            EXPECT_EQ(edit, "");
        } else {
            EXPECT_TRUE(list.Empty());
        }
    }
}

TEST_F(AddressBookTest, RecipientListsFromContactsAndBetweenLists) {
    Fill();
    TRecipientList to, cc;
    book.Contacts.Select({2});
    AddSelectedContacts(book, to);
    AddSelectedContacts(book, to);  // the same contact twice gives two rows
    book.Contacts.Select({0, 1});
    AddSelectedContacts(book, to);
    // Recipient rows keep only name and address, without the phone fields, and stand in the order
    // they were added, not sorted.
    EXPECT_EQ(to.Texts(), (std::vector<std::string>{"Zoe|zoe@x.org", "Zoe|zoe@x.org",
                                                    "adam|adam@x.org", "Bea|bea@x.org"}));
    // The summary gives the first name and the number of other rows: 4 rows make "+ 3".
    EXPECT_EQ(RecipientSummary(to), "Zoe (+ 3 MORE)");
    EXPECT_EQ(RecipientSummary(cc), "");

    // Rows 1 and 3 are the second Zoe and Bea. They keep their order in cc, and the two rows left
    // in to close up.
    to.Select({1, 3});
    MoveSelectedRows(to, cc);
    EXPECT_EQ(to.Texts(), (std::vector<std::string>{"Zoe|zoe@x.org", "adam|adam@x.org"}));
    EXPECT_EQ(cc.Texts(), (std::vector<std::string>{"Zoe|zoe@x.org", "Bea|bea@x.org"}));
    EXPECT_EQ(to.Current, 1);
    to.Select({0});
    MoveSelectedRows(to, cc);
    // cc held two rows, so the moved one lands at index 2 and becomes both the current and the
    // only selected row.
    EXPECT_EQ(cc.Current, 2);
    EXPECT_EQ(cc.SelectedIndexes(), std::vector<int>{2});
    EXPECT_EQ(RecipientSummary(to), "adam");

    test::RecordingPrompts p;
    // Two answers serve three calls: the last finds cc empty and returns false, and Shown holds
    // just two questions.
    p.Answers = {false, true};
    EXPECT_FALSE(ClearRecipients(cc, 1, p));
    EXPECT_TRUE(ClearRecipients(cc, 1, p));
    EXPECT_TRUE(cc.Empty());
    EXPECT_FALSE(ClearRecipients(cc, 1, p));  // empty: no question
    EXPECT_EQ(p.Shown,
              (std::vector<std::string>{"Q:Are you sure you want to clear the 'Cc' Recipients?",
                                        "Q:Are you sure you want to clear the 'Cc' Recipients?"}));
}

TEST(RecipientRows, DeleteKeySelectsTheNextRow) {
    TRecipientList list;
    list.Assign({"a|a", "b|b", "c|c"});
    list.Select({1});
    list.Current = 1;
    test::RecordingPrompts p;
    EXPECT_TRUE(RemoveSelectedRecipients(list, true, p));
    EXPECT_EQ(list.Texts(), (std::vector<std::string>{"a|a", "c|c"}));
    // Once "b" is gone, "c" slides up to index 1 and is selected, so pressing the key again would
    // remove it next.
    EXPECT_EQ(list.Current, 1);
    EXPECT_EQ(list.SelectedIndexes(), std::vector<int>{1});
}

}  // namespace
}  // namespace zp
