/*
 * Checks how typed settings pass through TRegIni to and from a store that holds only text. Tests
 * put raw text into an in-memory backend and read it through TRegIni, or write through TRegIni and
 * look at the raw text. Together they show that defaults and range rules are applied on reading,
 * while writing stores the value as given. The backend is the only state shared between the two
 * sides, so it has to outlive the TRegIni built on it.
 */
#include <gtest/gtest.h>

#include "settings/RegUnit.h"

namespace zp {
namespace {

struct RegIniTest : ::testing::Test {
    TMemorySettingsBackend backend;
    // Bypasses the setters, so a test can store text that they would not produce.
    void Store(const std::string& name, const std::string& text) {
        backend.Values[{kSettingsSection, name}] = text;
    }
    // The optional keeps a value that is missing apart from one that is stored as empty text.
    std::optional<std::string> Stored(const std::string& name) {
        return backend.ReadValue(kSettingsSection, name);
    }
};

TEST_F(RegIniTest, EmptyStoreGivesEveryDefaultAndWritesNothing) {
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"LastParamStr", ""},
        {"DNS Name Server", "resolver1.opendns.com"},
        {"DNS Name Server2", "resolver2.opendns.com"},
        {"DNS1LastFoundIP", "208.67.222.222"},
        {"DNS2LastFoundIP", "208.67.220.220"},
        {"DNS TimeOut", "30"},
        {"DNS Retry", "1"},
        {"SendWrap", "76"},
        {"DNS Server Port", "53"},
        {"Name", ""},
        {"Email", ""},
        {"CharSet", "0"},
        {"BucketSize", "99"},
        {"Encode", "0"},
        {"Notify", "1"},
        {"DNSWarn", "1"},
        {"ClearText", "1"},
        {"ClearSends", "1"},
        {"ClearAttachments", "1"},
        {"ShowHints", "1"},
        {"MakeDefault", "1"},
        {"AutoClose", "0"},
        {"LogToDisk", "0"},
        {"LogIncludeMailText", "0"},
        {"LogIncludeBytes", "0"},
        {"LogAppend", "0"},
        {"AutoInsertHeader", "0"},
        {"AutoInsertSig", "0"},
        {"SpellDic1", "0"},
        {"SpellDic2", "0"},
        {"SpellDic3", "1"},
        {"SpellDic4", "0"},
        {"SpellDic5", "0"},
        {"SpellDic6", "0"},
        {"SpellDic7", "0"},
        {"SpellDic8", "0"},
        {"SpellDic9", "0"},
        {"EditFont", "\"MS Sans Serif\", 10, [], [clBlack]"},
        {"HomePage", ""},
        {"HELO name", ""},
        {"SMTP Data TimeOut", "600"},
        {"SMTP Connect TimeOut", "30"},
        {"SMTP TLS", "1"},
        {"Spell Underline", "1"},
        {"Sessions at once", "100"},
        {"Retry schedule", "1m, 5m, 15m, 30m, 1h, 2h, 4h, 8h"},
        {"IP version", "0"},
    };
    TRegIni ini(backend);
    EXPECT_TRUE(backend.KeyExists);
    // Ties this list to the settings table: a setting added there fails here until its default
    // gets a row. It is an ASSERT because the loop below means little if the counts differ.
    ASSERT_EQ(std::size(cases), SettingsTable().size());
    for (const auto& c : cases) EXPECT_EQ(ini.ReadAsText(c.name), c.value) << c.name;
    // Reading a default must not store it, so a later change of a default still reaches users who
    // never set the value.
    EXPECT_TRUE(backend.Values.empty());

    TSettingsValues v = ReadWorkingCopies(ini);
    EXPECT_EQ(v.BucketSize, 99);
    // The default EditFont text and a default-constructed TFontValue describe the same font, so
    // the two have to change together.
    EXPECT_EQ(v.EditFont, TFontValue{});
    EXPECT_TRUE(SetupNeeded(ini));  // Email is empty
}

TEST_F(RegIniTest, StoredTextsReadThroughTheRules) {
    struct Case {
        const char* name;
        const char* stored;
        const char* expected;
    };
    // Out-of-range values are handled per setting. BucketSize falls back to 99 outside 1 to 99,
    // and SMTP TLS falls back to 1 outside 0 to 2, but Sessions at once is clamped to the nearer
    // limit, so 0 gives 1 and 101 gives 100. Numbers may be decimal or hex with 0x or $: 0x1E is
    // 16 + 14 = 30. Text that does not parse completely, or overflows, gives the default, while
    // $FFFFFFFF wraps to -1. For flags any non-zero number counts as true. An empty stored string
    // stays empty for a text setting.
    const Case cases[] = {
        {"BucketSize", "0", "99"},
        {"BucketSize", "-5", "99"},
        {"BucketSize", "100", "99"},
        {"BucketSize", "250", "99"},
        {"BucketSize", "1", "1"},
        {"BucketSize", "42", "42"},
        {"CharSet", "-1", "0"},
        {"CharSet", "1", "1"},
        {"Encode", "-7", "0"},
        {"SMTP TLS", "0", "0"},
        {"SMTP TLS", "2", "2"},
        {"SMTP TLS", "3", "1"},
        {"SMTP TLS", "-1", "1"},
        {"SMTP TLS", "off", "1"},
        {"IP version", "1", "1"},
        {"IP version", "2", "2"},
        {"IP version", "3", "0"},
        {"IP version", "-1", "0"},
        {"Sessions at once", "0", "1"},
        {"Sessions at once", "101", "100"},
        {"Sessions at once", "100", "100"},
        {"Sessions at once", "1", "1"},
        {"Sessions at once", "many", "100"},
        {"SendWrap", "0x1E", "30"},
        {"SendWrap", "0X1e", "30"},
        {"SendWrap", "$1E", "30"},
        {"SendWrap", "abc", "76"},
        {"SendWrap", "", "76"},
        {"SendWrap", "0x", "76"},
        {"SendWrap", "0xG1", "76"},
        {"SendWrap", "12abc", "76"},
        {"SendWrap", "99999999999", "76"},
        {"DNS Retry", "-2", "-2"},
        {"DNS TimeOut", "$FFFFFFFF", "-1"},
        {"Notify", "2", "1"},
        {"Notify", "abc", "1"},
        {"Notify", "0", "0"},
        {"AutoClose", "abc", "0"},
        {"AutoClose", "-1", "1"},
        {"AutoClose", "0x1", "1"},
        {"Email", "  a@b.c ", "  a@b.c "},
        {"DNS Name Server", "", ""},
    };
    for (const auto& c : cases) {
        // A new store for each row, since several rows use the same name and must not see each
        // other's values.
        TMemorySettingsBackend b;
        b.Values[{kSettingsSection, c.name}] = c.stored;
        TRegIni ini(b);
        EXPECT_EQ(ini.ReadAsText(c.name), c.expected)
            << c.name << " stored as '" << c.stored << "'";
    }
}

TEST_F(RegIniTest, WritesTextForms) {
    {
        // The inner scope ends this object before the checks, so the second TRegIni can only get
        // its values from the backend.
        TRegIni ini(backend);
        ini.SetBucketSize(-12);
        ini.SetNotify(false);
        ini.SetLogToDisk(true);
        ini.SetEmail("me@example.org");
        ini.SetDNSServerPort(5353);
    }
    EXPECT_EQ(Stored("BucketSize"), "-12");
    EXPECT_EQ(Stored("Notify"), "0");
    EXPECT_EQ(Stored("LogToDisk"), "1");
    EXPECT_EQ(Stored("Email"), "me@example.org");
    EXPECT_EQ(Stored("DNS Server Port"), "5353");
    TRegIni ini(backend);
    // The setter stored -12 unchanged. The range rule replaces it with 99 only now, on reading.
    EXPECT_EQ(ini.BucketSize(), 99);
    EXPECT_FALSE(ini.Notify());
    EXPECT_EQ(ini.DNSServerPort(), 5353);
}

TEST_F(RegIniTest, ClearingLastParamStrLeavesAnEmptyValue) {
    TRegIni ini(backend);
    ini.SetLastParamStr("someone@example.org");
    ini.ClearLastParamStr();
    // A removed value would come back as an empty optional and fail here, so clearing has to write
    // an empty string.
    EXPECT_EQ(Stored("LastParamStr"), "");
    EXPECT_EQ(ini.LastParamStr(), "");
}

TEST_F(RegIniTest, DictionaryFlagsTravelAsOneGroupInOrder) {
    TRegIni ini(backend);
    EXPECT_EQ(ini.ReadSpellDics(),
              (TSpellDics{false, false, true, false, false, false, false, false, false}));
    // Element 0 belongs to SpellDic1 and element 8 to SpellDic9. The third flag is false on
    // purpose: its default is 1, so leaving false flags unwritten would read back as true.
    TSpellDics d{true, false, false, true, false, false, false, false, true};
    ini.WriteSpellDics(d);
    EXPECT_EQ(Stored("SpellDic1"), "1");
    EXPECT_EQ(Stored("SpellDic3"), "0");
    EXPECT_EQ(Stored("SpellDic9"), "1");
    EXPECT_EQ(ini.ReadSpellDics(), d);
}

TEST_F(RegIniTest, FailedWriteRaisesRegistryError) {
    backend.FailWrites = true;
    // Built outside the EXPECT_THROW, so opening a store whose writes fail must not throw. Only
    // the setter does.
    TRegIni ini(backend);
    EXPECT_THROW(ini.SetBucketSize(5), ERegistryError);
}

TEST_F(RegIniTest, EditFontIsDecodedOntoTheCallersFont) {
    Store("EditFont", "\"Courier New\", 9, [Bold|Strikeout], [$00336699]");
    TRegIni ini(backend);
    TFontValue f;
    ini.ReadEditFont(f);
    EXPECT_EQ(f.Name, "Courier New");
    EXPECT_EQ(f.Size, 9);
    EXPECT_TRUE(f.Bold);
    EXPECT_FALSE(f.Italic);
    EXPECT_FALSE(f.Underline);
    EXPECT_TRUE(f.Strikeout);
    EXPECT_EQ(f.Color, 0x00336699u);
    // Writing back the decoded font must reproduce the stored text exactly.
    ini.WriteEditFont(f);
    EXPECT_EQ(Stored("EditFont"), "\"Courier New\", 9, [Bold|Strikeout], [$00336699]");
}

TEST_F(RegIniTest, EmptyEditFontLeavesTheFontAndABadSizeThrows) {
    TFontValue mine{"Arial", 12, 0x800000, true, true, false, false};
    Store("EditFont", "");
    TRegIni ini(backend);
    TFontValue f = mine;
    ini.ReadEditFont(f);
    EXPECT_EQ(f, mine);

    // Stored after ini was built and still seen by it, so reads go to the backend rather than to a
    // copy taken at construction.
    Store("EditFont", "\"Arial\", x2, [], [clRed]");
    EXPECT_THROW(ini.ReadEditFont(f), EConvertError);
    // The bad text also has no styles and another colour. An unchanged font shows that nothing is
    // applied before the whole text has been decoded.
    EXPECT_EQ(f, mine);
    // The working copies swallow the decoding error and take the default font instead.
    EXPECT_EQ(ReadWorkingCopies(ini).EditFont, TFontValue{});
}

}  // namespace
}  // namespace zp
