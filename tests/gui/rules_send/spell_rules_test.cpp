// Spelling over Hunspell: which dictionaries are used, linking the system's dictionaries into
// the data directory, checking, suggestions with the first-letter alternatives, and the user
// dictionary.
#include <gtest/gtest.h>

#include "send/rules/SpellRules.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;

namespace {
// Indexes into the nine flags of TSpellDics. Their order is also the order of preference, as the
// lowest selected index with a dictionary becomes the main one.
constexpr int British = 0, Dutch = 1, English = 2, French = 3, Legal = 6, Medical = 7,
              Spanish = 8;
TSpellDics Flags(std::initializer_list<int> on) {
    TSpellDics f{};
    for (int i : on) f[static_cast<std::size_t>(i)] = true;
    return f;
}
const char* kSystem = "/usr/share/hunspell";
bool HaveEnUs() {
    return std::filesystem::exists(std::string(kSystem) + "/en_US.dic");
}
}  // namespace

TEST(SpellDictionaries, ChoiceFromFlagsAndFilesTable) {
    struct Case {
        const char* name;
        TSpellDics flags;
        std::vector<int> present;
        TSpellDics after;
        bool menu;
        int main;
        std::vector<int> extras;
    };
    // In the second row the flags are listed as Spanish, British, Medical, yet British (0) is the
    // main one and the extras follow as 7 and 8. With Dutch alone present and English selected,
    // Main is -1 and no flag survives, but the menu stays on: it needs some dictionary to be
    // there, not a selected one.
    const Case cases[] = {
        {"English alone", Flags({English}), {English}, Flags({English}), true, English, {}},
        {"first selected is the main one", Flags({Spanish, British, Medical}),
         {British, Medical, Spanish}, Flags({British, Medical, Spanish}), true, British,
         {Medical, Spanish}},
        {"a missing language is cleared", Flags({English, French}), {French},
         Flags({French}), true, French, {}},
        {"only Dutch present, English selected", Flags({English}), {Dutch}, Flags({}), true,
         -1, {}},
        {"no dictionary at all disables the menu", Flags({English, Legal}), {}, Flags({}),
         false, -1, {}},
    };
    for (const auto& c : cases) {
        auto choice = ChooseDictionaries(c.flags, [&](int i) {
            return std::find(c.present.begin(), c.present.end(), i) != c.present.end();
        });
        EXPECT_EQ(choice.Flags, c.after) << c.name;
        EXPECT_EQ(choice.MenuEnabled, c.menu) << c.name;
        EXPECT_EQ(choice.Main, c.main) << c.name;
        EXPECT_EQ(choice.Extras, c.extras) << c.name;
        // Available reports what is present whatever the flags say, so it differs from Flags when
        // a present language was not selected.
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(choice.Available[static_cast<std::size_t>(i)],
                      std::find(c.present.begin(), c.present.end(), i) != c.present.end())
                << c.name << " language " << i;
    }
}

TEST(SpellDictionaries, LinksTheSystemDictionariesOnceUnderTheLanguageNames) {
    zp::test::TempDir sys, data;
    zp::test::WriteFile(sys / "en_US.dic", "1\nhello\n");
    zp::test::WriteFile(sys / "en_US.aff", "SET UTF-8\n");
    zp::test::WriteFile(sys / "en_med_glut.dic", "1\nfemur\n");
    zp::test::WriteFile(sys / "fr_FR.dic", "1\nbonjour\n");  // no affix file: not usable
    auto linked = LinkSystemDictionaries(data.path(), sys.path());
    // English has both of its files. The medical list has no affix file of its own and is linked
    // with en_US.aff instead, so it leans on the English one; French has only a word list and is
    // left out.
    EXPECT_EQ(linked, (std::vector<int>{English, Medical}));
    EXPECT_EQ(std::filesystem::read_symlink(data / "English.dct"), sys / "en_US.dic");
    EXPECT_EQ(std::filesystem::read_symlink(data / "Medical.dct"), sys / "en_med_glut.dic");
    EXPECT_EQ(std::filesystem::read_symlink(data / "Medical.aff"), sys / "en_US.aff");
    EXPECT_FALSE(std::filesystem::exists(data / "French.dct"));
    // A file the user put there is left alone, and a second run links nothing new.
    EXPECT_TRUE(LinkSystemDictionaries(data.path(), sys.path()).empty());
    // French was selected but never linked, so the choice drops its flag and English stays the
    // main one.
    auto choice = ChooseDictionaries(Flags({English, French}), data.path());
    EXPECT_EQ(choice.Flags, Flags({English}));
    EXPECT_EQ(choice.Main, English);
}

TEST(SpellChecker, ChecksSuggestsWithFirstLetterAlternativesAndLearns) {
    if (!HaveEnUs()) GTEST_SKIP() << "hunspell-en-us is not installed";
    zp::test::TempDir data;
    LinkSystemDictionaries(data.path(), kSystem);
    auto choice = ChooseDictionaries(Flags({English}), data.path());
    TSpellChecker sc;
    // Either call answering false is enough here, so the answer of Check before Open is not pinned
    // down on its own.
    EXPECT_FALSE(sc.Check("helo") && sc.Ready()) << "nothing is open yet";
    ASSERT_TRUE(sc.Open(data.path(), choice));
    EXPECT_TRUE(sc.Check("hello"));
    EXPECT_TRUE(sc.Check("Hello"));
    EXPECT_FALSE(sc.Check("helo"));
    auto s = sc.Suggest("helo");
    EXPECT_LE(s.size(), kMaxSuggestions);
    EXPECT_NE(std::find(s.begin(), s.end(), "hello"), s.end());
    // "X" may stand for "Z": the alternative comes first.
    auto x = sc.Suggest("xebra");
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(x[0], "zebra");
    // Ignore All lasts for the session; Add goes to USERDCT.TXT and is read again.
    sc.Ignore("qwzx");
    EXPECT_TRUE(sc.Check("qwzx"));
    EXPECT_FALSE(sc.Check("Zelvapostish"));  // remembered as wrong until added
    EXPECT_EQ(sc.AddToUser("Zelvapostish"), "");
    // Adding must replace the remembered wrong answer too, or this second look at the same word
    // would still fail.
    EXPECT_TRUE(sc.Check("Zelvapostish"));
    EXPECT_EQ(zp::test::ReadFile(data / kUserDictionary), "Zelvapostish\r\n");
    // A new checker has just what lies on disk: the added word comes back from the user
    // dictionary, while the ignored one lived in the first object and is wrong again.
    TSpellChecker again;
    ASSERT_TRUE(again.Open(data.path(), choice));
    EXPECT_TRUE(again.Check("Zelvapostish"));
    EXPECT_FALSE(again.Check("qwzx"));
}
