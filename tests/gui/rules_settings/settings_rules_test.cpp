/*
 * Checks the rules behind the settings dialog, apart from any window. LoadDialogData brings stored
 * values into the range of the controls, ApplyCheck names the first obstacle or allows the store,
 * StoreDialogData writes the settings and ReadWorkingCopies reads them back. TSettingsDialogState
 * compares typed server names with those last shown or looked up, which is why Shown has to come
 * before ServerTextChanged. The remaining tests cover the look-up of the two name servers, text
 * lines with bytes that are not UTF-8, and the list of servers offered.
 */
#include <gtest/gtest.h>

#include "recording_prompts.h"
#include "settings/rules/SettingsRules.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

using test::RecordingPrompts;

// Remembers the order in which values were written.
struct OrderBackend : TMemorySettingsBackend {
    std::vector<std::string> Order;
    int FailAt = -1;  // the write with this index throws
    void WriteValue(const std::string& section, const std::string& name,
                    const std::string& value) override {
        // The check comes before the name is noted and the value stored, so FailAt = 4 lets writes
        // 0 to 3 through and the fifth leaves no trace in Order or Values.
        if (static_cast<int>(Order.size()) == FailAt) throw ERegistryError("cannot write " + name);
        Order.push_back(name);
        TMemorySettingsBackend::WriteValue(section, name, value);
    }
};

TEST(DialogLoad, ValuesOutsideTheControlsComeInRange) {
    struct Case {
        const char* name;
        void (*set)(TSettingsValues&);
        bool (*check)(const TSettingsDialogData&);
    };
    // Amounts go to the nearest limit: the DNS time-out stops at 15 and 60, the wrap at 132, the
    // sessions at 100. A choice or a port has no useful nearest value, so charset 7 falls back to
    // 0 and the ports -4 and 70000 to 53.
    const Case cases[] = {
        {"time-out 5 -> 15", [](TSettingsValues& v) { v.DNSTimeOut = 5; },
         [](const TSettingsDialogData& d) { return d.Values.DNSTimeOut == 15; }},
        {"time-out 600 -> 60", [](TSettingsValues& v) { v.DNSTimeOut = 600; },
         [](const TSettingsDialogData& d) { return d.Values.DNSTimeOut == 60; }},
        {"retry -1 -> 0", [](TSettingsValues& v) { v.DNSRetry = -1; },
         [](const TSettingsDialogData& d) { return d.Values.DNSRetry == 0; }},
        {"wrap 1000 -> 132", [](TSettingsValues& v) { v.SendWrap = 1000; },
         [](const TSettingsDialogData& d) { return d.Values.SendWrap == 132; }},
        {"sessions 100 kept", [](TSettingsValues& v) { v.SendSessions = 100; },
         [](const TSettingsDialogData& d) { return d.Values.SendSessions == 100; }},
        {"sessions 500 -> 100", [](TSettingsValues& v) { v.SendSessions = 500; },
         [](const TSettingsDialogData& d) { return d.Values.SendSessions == 100; }},
        // The store reads a bucket of 1 as 1; the control starts at 5.
        {"bucket 1 -> 5", [](TSettingsValues& v) { v.BucketSize = 1; },
         [](const TSettingsDialogData& d) { return d.Values.BucketSize == 5; }},
        {"charset 7 -> 0", [](TSettingsValues& v) { v.CharSet = 7; },
         [](const TSettingsDialogData& d) { return d.Values.CharSet == 0; }},
        {"encode 1 kept", [](TSettingsValues& v) { v.Encode = 1; },
         [](const TSettingsDialogData& d) { return d.Values.Encode == 1; }},
        {"port 5353 as text", [](TSettingsValues& v) { v.DNSServerPort = 5353; },
         [](const TSettingsDialogData& d) { return d.PortText == "5353"; }},
        {"port -4 shows 53", [](TSettingsValues& v) { v.DNSServerPort = -4; },
         [](const TSettingsDialogData& d) { return d.PortText == "53"; }},
        {"port 70000 shows 53", [](TSettingsValues& v) { v.DNSServerPort = 70000; },
         [](const TSettingsDialogData& d) { return d.PortText == "53"; }},
    };
    for (const auto& c : cases) {
        TSettingsValues v;
        c.set(v);
        EXPECT_TRUE(c.check(LoadDialogData(v))) << c.name;
    }
}

// Each filter gets a text that may be one key or a whole paste, and one bad character refuses all
// of it. The range of the port is a matter for ParsePort.
TEST(DialogKeys, ServerRefusesBlanksPortTakesDigitsOnly) {
    EXPECT_TRUE(AcceptServerText("a"));
    EXPECT_TRUE(AcceptServerText("ns1.example.org"));
    EXPECT_FALSE(AcceptServerText(" "));
    EXPECT_FALSE(AcceptServerText("ns1 .example"));
    EXPECT_TRUE(AcceptPortText("5"));
    EXPECT_TRUE(AcceptPortText("5353"));
    EXPECT_FALSE(AcceptPortText("a"));
    EXPECT_FALSE(AcceptPortText("53a"));  // pasted text with a letter
    EXPECT_FALSE(AcceptPortText("-1"));
    EXPECT_FALSE(AcceptPortText(" "));
}

TEST(DialogPort, ParseRows) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t port;
    };
    // Accepted ports run from 1 to 65535. Leading zeros are allowed and do not mean octal, so 0053
    // is 53 and not 43; 99999999 is refused although it fits the 32-bit type.
    const Case cases[] = {{"53", true, 53},       {"1", true, 1},      {"65535", true, 65535},
                          {"0", false, 0},        {"65536", false, 0}, {"", false, 0},
                          {"99999999", false, 0}, {"5a", false, 0},    {"0053", true, 53}};
    for (const auto& c : cases) {
        // As -1 is no valid port, a success that forgets to write p fails its row. After a refusal
        // p is not checked, so a caller cannot count on its content.
        std::int32_t p = -1;
        EXPECT_EQ(ParsePort(c.text, p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(p, c.port) << c.text;
        }
    }
}

TEST(DialogState, ServerChangedFollowsTheTextIgnoringCase) {
    TSettingsDialogState s;
    s.Shown("ns1.example.org", "ns2.example.org");
    EXPECT_FALSE(s.DataChanged);
    struct Step {
        int server;
        const char* text;
        bool changed1, changed2;
    };
    // Each step edits one server, and its flag follows the comparison with the remembered name:
    // dropping the final g sets it, the full name in other capitals clears it again. The flag of
    // the other server keeps its value, as the fourth step shows, where both are set.
    const Step steps[] = {
        {1, "ns1.example.or", true, false},  {1, "NS1.Example.ORG", false, false},
        {2, "other.example", false, true},   {1, "x", true, true},
        {2, "ns2.example.org", true, false}, {1, "ns1.example.org", false, false},
    };
    for (const auto& st : steps) {
        s.ServerTextChanged(st.server, st.text);
        EXPECT_EQ(s.Server1Changed, st.changed1) << st.text;
        EXPECT_EQ(s.Server2Changed, st.changed2) << st.text;
        // DataChanged does not follow the flags back: after the last step both names are as at the
        // start, yet it stays true.
        EXPECT_TRUE(s.DataChanged) << st.text;
    }
    // After a look-up the new names are the remembered ones.
    s.ServerTextChanged(1, "new.example");
    s.AddressesLookedUp("new.example", "ns2.example.org");
    EXPECT_FALSE(s.Server1Changed);
    s.ServerTextChanged(1, "NEW.example");
    EXPECT_FALSE(s.Server1Changed);
    // Showing again forgets everything.
    s.ServerTextChanged(2, "z.example");
    s.FontChosen();
    s.Shown("a.example", "b.example");
    EXPECT_FALSE(s.DataChanged || s.FontChanged || s.Server1Changed || s.Server2Changed);
}

TEST(DialogApply, FirstStepRows) {
    struct Case {
        const char* name;
        bool server1Changed, server2Changed, anyLanguage;
        const char* port;
        TApplyStep step;
        // Rows that leave this out get the valid default schedule, so they fail only on the other
        // checks.
        const char* schedule = kDefaultRetryScheduleText;
    };
    // The checks run in a fixed order: changed server, language, port, retry schedule. Rows with
    // several faults prove it, such as the one with server 1 changed, no language and an empty
    // port, which asks for the address update first.
    const Case cases[] = {
        {"plain", false, false, true, "53", TApplyStep::Store},
        {"server 1 changed", true, false, true, "53", TApplyStep::UpdateAddresses},
        {"server 2 changed", false, true, true, "53", TApplyStep::UpdateAddresses},
        {"server first, even with no language", true, false, false, "",
         TApplyStep::UpdateAddresses},
        {"no language", false, false, false, "53", TApplyStep::NoLanguage},
        {"no language before port", false, false, false, "", TApplyStep::NoLanguage},
        {"empty port", false, false, true, "", TApplyStep::BadPort},
        {"port 0", false, false, true, "0", TApplyStep::BadPort},
        {"retry schedule", false, false, true, "53", TApplyStep::BadRetrySchedule, "1m, 5x"},
        {"port before the retry schedule", false, false, true, "0", TApplyStep::BadPort, ""},
        {"another retry schedule", false, false, true, "53", TApplyStep::Store, "3s"},
    };
    for (const auto& c : cases) {
        TSettingsDialogState s;
        s.Shown("a.example", "b.example");
        if (c.server1Changed) s.ServerTextChanged(1, "c.example");
        if (c.server2Changed) s.ServerTextChanged(2, "c.example");
        TSettingsDialogData d = LoadDialogData(TSettingsValues{});
        if (!c.anyLanguage) d.Values.SpellDics.fill(false);
        d.PortText = c.port;
        d.Values.RetrySchedule = c.schedule;
        EXPECT_EQ(s.ApplyCheck(d), c.step) << c.name;
    }
    TSettingsDialogData d = LoadDialogData(TSettingsValues{});
    EXPECT_EQ(RetryScheduleError(d), "");
    d.Values.RetrySchedule = "1m, 5x";
    EXPECT_NE(RetryScheduleError(d).find("\"5x\" is not a wait"), std::string::npos);
    // An IP version the combo box does not hold shows as both.
    TSettingsValues v;
    v.IpVersion = 7;
    EXPECT_EQ(LoadDialogData(v).Values.IpVersion, 0);
    v.IpVersion = 2;
    EXPECT_EQ(LoadDialogData(v).Values.IpVersion, 2);
}

TEST(DialogApply, StoresEverySettingInOrderAndFontOnlyWhenChosen) {
    // Values set before LoadDialogData must lie within the control ranges, as the time-out of 45
    // does between 15 and 60, or the load would alter them and the read-back would differ.
    TSettingsValues v;
    v.DNSNameServer = "ns1.example.org";
    v.DNS1LastFoundIP = "192.0.2.1";
    v.DNSNameServer2 = "ns2.example.org";
    v.DNS2LastFoundIP = "NONE";
    v.DNSTimeOut = 45;
    v.DNSRetry = 3;
    v.BucketSize = 17;
    v.SendWrap = 100;
    v.CharSet = 1;
    v.Encode = 1;
    v.Notify = false;
    v.LogToDisk = true;
    v.LogAppend = true;
    v.AutoInsertSig = true;
    v.SpellDics = {true, false, false, false, false, false, false, false, true};
    v.EditFont.Name = "Courier New";
    v.EditFont.Bold = true;
    TSettingsDialogData d = LoadDialogData(v);
    d.PortText = "5353";
    d.HomePage = "https://www.example.org/";
    d.Values.HeloName = "client.example.org";
    d.Values.SmtpDataTimeOut = 900;
    d.Values.SmtpConnectTimeOut = 12;
    d.Values.SmtpTls = 2;
    d.Values.SpellUnderline = false;
    d.Values.SendSessions = 5;
    d.Values.RetrySchedule = "30s, 2m";
    d.Values.IpVersion = 1;

    // Each pass has its own backend, so a font written in one cannot show up in the other.
    for (bool font : {false, true}) {
        OrderBackend b;
        TRegIni ini(b);
        StoreDialogData(ini, d, font);
        // The order matters because a failed write keeps all that came before it. The fifth name,
        // index 4, is the port, which the test of the failed write counts on. A new setting has to
        // be added here at the place where StoreDialogData writes it.
        std::vector<std::string> expected = {
            "DNS Name Server",  "DNS1LastFoundIP", "DNS Name Server2",
            "DNS2LastFoundIP",  "DNS Server Port", "DNS TimeOut",
            "DNS Retry",        "MakeDefault",     "BucketSize",
            "SendWrap",         "CharSet",         "Encode",
            "Notify",           "DNSWarn",         "ShowHints",
            "ClearText",        "AutoClose",       "ClearSends",
            "ClearAttachments", "LogToDisk",       "LogIncludeMailText",
            "LogIncludeBytes",  "LogAppend",       "AutoInsertHeader",
            "AutoInsertSig",    "SpellDic1",       "SpellDic2",
            "SpellDic3",        "SpellDic4",       "SpellDic5",
            "SpellDic6",        "SpellDic7",       "SpellDic8",
            "SpellDic9"};
        // EditFont comes after SpellDic9 and before the HELO name, so it is added between the two
        // lists: 34 names, then the font if chosen, then 9 more.
        if (font) expected.push_back("EditFont");
        for (const char* name : {"HELO name", "SMTP Data TimeOut", "SMTP Connect TimeOut",
                                 "SMTP TLS", "Spell Underline", "Sessions at once",
                                 "Retry schedule", "IP version", "HomePage"})
            expected.push_back(name);
        EXPECT_EQ(b.Order, expected);
        // What is read back is what the dialog held.
        TSettingsValues back = ReadWorkingCopies(ini);
        EXPECT_EQ(back.DNSServerPort, 5353);
        EXPECT_EQ(back.DNS2LastFoundIP, "NONE");
        EXPECT_EQ(back.BucketSize, 17);
        EXPECT_FALSE(back.SpellUnderline);
        EXPECT_EQ(back.CharSet, 1);
        EXPECT_FALSE(back.Notify);
        EXPECT_TRUE(back.LogAppend);
        EXPECT_EQ(back.SpellDics, v.SpellDics);
        // Without a chosen font none is written, so reading back gives another one than the bold
        // Courier New; the two are equal only in the second pass.
        EXPECT_EQ(back.EditFont == v.EditFont, font);
        EXPECT_EQ(ini.ReadText(setting::HomePage), "https://www.example.org/");
        EXPECT_EQ(back.HeloName, "client.example.org");
        EXPECT_EQ(back.SmtpDataTimeOut, 900);
        EXPECT_EQ(back.SmtpConnectTimeOut, 12);
        EXPECT_EQ(back.SendSessions, 5);
        EXPECT_EQ(back.SmtpTls, 2);
        EXPECT_EQ(back.RetrySchedule, "30s, 2m");
        EXPECT_EQ(back.IpVersion, 1);
        // These names are no part of the dialog, and a count of 0 shows that storing creates no
        // entry for them.
        EXPECT_EQ(b.Values.count({"Settings", "Name"}), 0u);
        EXPECT_EQ(b.Values.count({"Settings", "Email"}), 0u);
        EXPECT_EQ(b.Values.count({"Settings", "LastParamStr"}), 0u);
    }
}

TEST(DialogApply, AFailedWriteStopsTheBatchAndKeepsWhatWasWritten) {
    OrderBackend b;
    b.FailAt = 4;  // the port
    TRegIni ini(b);
    // The port is the fifth write, so the four before it stay stored and DNS TimeOut, which
    // follows it, is not reached. Nothing is rolled back, so whoever catches ERegistryError has to
    // reckon with a half-stored set.
    EXPECT_THROW(StoreDialogData(ini, LoadDialogData(TSettingsValues{}), false), ERegistryError);
    EXPECT_EQ(b.Order.size(), 4u);
    EXPECT_EQ(b.Values.count({"Settings", "DNS TimeOut"}), 0u);
}

TEST(AddressUpdate, ChecksBeforeTheLookUp) {
    struct Case {
        const char* name;
        const char* s1;
        const char* s2;
        bool online;
        int result;
        std::vector<std::string> shown;
    };
    const std::string q = std::string("Q:") + kConnectedQuestion;
    // The result is 1 or 2 for the server whose name is blank, 0 when the user says there is no
    // connection, and -1 to go on. Spaces alone count as blank, and server 1 is reported first
    // when both are empty. The question comes only once both names are filled in.
    const Case cases[] = {
        {"blank 1", "  ", "b.example", true, 1, {std::string("E:") + kServer1Blank}},
        {"empty 1 and 2", "", "", true, 1, {std::string("E:") + kServer1Blank}},
        {"blank 2", "a.example", " ", true, 2, {std::string("E:") + kServer2Blank}},
        {"offline", "a.example", "b.example", false, 0, {q}},
        {"online", "a.example", "b.example", true, -1, {q}},
    };
    for (const auto& c : cases) {
        RecordingPrompts p;
        p.Default = c.online;
        EXPECT_EQ(AddressUpdateStart(c.s1, c.s2, p), c.result) << c.name;
        EXPECT_EQ(p.Shown, c.shown) << c.name;
    }
}

TEST(AddressUpdate, WindowLinesAndOutcome) {
    struct Case {
        const char* name;
        bool ok1;
        const char* a1;
        bool ok2;
        const char* a2;
        std::vector<std::string> lines;
        TAddressUpdateOutcome out;
    };
    // A failed server shows NONE, and Focus names the first one to fail or is 0 for none, so with
    // both failing it is 1. In the last row server 2 reports success but brings no address, and is
    // treated like a failure.
    const Case cases[] = {
        {"both found",
         true,
         "192.0.2.1",
         true,
         "192.0.2.2",
         {"Resolving: one.example", "--> Resolved To: 192.0.2.1", " ", "Resolving: two.example",
          "--> Resolved To: 192.0.2.2"},
         {"192.0.2.1", "192.0.2.2", 0}},
        {"server 2 fails",
         true,
         "192.0.2.1",
         false,
         "",
         {"Resolving: one.example", "--> Resolved To: 192.0.2.1", " ", "Resolving: two.example",
          "--> ERROR: Unable To Resolve!"},
         {"192.0.2.1", "NONE", 2}},
        {"server 1 fails, success without an address counts as failure",
         false,
         "",
         true,
         "",
         {"Resolving: one.example", "--> ERROR: Unable To Resolve!", " ", "Resolving: two.example",
          "--> ERROR: Unable To Resolve!"},
         {"NONE", "NONE", 1}},
    };
    for (const auto& c : cases) {
        TIPCheckRun run("one.example", "two.example");
        std::vector<std::string> lines;
        lines.push_back(run.StartLine(1));
        // Result returns a list, since the two results bring three lines between them: two
        // outcomes and the line with one space that parts the servers.
        for (auto& l : run.Result(1, c.ok1, c.a1)) lines.push_back(l);
        lines.push_back(run.StartLine(2));
        for (auto& l : run.Result(2, c.ok2, c.a2)) lines.push_back(l);
        EXPECT_EQ(lines, c.lines) << c.name;
        TAddressUpdateOutcome o = AddressUpdateOutcome(run);
        EXPECT_EQ(o.Display1, c.out.Display1) << c.name;
        EXPECT_EQ(o.Display2, c.out.Display2) << c.name;
        EXPECT_EQ(o.Focus, c.out.Focus) << c.name;
    }
}

TEST(TextFiles, BadUtf8IsShownWithMarksAndWrittenBackUnchanged) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, shown;
    };
    // One mark stands for each byte that is not part of valid UTF-8, not for each broken sequence:
    // C0 AF gives two, the surrogate ED A0 80 three and F4 90 80 80 four. Valid sequences of two
    // and four bytes pass unchanged.
    const Case cases[] = {
        {"plain", "plain"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"Caf\xE9", "Caf" + fffd},                        // Latin-1
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"ab\xE2\x82", "ab" + fffd + fffd},               // cut sequence
        {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
    };
    std::vector<std::string> original, expected;
    for (const auto& c : cases) {
        EXPECT_EQ(ShowableLine(c.bytes), c.shown) << c.bytes;
        original.push_back(c.bytes);
        expected.push_back(c.shown);
    }
    std::vector<std::string> shown = ShowableLines(original);
    EXPECT_EQ(shown, expected);
    // The marks are for display alone: an unedited line must be written with its original bytes,
    // or opening and saving would destroy Latin-1 text.
    EXPECT_EQ(LinesToWrite(original, shown), original);
    // Lines added and moved: the unedited bad lines keep their bytes; an edited one is new text.
    std::vector<std::string> edited = {"new line", shown[2], shown[0], "Caf" + fffd + "!"};
    // Lines are matched by their shown text, not by position: the third line moved up to second
    // place and still gets its byte E9 back. With an exclamation mark added it matches nothing, so
    // the replacement character itself is written.
    EXPECT_EQ(LinesToWrite(original, edited),
              (std::vector<std::string>{"new line", "Caf\xE9", "plain", "Caf" + fffd + "!"}));
}

TEST(NameServers, ResolvConfAndChoices) {
    test::TempDir dir;
    test::WriteFile(dir / "resolv.conf",
                    "# comment nameserver 10.9.9.9\n"
                    "; nameserver 10.8.8.8\n"
                    "search example.org\n"
                    "nameserver 127.0.0.53\n"
                    "options edns0 trust-ad\n"
                    "nameserver\t192.0.2.53  # trailing comment\n"
                    "nameserver ::1\n"
                    "nameserver fe80::1%eth0\n"
                    "nameserver 127.0.0.53\n"
                    "nameserver 300.1.1.1\n"
                    "nameservers 192.0.2.99\n"
                    "  nameserver 192.0.2.54\r\n");
    const std::vector<std::string> found = ResolvConfNameServers((dir / "resolv.conf").string());
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.53", "192.0.2.53", "192.0.2.54"}));
    // A missing file gives an empty list and no exception.
    EXPECT_TRUE(ResolvConfNameServers((dir / "missing").string()).empty());

    EXPECT_EQ(NameServerChoices(found),
              (std::vector<std::string>{"127.0.0.53", "192.0.2.53", "192.0.2.54",
                                        kDefaultNameServer1, kDefaultNameServer2}));
    // The found name differs from the first default only in its capitals, so that default is not
    // added again and the found spelling stays.
    EXPECT_EQ(NameServerChoices({"RESOLVER1.opendns.com"}),
              (std::vector<std::string>{"RESOLVER1.opendns.com", kDefaultNameServer2}));
}

}  // namespace
}  // namespace zp::gui
