/*
 * Checks the rows that list the addresses a mail run could not send to. A row is one string,
 * either a name and an address with a bar between them or a bare address. The same split shows in
 * the cells of the errors list and in the saved file, which holds the address part alone. The save
 * tests each use a new temporary folder and read the file back byte for byte.
 */
#include "send/rules/SendResults.h"

#include <gtest/gtest.h>

#include <array>

#include "core/util/atomic_file.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

TEST(UnsentRows, Columns) {
    EXPECT_EQ(SplitUnsentRow("Bob Smith|bob@x.test"),
              (std::pair<std::string, std::string>{"Bob Smith", "bob@x.test"}));
    EXPECT_EQ(SplitUnsentRow("bad@y.test"),
              (std::pair<std::string, std::string>{"bad@y.test", "bad@y.test"}));
    // The bar decides, not the text before it: a leading bar gives an empty name, while no bar at
    // all puts the address in both parts.
    EXPECT_EQ(SplitUnsentRow("|c@z.test"), (std::pair<std::string, std::string>{"", "c@z.test"}));
}

TEST(UnsentRows, CellsOfTheErrorsList) {
    struct Case {
        TUnsentRow row;
        std::array<const char*, kUnsentColumnCount> cells;
    };
    const Case cases[] = {
        {{"Bob Smith|bob@x.test", TFailClass::Rejected, "550 5.1.1 No such user"},
         {"Bob Smith", "bob@x.test", "rejected", "550 5.1.1 No such user"}},
        {{"bad@y.test", TFailClass::Deferred, "451 4.7.1 Greylisted"},
         {"bad@y.test", "bad@y.test", "deferred", "451 4.7.1 Greylisted"}},
        {{"Ann|ann@z.test", TFailClass::Uncertain, ""},
         {"Ann", "ann@z.test", "delivery uncertain", ""}},
        {{"|c@w.test", TFailClass::NotSent, "canceled"}, {"", "c@w.test", "not sent", "canceled"}},
    };
    for (const auto& c : cases) {
        // The index is cast to TUnsentColumn, so the enum values, kUnsentColumns and the cells of
        // a row must share one order.
        for (int col = 0; col < kUnsentColumnCount; ++col)
            EXPECT_EQ(UnsentCell(c.row, static_cast<TUnsentColumn>(col)), c.cells[col])
                << c.row.Row << ", column " << kUnsentColumns[col];
    }
}

TEST(UnsentRows, SaveWritesAddressesOnly) {
    test::TempDir dir;
    const auto path = dir.path() / "unsent.txt";
    // Seeding the file shows that a save replaces the contents and does not append.
    WriteTextLines(path, {"old contents"});
    ASSERT_TRUE(SaveUnsentAddresses({"Bob|bob@x.test", "bad@y.test", "Ann|ann@z.test"}, path));
    EXPECT_EQ(ReadWholeFile(path), "bob@x.test\r\nbad@y.test\r\nann@z.test\r\n");
}

TEST(UnsentRows, FailedSaveReportsAndKeepsTheOldFile) {
    test::TempDir dir;
    const auto plain = dir.path() / "plain.txt";
    WriteTextLines(plain, {"keep me"});
    // A folder under a plain file cannot exist, whoever runs the test.
    EXPECT_FALSE(SaveUnsentAddresses({"a@b.test"}, plain / "unsent.txt"));
    EXPECT_FALSE(SaveUnsentAddresses({"a@b.test"}, dir.path() / "no" / "such.txt"));
    EXPECT_EQ(ReadWholeFile(plain), "keep me\r\n");
}

}  // namespace
}  // namespace zp::gui
