// The address book window's rules: its modes, Save in each mode, and the contacts file with
// unreadable and non-text files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "addresses/rules/AddressBookRules.h"
#include "recording_prompts.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;
using zp::test::RecordingPrompts;

TEST(AddressBookModes, OpeningNewEntryAndBackTable) {
    struct Step {
        const char* name;
        void (*act)(TAddressBookState&);
        bool recipientMode, newEntry;
        const char* header;
    };
    // One state runs through all the rows, so each row starts from the result of the one before
    // and their order matters. EndEntry gives recipient mode back after "open for Cc" but leaves
    // it off after "plain", so the state has to remember the mode in which the entry began.
    TAddressBookState s;
    const Step steps[] = {
        {"open for Cc", [](TAddressBookState& t) { t.OpenForRecipients(1); }, true, false,
         kListingHeader},
        {"new entry hides the lists", [](TAddressBookState& t) { t.BeginNewEntry(); }, false,
         true, kNewEntryHeader},
        {"end brings them back", [](TAddressBookState& t) { t.EndEntry(); }, true, false,
         kListingHeader},
        {"plain", [](TAddressBookState& t) { t.OpenPlain(); }, false, false, kListingHeader},
        {"new entry in plain mode", [](TAddressBookState& t) { t.BeginNewEntry(); }, false, true,
         kNewEntryHeader},
        {"end stays plain", [](TAddressBookState& t) { t.EndEntry(); }, false, false,
         kListingHeader},
    };
    for (const auto& st : steps) {
        st.act(s);
        EXPECT_EQ(s.RecipientMode, st.recipientMode) << st.name;
        EXPECT_EQ(s.NewEntryMode, st.newEntry) << st.name;
        EXPECT_STREQ(s.Header(), st.header) << st.name;
    }
    s.OpenForRecipients(2);
    EXPECT_EQ(s.TargetList, 2);
    // 9 is outside the range of lists: the target falls back to 0 and does not keep the 2 set just
    // before.
    s.OpenForRecipients(9);
    EXPECT_EQ(s.TargetList, 0);
}

TEST(AddressBookSave, NewEntryRecipientCloseAndPlainChange) {
    TAddressBook book;
    TAddressBookState s;
    RecordingPrompts p;

    // A new entry: refused with its field, then added.
    s.OpenForRecipients(0);
    s.BeginNewEntry();
    // The name is two spaces, which has to count as empty.
    TContactInput in{"  ", "", "", "", ""};
    auto out = SaveChangeBtnClick(book, s, in, p);
    EXPECT_TRUE(out.Refused);
    EXPECT_EQ(out.Focus, TContactField::Name);
    EXPECT_TRUE(s.NewEntryMode) << "the entry stays open";
    in = {"Ann|e ", "ann@x.test", "1", "", ""};
    out = SaveChangeBtnClick(book, s, in, p);
    EXPECT_FALSE(out.Refused);
    EXPECT_TRUE(out.BackToNormal);
    EXPECT_FALSE(out.CloseWindow);
    // "Ann|e " is stored as "Anne": the bar separates the fields of a row, so one left in the name
    // would shift the others, and the trailing space is trimmed. The last two fields are empty,
    // which gives the two closing bars.
    EXPECT_EQ(book.Contacts.Texts(), std::vector<std::string>{"Anne|ann@x.test|1||"});
    EXPECT_TRUE(s.RecipientMode) << "recipient mode comes back after the entry";

    // In recipient mode Save acts as the window's OK.
    in = {};
    // The input is empty, yet the window closes: in recipient mode the fields are not what Save
    // acts on.
    out = SaveChangeBtnClick(book, s, in, p);
    EXPECT_TRUE(out.CloseWindow);

    // Plain mode: the current contact's fields change, the name stays.
    s.OpenPlain();
    // Save changes the row that Current points to, so it is set before the fields are sent.
    book.Contacts.Current = 0;
    in = {"ignored", "anne@y.test", "1", "2", "3"};
    out = SaveChangeBtnClick(book, s, in, p);
    EXPECT_TRUE(out.BackToNormal);
    EXPECT_EQ(book.Contacts.Row(0), "Anne|anne@y.test|1|2|3");
    // An address without "@" after No stays refused with the e-mail focused.
    p.Answers = {false};
    in = {"", "nowhere", "", "", ""};
    // The scripted No answers the question about the address. The row has to stay as the previous
    // save left it.
    out = SaveChangeBtnClick(book, s, in, p);
    EXPECT_TRUE(out.Refused);
    EXPECT_EQ(out.Focus, TContactField::Email);
    EXPECT_EQ(book.Contacts.Row(0), "Anne|anne@y.test|1|2|3");
}

TEST(AddressBookFile, MissingUnreadableAndBinaryFiles) {
    zp::test::TempDir dir;
    {
        TAddressData d(dir / "ZelvaAdr.Adr");
        // Load and Save return a message on failure and nothing on success, so EXPECT_FALSE here
        // means that the call went well.
        EXPECT_FALSE(d.Load()) << "a missing file is an empty book";
        EXPECT_TRUE(d.Book.Contacts.Empty());
        d.Book.Contacts.Append("b|b@x");
        EXPECT_FALSE(d.Save());
        EXPECT_EQ(zp::test::ReadFile(dir / "ZelvaAdr.Adr"), "b|b@x\r\n");
    }
    {
        const auto bin = dir / "bin.Adr";
        // The length is given because the text contains a zero byte: 5 characters, 2 for the line
        // end and 3 binary bytes make 10. Without it the string would stop after 7 and hold plain
        // text.
        zp::test::WriteFile(bin, std::string("a|a@x\r\n\0\x01\x02", 10));
        TAddressData d(bin);
        auto m = d.Load();
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("not a text file"), std::string::npos) << *m;
        EXPECT_TRUE(d.Book.Contacts.Empty());
        d.Book.Contacts.Append("new|n@x");
        EXPECT_TRUE(d.Save()) << "a file that was not read is not written over";
        EXPECT_EQ(zp::test::ReadFile(bin).size(), 10u);
    }
    EXPECT_TRUE(CheckTextFile(dir.path())) << "a folder is no text file";
    // Root reads files whatever their mode, so the locked file proves something only for other
    // users.
    if (::geteuid() != 0) {
        const auto locked = dir / "locked.Adr";
        zp::test::WriteFile(locked, "a|a@x\r\n");
        ::chmod(locked.c_str(), 0);
        TAddressData d(locked);
        EXPECT_TRUE(d.Load());
        ::chmod(locked.c_str(), 0600);
    }
}

TEST(AddressBookFile, FailedSaveLeavesTheOldFileWhole) {
    zp::test::TempDir dir;
    const auto file = dir / "ZelvaAdr.Adr";
    zp::test::WriteFile(file, "old|o@x\r\n");
    TAddressData d(file);
    // The load has to succeed first. After a failed one Save refuses to write anyway, and the test
    // would pass without reaching the read-only folder.
    ASSERT_FALSE(d.Load());
    d.Book.Contacts.Append("new|n@x");
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
    ::chmod(dir.path().c_str(), 0500);  // no temporary file can be made beside it
    // The result is kept and checked after the folder's mode is restored. A failing ASSERT leaves
    // the test at once, and the temporary folder could then not be emptied.
    auto m = d.Save();
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(m);
    EXPECT_EQ(zp::test::ReadFile(file), "old|o@x\r\n");
}
