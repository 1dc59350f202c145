// The message decoder against a table of small fixture messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mscoding.h"
#include "mail/msdecoder.h"
#include "mail/msmsg.h"
#include "tempdir.h"
#include "util/errors.h"

namespace zp {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// The lines joined with CR LF after each.
std::string Msg(const Lines& lines) {
    // The last line gets its CR LF too, which is why attachments copied without decoding end in
    // "\r\n" in the table below.
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// The s suffix takes the length from the literal. Without it the string would end at the zero
// byte, and the rest would never be tested.
const std::string kBin = "Binary\x00\xff\x80 data\r\n"s;  // bytes no text codec keeps by chance
// Must stay below kBin: constants of one source file are initialised from top to bottom, and this
// one is computed from it.
const std::string kBinB64 = EncodeBase64(kBin);
// Compared word for word with the lines that the decoder adds to the body, so the spelling here
// has to match the decoder's.
const std::string kError = "The following error has been occured while processing the message:";
const std::string kStored = "The original message will be stored as an attachment";

// An expected attachment. The order within a row matters, because the test compares by position.
struct Att {
    std::string name;
    std::string bytes;
    std::string type = "";  // checked when not empty
};

// One row of the table. The members after atts have defaults, so a row can stop early, but
// encoding and charset are compared even then: a row that leaves them out expects meMIME and
// csUSASCII.
struct DecodeCase {
    const char* name;
    std::string input;
    Lines body;
    std::vector<Att> atts;
    TMsgEncoding encoding = meMIME;
    std::string contentType = "";  // the message's computed type, checked when not empty
    TCharSet charset = csUSASCII;
    int recipients = -1;  // checked when not negative
};

// "original.eml" holding the whole input.
Att Original(const std::string& input) {
    // On a parser error the decoder is expected to attach the complete message, byte for byte,
    // after whatever it had already decoded.
    return {"original.eml", input, "message/rfc822"};
}

// Rows whose input is needed twice, as the message and as the expected original.eml, build it
// first in a block of their own.
std::vector<DecodeCase> Cases() {
    std::vector<DecodeCase> c;

    // The blank line before the first begin line belongs to the body, but the text between the two
    // files appears nowhere. The second file also shows that the "`" line before "end" may be
    // missing.
    c.push_back({"UU plain message: text before the begin line is the body",
                 Msg({"From: Ann <ann@a.test>", "To: bob@b.test", "Subject: files", "", "Hello", "",
                      "begin 644 hi.bin", EncodeUU(kBin), "`", "end", "text after the file",
                      "begin 600 second.txt", EncodeUU("two"), "end"}),
                 {"Hello", ""},
                 {{"hi.bin", kBin}, {"second.txt", "two"}},
                 meUU});
    c.back().contentType = "";

    {
        std::string in = Msg({"From: ann@a.test", "To: bob@b.test, carl@c.test",
                              "MIME-Version: 1.0", "Content-Type: text/plain", "", "See the file",
                              "begin 644 f.bin", EncodeUU(kBin), "`", "end"});
        // The headers say MIME, but the begin line makes the decoder start over and report meUU.
        // The header is then read twice, so addresses must not pile up: two recipients are
        // expected, not four.
        c.push_back({"MIME text with a begin line is read again as UU, addresses once",
                     in,
                     {"See the file"},
                     {{"f.bin", kBin}},
                     meUU});
        c.back().recipients = 2;
    }

    // Only the first text part becomes the body; preamble and epilogue are dropped. The last part
    // has no header fields at all and so counts as text/plain. The numbers count attachments from
    // 0, not parts, so the second part is att.0.
    c.push_back(
        {"multipart/mixed: text part and two unnamed parts",
         Msg({"From: ann@a.test",
              "MIME-Version: 1.0",
              "Content-Type: multipart/mixed; boundary=\"XX\"",
              "",
              "preamble",
              "--XX",
              "Content-Type: text/plain",
              "",
              "Body line 1",
              "Body line 2",
              "--XX",
              "Content-Type: application/octet-stream",
              "Content-Transfer-Encoding: base64",
              "",
              kBinB64,
              "--XX",
              "",
              "seven bit",
              "--XX--",
              "epilogue"}),
         {"Body line 1", "Body line 2"},
         {{"att.0", kBin, "application/octet-stream"}, {"att.1", "seven bit\r\n", "text/plain"}},
         meMIME,
         "multipart/mixed"});

    // The first text is the body and the other version becomes an attachment. Its "_alt." prefix
    // tells it apart from the "att." names of unnamed parts in a mixed message.
    c.push_back({"multipart/alternative: unnamed parts are _alt.",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/alternative; boundary=b1", "", "--b1",
                      "Content-Type: text/plain; charset=us-ascii", "", "plain text", "--b1",
                      "Content-Type: text/html", "", "<p>html</p>", "--b1--"}),
                 {"plain text"},
                 {{"_alt.0", "<p>html</p>\r\n", "text/html"}},
                 meMIME,
                 "multipart/alternative"});

    // The text is taken from the inner level and its HTML version is listed before the outer file.
    // The blank line between the inner closing delimiter and the next outer one must not become
    // content.
    c.push_back({"nested alternative inside mixed, then a named attachment",
                 Msg({"From: ann@a.test",
                      "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=outer",
                      "",
                      "--outer",
                      "Content-Type: multipart/alternative; boundary=inner",
                      "",
                      "--inner",
                      "Content-Type: text/plain",
                      "",
                      "the text",
                      "--inner",
                      "Content-Type: text/html",
                      "",
                      "<b>the text</b>",
                      "--inner--",
                      "",
                      "--outer",
                      "Content-Type: application/octet-stream; name=\"data.bin\"",
                      "Content-Transfer-Encoding: base64",
                      "",
                      kBinB64,
                      "--outer--"}),
                 {"the text"},
                 {{"_alt.0", "<b>the text</b>\r\n", "text/html"}, {"data.bin", kBin}},
                 meMIME,
                 "multipart/mixed"});

    // The inner level holds nothing beyond the body text, so no "_alt." entry may appear, and
    // reading has to go on with the outer parts. Here the name comes from Content-Disposition
    // instead of Content-Type.
    c.push_back({"nested alternative with only the text keeps the outer parts",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=outer", "", "--outer",
                      "Content-Type: multipart/alternative; boundary=inner", "", "--inner",
                      "Content-Type: text/plain", "", "only text", "--inner--", "--outer",
                      "Content-Disposition: attachment; filename=\"a.bin\"",
                      "Content-Transfer-Encoding: base64", "", kBinB64, "--outer--"}),
                 {"only text"},
                 {{"a.bin", kBin}}});

    // A further text part without a name is not added to the body; it becomes att.0 with its own
    // type.
    c.push_back(
        {"Base64 text first part is decoded into the body",
         Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B",
              "", "--B", "Content-Type: text/plain", "Content-Transfer-Encoding: base64", "",
              EncodeBase64("text in base64"), "--B", "Content-Type: text/plain", "", "second",
              "--B--"}),
         {"text in base64"},
         {{"att.0", "second\r\n", "text/plain"}}});

    {
        // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. The ten bytes between
        // them are five characters, matching the five escapes in the expected line.
        std::string jis = "\x1b$B$3$s$K$A$O\x1b(B";  // "konnichiwa" in ISO-2022-JP
        c.push_back({"ISO-2022-JP Base64 first part is the body, in UTF-8",
                     Msg({"From: ann@a.test", "MIME-Version: 1.0",
                          "Content-Type: multipart/mixed; boundary=B", "", "--B",
                          "Content-Type: text/plain; charset=ISO-2022-JP",
                          "Content-Transfer-Encoding: base64", "", EncodeBase64(jis + "\r\nline 2"),
                          "--B--"}),
                     {"\u3053\u3093\u306B\u3061\u306F", "line 2"},
                     {},
                     meMIME,
                     "",
                     csISO2022jp});
    }

    // For an attachment the end of the data closes the part without an error, unlike a first text
    // part, which the next row covers.
    c.push_back(
        {"last attachment part without a closing delimiter ends at the end",
         Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B",
              "", "--B", "", "text", "--B", "Content-Type: application/pdf; name=\"x.pdf\"",
              "Content-Transfer-Encoding: base64", "", kBinB64}),
         {"text"},
         {{"x.pdf", kBin}}});

    {
        std::string in = Msg({"From: ann@a.test", "MIME-Version: 1.0",
                              "Content-Type: multipart/mixed; boundary=B", "", "--B", "",
                              "text running to the end"});
        // The text read so far stays in the body and the error lines follow it. The message is
        // reported inside the loaded result and not thrown.
        c.push_back({"first part running to the end: Cannot find boundary",
                     in,
                     {"text running to the end", kError, "Cannot find boundary", kStored},
                     {Original(in)}});
    }
    {
        std::string in = Msg({"From: ann@a.test", "MIME-Version: 1.0",
                              "Content-Type: multipart/mixed; boundary=B", "", "no delimiter"});
        // The only line after the header stands before any delimiter, so it counts as preamble: it
        // is missing from the body and survives only in original.eml.
        c.push_back({"no delimiter at all: Cannot find boundary",
                     in,
                     {kError, "Cannot find boundary", kStored},
                     {Original(in)}});
    }
    {
        std::string in =
            Msg({"From: ann@a.test", "MIME-Version: 1.0",
                 "Content-Type: multipart/mixed; boundary=B", "", "--B", "", "text", "--B",
                 "Content-Type: image/png; name=\"ok.png\"", "Content-Transfer-Encoding: base64",
                 "", kBinB64, "--B", "Content-Type: image/png; name=\"bad.png\"",
                 "Content-Transfer-Encoding: base64", "", "AAAA*AAA", "--B--"});
        // The asterisk is outside the Base64 alphabet. The part that fails is left out altogether,
        // so there is no half-decoded bad.png, while the text and ok.png before it are kept.
        c.push_back({"invalid Base64 character: error lines and original.eml, earlier parts stay",
                     in,
                     {"text", kError, "Invalid Character", kStored},
                     {{"ok.png", kBin}, Original(in)}});
    }
    {
        std::string in =
            Msg({"From: ann@a.test", "MIME-Version: 1.0",
                 "Content-Type: multipart/mixed; boundary=out", "", "--out",
                 "Content-Type: multipart/alternative; boundary=in", "", "--in", "", "alt text",
                 "--in", "Content-Type: text/html", "", "<i>x</i>", "--in--", "nothing else"});
        // The inner level is closed properly and its parts are kept. The search for the next outer
        // delimiter then reaches the end, which has a message of its own.
        c.push_back({"nested alternative without the outer delimiter: Cannot find closing boundary",
                     in,
                     {"alt text", kError, "Cannot find closing boundary", kStored},
                     {{"_alt.0", "<i>x</i>\r\n"}, Original(in)}});
    }
    {
        // "M" announces 45 bytes, which take 60 characters, so the length is right. The letter 'a'
        // is code 97, just above the uuencode range of 32 to 96, so the characters alone cause the
        // error.
        std::string in = Msg({"From: ann@a.test", "MIME-Version: 1.0",
                              "Content-Type: multipart/mixed; boundary=B", "", "--B", "", "t",
                              "--B", "Content-Type: text/plain; name=\"u.txt\"",
                              "Content-Transfer-Encoding: x-uuencode", "", "begin 644 u.txt",
                              "M" + std::string(60, 'a'), "`", "end", "--B--"});
        c.push_back({"a bad uuencoded attachment is 57111",
                     in,
                     {"t", kError, "Invalid Character", kStored},
                     {Original(in)}});
    }

    // POP3 sends a line that starts with a full stop with one more in front and ends the message
    // with a lone one. Undoing this turns ".." into a line of one full stop, which must not be
    // taken for the end.
    c.push_back({"saved POP3 message: the final \".\" leaves the body, stuffed lines lose a \".\"",
                 Msg({"From: ann@a.test", "Subject: saved", "", "line", "..stuffed", "..", "."}),
                 {"line", ".stuffed", "."},
                 {}});
    // Only a lone full stop on the very last line is the end mark. Stopping at the first one would
    // lose "b".
    c.push_back({"a \".\" line that is not the last line is text",
                 Msg({"From: ann@a.test", "", "a", ".", "b"}),
                 {"a", ".", "b"},
                 {}});

    // In contrast to a text body, the end mark is kept here, because this kind of attachment is
    // copied as it stands up to the end.
    c.push_back({"7 bit single-part attachment read to the end keeps the \".\" line",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: application/x-thing; name=\"t.dat\"",
                      "Content-Transfer-Encoding: 7bit", "", "one", "."}),
                 {},
                 {{"t.dat", "one\r\n.\r\n"}}});

    // The line after the full stop is well-formed Base64 itself, so reading on would not fail but
    // would add bytes to the picture.
    c.push_back({"Base64 single part stops at the line \".\"",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: image/gif",
                      "Content-Disposition: attachment; filename=\"pic.gif\"",
                      "Content-Transfer-Encoding: base64", "", kBinB64, ".", "QUJD"}),
                 {},
                 {{"pic.gif", kBin, "image/gif"}}});

    // With no multipart structure, a type that is not text makes the whole content an attachment
    // and leaves the body empty.
    c.push_back({"single part without a name is att.0 with its own type",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: application/zip",
                      "Content-Transfer-Encoding: base64", "", kBinB64}),
                 {},
                 {{"att.0", kBin, "application/zip"}}});

    // "=E9" is byte E9, which is U+00E9 in iso-8859-1. A "=" at the end of a line is a soft break,
    // so "soft=" and "break" become one line. The final full stop is removed here too.
    c.push_back({"quoted-printable body in iso-8859-1 becomes UTF-8",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: text/plain; charset=\"iso-8859-1\"",
                      "Content-Transfer-Encoding: quoted-printable", "", "caf=E9 cr=E8me",
                      "soft=", "break", "."}),
                 {"caf\u00e9 cr\u00e8me", "softbreak"},
                 {},
                 meMIME,
                 "text/plain",
                 csISO8859});

    // Byte 80 is the euro sign, U+20AC, in windows-1252 but a control character in iso-8859-1, so
    // the two can't share one table. The row leaves charset at its default: the text is converted
    // although the message reports csUSASCII.
    c.push_back({"8 bit windows-1252 body becomes UTF-8",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: text/plain; charset=windows-1252", "", "price \x80 5"}),
                 {"price \u20ac 5"},
                 {}});

    // Without a known table the byte E9 passes through unchanged, even though the line is then not
    // valid UTF-8.
    c.push_back({"unknown charset keeps the bytes",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: text/plain; charset=x-no-such-set", "", "raw \xe9"}),
                 {"raw \xe9"},
                 {}});

    // The tags are removed for the body, while the message still reports text/html and gets no
    // attachment.
    c.push_back(
        {"text/html single part sets the message type; the body is its text",
         Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: text/html", "", "<p>hi</p>"}),
         {"hi"},
         {},
         meMIME,
         "text/html"});

    // The encoding name is matched in any case. The CR LF inside the decoded data splits the body
    // into two lines, and the full stop after the data is not decoded.
    c.push_back({"Base64 text body",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: text/plain",
                      "Content-Transfer-Encoding: BASE64", "", EncodeBase64("one\r\ntwo"), "."}),
                 {"one", "two"},
                 {}});

    // This name value must not turn the text into an attachment, so the list of attachments stays
    // empty.
    c.push_back({"a name parameter \"cc:Mail\" is a text body",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: text/plain; name=\"cc:Mail\"", "", "cc text"}),
                 {"cc text"},
                 {}});

    // Going by its type this would be an attachment, as in the application/zip row. The X-Mailer
    // value overrides that and makes it the body.
    c.push_back({"that mailer's content type is not trusted",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0", "X-Mailer: V Mailsystem R #0001",
                      "Content-Type: application/octet-stream", "", "plain after all"}),
                 {"plain after all"},
                 {}});

    {
        std::string longLine(20000, 'L');
        // The s suffix keeps what follows the zero byte. Code that treated the line as a C string
        // would return only "before".
        std::string zero = "before\0after"s;
        c.push_back(
            {"long lines and zero bytes are kept whole, in body and attachment",
             Msg({"From: ann@a.test", "MIME-Version: 1.0",
                  "Content-Type: multipart/mixed; boundary=B", "", "--B", "", longLine, zero, "--B",
                  "Content-Type: text/x-log; name=\"l.log\"", "", longLine, zero, "--B--"}),
             {longLine, zero},
             {{"l.log", longLine + "\r\n" + zero + "\r\n"}}});
    }

    // Only the part after the last slash or backslash is kept. The C++ literal doubles each
    // backslash once more, so the message holds "C:\\evil\\run.exe" in quoted form. The name ".."
    // leaves nothing, so the part is called att.2 by its place as third attachment, although no
    // unnamed one came before it.
    c.push_back({"attachment names are names, never paths",
                 Msg({"From: ann@a.test",
                      "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=B",
                      "",
                      "--B",
                      "",
                      "t",
                      "--B",
                      "Content-Type: application/octet-stream; name=\"../../etc/passwd\"",
                      "",
                      "x",
                      "--B",
                      "Content-Type: application/octet-stream; name=\"C:\\\\evil\\\\run.exe\"",
                      "",
                      "y",
                      "--B",
                      "Content-Type: application/octet-stream; name=\"..\"",
                      "",
                      "z",
                      "--B--"}),
                 {"t"},
                 {{"passwd", "x\r\n"}, {"run.exe", "y\r\n"}, {"att.2", "z\r\n"}}});

    // The second name holds the raw byte F1, which is read in the part's own charset. Its literal
    // is split after \xf1 because the following "a" is a hex digit and would be taken into the
    // escape.
    c.push_back(
        {"attachment names in encoded words and in the part's charset become UTF-8",
         Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B",
              "", "--B", "", "t", "--B",
              "Content-Type: text/plain; name=\"=?UTF-8?B?" + EncodeBase64("Año.txt") + "?=\"", "",
              "a", "--B",
              "Content-Type: text/plain; charset=iso-8859-1; name=\"Pi\xf1"
              "a.txt\"",
              "", "b", "--B--"}),
         {"t"},
         {{"Año.txt", "a\r\n"}, {"Piña.txt", "b\r\n"}}});

    // Written without Msg, which would give every line the same end. LF, a single CR and CR LF
    // each end one line here.
    c.push_back({"LF and CR line ends read like CR LF",
                 "From: ann@a.test\nSubject: s\n\nfirst\rsecond\r\nthird\n",
                 {"first", "second", "third"},
                 {}});

    return c;
}

TEST(Decoder, FixtureTable) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        TmsMessage m;
        TMemoryStream in(c.input);
        // Broken messages are in the table as well: their errors have to show up as body text and
        // original.eml, never as an exception.
        ASSERT_NO_THROW(m.LoadFromStream(in));
        EXPECT_EQ(m.Body(), c.body);
        // Asserted rather than expected, because the loop below indexes the row's list with the
        // message's count. A mismatch ends the whole test, including the rows still to come.
        ASSERT_EQ(m.Attachments().Count(), static_cast<int>(c.atts.size()));
        for (int i = 0; i < m.Attachments().Count(); ++i) {
            const auto& a = m.Attachments().Items(i);
            const auto& want = c.atts[static_cast<std::size_t>(i)];
            EXPECT_EQ(a.FileName(), want.name) << "attachment " << i;
            EXPECT_EQ(a.Content().Data(), want.bytes) << "attachment " << i;
            if (!want.type.empty()) {
                EXPECT_EQ(a.ContentType(), want.type) << "attachment " << i;
            }
        }
        EXPECT_EQ(m.Encoding(), c.encoding);
        if (!c.contentType.empty()) {
            EXPECT_EQ(m.ContentType(), c.contentType);
        }
        EXPECT_EQ(m.CharSet(), c.charset);
        if (c.recipients >= 0) {
            EXPECT_EQ(m.Recipients().Count(), c.recipients);
        }
    }
}

TEST(Decoder, HeaderFieldsAreParsed) {
    TmsMessage m;
    TMemoryStream in(Msg({"From: \"Ann A\" <ann@a.test>", "To: Bob <bob@b.test>", "Cc: c@c.test",
                          "Subject: =?UTF-8?Q?Caf=C3=A9?=", "X-Priority: 1",
                          "Return-receipt-to: ann@a.test", "", "x"}));
    m.LoadFromStream(in);
    // The quotes around the name and the angle brackets around the address are syntax and must not
    // reach the parsed values.
    EXPECT_EQ(m.Sender().Name(), "Ann A");
    EXPECT_EQ(m.Sender().Address(), "ann@a.test");
    ASSERT_EQ(m.Recipients().Count(), 1);
    EXPECT_EQ(m.Recipients().Items(0).Address(), "bob@b.test");
    ASSERT_EQ(m.CC().Count(), 1);
    EXPECT_EQ(m.Subject(), "Caf\u00e9");
    EXPECT_EQ(m.Priority(), ptHigh);
    EXPECT_TRUE(m.ReturnReceipt());
    // All six header lines stay available, including those already parsed into fields of their
    // own.
    EXPECT_EQ(m.Headers().size(), 6u);
}

TEST(Decoder, ErrorsOfHeaderAndMessageTextReachTheCaller) {
    {
        TmsMessage m;
        // The address lacks its closing bracket. Header errors are thrown to the caller and not
        // turned into body lines as errors in the parts are.
        TMemoryStream in(Msg({"From: Ann <ann@a.test", "", "x"}));
        EXPECT_THROW(m.LoadFromStream(in), Exception);
    }
    {
        // A quoted-printable paragraph beyond the codec's limit is not a parser error.
        TmsMessage m;
        TMemoryStream in(
            Msg({"From: ann@a.test", "MIME-Version: 1.0",
                 "Content-Transfer-Encoding: quoted-printable", "", std::string(30000, 'q')}));
        // Written out because both the kind of exception and its text matter. FAIL() returns from
        // the test, so a load that succeeds is reported as well.
        try {
            m.LoadFromStream(in);
            FAIL() << "no exception";
        } catch (const EMessageParserError&) {
            FAIL() << "became a parser error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Paragraph is too large");
        }
    }
}

TEST(Decoder, LoadMessageFileClearsAndReadsFromTheFirstByte) {
    test::TempDir dir;
    test::WriteFile(dir / "m.eml", Msg({"From: ann@a.test", "", "from the file", "."}));
    TmsMessage m;
    // Loading must replace this line, not add to it. The expected body also lacks the file's final
    // full stop, so the file is read by the same rules as a stream.
    m.Body().push_back("stale");
    m.LoadMessageFile((dir / "m.eml").string());
    EXPECT_EQ(m.Body(), Lines{"from the file"});
    EXPECT_THROW(m.LoadMessageFile((dir / "missing.eml").string()), Exception);
}

TEST(LineStream, LineEndsAndTheEnd) {
    // The run "\r\r\n\n" after "d" holds three line ends: CR, CR LF and LF. So "d" is followed by
    // two empty lines, and "e" with its zero byte is returned although no line end follows it.
    TMemoryStream in("a\r\nb\rc\nd\r\r\n\ne"s + "\0z"s);
    TLineStream r(in);
    Lines got;
    std::string_view line;
    while (r.ReadLine(line)) got.emplace_back(line);
    EXPECT_EQ(got, (Lines{"a", "b", "c", "d", "", "", "e\0z"s}));
    EXPECT_TRUE(r.EndOfData());
    // The failed read doesn't leave the last line in the view but sets it to four FF bytes.
    EXPECT_EQ(line, "\xff\xff\xff\xff");
    // Rewinding has to clear the end state as well as the position, or the next read would fail at
    // once.
    r.Rewind();
    EXPECT_FALSE(r.EndOfData());
    ASSERT_TRUE(r.ReadLine(line));
    EXPECT_EQ(line, "a");
}

// Both kinds of slash separate, on every platform. An empty result means that no usable name is
// left, as for ".." or a path ending in a slash. Blanks are trimmed at the ends only, and the tab,
// a control character, is removed from the middle.
TEST(SafeFileName, OnlyAFinalComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x.txt", "x.txt"},
        {"/etc/passwd", "passwd"},
        {"a\\b\\c.doc", "c.doc"},
        {"..", ""},
        {"dir/", ""},
        {" spaced .txt ", "spaced .txt"},
        {"tab\there", "tabhere"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
}

}  // namespace
}  // namespace zp
