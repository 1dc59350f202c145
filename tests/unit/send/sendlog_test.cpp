/*
 * Checks how send events become text, how the list in memory keeps the newest 50 of them, and how
 * they are written to a log file. EntryText puts a prefix for the kind before the message, and
 * both the list and the file use that form. For the file the order of calls matters: StartSend
 * keeps or deletes the old file, WriteSessionHeader then opens the session, and AppendToLogFile
 * adds stamped lines. What one call leaves on disk decides what the next one writes, such as
 * whether the title line appears.
 */
#include "send/sendlog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "data_home.h"
#include "recording_prompts.h"
#include "tempdir.h"

namespace zp {
namespace {

TEST(SendLog, EntryTextPrefixes) {
    struct Case {
        int kind;
        const char* text;
    };
    // Errors stand in angle brackets, other events in round ones. An unknown kind, above or below
    // the range, gives an empty text and drops the message too.
    const Case cases[] = {
        {lkMsg, "(ZelvaPost)x"},
        {lkConnecting, "(Connecting)x"},
        {lkMXResolve, "(MX Resolving)x"},
        {lkMXError, "<MX Error>x"},
        {lkSendingMail, "(Sending Mail)x"},
        {lkMailSent, "(Mail Sent)x"},
        {lkSendError, "<Send Error>x"},
        {7, ""},
        {-1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EntryText(c.kind, "x"), c.text) << c.kind;
    EXPECT_EQ(EntryText(lkMXResolve, "example.org"), "(MX Resolving)example.org");
}

TEST(SendLog, TheFiftyFirstEntryDropsTheFirst) {
    TSendLogList list;
    // Fills the list exactly to its limit. The numbers used as texts show later which entry was
    // dropped.
    for (int i = 1; i <= 50; ++i) list.AddEntry(lkMsg, std::to_string(i));
    EXPECT_EQ(list.Entries().size(), 50u);
    EXPECT_EQ(list.Entries().front().Text, "(ZelvaPost)1");
    EXPECT_TRUE(list.AddEntry(lkMailSent, "51"));
    ASSERT_EQ(list.Entries().size(), 50u);
    EXPECT_EQ(list.Entries().front().Text, "(ZelvaPost)2");
    EXPECT_EQ(list.Entries().back().Text, "(Mail Sent)51");
    EXPECT_EQ(list.Entries().back().Kind, lkMailSent);
    // An unknown kind is refused with false and leaves the newest entry in place.
    EXPECT_FALSE(list.AddEntry(9, "ignored"));
    EXPECT_EQ(list.Entries().back().Text, "(Mail Sent)51");
}

struct SendLogFileTest : ::testing::Test {
    test::TempDir dir;
    // Members are built in the order they are declared, so dir must stay above log, whose path is
    // made from it.
    TSendLogFile log{dir / "ZelvaLog.txt"};
    void SetUp() override {
        // A fixed clock makes the whole file predictable, so the tests can compare it byte by
        // byte.
        log.Now = [] { return "12/15/26 11:06:31"; };
    }
    std::string File() { return test::ReadFile(log.Path()); }
};

TEST_F(SendLogFileTest, HeaderWithoutMailText) {
    // The placeholder "(Click to add Cc)" counts as no Cc, so no CC line is written, and the empty
    // Bcc leaves out its line as well.
    ASSERT_TRUE(log.WriteSessionHeader("Jane Doe (+ 2 MORE)", false, "", "(Click to add Cc)"));
    // The spacer lines hold one blank and are not empty.
    EXPECT_EQ(File(),
              "(ZelvaPost Log File)\r\n"
              " \r\n"
              "<------------------------------------>\r\n"
              "Session Start: [12/15/26 11:06:31]\r\n"
              "<------------------------------------>\r\n"
              " \r\n"
              "TO: Jane Doe (+ 2 MORE)\r\n"
              " \r\n"
              "=========================\r\n"
              "LOGGED EVENTS AS FOLLOWS:\r\n"
              "=========================\r\n"
              " \r\n");
}

TEST_F(SendLogFileTest, HeaderWithMailTextAndAllRecipientLines) {
    log.MailText = {"Hello,", "", "bye"};
    // Bcc is the third argument and Cc the fourth, while the file lists CC first. Swapping them
    // would log hidden recipients as open ones.
    ASSERT_TRUE(log.WriteSessionHeader("a@x.org", true, "c@x.org", "b@x.org"));
    // The empty line of the mail text stays truly empty, unlike the spacers with their blank.
    EXPECT_EQ(File(),
              "(ZelvaPost Log File)\r\n"
              " \r\n"
              "<------------------------------------>\r\n"
              "Session Start: [12/15/26 11:06:31]\r\n"
              "<------------------------------------>\r\n"
              " \r\n"
              "TO: a@x.org\r\n"
              "CC: b@x.org\r\n"
              "BCC: c@x.org\r\n"
              " \r\n"
              " \r\n"
              "=====================\r\n"
              "MAIL TEXT AS FOLLOWS:\r\n"
              "=====================\r\n"
              " \r\n"
              "Hello,\r\n"
              "\r\n"
              "bye\r\n"
              " \r\n"
              "=========================\r\n"
              "LOGGED EVENTS AS FOLLOWS:\r\n"
              "=========================\r\n"
              " \r\n");
}

TEST_F(SendLogFileTest, EntryLinesAndTheAppendSetting) {
    // An entry written to a missing file starts it with a single blank line.
    ASSERT_TRUE(log.AppendToLogFile(lkConnecting, "mx.example.org"));
    EXPECT_EQ(File(), " \r\n[12/15/26 11:06:31](Connecting)mx.example.org\r\n");

    // LogAppend on: the next send's header follows the entries, without the title line.
    log.StartSend(true);
    log.WriteSessionHeader("a", false, "", "");
    std::string second = File();
    EXPECT_EQ(second.find("(ZelvaPost Log File)"), std::string::npos);
    EXPECT_EQ(second.rfind(" \r\n[12/15/26 11:06:31](Connecting)mx.example.org\r\n \r\n<---", 0),
              0u);

    // LogAppend off: the file is started afresh.
    log.StartSend(false);
    EXPECT_FALSE(std::filesystem::exists(log.Path()));
    log.WriteSessionHeader("b", false, "", "");
    log.AppendToLogFile(lkSendError, "550 no such user");
    std::string third = File();
    EXPECT_EQ(third.rfind("(ZelvaPost Log File)\r\n", 0), 0u);
    EXPECT_NE(third.find("TO: b\r\n"), std::string::npos);
    EXPECT_EQ(third.find("TO: a"), std::string::npos);
    EXPECT_NE(third.find("[12/15/26 11:06:31]<Send Error>550 no such user\r\n"), std::string::npos);
}

TEST_F(SendLogFileTest, DiskErrorsAreSwallowed) {
    // The folders "no" and "such" do not exist and are not created, so both writes fail. They
    // report it by returning false, not by throwing.
    TSendLogFile bad(dir / "no" / "such" / "ZelvaLog.txt");
    EXPECT_FALSE(bad.WriteSessionHeader("a", false, "", ""));
    EXPECT_FALSE(bad.AppendToLogFile(lkMsg, "x"));
}

TEST_F(SendLogFileTest, ViewAndClearNeedTheFileAndAConfirmation) {
    test::RecordingPrompts p;
    EXPECT_FALSE(log.CheckViewLogFile(p));
    EXPECT_FALSE(log.ClearLogFile(p));
    EXPECT_EQ(p.Shown,
              (std::vector<std::string>{"E:No log file found!", "E:No current log file found"}));
    // Appending creates the file, which is all that viewing and clearing need.
    log.AppendToLogFile(lkMsg, "x");
    p.Shown.clear();
    EXPECT_TRUE(log.CheckViewLogFile(p));
    // One answer for each ClearLogFile call, in order: the first declines and keeps the file, the
    // second confirms and deletes it.
    p.Answers = {false, true};
    EXPECT_FALSE(log.ClearLogFile(p));
    EXPECT_TRUE(std::filesystem::exists(log.Path()));
    EXPECT_TRUE(log.ClearLogFile(p));
    EXPECT_FALSE(std::filesystem::exists(log.Path()));
    // Viewing asks nothing, and a declined clear adds no message after its question, which leaves
    // three entries.
    EXPECT_EQ(p.Shown, (std::vector<std::string>{"Q:Are you sure you want to clear the Log File?",
                                                 "Q:Are you sure you want to clear the Log File?",
                                                 "I:Current Log File deleted"}));
}

TEST(SendLog, TimeStampHasDateAndTime) {
    // Only a blank and a colon are asked for, so the test does not fix the exact date and time
    // format.
    std::string s = LogTimeStamp(0);
    EXPECT_NE(s.find(' '), std::string::npos) << s;
    EXPECT_NE(s.find(':'), std::string::npos) << s;
}

}  // namespace
}  // namespace zp
