/*
 * Checks the account list by comparing whole rows, written as display name, from name, e-mail and
 * default flag with a bar between them. A fixture gives each test an empty list and a fresh prompt
 * recorder, and several tests then fill it with three accounts whose sorted places 0, 1 and 2 are
 * the indexes used afterwards. The recorder keeps each prompt text with a prefix, E: for an error,
 * Q: for a question and I: for a notice. Removing and changing also take the account in use by
 * reference, so those tests follow the list and that identity together.
 */
#include <gtest/gtest.h>

#include "data_home.h"
#include "recording_prompts.h"
#include "send/SendAccounts.h"
#include "settings/MiscProcs.h"
#include "tempdir.h"

namespace zp {
namespace {

// Google Test builds a new fixture object per test, so rows and recorded prompts do not carry over
// from one test to the next.
struct AccountsTest : ::testing::Test {
    TSendAccounts acc;
    test::RecordingPrompts p;
    // Three accounts: Home (default), office, Work.
    void Fill() {
        // Goes into an empty list first, so it takes the TRUE flag although FALSE is passed. The
        // next two keep FALSE and sort in front of it, which leaves Work as the default at place
        // 2.
        acc.AddAccountRow("Work", "Joe at Work", "joe@work.example", "FALSE");
        acc.AddAccountRow("Home", "Joe", "joe@home.example", "FALSE");
        acc.AddAccountRow("office", "J. Doe", "jd@office.example", "FALSE");
    }
};

TEST_F(AccountsTest, FirstStartMakesTheDefaultAccountFromTheSettings) {
    test::DataHome home;
    auto path = std::filesystem::path(ProgramDir()) / kSendAccountsFile;
    acc.LoadFromFile(path);  // no file yet
    EXPECT_EQ(acc.Count(), 0);
    // Without rows there is no default to start with; the result is an empty identity, not an
    // error.
    EXPECT_EQ(acc.InitialAccountInUse(), TAccountIdentity{});
    acc.EnsureFirstAccount("Jane Doe", "jane@example.org");
    // The one name given fills both the display name and the from name, and the row becomes the
    // default.
    EXPECT_EQ(acc.Rows(), std::vector<std::string>{"Jane Doe|Jane Doe|jane@example.org|TRUE"});
    EXPECT_EQ(acc.InitialAccountInUse(),
              (TAccountIdentity{"Jane Doe", "Jane Doe", "jane@example.org"}));
    acc.EnsureFirstAccount("Other", "o@x.y");  // only without rows
    EXPECT_EQ(acc.Count(), 1);
}

TEST_F(AccountsTest, RowsStaySortedAndTheFirstBecomesTheDefault) {
    Fill();
    // The order ignores case: office stands between Home and Work, while a byte comparison would
    // put its small o after the W.
    EXPECT_EQ(acc.Rows(), (std::vector<std::string>{"Home|Joe|joe@home.example|FALSE",
                                                    "office|J. Doe|jd@office.example|FALSE",
                                                    "Work|Joe at Work|joe@work.example|TRUE"}));
    EXPECT_EQ(acc.DefaultAccountName(), "Work");
    // The result is the place of the new row: Wor goes in at 2 and pushes Work to 3.
    EXPECT_EQ(acc.AddAccountRow("Wor", "x", "x@y", "FALSE"), 2);  // a shorter name first
    // Rows count from 0 but fields from 1, so field 1 is the display name and field 4 the flag.
    EXPECT_EQ(acc.Field(3, 1), "Work");
    // Starts over, because with Wor at place 2 the check of Work's flag below would read the wrong
    // row.
    acc = TSendAccounts{};
    Fill();
    EXPECT_EQ(acc.FindAccount("OFFICE"), 1);
    EXPECT_EQ(acc.FindAccount(""), -1);
    EXPECT_EQ(acc.FindAccount("Nope"), -1);
    acc.SetDefaultAccount(0);
    EXPECT_EQ(acc.DefaultAccountIndex(), 0);
    // Setting a new default also takes the flag from the old one, so one row at most holds TRUE.
    EXPECT_EQ(acc.Field(2, 4), "FALSE");
    EXPECT_EQ(acc.Field(0, 1), "Home");  // places kept
}

TEST_F(AccountsTest, DialogChecks) {
    Fill();
    struct Case {
        const char* name;
        TAccountInput in;
        bool changeMode;
        int selected;
        TAccountField focus;
        const char* message;
    };
    // The result names the field to focus, None when the input is accepted. Blanks count as empty,
    // and the first of several empty fields wins. With changeMode set, the name is compared
    // without case against the other rows: WORK clashes with row 2 while row 0 is selected, but
    // home is row 0's own name and passes.
    const Case cases[] = {
        {"all filled", {"New", "N", "n@x"}, false, -1, TAccountField::None, nullptr},
        {"e-mail without a dot is accepted",
         {"New", "N", "n@localhost"},
         false,
         -1,
         TAccountField::None,
         nullptr},
        {"blank name",
         {"   ", "N", "n@x.y"},
         false,
         -1,
         TAccountField::DisplayName,
         "All Fields Must Be Filled In!"},
        {"first empty field is focused",
         {"New", "", ""},
         false,
         -1,
         TAccountField::FromName,
         "All Fields Must Be Filled In!"},
        {"no @",
         {"New", "N", "n.x.y"},
         false,
         -1,
         TAccountField::FromEmail,
         "From Email Address is not valid!"},
        {"change to another account's name",
         {"WORK", "N", "n@x.y"},
         true,
         0,
         TAccountField::DisplayName,
         "Display name is another account. Rename it!"},
        {"change keeping its own name",
         {"home", "N", "n@x.y"},
         true,
         0,
         TAccountField::None,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder serves all the cases of the loop, so texts of the case before must go
        // first.
        p.Shown.clear();
        // The check writes its cleaned texts back into the input, so it gets a copy of the
        // constant table entry.
        TAccountInput in = c.in;
        EXPECT_EQ(acc.CheckAccountInput(in, c.changeMode, c.selected, p), c.focus);
        if (c.message)
            EXPECT_EQ(p.Shown, std::vector<std::string>{std::string("E:") + c.message});
        else
            EXPECT_TRUE(p.Shown.empty());
    }
}

TEST_F(AccountsTest, InputIsCleanedOfLeadingBlanksAndPipes) {
    TAccountInput in{
        "  My|Acct",
        " Joe | Doe",
        "  joe@x.y",
    };
    EXPECT_EQ(acc.CheckAccountInput(in, false, -1, p), TAccountField::None);
    EXPECT_EQ(in.DisplayName, "MyAcct");
    // The bar is dropped because it separates the fields of a row; the blanks on both sides of it
    // stay, which gives two in a row.
    EXPECT_EQ(in.FromName, "Joe  Doe");
    EXPECT_EQ(in.FromEmail, "joe@x.y");
    // Fifty characters are cut to the 40 a display name may have; the input is shortened, not
    // refused.
    TAccountInput longName{std::string(50, 'a'), "x", "x@y"};
    acc.CheckAccountInput(longName, false, -1, p);
    EXPECT_EQ(longName.DisplayName.size(), 40u);
}

TEST_F(AccountsTest, DuplicateInOtherCaseIsRefused) {
    Fill();
    EXPECT_EQ(acc.AddNew({"work", "x", "x@y.z"}, p), std::nullopt);
    EXPECT_EQ(p.Shown, std::vector<std::string>{
                           "E:The Display name is already on the list. Duplicates not allowed!"});
    auto added = acc.AddNew({"Beach", "x", "x@y.z"}, p);
    ASSERT_TRUE(added);
    // Beach sorts in front of Home, so it enters at 0 and moves the others down. The default flag
    // moves along with its row, and Work stays the default.
    EXPECT_EQ(*added, 0);
    EXPECT_EQ(acc.Field(0, 4), "FALSE");
    EXPECT_EQ(acc.DefaultAccountName(), "Work");
}

TEST_F(AccountsTest, RemovingTheDefaultResetsItToTheFirstRow) {
    Fill();
    TAccountIdentity inUse = acc.AccountAt(2);  // Work, the default
    // Queues the yes for the question that comes before the removal.
    p.Answers = {true};
    auto sel = acc.Remove(2, inUse, p);
    ASSERT_TRUE(sel);
    EXPECT_EQ(*sel, 0);
    EXPECT_EQ(acc.DefaultAccountName(), "Home");
    // The removed account was also the one in use, so the identity is switched to the new default.
    EXPECT_EQ(inUse.Name, "Home");
    EXPECT_EQ(p.Shown, (std::vector<std::string>{"Q:Are you sure you want to delete this?",
                                                 "I:Default account reset to first on list!"}));
}

TEST_F(AccountsTest, RemovingTheAccountInUseSwitchesToTheDefault) {
    Fill();
    TAccountIdentity inUse = acc.AccountAt(1);  // office
    auto sel = acc.Remove(1, inUse, p);
    ASSERT_TRUE(sel);
    EXPECT_EQ(*sel, 1);  // the row that took its place
    // The identity goes to the default account, not to the row selected next by rule; here both
    // happen to be Work, at place 1 of the two rows left.
    EXPECT_EQ(inUse.Name, "Work");
    EXPECT_EQ(acc.Count(), 2);
}

TEST_F(AccountsTest, RemoveRefusals) {
    TAccountIdentity inUse;
    EXPECT_FALSE(acc.Remove(0, inUse, p));  // no rows: nothing, no message
    EXPECT_TRUE(p.Shown.empty());
    acc.AddAccountRow("Only", "O", "o@x.y", "FALSE");
    // A missing selection is reported before the rule about the last account is looked at, and
    // both refusals come before the question.
    EXPECT_FALSE(acc.Remove(-1, inUse, p));
    EXPECT_FALSE(acc.Remove(0, inUse, p));
    // Adds three rows to Only, so the list has four and row 0 is Home. The count of four below
    // shows that a No leaves the list as it was.
    Fill();
    p.Answers = {false};
    EXPECT_FALSE(acc.Remove(0, inUse, p));
    EXPECT_EQ(acc.Count(), 4);
    EXPECT_EQ(p.Shown, (std::vector<std::string>{"E:Select an entry on list to remove!",
                                                 "E:You MUST have at least one account!",
                                                 "Q:Are you sure you want to delete this?"}));
}

TEST_F(AccountsTest, ChangeKeepsTheFlagAndFollowsTheAccountInUse) {
    Fill();
    TAccountIdentity inUse = acc.AccountAt(2);  // Work, default
    // The new name sorts first, so the row moves from 2 to 0 and takes its TRUE flag along. The
    // identity matched the old row and receives the new texts.
    int idx = acc.Change(2, {"Abc Corp", "Joe A", "joe@abc.example"}, inUse);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(acc.Rows()[0], "Abc Corp|Joe A|joe@abc.example|TRUE");
    EXPECT_EQ(inUse, (TAccountIdentity{"Abc Corp", "Joe A", "joe@abc.example"}));
    EXPECT_FALSE(acc.CanChange(-1, p));
    // After the change above, row 1 is Home.
    EXPECT_TRUE(acc.SetAsDefault(1, p));
    EXPECT_EQ(acc.DefaultAccountIndex(), 1);
    EXPECT_EQ(inUse.Name, "Abc Corp");  // set as default does not change the account in use
    EXPECT_FALSE(acc.SetAsDefault(-1, p));
    EXPECT_EQ(p.Shown, (std::vector<std::string>{"E:Select an entry on list to update!",
                                                 "E:Select an entry on list to set!"}));
}

TEST_F(AccountsTest, FileRoundTripAndAFileWithoutDefault) {
    test::TempDir dir;
    Fill();
    acc.SaveToFile(dir / "ZelvaAct.act");
    EXPECT_EQ(test::ReadFile(dir / "ZelvaAct.act"),
              "Home|Joe|joe@home.example|FALSE\r\n"
              "office|J. Doe|jd@office.example|FALSE\r\n"
              "Work|Joe at Work|joe@work.example|TRUE\r\n");
    TSendAccounts back;
    back.LoadFromFile(dir / "ZelvaAct.act");
    EXPECT_EQ(back.Rows(), acc.Rows());

    // Neither row holds an exact TRUE and they are out of order. Loading sorts them and makes the
    // first after sorting, Alpha, the default.
    test::WriteFile(dir / "x.act", "zed|Z|z@z.z|false\r\nAlpha|A|a@a.a|FALSE\r\n");
    TSendAccounts noDefault;
    noDefault.LoadFromFile(dir / "x.act");
    EXPECT_EQ(noDefault.DefaultAccountName(), "Alpha");
    EXPECT_EQ(noDefault.Field(1, 4), "false");  // compared exactly: not the default
}

// The DKIM fields ride after the fourth field, each by its tag: an old file reads as accounts
// that do not sign and is written back unchanged; the fields survive every change of the row's
// flag or texts, and other tagged fields (the relay's) stay beside them.
TEST_F(AccountsTest, DkimFieldsAtTheEndOfTheRowSurviveEveryChange) {
    test::TempDir dir;
    // Future=1 is a tag outside the three DKIM ones; it has to survive loading, saving and every
    // edit below.
    test::WriteFile(dir / "old.act", "Home|Joe|joe@home.example|TRUE|Future=1\r\n"
                                     "Work|Joe at Work|joe@work.example|FALSE\r\n");
    acc.LoadFromFile(dir / "old.act");
    EXPECT_EQ(acc.AccountAt(0).Dkim, TAccountDkim{});
    acc.SaveToFile(dir / "again.act");
    EXPECT_EQ(test::ReadFile(dir / "again.act"), test::ReadFile(dir / "old.act"));

    const TAccountDkim dkim{"/keys/work.pem", "zp2026", "mail.work.example"};
    acc.SetAccountDkim(1, dkim);
    EXPECT_EQ(acc.Rows()[1],
              "Work|Joe at Work|joe@work.example|FALSE|DkimKey=/keys/work.pem|"
              "DkimSelector=zp2026|DkimDomain=mail.work.example");
    EXPECT_EQ(acc.AccountAt(1).Dkim, dkim);
    // An empty domain writes no DkimDomain tag at all, and the new tags go after the one already
    // there.
    acc.SetAccountDkim(0, {"/keys/home.pem", "h1", ""});
    EXPECT_EQ(acc.Rows()[0],
              "Home|Joe|joe@home.example|TRUE|Future=1|DkimKey=/keys/home.pem|DkimSelector=h1");
    // Setting empty fields removes the DKIM tags and leaves the other tag in place.
    acc.SetAccountDkim(0, {});
    EXPECT_EQ(acc.Rows()[0], "Home|Joe|joe@home.example|TRUE|Future=1");
    // The default moves to it and back: the fields stay.
    ASSERT_TRUE(acc.SetAsDefault(1, p));
    EXPECT_EQ(acc.AccountAt(1).Dkim, dkim);
    ASSERT_TRUE(acc.SetAsDefault(0, p));
    EXPECT_EQ(acc.AccountAt(1).Dkim, dkim);
    // A change carries what the dialog gave, and follows the account in use.
    TAccountIdentity inUse = acc.AccountAt(1);
    TAccountInput in{"Work", "Joe", "joe@work.example", {"/keys/new.pem", "s2", ""}};
    ASSERT_EQ(acc.CheckAccountInput(in, true, 1, p), TAccountField::None);
    // The name is the same, so the row stays at 1, but the returned place is used because a change
    // may move a row.
    const int row = acc.Change(1, in, inUse);
    EXPECT_EQ(acc.AccountAt(row).Dkim, in.Dkim);
    EXPECT_EQ(inUse.Dkim, in.Dkim);
    // The DKIM fields are replaced as a whole: the new set has no domain, so the old DkimDomain is
    // gone.
    EXPECT_EQ(acc.Rows()[static_cast<std::size_t>(row)],
              "Work|Joe|joe@work.example|FALSE|DkimKey=/keys/new.pem|DkimSelector=s2");
    // Through the file and back.
    acc.SaveToFile(dir / "new.act");
    TSendAccounts back;
    back.LoadFromFile(dir / "new.act");
    EXPECT_EQ(back.AccountAt(1).Dkim, in.Dkim);
    // Clearing the fields gives the short row again.
    back.SetAccountDkim(1, {});
    EXPECT_EQ(back.Rows()[1], "Work|Joe|joe@work.example|FALSE");
}

TEST_F(AccountsTest, DkimKeyWithoutSelectorIsRefusedAndFieldsAreCleaned) {
    TAccountInput in{"Work", "Joe", "joe@work.example", {" /keys/k.pem ", "", ""}};
    EXPECT_EQ(acc.CheckAccountInput(in, false, -1, p), TAccountField::DkimSelector);
    EXPECT_EQ(p.Shown.back(), "E:A DKIM key file needs a selector!");
    // The same input is checked again, now with a selector whose outer blanks and bar must be
    // cleaned away.
    in.Dkim.Selector = " s|el ";
    EXPECT_EQ(acc.CheckAccountInput(in, false, -1, p), TAccountField::None);
    EXPECT_EQ(in.Dkim, (TAccountDkim{"/keys/k.pem", "sel", ""}));
}

}  // namespace
}  // namespace zp
