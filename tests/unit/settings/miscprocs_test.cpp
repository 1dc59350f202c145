/*
 * Checks the small text helpers and the functions that locate and fill the program's data folder.
 * The text tests are tables and single calls without shared state. The folder tests first create a
 * test::DataHome, because the paths they expect are built from it or from environment variables
 * they set themselves.
 */
#include "settings/MiscProcs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "data_home.h"
#include "tempdir.h"

namespace zp {
namespace {

TEST(MiscProcs, TextHelpers) {
    struct Case {
        const char* in;
        bool domain, email;
        const char *noSpaces, *leading, *trailing, *outer, *noPipes;
    };
    const Case cases[] = {
        {"", false, false, "", "", "", "", ""},
        {"   ", false, false, "", "", "", "", "   "},
        {" ns1.example.org ", true, false, "ns1.example.org", "ns1.example.org ",
         " ns1.example.org", "ns1.example.org", " ns1.example.org "},
        {"a@b.c", false, true, "a@b.c", "a@b.c", "a@b.c", "a@b.c", "a@b.c"},
        {"a@bc", false, false, "a@bc", "a@bc", "a@bc", "a@bc", "a@bc"},
        {" J | D ", false, false, "J|D", "J | D ", " J | D", "J | D", " J  D "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(IsDomainName(c.in), c.domain);
        EXPECT_EQ(LooksLikeEmail(c.in), c.email);
        EXPECT_EQ(RemoveSpaces(c.in), c.noSpaces);
        EXPECT_EQ(StripLeadingSpaces(c.in), c.leading);
        EXPECT_EQ(StripTrailingSpaces(c.in), c.trailing);
        EXPECT_EQ(StripOuterSpaces(c.in), c.outer);
        EXPECT_EQ(RemovePipes(c.in), c.noPipes);
    }
}

TEST(MiscProcs, CaseInsensitiveCompareCutAndFields) {
    EXPECT_TRUE(SameText("WORK", "work"));
    EXPECT_LT(CompareText("alpha", "Beta"), 0);
    EXPECT_GT(CompareText("b", "A"), 0);
    EXPECT_LT(CompareText("ab", "AB|"), 0);
    // A plain string comparison would give the opposite answer, because the bar sorts after the
    // letter c. Comparing the name fields alone puts ab before abc.
    EXPECT_LT(CompareRows("ab|z@x", "abc|a@x"), 0);  // rows sort by name first
    EXPECT_LT(CompareRows("AB|z", "abc|a"), 0);
    EXPECT_GT(CompareRows("abd|a", "ABC|z"), 0);
    EXPECT_EQ(CompareRows("Ab|x", "aB|X"), 0);
    // The length counts characters, not bytes: ñ takes two bytes in UTF-8, and a cut after two
    // bytes would split it.
    EXPECT_EQ(CutText("Año", 2), "Añ");
    EXPECT_EQ(CutText("Año", 1), "A");
    EXPECT_EQ(CutText("abc", 10), "abc");
    // Fields count from 1. An empty field and one past the end both give an empty string.
    EXPECT_EQ(PipeField("a|b||d", 2), "b");
    EXPECT_EQ(PipeField("a|b||d", 3), "");
    EXPECT_EQ(PipeField("a|b||d", 4), "d");
    EXPECT_EQ(PipeField("a|b", 5), "");
}

TEST(MiscProcs, ProgramDirIsCreatedWithItsMessagesFolder) {
    test::DataHome home;
    std::string dir = ProgramDir();
    EXPECT_EQ(dir, home.Data().string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(home.Data() / "Messages"));
    EXPECT_EQ(MessagesDir(), dir + "Messages/");
    EXPECT_EQ(ConfigDir(), home.Config() / "Tarnwex");
}

TEST(MiscProcs, ProgramDirFallsBackToXdgDataHome) {
    test::DataHome home;
    test::TempDir xdg;
    // The fallback is reached only while this variable is unset.
    unsetenv("ZELVAPOST_HOME");
    const char* old = getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Later the pointer is
    // only tested for null.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
    EXPECT_EQ(ProgramDir(), (xdg.path() / "ZelvaPost").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(xdg.path() / "ZelvaPost" / "Messages"));
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST(MiscProcs, HeaderAndSignatureTexts) {
    test::DataHome home;
    EXPECT_TRUE(ReadHeaderText().empty());
    WriteHeaderText({"Dear all,", "", "\tindented"});
    WriteSignatureText({"-- ", "J. Doe"});
    // Each line, the last included, ends in CR LF, and empty lines and leading tabs are kept.
    EXPECT_EQ(test::ReadFile(home.Data() / "HeaderText.txt"), "Dear all,\r\n\r\n\tindented\r\n");
    EXPECT_EQ(ReadHeaderText(), (std::vector<std::string>{"Dear all,", "", "\tindented"}));
    EXPECT_EQ(ReadSignatureText(), (std::vector<std::string>{"-- ", "J. Doe"}));
    EXPECT_TRUE(std::filesystem::exists(home.Data() / "SignitureText.txt"));
}

}  // namespace
}  // namespace zp
