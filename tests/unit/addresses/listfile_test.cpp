/*
 * Tests loading and saving recipient lists as real files in two forms: .zpa files, whose rows are
 * kept as they stand, and plain text with one address to a line. Calls answer Done, Failed or
 * Canceled, and the last test maps each answer to the message for the user. The plain-text calls
 * also take a progress callback that can stop them.
 */
#include <gtest/gtest.h>

#include "addresses/LoadFromFile.h"
#include "tempdir.h"

namespace zp {
namespace {

struct ListFileTest : ::testing::Test {
    test::TempDir dir;
    TRecipientList list;
};

TEST_F(ListFileTest, ZpaLoadReplacesAndSaveWritesRows) {
    // A line without "|" and an empty line are both kept as rows. The last line has no line end in
    // this file but gets one when saved.
    test::WriteFile(dir / "a.zpa", "Jane|jane@x.org\r\nodd line\r\n\r\nBob|bob@y.org");
    list.Assign({"Old|old@x.org"});
    EXPECT_EQ(LoadListFile(dir / "a.zpa", list), TListFileResult::Done);
    EXPECT_EQ(list.Texts(),
              (std::vector<std::string>{"Jane|jane@x.org", "odd line", "", "Bob|bob@y.org"}));
    EXPECT_EQ(SaveListFile(dir / "b.zpa", list), TListFileResult::Done);
    EXPECT_EQ(test::ReadFile(dir / "b.zpa"),
              "Jane|jane@x.org\r\nodd line\r\n\r\nBob|bob@y.org\r\n");

    EXPECT_EQ(LoadListFile(dir / "missing.zpa", list), TListFileResult::Failed);
    EXPECT_EQ(list.Count(), 4);  // unchanged by a failed load
    // The folder "no" does not exist, so the file cannot be created.
    EXPECT_EQ(SaveListFile(dir / "no" / "b.zpa", list), TListFileResult::Failed);
}

TEST_F(ListFileTest, SingleAddressLoadAppendsTrimmedLines) {
    // A lone CR ends a line too: no CR survives into an address.
    test::WriteFile(dir / "a.txt",
                    "  a@x.org  \r\n\r\n   \r\nb@y.org\nnot an address\r\nc@z.org\rDATA\r\r\n");
    list.Assign({"Old|old@x.org"});
    EXPECT_EQ(LoadSingleAddressFile(dir / "a.txt", list), TListFileResult::Done);
    EXPECT_EQ(list.Texts(),
              (std::vector<std::string>{"Old|old@x.org", "a@x.org  |a@x.org  ", "b@y.org|b@y.org",
                                        "not an address|not an address", "c@z.org|c@z.org",
                                        "DATA|DATA"}));
    EXPECT_EQ(LoadSingleAddressFile(dir / "missing.txt", list), TListFileResult::Failed);
}

TEST_F(ListFileTest, SingleAddressSaveAndLoadBack) {
    list.Assign({"Jane Doe|jane@x.org", "noaddress", "b@y.org|b@y.org"});
    EXPECT_EQ(SaveSingleAddressFile(dir / "out.txt", list), TListFileResult::Done);
    // Only addresses are written, so a row without "|" leaves an empty line. Loading back skips
    // that line, and Jane's name is lost: her address takes its place.
    EXPECT_EQ(test::ReadFile(dir / "out.txt"), "jane@x.org\r\n\r\nb@y.org\r\n");
    TRecipientList back;
    LoadSingleAddressFile(dir / "out.txt", back);
    EXPECT_EQ(back.Texts(), (std::vector<std::string>{"jane@x.org|jane@x.org", "b@y.org|b@y.org"}));
}

TEST_F(ListFileTest, CancelKeepsWhatWasAppended) {
    test::WriteFile(dir / "a.txt", "a@x\r\nb@x\r\nc@x\r\n");
    int calls = 0;
    // The callback gets the number of lines done, from 0, and the total. It runs before its line
    // is added: the third call returns false, so a@x and b@x are in the list but c@x is not.
    auto result = LoadSingleAddressFile(dir / "a.txt", list, [&](int done, int total) {
        EXPECT_EQ(total, 3);
        EXPECT_EQ(done, calls);
        return ++calls < 3;
    });
    EXPECT_EQ(result, TListFileResult::Canceled);
    EXPECT_EQ(list.Texts(), (std::vector<std::string>{"a@x|a@x", "b@x|b@x"}));
    // Stopping at the first call must leave no file behind, not even an empty one.
    EXPECT_EQ(SaveSingleAddressFile(dir / "o.txt", list, [](int, int) { return false; }),
              TListFileResult::Canceled);
    EXPECT_FALSE(std::filesystem::exists(dir / "o.txt"));
}

TEST(ListFileMessages, Texts) {
    struct Case {
        bool save;
        TListFileResult r;
        bool error;
        const char* text;
    };
    // All six pairs of action and result; only Failed counts as an error, a cancel does not.
    const Case cases[] = {
        {false, TListFileResult::Done, false, "File Loaded!"},
        {false, TListFileResult::Canceled, false, "File Load Canceled"},
        {false, TListFileResult::Failed, true, "Could not load file!"},
        {true, TListFileResult::Done, false, "File Saved!"},
        {true, TListFileResult::Canceled, false, "File Save Canceled"},
        {true, TListFileResult::Failed, true, "Could not Save file!"},
    };
    for (const auto& c : cases) {
        auto m = ListFileMessage(c.save, c.r);
        EXPECT_EQ(m.IsError, c.error);
        EXPECT_EQ(m.Text, c.text);
    }
}

}  // namespace
}  // namespace zp
