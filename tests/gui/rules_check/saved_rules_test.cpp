// The saved-message rules without windows: index rows with missing or foreign files, the name
// an attachment is saved under, and the reply handed to the composer.
#include <gtest/gtest.h>

#include <filesystem>

#include "check/rules/SavedRules.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

TEST(SavedRows, MissingAndForeignFilesAreMarkedOthersNot) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    // Each saved file has "Subject: x" in its text while the index headers carry the uidl as
    // subject, so the later check for "b2" proves that a row's line is built from the index and
    // not by reading the file.
    for (const char* uidl : {"a1", "b2"}) {
        TmsRemoteInfoItem item;
        item.UIDL = uidl;
        item.Headers = {std::string("Subject: ") + uidl};
        store.SaveRetrievedMessage("Home", item, "Subject: x\r\n\r\n.\r\n");
    }
    // Only the file goes; the index entry for a1 stays, which is why two rows are still expected,
    // the first marked Missing.
    std::filesystem::remove(store.MessageFile("Home", "a1"));
    std::vector<TSavedRow> rows = LoadSavedRows(store, "Home");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].Missing);
    EXPECT_FALSE(rows[0].Foreign);
    EXPECT_FALSE(rows[1].Missing);
    EXPECT_EQ(rows[1].Line.Subject, "b2");

    // Both slash kinds are refused whatever the platform, as are the empty name and the dot names.
    // Spaces, dashes and underscores pass.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"})
        EXPECT_FALSE(PlainIndexName(bad)) << bad;
    for (const char* good : {"a1", "12_ab_x", "730519-43200000", "x y"})
        EXPECT_TRUE(PlainIndexName(good)) << good;
}

TEST(AttachmentName, OnlyTheFinalComponent) {
    // Either separator ends a folder part, so "C:\\Users\\x\\cv.doc" gives "cv.doc". When nothing
    // usable follows the last separator, as in "dir/", or the name is "..", the fallback
    // "attachment" is used.
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},          {"../../etc/passwd", "passwd"},
        {"C:\\Users\\x\\cv.doc", "cv.doc"},    {"dir/", "attachment"},
        {"", "attachment"},                    {"..", "attachment"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(AttachmentSaveName(in), out) << in;
}

TEST(Reply, FieldsForTheComposer) {
    // The initializer order is name, address, body, date, subject. The body is split at each
    // newline and placed below the attribution line and a line holding a single space.
    TReplyText t = BuildReply({"Bob Smith", "bob@a.test", "line 1\nline 2", "Tue, 15 Dec 2026",
                               "Lunch"});
    EXPECT_EQ(t.ToEntry, "Bob Smith|bob@a.test");
    EXPECT_EQ(t.Subject, "RE: Lunch");
    EXPECT_EQ(t.Body, (std::vector<std::string>{"On Tue, 15 Dec 2026, Bob Smith wrote:", " ",
                                                "line 1", "line 2"}));
    // No display name: the address writes, and the To entry has an empty name part.
    TReplyText n = BuildReply({"", "ann@b.test", "hi", "d", "s"});
    EXPECT_EQ(n.ToEntry, "|ann@b.test");
    EXPECT_EQ(n.Body.front(), "On d, ann@b.test wrote:");
}

TEST(Reply, SubjectGetsOneReplyPrefix) {
    // At most one leading prefix is removed, in any case and with spaces around it, before "RE: "
    // is put in front. "RE: RE: Lunch" therefore loses one and gains one. "Read this" and "Re"
    // have no colon after the letters, so they count as plain subjects.
    const std::pair<const char*, const char*> cases[] = {
        {"Lunch", "RE: Lunch"},          {"RE: Lunch", "RE: Lunch"},
        {"Re: Lunch", "RE: Lunch"},      {"re:Lunch", "RE: Lunch"},
        {"  RE :  Lunch", "RE: Lunch"},  {"RE: RE: Lunch", "RE: RE: Lunch"},
        {"Read this", "RE: Read this"},  {"Re", "RE: Re"},
        {"", "RE: "},                    {"Fwd: RE: x", "RE: Fwd: RE: x"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(ReplySubject(in), out) << in;
    EXPECT_EQ(BuildReply({"B", "b@a.test", "x", "d", "Re: Lunch"}).Subject, "RE: Lunch");
}

}  // namespace
}  // namespace zp::gui
