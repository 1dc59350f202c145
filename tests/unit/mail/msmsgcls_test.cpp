/*
 * Runs the mail text helpers, address and attachment lists and file type lookup against tables of
 * inputs and expected results. Most tests loop over such a table and attach the input or a label
 * to each check, so that a failure names its case. Where a function writes to an output argument,
 * the variable often starts with a stale value, which shows that old contents are replaced even
 * when parsing finds nothing. The file type tests share a fixture that points the MIME table
 * setting at a temporary file and puts the former path back afterwards.
 */
#include "mail/msmsgcls.h"

#include <gtest/gtest.h>

#include <thread>

#include "tempdir.h"
#include "util/errors.h"

namespace zp {
namespace {

using Lines = std::vector<std::string>;

// --- Text limits ----------------------------------------------------------------

TEST(LimitText, CutsAtCharacterBoundary) {
    const std::string e = "\xC3\xA9";             // é, 2 bytes
    const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, 4 bytes
    // n counts characters, not bytes: repeat(e, 300) is 600 bytes long but 300 characters.
    auto repeat = [](const std::string& s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    // The limit is 255 characters, whatever their byte length. 300 two-byte characters come back
    // as 255 characters in 510 bytes, and 254 letters plus the euro sign keep all 257 bytes. A
    // byte outside a valid sequence counts as one character, so after 254 letters the broken pair
    // E2 82 loses its second byte.
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"short ascii unchanged", "abc", "abc"},
        {"ascii cut to 255", std::string(300, 'a'), std::string(255, 'a')},
        {"exactly 255 kept", std::string(255, 'a'), std::string(255, 'a')},
        {"two-byte chars count once", repeat(e, 300), repeat(e, 255)},
        {"never splits a sequence", std::string(254, 'a') + euro + "bc",
         std::string(254, 'a') + euro},
        {"four-byte char at the limit", std::string(254, 'a') + clef + clef,
         std::string(254, 'a') + clef},
        {"invalid bytes count one each", std::string(300, '\xFF'), std::string(255, '\xFF')},
        {"truncated sequence is bytes", std::string(254, 'a') + "\xE2\x82" + "x",
         std::string(254, 'a') + "\xE2"},
    };
    for (const auto& c : cases) EXPECT_EQ(LimitText(c.in), c.out) << c.what;
}

TEST(MailAddress, StoredTextsAreLimited) {
    // Both texts are ASCII, so 255 characters are also 255 bytes and size() can check the limit
    // directly.
    TmsMailAddress a(std::string(400, 'a'), std::string(300, 'n'));
    EXPECT_EQ(a.Address().size(), 255u);
    EXPECT_EQ(a.Name().size(), 255u);
    a.Clear();
    EXPECT_EQ(a.Address(), "");
    EXPECT_EQ(a.Name(), "");
}

// --- Lists -----------------------------------------------------------------------

TEST(AddressList, AddAssignIsDeepAndClearEmpties) {
    TmsAddressList src;
    EXPECT_EQ(src.AddAddress("a@x.org", "Ann"), 0);
    // Add takes ownership of the object and, like AddAddress, returns the index of the new entry.
    EXPECT_EQ(src.Add(std::make_unique<TmsMailAddress>("b@y.org", "")), 1);
    TmsAddressList copy;
    // This entry must be gone after Assign, which replaces the contents of the list instead of
    // appending to them.
    copy.AddAddress("old@z.org", "Old");
    copy.Assign(src);
    // The source is changed and then emptied after the copy; if the lists shared their entries,
    // the checks on copy below would see the new name or dead objects.
    src.Items(0).SetName("Changed");
    src.Clear();
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.Items(0).Address(), "a@x.org");
    EXPECT_EQ(copy.Items(0).Name(), "Ann");
    EXPECT_EQ(copy.Items(1).Address(), "b@y.org");
    EXPECT_EQ(src.Count(), 0);
    // With two entries the last valid index is 1, so an index equal to Count() must already throw.
    EXPECT_THROW(copy.Items(2), std::out_of_range);
    // Deleting moves the later entries down, so the former entry 1 is now found at 0.
    copy.Delete(0);
    EXPECT_EQ(copy.Items(0).Address(), "b@y.org");
}

// --- ParseMailAddress / SplitMailAddress / StripQuotes ---------------------------------

TEST(ParseMailAddress, Forms) {
    struct Case {
        const char* in;
        const char* address;
        const char* name;
    } cases[] = {
        {"\"John Doe\" <jd@x.org>", "jd@x.org", "John Doe"},
        {"John Doe <jd@x.org>", "jd@x.org", "John Doe"},
        {"<jd@x.org>", "jd@x.org", ""},
        {"< \"jd@x.org\" >", "jd@x.org", ""},
        {"jd@x.org (John Doe)", "jd@x.org", "John Doe"},
        {"jd@x.org (\"John Doe\")", "jd@x.org", "John Doe"},
        {"jd@x.org (", "jd@x.org", ""},
        {"jd@x.org", "jd@x.org", ""},
        {"  jd@x.org  ", "  jd@x.org  ", ""},  // callers trim; the bare form is kept as is
        {"\"  spaced  \" <s@x.org>", "s@x.org", "  spaced  "},
        {"Ann <a@x.org> (work)", "a@x.org", "Ann  (work)"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // The stale values must vanish in every case, including the empty input and the forms
        // without a name.
        TmsMailAddress a("stale@x", "stale");
        ParseMailAddress(c.in, a);
        EXPECT_EQ(a.Address(), c.address) << c.in;
        EXPECT_EQ(a.Name(), c.name) << c.in;
        std::string addr, name;
        // The variant with two strings must agree with the one that fills an address object, so
        // both are held to the same table.
        SplitMailAddress(c.in, addr, name);
        EXPECT_EQ(addr, c.address) << c.in;
        EXPECT_EQ(name, c.name) << c.in;
    }
}

TEST(ParseMailAddress, UnbalancedAngleBracketsRaise) {
    // Covers a closing bracket ahead of the opening one, an opening bracket that is never closed,
    // a lone "<", and a stray ">" before an otherwise complete pair.
    for (const char* in : {"x> <jd@x.org", "John <jd@x.org", "<", "a>b<c>"}) {
        TmsMailAddress a;
        // Handlers are tried in order, so EMessageError is listed ahead of Exception. That way the
        // mail class fails the case even if its text would match.
        try {
            ParseMailAddress(in, a);
            ADD_FAILURE() << "no error for " << in;
        } catch (const EMessageError&) {
            ADD_FAILURE() << "mail exception class for " << in;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Unable to parse email address") << in;
        }
    }
}

TEST(StripQuotes, TrimsThenDropsOuterQuotes) {
    // Trimming happens once, before the quotes go, so the blanks inside "\" a b \"" remain. Runs
    // of outer quotes are removed whole and need not match: two in front and one behind still
    // leave abc. A quote in the middle of the text stays.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \"\"abc\"  ", "abc"}, {"\" a b \"", " a b "}, {"a\"b", "a\"b"}, {"\"\"", ""},
        {"\t\r\n", ""},           {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(StripQuotes(c.in), c.out) << c.in;
}

// --- Header values -------------------------------------------------------------------

TEST(GetHeaderValue, FindsUnfoldsAndDecodes) {
    // The order of these lines matters: Subject occurs twice to show that the first match wins,
    // and Empty is followed directly by another header, so its value must not pick up the next
    // line.
    const Lines h = {
        "Received: from a",
        "\tby b",
        "subject:Lower case name, no space",
        "X-Folded: first",
        "   second  ",
        "\tthird",
        "Next: x",
        "Content-Type: multipart/mixed; boundary=" + std::string(300, 'b'),
        "X-UIDL: =?ISO-8859-1?Q?Caf=E9?=",
        "X-Word: =?ISO-8859-1?Q?Caf=E9?=",
        "Empty:",
        "X-Late:",
        " continued",
        "X-Spaced : no",
        "Subject: second subject is never reached",
        "X-Long: " + std::string(300, 'L'),
    };
    // Names match without regard to case, with or without a trailing colon. Each continuation line
    // is trimmed and joined with one space, so "first", "   second  " and "\tthird" become "first
    // second third". If the first line holds no value, no space is put in front, and X-Late gives
    // "continued".
    struct Case {
        const char* name;
        std::string value;
    } cases[] = {
        {"Subject", "Lower case name, no space"},
        {"SUBJECT:", "Lower case name, no space"},
        {"x-folded", "first second third"},
        {"Received", "from a by b"},
        {"Content-Type", "multipart/mixed; boundary=" + std::string(300, 'b')},  // not limited
        {"x-uidl", "=?ISO-8859-1?Q?Caf=E9?="},                                   // not decoded
        {"X-Word", "Caf\xC3\xA9"},
        {"Empty", ""},
        {"X-Late", "continued"},
        {"X-Spaced", ""},  // white space before the colon does not match
        {"Missing", ""},
        {"X-Long", std::string(255, 'L')},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHeaderValue(h, c.name), c.value) << c.name;
    EXPECT_EQ(GetHeaderValue(Lines{}, "Subject"), "");
}

TEST(GetHeaderItems, SplitsAddressHeaders) {
    struct Case {
        const char* what;
        Lines headers;
        const char* name;
        Lines items;
    } cases[] = {
        {"quoted comma is kept",
         {"To: \"Doe, John\" <jd@x.org>, ann@y.org"},
         "TO",
         {"\"Doe, John\" <jd@x.org>", "ann@y.org"}},
        {"folded header continues on lines without colon",
         {"Subject: s", "To: a@x.org,", "   b@x.org, c@x.org", "\td@x.org", "Cc: e@x.org"},
         "to",
         {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}},
        {"continuation holding a colon ends the field",
         {"To: a@x.org,", " \"Dr: B\" <b@x.org>"},
         "TO",
         {"a@x.org"}},
        {"several headers add to one list",
         {"Cc: a@x.org", "Subject: s", "CC: b@x.org"},
         "CC",
         {"a@x.org", "b@x.org"}},
        {"name given with its colon", {"To: a@x.org", "Cc: c@x.org"}, "to:", {"a@x.org"}},
        {"Bcc is not Cc", {"Bcc: hidden@x.org", "Cc: c@x.org"}, "CC", {"c@x.org"}},
        {"other header with the name as prefix", {"To-Do: list, of, things"}, "TO", {}},
        {"empty pieces and trailing white space",
         {"To: a@x.org,, b@x.org, "},
         "TO",
         {"a@x.org", "", "b@x.org", ""}},
        {"nothing after the last comma", {"To: a@x.org,"}, "TO", {"a@x.org"}},
        {"starting line without colon stops", {"To a@x.org", "To: b@x.org"}, "TO", {}},
        {"encoded words are decoded",
         {"To: =?ISO-8859-1?Q?Ren=E9?= <r@x.org>"},
         "TO",
         {"Ren\xC3\xA9 <r@x.org>"}},
        {"no headers", {}, "TO", {}},
    };
    for (const auto& c : cases) {
        // The result replaces the list, so this entry must disappear even when no header matches.
        Lines items = {"stale"};
        GetHeaderItems(c.headers, c.name, items);
        EXPECT_EQ(items, c.items) << c.what;
    }
}

TEST(HeaderBlock, DeleteHeaderAndTrimHeaderBlock) {
    // One call removes the first matching header together with its continuation lines, here three
    // lines, and leaves the second Subject in place.
    Lines h = {"To: a", "Subject: one", "\ttwo", " three", "Subject: again", "X: y"};
    DeleteHeader(h, "subject");
    EXPECT_EQ(h, (Lines{"To: a", "Subject: again", "X: y"}));
    // A name that is not found leaves the block untouched.
    DeleteHeader(h, "Missing:");
    EXPECT_EQ(h, (Lines{"To: a", "Subject: again", "X: y"}));

    // The block ends at the first empty line, which is removed with everything after it. A line
    // holding one space is not empty and does not end the block.
    struct Case {
        Lines in, out;
    } cases[] = {
        {{"A: 1", "B: 2", "", "body", "", "more"}, {"A: 1", "B: 2"}},
        {{"A: 1", "B: 2"}, {"A: 1", "B: 2"}},
        {{"", "x"}, {}},
        {{" ", "x"}, {" ", "x"}},
    };
    // The loop variable is not const because TrimHeaderBlock edits the lines in place.
    for (auto& c : cases) {
        TrimHeaderBlock(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(GetHeaderParam, ReadsParameters) {
    // A quoted value runs to the closing quote, so it may hold spaces and semicolons, or to the
    // end of the text if that quote is absent. An unquoted value stops at a semicolon. A name
    // without "=" gives an empty result, the same as a missing parameter.
    struct Case {
        const char* param;
        const char* value;
        const char* out;
    } cases[] = {
        {"boundary", "multipart/mixed; boundary=\"--=_a b;c\"", "--=_a b;c"},
        {"BOUNDARY", "multipart/mixed; Boundary=simple", "simple"},
        {"name", "application/pdf; name=report.pdf;", "report.pdf"},
        {"name", "application/pdf; name=report.pdf; x=y", "report.pdf"},
        {"name", "attachment; filename=\"a.txt\"", "a.txt"},  // found inside a longer word
        {"name", "text/plain; name=\"unterminated", "unterminated"},
        {"charset", "text/plain", ""},
        {"name", "x; name=", ""},
        {"name", "x; name", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHeaderParam(c.param, c.value), c.out) << c.value;
}

TEST(FirstToken, BareContentType) {
    // The token ends at a semicolon or at white space, whichever comes first, once leading white
    // space is skipped.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"text/plain; charset=us-ascii", "text/plain"},
        {"multipart/mixed;boundary=x", "multipart/mixed"},
        {"image/png name=a.png", "image/png"},
        {"  text/html  ", "text/html"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstToken(c.in), c.out) << c.in;
}

// --- Dates ---------------------------------------------------------------------------

TEST(ParseMailDate, Forms) {
    using namespace std::chrono;
    // Builds the expected time from the clock fields as written. The zone is not applied: 13:05:09
    // -0400 is expected as 13:05:09, with "-0400" returned separately.
    auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
        return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
    };
    // The epoch is the result for a date that cannot be parsed; the zone is then empty too, even
    // if the text held one.
    const sys_seconds none{};
    // Two-digit years up to 50 fall in 20xx and later ones in 19xx, so 50 is 2050 and 51 is 1951.
    // The month is recognised by its first three letters in either case, which lets "Augustus"
    // pass. An unusable time such as "noon" or 25:00:00 costs just the time: the date stands at
    // midnight and the zone is still returned.
    struct Case {
        const char* in;
        sys_seconds when;
        const char* zone;
    } cases[] = {
        {"Tue, 4 Aug 1998 13:05:09 -0400", at(1998, 8, 4, 13, 5, 9), "-0400"},
        {"Mon, 5 Jan 98 10:00:00 +0100", at(1998, 1, 5, 10, 0, 0), "+0100"},
        {"1 Jan 50 00:00:00 GMT", at(2050, 1, 1, 0, 0, 0), "GMT"},
        {"1 Jan 51 00:00:00 GMT", at(1951, 1, 1, 0, 0, 0), "GMT"},
        {"1 Jan 00 12:00 GMT", at(2000, 1, 1, 12, 0, 0), "GMT"},
        {"29 feb 2024 23:59:59 +0000 (UTC)", at(2024, 2, 29, 23, 59, 59), "+0000 (UTC)"},
        {"\"Wed, 9 Dec 2026 8:07:06\"", at(2026, 12, 9, 8, 7, 6), ""},
        {"9 Dec 2026, 08:07:06 EST", at(2026, 12, 9, 8, 7, 6), "EST"},
        {"9 Dec 2026", at(2026, 12, 9, 0, 0, 0), ""},
        {"9 Dec 2026 noon +0200", at(2026, 12, 9, 0, 0, 0), "+0200"},
        {"9 Dec 2026 25:00:00 +0200", at(2026, 12, 9, 0, 0, 0), "+0200"},
        {"Sat, 12 Mar 1066 10:00:00 +0000", at(1066, 3, 12, 10, 0, 0), "+0000"},
        {"", none, ""},
        {"Tue, Aug 1998", none, ""},  // no day before the month
        {"4 Augustus 1998", at(1998, 8, 4, 0, 0, 0), ""},
        {"4 Foo 1998 10:00 GMT", none, ""},   // no month
        {"4 Aug 10:00 GMT", none, ""},        // year token is a time
        {"4 Aug", none, ""},                  // no year
        {"4x Aug 1998 10:00 GMT", none, ""},  // day is not a number
        {"31 Feb 2001 10:00 GMT", none, ""},  // no such day
    };
    for (const auto& c : cases) {
        // A value other than the epoch, so that a failed parse has to reset it to pass.
        sys_seconds when{seconds{12345}};
        std::string zone = "stale";
        ParseMailDate(c.in, when, zone);
        EXPECT_EQ(when, c.when) << c.in;
        EXPECT_EQ(zone, c.zone) << c.in;
    }
}

TEST(GetReplyField, Fields) {
    // skip is the number of leading fields to pass over; toNextSpace chooses between one field and
    // the rest of the line. Runs of spaces separate fields like one space but are kept within the
    // rest, as in "2   abc". With skip 0 a leading space is not passed over, so " +OK ready "
    // gives an empty first field.
    struct Case {
        const char* reply;
        int skip;
        bool toNextSpace;
        const char* out;
    } cases[] = {
        {"+OK 2 QhdPYR:00WBw1Ph7x7", 2, false, "QhdPYR:00WBw1Ph7x7"},
        {"+OK 2 abc def", 2, true, "abc"},
        {"+OK 2 abc def", 1, true, "2"},
        {"+OK   2   abc", 1, false, "2   abc"},
        {"+OK", 1, false, ""},
        {"+OK 2", 2, false, ""},
        {" +OK ready ", 0, true, ""},
        {"+OK ready ", 0, false, "+OK ready"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetReplyField(c.reply, c.skip, c.toNextSpace), c.out) << c.reply << c.skip;
}

// --- File types and attachments --------------------------------------------------------

class FileTypes : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = (dir_ / "mime.types").string();
        // Each line holds a type followed by its extensions. The mixed case is deliberate data:
        // results must return the type as spelled here. The last type has no extension, so
        // "x.nothing" must not find it.
        test::WriteFile(table_,
                        "# media types\n"
                        "\n"
                        "Text/Plain\t\ttxt text\n"
                        "text/HTML htm html\n"
                        "text/rtf rtf\n"
                        "MESSAGE/RFC822 eml\n"
                        "image/png\tpng\n"
                        "application/x-nothing\n");
        // The old path has to be read before the new one is set, or TearDown would restore the
        // temporary table.
        saved_ = MimeTypesPath();
        SetMimeTypesPath(table_);
    }
    // The setting outlives the fixture, so without this later tests on the same thread would still
    // look for the temporary table.
    void TearDown() override { SetMimeTypesPath(saved_); }

    test::TempDir dir_;
    std::string table_, saved_;
};

TEST_F(FileTypes, ContentTypeOfFile) {
    // The extension is what follows the last dot of the final path component, compared without
    // regard to case. "/dir.png/file" therefore has none, and neither does "trailing.".
    struct Case {
        const char* file;
        const char* type;
    } cases[] = {
        {"notes.txt", "Text/Plain"},
        {"/home/u/NOTES.TXT", "Text/Plain"},
        {"a.Text", "Text/Plain"},
        {"C:\\pics\\x.PnG", "image/png"},
        {"archive.tar.png", "image/png"},
        {"page.html", "text/HTML"},
        {"/dir.png/file", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
        {"x.nothing", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentTypeOfFile(c.file), c.type) << c.file;
    // A table path given in the call replaces the set one, and an unreadable table leads to the
    // default type instead of an exception.
    EXPECT_EQ(ContentTypeOfFile("a.txt", (dir_ / "missing").string()), "application/octet-stream");
}

TEST_F(FileTypes, AChosenTableHoldsForItsThreadAndIsReadAtEachUse) {
    std::string elsewhere;
    // The new thread has not chosen a table and must see the default path. join() comes before
    // elsewhere is read, since the thread writes to it.
    std::thread other([&] { elsewhere = MimeTypesPath(); });
    other.join();
    EXPECT_EQ(elsewhere, "/etc/mime.types");
    EXPECT_EQ(MimeTypesPath(), table_);
    // The path stays the same while the contents change, so a table cached from an earlier lookup
    // would give the old type.
    test::WriteFile(table_, "text/x-changed txt\n");
    EXPECT_EQ(ContentTypeOfFile("notes.txt"), "text/x-changed");
}

TEST_F(FileTypes, SetFileNameDerivesTypeAndEncoding) {
    // The encoding follows from the type found: text types get quoted-printable, message/rfc822
    // gets seven bit and the rest base64. The table spells "Text/Plain" and "MESSAGE/RFC822" in
    // mixed case, so the choice must ignore case.
    struct Case {
        const char* file;
        const char* type;
        TAttEncoding enc;
    } cases[] = {
        {"a.txt", "Text/Plain", aeQuotedPrintable},
        {"a.htm", "text/HTML", aeQuotedPrintable},
        {"a.rtf", "text/rtf", aeQuotedPrintable},
        {"fwd.eml", "MESSAGE/RFC822", aeSevenBit},
        {"pic.png", "image/png", aeBase64},
        {"blob.xyz", "application/octet-stream", aeBase64},
    };
    for (const auto& c : cases) {
        TmsAttItem item;
        item.SetFileName(c.file);
        EXPECT_EQ(item.FileName(), c.file);
        EXPECT_EQ(item.ContentType(), c.type) << c.file;
        EXPECT_EQ(item.TransferEncoding(), c.enc) << c.file;
    }
    // An empty file name derives nothing, and a type and encoding set earlier are kept.
    TmsAttItem item;
    item.SetContentType("x/y");
    item.SetTransferEncoding(aeQuotedPrintable);
    item.SetFileName("");
    EXPECT_EQ(item.ContentType(), "x/y");
    EXPECT_EQ(item.TransferEncoding(), aeQuotedPrintable);
}

TEST_F(FileTypes, AddFileReadsBytesAndAssignCopiesThem) {
    // Larger than two of the slices the file is read in, and not a multiple of one.
    std::string bytes((5 << 20) + 123, '\0');
    // i * 7 alone repeats every 256 bytes, which would make slices of 1 MiB look alike. The i /
    // 251 term shifts the pattern: bytes 1 MiB apart differ by 81 or 82 modulo 256, so swapped or
    // repeated slices are noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    test::WriteFile(dir_ / "data.png", bytes);
    TmsAttList list;
    EXPECT_EQ(list.AddFile((dir_ / "data.png").string()), 0);
    // A file that cannot be read must not leave an entry behind, which the count of 1 below
    // confirms.
    EXPECT_THROW(list.AddFile((dir_ / "missing.png").string()), Exception);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0).Content().Data(), bytes);
    EXPECT_EQ(list.Items(0).ContentType(), "image/png");
    EXPECT_EQ(list.Items(0).TransferEncoding(), aeBase64);

    TmsAttList copy;
    copy.Assign(list);
    // Flipping a bit is certain to change the byte, whatever its value, so a copy that shared the
    // content would differ from bytes.
    list.Items(0).Content().Data()[0] ^= 1;
    list.Items(0).SetContentType("changed/type");
    ASSERT_EQ(copy.Count(), 1);
    EXPECT_EQ(copy.Items(0).Content().Data(), bytes);
    EXPECT_EQ(copy.Items(0).ContentType(), "image/png");
    EXPECT_EQ(copy.Items(0).FileName(), (dir_ / "data.png").string());
}

}  // namespace
}  // namespace zp
