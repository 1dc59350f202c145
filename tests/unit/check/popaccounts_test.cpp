/*
 * Exercises the account list from typed input to the saved file. The list stays sorted by display
 * name, so an index holds only until the next add, change or remove, and the tests depend on that
 * movement. Messages and questions go to a recorder that the fixture shares with the list, and
 * several tests compare its whole transcript. Saving and loading take the password key, and a load
 * under the same key must give back equal accounts.
 */
#include "check/PopAccounts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recording_prompts.h"
#include "tempdir.h"
#include "util/atomic_file.h"
#include "util/delimited_line.h"

namespace zp {
namespace {

// A string rather than a character, so that lines can be joined with +. Two in a row enclose an
// empty field.
const std::string S(1, kDelimiterByte);

// A new fixture is built for each test, so the list starts empty and the key is new. The messages
// folder is only named here; adding an account has to create what is below it.
struct PopAccountsTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path messages = dir / "Messages";
    TPopAccounts acc;
    test::RecordingPrompts p;
    TPasswordKey key = NewPasswordKey();

    // Passes the password twice, as password and as verification, so that the two agree. Returns
    // the position in the sorted list, or -1 when the account is refused.
    int Add(const std::string& name, const std::string& pw = "") {
        auto r = acc.AddNew({name, "pop.example.org", "joe", pw, pw}, messages, p);
        return r ? *r : -1;
    }
};

TEST_F(PopAccountsTest, DisplayNameTyping) {
    struct Case {
        const char* typed;
        const char* kept;
    };
    const Case cases[] = {
        {"Work", "Work"},  {"my.work", "mywork"}, {"a_b-c", "abc"},
        {"Año 2", "Ao 2"}, {"  x  ", "  x  "},    {"", ""},
    };
    // Full stops, underscores, hyphens and non-ASCII letters are dropped, while blanks stay, even
    // at the ends. "Año 2" loses both UTF-8 bytes of its second letter and becomes "Ao 2".
    for (const auto& c : cases) EXPECT_EQ(TPopAccounts::FilterDisplayName(c.typed), c.kept);
    EXPECT_EQ(TPopAccounts::FilterDisplayName(std::string(60, 'z')).size(), 40u);
}

TEST_F(PopAccountsTest, FirstAccountIsTheDefaultAndGetsItsFolder) {
    EXPECT_EQ(Add("Work"), 0);
    EXPECT_TRUE(acc.At(0).IsDefault);
    EXPECT_TRUE(std::filesystem::is_directory(messages / "Work"));
    // "Home" sorts before "Work" and takes index 0, which pushes the default account to index 1.
    // The default mark moves with its account, not with the position.
    EXPECT_EQ(Add("Home"), 0);
    EXPECT_FALSE(acc.At(0).IsDefault);
    EXPECT_EQ(acc.DisplayNames(), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_EQ(acc.DefaultIndex(), 1);
}

TEST_F(PopAccountsTest, DuplicatesIgnoringCaseAndTrailingBlanks) {
    Add("WORK");
    for (const char* name : {"Work", "Work "}) {
        // The recorder keeps adding to its list, so it is emptied to show that each refused name
        // gives exactly one message.
        p.Shown.clear();
        EXPECT_EQ(Add(name), -1) << name;
        EXPECT_EQ(p.Shown,
                  std::vector<std::string>{
                      "E:The Display name is already on the list. Duplicates not allowed!"});
    }
    EXPECT_EQ(acc.Count(), 1);
}

TEST_F(PopAccountsTest, EditorChecks) {
    Add("Home");
    Add("Work");
    // One row for the editor check: changing is the index of the account being edited, or -1 for a
    // new one, and a null message means that nothing may be shown.
    struct Case {
        const char* name;
        TPopAccountInput in;
        bool changeMode;
        int changing;
        TPopField focus;
        const char* message;
    };
    // The list is sorted, so index 0 is "Home". Changing it to "work" meets the other account
    // despite the case, while "home" meets only itself and passes. The name "..." is filtered down
    // to nothing and counts as missing. With an empty password the verification is not compared.
    const Case cases[] = {
        {"complete", {"New", "pop.x", "u", "pw", "pw"}, false, -1, TPopField::None, nullptr},
        {"no password at all",
         {"New", "pop.x", "u", "", "whatever"},
         false,
         -1,
         TPopField::None,
         nullptr},
        {"name with a full stop only",
         {"...", "pop.x", "u", "", ""},
         false,
         -1,
         TPopField::DisplayName,
         "All Fields Must Be Filled In!"},
        {"server missing",
         {"New", "  ", "u", "", ""},
         false,
         -1,
         TPopField::Server,
         "All Fields Must Be Filled In!"},
        {"user missing",
         {"New", "pop.x", "", "", ""},
         false,
         -1,
         TPopField::UserName,
         "All Fields Must Be Filled In!"},
        {"verification differs",
         {"New", "pop.x", "u", "pw", "pW"},
         false,
         -1,
         TPopField::Password,
         "Password Verification does not match. Please enter again!"},
        {"change to another name",
         {"work", "pop.x", "u", "", ""},
         true,
         0,
         TPopField::DisplayName,
         "Display name is another account. Please rename it!"},
        {"change keeping the name",
         {"home", "pop.x", "u", "", ""},
         true,
         0,
         TPopField::None,
         nullptr},
        {"pin that is not a SHA-256 fingerprint",
         {"New", "pop.x", "u", "", "", TPopSecurity::Tls, "AB:CD"},
         false,
         -1,
         TPopField::Pin,
         "The pinned certificate must be its SHA-256 fingerprint: 64 hex digits!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.Shown.clear();
        // The check writes into its input, for example by clearing passwords that differ, so it
        // gets a copy of the constant row.
        TPopAccountInput in = c.in;
        EXPECT_EQ(acc.CheckEditor(in, c.changeMode, c.changing, p), c.focus);
        if (c.message) {
            EXPECT_EQ(p.Shown, std::vector<std::string>{std::string("E:") + c.message});
        } else {
            EXPECT_TRUE(p.Shown.empty());
        }
        if (c.focus == TPopField::Password) {
            EXPECT_EQ(in.Password, "");
            EXPECT_EQ(in.Verification, "");
        }
    }
}

TEST_F(PopAccountsTest, RemoveSetDefaultAndChange) {
    Add("Alpha");  // default
    Add("Beta");
    Add("Gamma");
    // An index of -1 means no selection. With accounts on the list this is refused with a message;
    // on an empty list, as at the end of this test, it leads to adding one.
    EXPECT_EQ(acc.StartChange(-1, p), TPopChangeStart::Refused);
    p.Answers = {true};
    // Removing "Alpha" moves "Beta" to 0 and "Gamma" to 1. The removed account was the default, so
    // the first remaining one takes over.
    auto sel = acc.Remove(0, p);
    ASSERT_TRUE(sel);
    EXPECT_EQ(*sel, 0);
    EXPECT_EQ(acc.At(0).DisplayName, "Beta");
    EXPECT_TRUE(acc.At(0).IsDefault);
    EXPECT_TRUE(acc.SetAsDefault(1, p));
    EXPECT_FALSE(acc.At(0).IsDefault);
    // Renaming the default keeps it the default; the old folder stays.
    int idx = acc.Change(1, {"Aardvark", "pop2.x", "u2", "", ""}, messages);
    // "Aardvark" sorts before "Beta", so the renamed account moves from index 1 to 0, and "Beta"
    // is now at 1 for the removal below.
    EXPECT_EQ(idx, 0);
    EXPECT_TRUE(acc.At(0).IsDefault);
    EXPECT_TRUE(std::filesystem::is_directory(messages / "Aardvark"));
    EXPECT_TRUE(std::filesystem::is_directory(messages / "Gamma"));
    p.Answers = {true};
    acc.Remove(1, p);
    EXPECT_FALSE(acc.Remove(0, p));  // the only account
    // The transcript also proves what stays silent: setting the default shows nothing, removing
    // the non-default "Beta" gives no reset message, and the last account is refused before any
    // question is asked.
    EXPECT_EQ(p.Shown, (std::vector<std::string>{"E:Select an entry on the list to update!",
                                                 "Q:Are you sure you want to delete this?",
                                                 "I:Default account reset to first on list!",
                                                 "Q:Are you sure you want to delete this?",
                                                 "E:You MUST have at least one account!"}));
    TPopAccounts none;
    EXPECT_EQ(none.StartChange(-1, p), TPopChangeStart::AddNew);
}

TEST_F(PopAccountsTest, FileKeepsPasswordsProtected) {
    Add("Work", "s3cret");
    Add("Home");
    auto path = dir / "CheckAct.act";
    acc.SaveToFile(path, key);
    std::string bytes = test::ReadFile(path);
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    auto lines = SplitTextLines(bytes);
    ASSERT_EQ(lines.size(), 2u);
    // The fields are name, server, user, password, default flag, security and pin. An empty
    // password is saved as an empty field, not in protected form, and the separator at the end
    // stands before the empty pin.
    EXPECT_EQ(lines[0], "Home" + S + "pop.example.org" + S + "joe" + S + S + "FALSE" + S + "TLS" + S);
    auto work = SplitDelimitedLine(lines[1]);
    ASSERT_GE(work.size(), 6u);  // an empty pin at the end
    EXPECT_EQ(work[5], "TLS");
    EXPECT_EQ(work[3].rfind("ZP1:", 0), 0u);
    EXPECT_EQ(work[4], "TRUE");

    TPopAccounts back;
    back.LoadFromFile(path, key);
    EXPECT_EQ(back.Accounts(), acc.Accounts());
}

TEST_F(PopAccountsTest, PlainPasswordsAndShortLinesAreRead) {
    auto path = dir / "CheckAct.act";
    // The three lines cover a password in clear text, a line that stops after the user name, and
    // non-ASCII text. They are not in sorted order, so "Old", the first line, is found at index 1
    // after loading.
    test::WriteFile(path, "Old" + S + "pop.old" + S + "me" + S + "plainpw" + S + "TRUE\r\n" +
                              "Short" + S + "pop.short" + S + "you\r\n" + "Año" + S + "pop.es" + S +
                              "él" + S + S + "FALSE\r\n");
    acc.LoadFromFile(path, key);
    ASSERT_EQ(acc.Count(), 3);
    EXPECT_EQ(acc.At(0), (TPopAccount{"Año", "pop.es", "él", "", false, ""}));
    EXPECT_EQ(acc.At(1), (TPopAccount{"Old", "pop.old", "me", "plainpw", true, ""}));
    EXPECT_EQ(acc.At(2), (TPopAccount{"Short", "pop.short", "you", "", false, ""}));

    // Saving is what converts the clear password: it must be gone from the file, yet load again
    // under the same key.
    acc.SaveToFile(path, key);
    std::string bytes = test::ReadFile(path);
    EXPECT_EQ(bytes.find("plainpw"), std::string::npos);
    TPopAccounts again;
    again.LoadFromFile(path, key);
    EXPECT_EQ(again.At(1).Password, "plainpw");
    EXPECT_EQ(again.At(0).DisplayName, "Año");
}

TEST_F(PopAccountsTest, SecurityAndPinAreKeptAndOldLinesUseTls) {
    const std::string pin(64, 'a');
    std::string shown;  // "AA:AA:..."
    // Builds 32 pairs joined by 31 colons, the form that the 64 typed digits are expected to take.
    for (int i = 0; i < 32; ++i) shown += i ? ":AA" : "AA";
    TPopAccountInput in{"Pinned", "pop.self", "me", "", "", TPopSecurity::StartTls, " " + pin};
    // The check also rewrites the pin in place: the leading blank goes, the letters become
    // capitals and colons are put in. The same object is then passed to AddNew, so the account
    // stores this form.
    ASSERT_EQ(acc.CheckEditor(in, false, -1, p), TPopField::None);
    EXPECT_EQ(in.Pin, shown);
    acc.AddNew(in, messages, p);
    acc.AddNew({"Plain", "pop.lan", "me", "", "", TPopSecurity::None, ""}, messages, p);
    auto path = dir / "CheckAct.act";
    acc.SaveToFile(path, key);
    auto lines = SplitTextLines(test::ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(SplitDelimitedLine(lines[0])[5], "STARTTLS");
    EXPECT_EQ(SplitDelimitedLine(lines[0])[6], shown);
    EXPECT_EQ(SplitDelimitedLine(lines[1])[5], "None");
    TPopAccounts back;
    back.LoadFromFile(path, key);
    EXPECT_EQ(back.Accounts(), acc.Accounts());
    EXPECT_EQ(back.At(0).Security, TPopSecurity::StartTls);
    EXPECT_EQ(back.At(1).Security, TPopSecurity::None);

    // A line from before the fields existed, and names in another case.
    test::WriteFile(path, "Old" + S + "pop.old" + S + "me" + S + S + "TRUE\r\n" + "Mixed" + S +
                              "pop.m" + S + "me" + S + S + "FALSE" + S + "starttls" + S +
                              "not a pin\r\n");
    // "Mixed" sorts before "Old", so the indexes are the reverse of the file. The line with five
    // fields gets Tls, "starttls" is recognised in small letters, and a pin that is no fingerprint
    // is dropped while the account stays.
    back.LoadFromFile(path, key);
    EXPECT_EQ(back.At(1).Security, TPopSecurity::Tls);
    EXPECT_EQ(back.At(0).Security, TPopSecurity::StartTls);
    EXPECT_EQ(back.At(0).Pin, "");

    TmsRemotePOP pop;
    ApplyAccountSecurity(acc.At(0), pop);
    EXPECT_EQ(pop.Security, TPopSecurity::StartTls);
    EXPECT_EQ(pop.Tls.Pin, shown);
}

TEST_F(PopAccountsTest, PasswordUnderAnotherKeyIsAskedForButKept) {
    Add("Work", "s3cret");
    auto path = dir / "CheckAct.act";
    acc.SaveToFile(path, key);
    std::string saved = test::ReadFile(path);
    TPasswordKey other = NewPasswordKey();
    TPopAccounts back;
    back.LoadFromFile(path, other);
    EXPECT_EQ(back.At(0).Password, "");
    back.SaveToFile(path, other);
    // Equal bytes mean that the unreadable field was carried along as it stood. Protecting
    // anything again would use a new nonce and give other text, and the real password would be
    // lost to the first key.
    EXPECT_EQ(test::ReadFile(path), saved);
    TPopAccounts again;
    again.LoadFromFile(path, key);
    EXPECT_EQ(again.At(0).Password, "s3cret");
    // A changed account no longer carries the old field.
    back.Change(0, {"Work", "pop.example.org", "joe", "", ""}, messages);
    back.SaveToFile(path, other);
    EXPECT_EQ(SplitDelimitedLine(SplitTextLines(test::ReadFile(path))[0])[3], "");
}

TEST_F(PopAccountsTest, AccountBox) {
    EXPECT_EQ(acc.FillAccountBox(), std::nullopt);
    Add("Work");  // default
    Add("Home");
    using Box = TPopAccounts::TAccountBox;
    EXPECT_EQ(acc.FillAccountBox(), (Box{{"Home", "Work"}, 1}));
    // The selection is found again by name. A name that is no longer on the list falls back to the
    // default account, here "Work" at index 1.
    EXPECT_EQ(acc.RefillAccountBox("Home"), (Box{{"Home", "Work"}, 0}));
    EXPECT_EQ(acc.RefillAccountBox("Gone"), (Box{{"Home", "Work"}, 1}));
}

}  // namespace
}  // namespace zp
