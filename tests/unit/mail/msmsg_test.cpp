#include "mail/msmsg.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tempdir.h"
#include "util/errors.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

struct Att {
    const char* file;
    const char* type;
};

void AddAttachment(TmsMessage& m, const Att& a, std::string bytes = "bytes") {
    auto item = std::make_unique<TmsAttItem>();
    item->SetContentType(a.type);
    item->Content().Data() = std::move(bytes);
    m.Attachments().Add(std::move(item));
    // The file name is given last and without a table lookup: keep the type above.
    auto& added = m.Attachments().Items(m.Attachments().Count() - 1);
    std::string type = added.ContentType();
    added.SetFileName(a.file);
    added.SetContentType(type);
}

TEST(MessageContentType, ComputedFromBodyAttachmentsAndEncoding) {
    struct Case {
        const char* what;
        TMsgEncoding encoding;
        Lines body;
        std::vector<Att> atts;
        const char* stored;  // set through SetContentType, nullptr for none
        const char* expect;
    } cases[] = {
        {"new message", meMIME, {}, {}, nullptr, "text/plain"},
        {"body only", meMIME, {"hi"}, {}, nullptr, "text/plain"},
        {"one empty body line counts",
         meMIME,
         {""},
         {{"a.png", "image/png"}},
         nullptr,
         "multipart/mixed"},
        {"body and one attachment",
         meMIME,
         {"hi"},
         {{"a.png", "image/png"}},
         nullptr,
         "multipart/mixed"},
        {"lone attachment gives its type",
         meMIME,
         {},
         {{"/p/a.png", "image/png"}},
         nullptr,
         "image/png"},
        {"two attachments, no body",
         meMIME,
         {},
         {{"a", "x/a"}, {"b", "x/b"}},
         nullptr,
         "multipart/mixed"},
        {"alternative parts whatever the body",
         meMIME,
         {"hi"},
         {{"_ALT.1.txt", "text/plain"}, {"/tmp/_alt.2.htm", "text/html"}},
         nullptr,
         "multipart/alternative"},
        {"one non-alternative part",
         meMIME,
         {},
         {{"_alt.1.txt", "text/plain"}, {"b", "x/b"}},
         nullptr,
         "multipart/mixed"},
        {"rtf body part", meMIME, {}, {{"_RTFBODY.RTF", "application/rtf"}}, nullptr, "text/rtf"},
        {"html body part", meMIME, {}, {{"dir/_htmbody.htm", "x/y"}}, nullptr, "text/html"},
        {"html body part beside a body is an attachment",
         meMIME,
         {"hi"},
         {{"_htmbody.htm", "x/y"}},
         nullptr,
         "multipart/mixed"},
        {"uuencoded", meUU, {"hi"}, {{"a.png", "image/png"}}, "text/html", ""},
        {"stored type with body", meMIME, {"hi"}, {}, "Text/HTML", "text/html"},
        {"stored type without body", meMIME, {}, {}, "Text/HTML", "text/plain"},
        {"stored type beside attachments",
         meMIME,
         {"hi"},
         {{"a", "x/a"}},
         "Text/HTML",
         "multipart/mixed"},
    };
    for (const auto& c : cases) {
        TmsMessage m;
        m.SetEncoding(c.encoding);
        m.SetBody(c.body);
        for (const auto& a : c.atts) AddAttachment(m, a);
        if (c.stored) m.SetContentType(c.stored);
        EXPECT_EQ(m.ContentType(), c.expect) << c.what;
    }
}

TEST(MessageContentType, UuEmptiesStoredTypeAndReadsDoNotStick) {
    TmsMessage m;
    m.SetBody({"hi"});
    m.SetContentType("text/html");
    m.SetEncoding(meUU);
    EXPECT_EQ(m.ContentType(), "");
    m.SetEncoding(meMIME);
    EXPECT_EQ(m.ContentType(), "text/plain");

    // A type computed while attachments were present does not outlive them.
    AddAttachment(m, {"a.png", "image/png"});
    EXPECT_EQ(m.ContentType(), "multipart/mixed");
    m.Attachments().Clear();
    EXPECT_EQ(m.ContentType(), "text/plain");
}

TEST(MessageContentType, SetAttachmentsCopiesAndStoresType) {
    TmsAttList list;
    auto item = std::make_unique<TmsAttItem>();
    item->Content().Data() = "payload";
    item->SetContentType("image/png");
    list.Add(std::move(item));

    TmsMessage m;
    m.SetBody({"hi"});
    m.SetAttachments(list);
    list.Items(0).Content().Data() = "changed";
    ASSERT_EQ(m.Attachments().Count(), 1);
    EXPECT_EQ(m.Attachments().Items(0).Content().Data(), "payload");
    m.SetAttachments(TmsAttList{});
    EXPECT_EQ(m.Attachments().Count(), 0);
    EXPECT_EQ(m.ContentType(), "text/plain");
}

TEST(MessageValidate, SenderAndRecipients) {
    struct Case {
        const char* what;
        const char* sender;
        const char* to;
        const char* cc;
        const char* bcc;
        int error;  // 0: passes
    } cases[] = {
        {"no sender", "", "a@x.org", nullptr, nullptr, msg::SenderRequired},
        {"no recipients", "me@x.org", nullptr, nullptr, nullptr, msg::RecipientRequired},
        {"only empty addresses", "me@x.org", "", "", "", msg::RecipientRequired},
        {"To", "me@x.org", "a@x.org", nullptr, nullptr, 0},
        {"Cc after an empty To", "me@x.org", "", "c@x.org", nullptr, 0},
        {"only Bcc", "me@x.org", nullptr, nullptr, "b@x.org", 0},
    };
    for (const auto& c : cases) {
        TmsMessage m;
        m.Sender().SetAddress(c.sender);
        if (c.to) m.Recipients().AddAddress(c.to, "");
        if (c.cc) m.CC().AddAddress(c.cc, "");
        if (c.bcc) m.BCC().AddAddress(c.bcc, "");
        if (c.error == 0) {
            EXPECT_NO_THROW(m.Validate()) << c.what;
            continue;
        }
        try {
            m.Validate();
            ADD_FAILURE() << "no error: " << c.what;
        } catch (const EMessageError& e) {
            EXPECT_EQ(e.what(), MessageText(c.error)) << c.what;
        }
    }
    EXPECT_EQ(MessageText(msg::SenderRequired), "The address of sender is required");
    EXPECT_EQ(MessageText(msg::RecipientRequired),
              "At least one Recipient, CC or BCC must be entered");
}

// A message with every field set, for Clear and Assign.
void Fill(TmsMessage& m) {
    m.Sender().SetAddress("me@x.org");
    m.Sender().SetName("Me");
    m.SetSubject("Subject");
    m.SetBody({"line 1", "line 2"});
    AddAttachment(m, {"/tmp/a.png", "image/png"}, std::string("\0\1\2", 3));
    m.SetHeaders({"X-Mailer: test"});
    m.SetCharSet(csISO8859);
    m.Recipients().AddAddress("to@x.org", "To");
    m.CC().AddAddress("cc@x.org", "");
    m.BCC().AddAddress("bcc@x.org", "");
    m.SetPriority(ptHigh);
    m.SetReturnReceipt(true);
    m.Tag = 7;
}

TEST(Message, ClearKeepsPriorityAndReturnReceipt) {
    TmsMessage m;
    Fill(m);
    m.SetEncoding(meUU);
    m.SetContentType("text/html");
    m.Clear();
    EXPECT_EQ(m.Sender().Address(), "");
    EXPECT_EQ(m.Sender().Name(), "");
    EXPECT_EQ(m.Subject(), "");
    EXPECT_TRUE(m.Body().empty());
    EXPECT_EQ(m.Attachments().Count(), 0);
    EXPECT_TRUE(m.Headers().empty());
    EXPECT_EQ(m.Encoding(), meMIME);
    EXPECT_EQ(m.CharSet(), csUSASCII);
    EXPECT_EQ(m.Recipients().Count() + m.CC().Count() + m.BCC().Count(), 0);
    EXPECT_EQ(m.Priority(), ptHigh);
    EXPECT_TRUE(m.ReturnReceipt());
    m.SetBody({"x"});
    EXPECT_EQ(m.ContentType(), "text/plain");  // the stored type went too
}

TEST(Message, AssignCopiesDeeply) {
    TmsMessage src;
    Fill(src);
    TmsMessage copy;
    copy.Recipients().AddAddress("old@x.org", "");
    copy.Assign(src);

    // Change everything in the source; the copy must not follow.
    src.Clear();
    src.Tag = 0;
    src.SetPriority(ptLow);
    src.SetReturnReceipt(false);

    EXPECT_EQ(copy.Sender().Address(), "me@x.org");
    EXPECT_EQ(copy.Sender().Name(), "Me");
    EXPECT_EQ(copy.Subject(), "Subject");
    EXPECT_EQ(copy.Body(), (Lines{"line 1", "line 2"}));
    ASSERT_EQ(copy.Attachments().Count(), 1);
    EXPECT_EQ(copy.Attachments().Items(0).Content().Data(), std::string("\0\1\2", 3));
    EXPECT_EQ(copy.Attachments().Items(0).FileName(), "/tmp/a.png");
    EXPECT_EQ(copy.Headers(), (Lines{"X-Mailer: test"}));
    EXPECT_EQ(copy.CharSet(), csISO8859);
    ASSERT_EQ(copy.Recipients().Count(), 1);
    EXPECT_EQ(copy.Recipients().Items(0).Address(), "to@x.org");
    EXPECT_EQ(copy.CC().Items(0).Address(), "cc@x.org");
    EXPECT_EQ(copy.BCC().Items(0).Address(), "bcc@x.org");
    EXPECT_EQ(copy.Priority(), ptHigh);
    EXPECT_TRUE(copy.ReturnReceipt());
    EXPECT_EQ(copy.Tag, 7);
    // The stored type is the source's computed one.
    copy.Attachments().Clear();
    EXPECT_EQ(copy.ContentType(), "multipart/mixed");
}

TEST(MessageParseHeaders, FillsFields) {
    TmsMessage m;
    m.Recipients().AddAddress("kept@x.org", "");
    m.SetSubject("old subject");
    const Lines h = {
        "From: \"Doe, John\" <jd@x.org>",
        "To: \"Ann, A.\" <ann@x.org>, bob@x.org (Bob)",
        "Cc: <carl@x.org>",
        "Bcc: dan@x.org",
        "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=",
        "Return-receipt-to: jd@x.org",
        "X-Priority: 1",
    };
    m.ParseHeaders(h);
    EXPECT_EQ(m.Sender().Address(), "jd@x.org");
    EXPECT_EQ(m.Sender().Name(), "Doe, John");
    ASSERT_EQ(m.Recipients().Count(), 3);
    EXPECT_EQ(m.Recipients().Items(0).Address(), "kept@x.org");
    EXPECT_EQ(m.Recipients().Items(1).Address(), "ann@x.org");
    EXPECT_EQ(m.Recipients().Items(1).Name(), "Ann, A.");
    EXPECT_EQ(m.Recipients().Items(2).Address(), "bob@x.org");
    EXPECT_EQ(m.Recipients().Items(2).Name(), "Bob");
    ASSERT_EQ(m.CC().Count(), 1);
    EXPECT_EQ(m.CC().Items(0).Address(), "carl@x.org");
    ASSERT_EQ(m.BCC().Count(), 1);
    EXPECT_EQ(m.BCC().Items(0).Address(), "dan@x.org");
    EXPECT_EQ(m.Subject(),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_TRUE(m.ReturnReceipt());
    EXPECT_EQ(m.Priority(), ptHigh);
    EXPECT_EQ(m.Headers(), h);

    // A block without Subject or Return-receipt-to leaves them as they were.
    m.ParseHeaders({"From: other@x.org"});
    EXPECT_EQ(m.Subject(),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_TRUE(m.ReturnReceipt());
    EXPECT_EQ(m.Priority(), ptNormal);
    EXPECT_EQ(m.Sender().Name(), "");
}

TEST(MessageParseHeaders, Priority) {
    struct Case {
        const char* header;
        TPriority priority;
    } cases[] = {
        {"X-Priority: 1", ptHigh},   {"X-Priority: 5", ptLow},
        {"X-Priority: 2", ptNormal}, {"X-Priority: 3", ptNormal},
        {"X-Priority: 4", ptNormal}, {"X-Priority: 1 (Highest)", ptNormal},
        {"x-priority:5", ptLow},     {"X-Mailer: none", ptNormal},
    };
    for (const auto& c : cases) {
        TmsMessage m;
        m.SetPriority(ptHigh);
        m.ParseHeaders({"From: a@x.org", c.header});
        EXPECT_EQ(m.Priority(), c.priority) << c.header;
    }
}

TEST(MessageParseHeaders, MalformedFromRaises) {
    TmsMessage m;
    try {
        m.ParseHeaders({"From: John <jd@x.org", "To: a@x.org"});
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Unable to parse email address");
    }
}

TEST(Message, LoadMessageFileClearsFirstAndPassesFileErrors) {
    test::TempDir dir;
    TmsMessage m;
    Fill(m);
    EXPECT_THROW(m.LoadMessageFile((dir / "missing.eml").string()), Exception);
    EXPECT_EQ(m.Subject(), "");
    EXPECT_EQ(m.Recipients().Count(), 0);
}

TEST(MessageSaveAttachment, WritesOnlyIntoTheChosenFolder) {
    struct Case {
        std::string name;
        const char* saved;
    } cases[] = {
        {"/home/u/report.pdf", "report.pdf"},
        {"C:\\Users\\u\\report.pdf", "report.pdf"},
        {"../../evil.sh", "evil.sh"},
        {"..\\..\\evil.ini", "evil.ini"},
        {"/etc/passwd", "passwd"},
        {"a/b\\c/../d.txt", "d.txt"},
        {"..", "attachment"},
        {"a/..", "attachment"},
        {"x\\.", "attachment"},
        {"dir/", "attachment"},
        {"", "attachment"},
        {std::string("..\0x", 4), "attachment"},
        {std::string("ok.txt\0/../../x", 15), "x"},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        const fs::path out = root / "out";
        fs::create_directory(out);
        TmsMessage m;
        AddAttachment(m, {"x", "x/y"}, "data:" + c.name);
        // A received name is stored as it came (the decoder sets it without a table lookup).
        m.Attachments().Items(0).SetFileName(c.name);
        std::string path = m.SaveAttachment(0, out.string());
        EXPECT_EQ(path, (out / c.saved).string()) << c.name;
        EXPECT_EQ(test::ReadFile(out / c.saved), "data:" + c.name) << c.name;
        int inRoot = 0, inOut = 0;
        for (auto& e : fs::recursive_directory_iterator(root.path())) {
            (void)e;
            ++inRoot;
        }
        for (auto& e : fs::directory_iterator(out)) {
            (void)e;
            ++inOut;
        }
        EXPECT_EQ(inOut, 1) << c.name;
        EXPECT_EQ(inRoot, 2) << c.name;  // "out" and the one file in it
    }
}

TEST(MessageSaveAttachment, OverwritesAndPassesErrors) {
    test::TempDir dir;
    TmsMessage m;
    AddAttachment(m, {"/x/b.bin", "x/y"}, "new");
    test::WriteFile(dir / "b.bin", "old and longer");
    EXPECT_EQ(m.SaveAttachment(0, dir.path().string() + "/"), (dir / "b.bin").string());
    EXPECT_EQ(test::ReadFile(dir / "b.bin"), "new");
    EXPECT_THROW(m.SaveAttachment(0, (dir / "no-such-folder").string()), Exception);
    EXPECT_THROW(m.SaveAttachment(1, dir.path().string()), std::out_of_range);
}

TEST(FileNames, FitFileNameCutsBytesAtACharacterKeepingTheExtension) {
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "\u00e9";  // 400 bytes, 200 characters
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {"short.txt", "short.txt"},
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), std::string(255, 'a')},
        {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        // 251 bytes of stem room: 125 two-byte characters, never half of one.
        {e200 + ".pdf", e200.substr(0, 250) + ".pdf"},
        {e200, e200.substr(0, 254)},
        // An "extension" longer than 32 bytes is part of the name.
        {std::string(250, 'a') + "." + std::string(40, 'b'), std::string(250, 'a') + ".bbbb"},
    };
    for (const auto& c : cases) {
        std::string got = FitFileName(c.name);
        EXPECT_EQ(got, c.want) << c.name.size();
        EXPECT_LE(got.size(), 255u);
    }
}

TEST(FileNames, SaveAttachmentUniqueNeverReplacesAFile) {
    test::TempDir dir;
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "\u00e9";
    TmsMessage m;
    for (const std::string& name : {"a.txt"s, "a.txt"s, "a.txt"s, e200 + ".pdf"s, e200 + ".pdf"s,
                                    "noext"s, "noext"s}) {
        auto item = std::make_unique<TmsAttItem>();
        item->SetFileName(name);
        item->Content().Data() = "bytes of #" + std::to_string(m.Attachments().Count());
        m.Attachments().Add(std::move(item));
    }
    const std::string longName = e200.substr(0, 250) + ".pdf";
    const std::string longSecond = e200.substr(0, 246) + " (2).pdf";
    const std::string want[] = {"a.txt",    "a (2).txt",  "a (3).txt", longName,
                                longSecond, "noext",      "noext (2)"};
    for (int i = 0; i < m.Attachments().Count(); ++i) {
        std::string path = m.SaveAttachmentUnique(i, dir.path().string());
        EXPECT_EQ(path, (dir / want[i]).string()) << i;
        EXPECT_EQ(test::ReadFile(path), "bytes of #" + std::to_string(i)) << i;
        EXPECT_LE(fs::path(path).filename().string().size(), 255u);
    }
    // SaveAttachment keeps overwriting, but also fits the name to the file system.
    EXPECT_EQ(m.SaveAttachment(3, dir.path().string()), (dir / longName).string());
    EXPECT_EQ(test::ReadFile(dir / longName), "bytes of #3");
}

}  // namespace
}  // namespace zp
