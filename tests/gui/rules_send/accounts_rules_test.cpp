// The send accounts as the program keeps them: start-up from the file or the settings, the
// account in use and the From field, and the file written after every change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/util/atomic_file.h"
#include "recording_prompts.h"
#include "send/rules/AccountsRules.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;
using zp::test::RecordingPrompts;

TEST(SendAccountsStore, FirstStartMakesTheSettingsAccountTheDefaultInUse) {
    zp::test::TempDir dir;
    TSendAccountsStore s(dir / "ZelvaAct.act");
    // An empty result means no message to show: a file that does not exist yet is a normal start,
    // not an error.
    EXPECT_FALSE(s.Load("Me", "me@x.test"));
    ASSERT_EQ(s.Accounts.Count(), 1);
    // A row reads display name, From name, address and default flag. The settings give one name,
    // so it fills the first two.
    EXPECT_EQ(s.Accounts.Rows()[0], "Me|Me|me@x.test|TRUE");
    EXPECT_EQ(s.InUse, (TAccountIdentity{"Me", "Me", "me@x.test"}));
    EXPECT_EQ(s.FromField, "Me");
}

TEST(SendAccountsStore, EveryChangeIsWrittenAtOnce) {
    zp::test::TempDir dir;
    const auto file = dir / "ZelvaAct.act";
    TSendAccountsStore s(file);
    s.Load("Me", "me@x.test");
    RecordingPrompts p;
    // A new account is appended with FALSE, so adding one never moves the default by itself. The
    // result is the row, or empty when the account is refused.
    auto row = s.AddNew({"work", "Me at Work", "me@work.test"}, p);
    ASSERT_TRUE(row);
    EXPECT_EQ(zp::test::ReadFile(file),
              "Me|Me|me@x.test|TRUE\r\nwork|Me at Work|me@work.test|FALSE\r\n");
    EXPECT_FALSE(s.AddNew({"WORK", "x", "x@y"}, p)) << "a name differing in case is refused";
    EXPECT_EQ(p.Shown.back(), "E:The Display name is already on the list. Duplicates not allowed!");

    EXPECT_TRUE(s.SetAsDefault(1, p));
    EXPECT_EQ(zp::test::ReadFile(file),
              "Me|Me|me@x.test|FALSE\r\nwork|Me at Work|me@work.test|TRUE\r\n");
    EXPECT_EQ(s.InUse.Name, "Me") << "setting the default leaves the account in use";

    // Changing the account in use renames it in the From field at once.
    int r = s.Change(0, {"Home", "Me at Home", "me@home.test"});
    // Change returns the row where the account now stands.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s.InUse, (TAccountIdentity{"Home", "Me at Home", "me@home.test"}));
    EXPECT_EQ(s.FromField, "Home");
    EXPECT_NE(zp::test::ReadFile(file).find("Home|Me at Home|me@home.test|FALSE"),
              std::string::npos);

    // Removing the account in use switches to the default and writes the file.
    p.Answers = {true};
    // The answer queued above confirms the removal. Row 1, "work", was made the default earlier,
    // so it is what the store falls back to, and it then moves up to row 0.
    auto next = s.Remove(0, p);
    ASSERT_TRUE(next);
    EXPECT_EQ(s.InUse.Name, "work");
    EXPECT_EQ(s.FromField, "work");
    EXPECT_EQ(zp::test::ReadFile(file), "work|Me at Work|me@work.test|TRUE\r\n");
    // The last account stays.
    EXPECT_FALSE(s.Remove(0, p));
    // The refusal is an error message, recorded with the prefix E:, and the list keeps its one
    // row.
    EXPECT_EQ(p.Shown.back(), "E:You MUST have at least one account!");
    EXPECT_FALSE(s.LastSaveError);
}

TEST(SendAccountsStore, SelectionWindowUseDefaultAndUseSelected) {
    zp::test::TempDir dir;
    // The default is neither the first nor the last row, so picking it by position would fail. The
    // row for c has an empty From name and still counts.
    zp::test::WriteFile(dir / "ZelvaAct.act",
                        "b|Bee|b@x.test|FALSE\r\na|Ay|a@x.test|TRUE\r\nc||c@x.test|FALSE\r\n");
    TSendAccountsStore s(dir / "ZelvaAct.act");
    s.Load("Me", "me@x.test");
    EXPECT_EQ(s.Accounts.Count(), 3) << "the settings account is made only without rows";
    EXPECT_EQ(s.InUse.Name, "a");
    EXPECT_EQ(s.FromField, "Ay") << "at start-up the From name shows";
    // Row numbers do not follow the order in the file: a is written second yet stands at row 0,
    // and b is written first yet stands at row 1.
    EXPECT_EQ(s.SelectionRow(), 0);
    s.UseSelected(1);
    EXPECT_EQ(s.InUse, (TAccountIdentity{"b", "Bee", "b@x.test"}));
    // Choosing an account puts its display name, b, in the From field and not Bee, unlike at
    // start-up, where the From name Ay shows.
    EXPECT_EQ(s.FromField, "b");
    EXPECT_EQ(s.SelectionRow(), 1);
    s.UseDefault();
    EXPECT_EQ(s.InUse.Name, "a");
    EXPECT_EQ(s.FromField, "a");
    s.UseSelected(7);  // out of range: nothing
    EXPECT_EQ(s.InUse.Name, "a");
}

TEST(SendAccountsStore, UseDefaultWithoutADisplayNameShowsDefaultAccount) {
    zp::test::TempDir dir;
    // The first field is empty, so there is no display name to show and the caption must take its
    // place.
    zp::test::WriteFile(dir / "ZelvaAct.act", "|Nobody|n@x.test|TRUE\r\n");
    TSendAccountsStore s(dir / "ZelvaAct.act");
    s.Load("Me", "me@x.test");
    s.UseDefault();
    EXPECT_EQ(s.FromField, kDefaultAccountCaption);
}

TEST(SendAccountsStore, UnreadableFileIsReportedAndNeverWrittenOver) {
    // Permission bits do not stop root, so mode 0 would not make the read fail and the test would
    // prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    zp::test::TempDir dir;
    const auto file = dir / "ZelvaAct.act";
    zp::test::WriteFile(file, "keep|K|k@x.test|TRUE\r\n");
    ::chmod(file.c_str(), 0);
    TSendAccountsStore s(file);
    auto m = s.Load("Me", "me@x.test");
    ASSERT_TRUE(m);
    EXPECT_EQ(s.InUse.Name, "Me") << "the settings account stands in";
    // Save has to report an error here. Mode 0 alone would not protect the file, since a rename in
    // its folder can still replace it, so the store must remember that loading failed.
    EXPECT_TRUE(s.Save());
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(zp::test::ReadFile(file), "keep|K|k@x.test|TRUE\r\n");
}

TEST(SendAccountsStore, FailedWriteKeepsTheOldFileAndSaysSo) {
    zp::test::TempDir dir;
    const auto file = dir / "sub" / "ZelvaAct.act";  // the folder does not exist
    TSendAccountsStore s(file);
    s.Load("Me", "me@x.test");
    RecordingPrompts p;
    // The row is returned although the write fails: the account stays in memory, and the failure
    // is told through LastSaveError alone.
    ASSERT_TRUE(s.AddNew({"w", "W", "w@x.test"}, p));
    ASSERT_TRUE(s.LastSaveError);
    EXPECT_NE(s.LastSaveError->find("could not be saved"), std::string::npos);
}
