// The decoder on messages as they are written today: nested multiparts, HTML
// with inline pictures, forwarded messages, no MIME-Version, and bad structure
// (unclosed boundaries, headers running into the body, boundaries sharing a
// beginning, many parts, deep nesting). Every fixture is also checked against
// python3's email parser (python_email_compare.py next to this file).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/htmltext.h"
#include "mail/mscoding.h"
#include "mail/msdecoder.h"
#include "mail/msmsg.h"
#include "tempdir.h"

namespace zp {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Each line gets a CR LF, the last one too, and an empty string becomes the blank line that ends a
// header block: {"A: b", "", "x"} gives "A: b\r\n\r\nx\r\n".
std::string Msg(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

void Append(Lines& to, const Lines& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The s suffix matters here: it builds the string from the literal's full length, while a plain
// char pointer would stop at the first zero byte and lose the rest of the picture.
const std::string kPng = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR picture bytes"s;
// Holds a zero byte, a byte above 0x7F and a closing CR LF, so a decoder that treats Base64
// content as text or trims its end fails the comparison.
const std::string kPdf = "%PDF-1.4\n\x00\xff binary\r\n"s;

// An entry that gives just the first three fields still checks the other two: the attachment must
// have no Content-ID and must not be inline.
struct Att {
    std::string name;
    std::string type;
    std::string bytes;
    std::string contentId = "";
    bool isInline = false;
};

// body and html are compared in every case, so an empty value means the decoder must leave them
// empty. atts differs: nullopt skips the list comparison, for cases whose attachments are too many
// or too large to spell out, and more then checks them instead.
struct TreeCase {
    const char* name;
    std::string input;
    Lines body;
    std::string html;
    std::optional<std::vector<Att>> atts;  // every attachment, in order
    std::function<void(const TmsMessage&)> more = nullptr;
};

// Sent as Base64 in the HTML-only case and expected back unchanged from HtmlBody(). It mixes
// named, decimal and hexadecimal entities, and the style block must not show up in the body text.
const std::string kHtml =
    "<html><head><style>p {color: red}</style></head><body>\r\n"
    "<p>Hello&nbsp;<b>Ann</b>,</p><p>see the <i>logo</i>:<br><img src=\"cid:logo@x.test\"></p>\r\n"
    "<p>caf&eacute; &amp; cr&#232;me &lt;ok&gt; &#x20AC;5</p>\r\n"
    "</body></html>";

// The position in this vector numbers the files written for python, so inserting a case shifts the
// names of those after it.
std::vector<TreeCase> Cases() {
    std::vector<TreeCase> c;

    c.push_back(
        {"mixed > alternative > related: text body, HTML body, inline picture, attachment",
         Msg({"From: ann@a.test", "To: bob@b.test", "Subject: phone mail", "MIME-Version: 1.0",
              "Content-Type: multipart/mixed; boundary=\"m1\"", "", "--m1",
              "Content-Type: multipart/alternative; boundary=\"a1\"", "", "--a1",
              "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable",
              "", "Hello Ann,", "caf=C3=A9 cr=C3=A8me", "--a1",
              "Content-Type: multipart/related; boundary=\"r1\"; type=\"text/html\"", "", "--r1",
              "Content-Type: text/html; charset=iso-8859-1",
              "Content-Transfer-Encoding: quoted-printable", "", "<p>Hello Ann,</p><img src=3D\"cid:=",
              "logo@x.test\"><p>caf=E9</p>", "--r1", "Content-Type: image/png; name=\"logo.png\"",
              "Content-Transfer-Encoding: base64", "Content-ID: <logo@x.test>", "",
              EncodeBase64(kPng), "--r1--", "", "--a1--", "--m1",
              "Content-Type: application/pdf; name=\"report.pdf\"",
              "Content-Disposition: attachment; filename=\"report.pdf\"",
              "Content-Transfer-Encoding: base64", "", EncodeBase64(kPdf), "--m1--"}),
         {"Hello Ann,", "café crème"},
         "<p>Hello Ann,</p><img src=\"cid:logo@x.test\"><p>café</p>\r\n",
         std::vector<Att>{
             {"att.0", "text/html", "<p>Hello Ann,</p><img src=\"cid:logo@x.test\"><p>caf\xe9</p>\r\n"},
             {"logo.png", "image/png", kPng, "logo@x.test", true},
             {"report.pdf", "application/pdf", kPdf}}});

    // Used twice, as part of the input and as the expected attachment, so the two cannot drift
    // apart. It is a multipart with a boundary of its own; the decoder must leave it undivided and
    // its Base64 undecoded.
    const Lines forwarded = {"From: carl@c.test", "To: ann@a.test", "Subject: Holiday photos",
                             "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=in",
                             "", "--in", "Content-Type: text/plain", "", "Photos attached.",
                             "--in", "Content-Type: image/jpeg; name=beach.jpg",
                             "Content-Transfer-Encoding: base64", "", EncodeBase64(kPng), "--in--"};
    {
        // The first part has no headers at all, just the blank line after "--fw", and still has to
        // be read as the text body.
        Lines l = {"From: ann@a.test", "MIME-Version: 1.0",
                   "Content-Type: multipart/mixed; boundary=fw", "", "--fw", "",
                   "See the forwarded message.", "--fw", "Content-Type: message/rfc822",
                   "Content-Disposition: inline", ""};
        Append(l, forwarded);
        l.push_back("--fw--");
        // The part states no file name, so the name comes from the inner Subject. The expected
        // bytes include the CR LF after "--in--", the one just before the closing "--fw--" line.
        c.push_back({"forwarded message kept whole as a .eml named after its subject",
                     Msg(l),
                     {"See the forwarded message."},
                     "",
                     std::vector<Att>{{"Holiday photos.eml", "message/rfc822", Msg(forwarded), "",
                                       true}}});
    }

    // The outer text alone is the body; the inner text is not added to it but becomes "att.0", and
    // its bytes keep the line end before the next boundary.
    c.push_back({"mixed inside mixed: the picture of the inner part is its own attachment",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=o", "", "--o", "", "Outer text",
                      "--o", "Content-Type: multipart/mixed; boundary=i", "", "--i",
                      "Content-Type: text/plain", "", "Inner text", "--i",
                      "Content-Type: image/jpeg; name=\"pic.jpg\"",
                      "Content-Transfer-Encoding: base64", "", EncodeBase64(kPng), "--i--", "--o--"}),
                 {"Outer text"},
                 "",
                 std::vector<Att>{{"att.0", "text/plain", "Inner text\r\n"},
                                  {"pic.jpg", "image/jpeg", kPng}}});

    // "This is MIME." stands before the first boundary, so it must appear neither in the body nor
    // among the attachments.
    c.push_back({"multipart without MIME-Version is read as MIME",
                 Msg({"From: ann@a.test", "Subject: no version",
                      "Content-Type: multipart/mixed; boundary=\"nv\"", "", "This is MIME.",
                      "--nv", "Content-Type: text/plain; charset=us-ascii", "", "The text.", "--nv",
                      "Content-Type: application/pdf; name=\"a.pdf\"",
                      "Content-Transfer-Encoding: base64", "", EncodeBase64(kPdf), "--nv--"}),
                 {"The text."},
                 "",
                 std::vector<Att>{{"a.pdf", "application/pdf", kPdf}}});

    // The HTML part supplies both body and HtmlBody and is not listed as an attachment. notes.txt
    // is plain text, but being marked as an attachment it must not be taken for the body. The <br>
    // before the picture, the end of its paragraph and the start of the next give one empty line,
    // not several.
    c.push_back({"HTML only: the body is its text, paragraphs kept, entities decoded",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=h", "", "--h",
                      "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64",
                      "", EncodeBase64(kHtml), "--h",
                      "Content-Type: text/plain; name=\"notes.txt\"",
                      "Content-Disposition: attachment", "", "notes", "--h--"}),
                 {"Hello Ann,", "", "see the logo:", "", "café & crème <ok> €5"},
                 kHtml,
                 std::vector<Att>{{"notes.txt", "text/plain", "notes\r\n"}}});

    {
        // Each level holds a text and the next level; 40 levels in all.
        const int levels = 40;
        Lines l = {"From: ann@a.test", "MIME-Version: 1.0",
                   "Content-Type: multipart/mixed; boundary=L0", ""};
        // Level i writes a text part and then opens a second part, whose headers either start
        // level i + 1 or, at the last level, are empty and hold "bottom". Boundary "L3" is also
        // the beginning of "L30" to "L39", so the case works only if boundary lines are compared
        // whole.
        for (int i = 0; i < levels; ++i) {
            std::string b = "L" + std::to_string(i);
            Append(l, {"--" + b, "", "text " + std::to_string(i), "--" + b});
            if (i + 1 < levels)
                Append(l, {"Content-Type: multipart/mixed; boundary=L" + std::to_string(i + 1), ""});
            else
                Append(l, {"", "bottom"});
        }
        // Closed from the innermost level outwards, so each closing line falls inside the level
        // that is still open around it.
        for (int i = levels - 1; i >= 0; --i) l.push_back("--L" + std::to_string(i) + "--");
        c.push_back({"nesting over the limit: the level below 32 is kept whole",
                     Msg(l),
                     {"text 0"},
                     "",
                     std::nullopt,
                     [](const TmsMessage& m) {
                         // With the limit at 32, levels L0 to L31 are taken apart. "text 0" is the
                         // body, "text 1" to "text 31" are attachments 0 to 30, and the unopened
                         // L32 part is attachment 31, which makes 32. The literal L32 below has to
                         // follow kMaxDepth if that changes.
                         const int n = m.Attachments().Count();
                         ASSERT_EQ(n, TmsCustomDecoder::kMaxDepth);
                         for (int i = 0; i + 1 < n; ++i)
                             EXPECT_EQ(m.Attachments().Items(i).Content().Data(),
                                       "text " + std::to_string(i + 1) + "\r\n");
                         const auto& whole = m.Attachments().Items(n - 1);
                         EXPECT_EQ(whole.ContentType(), "multipart/mixed");
                         // A part kept whole starts with its own header lines, so its boundary can
                         // still be found in the saved bytes.
                         EXPECT_TRUE(whole.Content().Data().starts_with(
                             "Content-Type: multipart/mixed; boundary=L32\r\n\r\n--L32\r\n"));
                         // The line end before "--L31--" is not part of these bytes, unlike the
                         // text parts above, which keep theirs.
                         EXPECT_TRUE(whole.Content().Data().ends_with("\r\n--L32--"));
                     }});
    }

    // Neither u nor v has a closing line. The end of the data must finish the Base64 part and both
    // multiparts, with no byte of the file lost.
    c.push_back(
        {"boundaries that never close end their parts at the end of the data",
         Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=u",
              "", "--u", "", "body", "--u", "Content-Type: multipart/mixed; boundary=v", "", "--v",
              "", "inner", "--v", "Content-Type: application/octet-stream; name=\"x.bin\"",
              "Content-Transfer-Encoding: base64", "", EncodeBase64(kPdf)}),
         {"body"},
         "",
         std::vector<Att>{{"att.0", "text/plain", "inner\r\n"},
                          {"x.bin", "application/octet-stream", kPdf}}});

    // There is no blank line after the headers. The line without a header's form must be kept as
    // the first line of content instead of being dropped, while the header before it still counts:
    // the second part gets its name from it.
    c.push_back({"headers running into the body: the first line that is no header starts it",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=hb", "", "--hb",
                      "Content-Type: text/plain", "The body starts here.", "second line", "--hb",
                      "Content-Type: text/plain; name=\"n.txt\"", "a note, right after",
                      "--hb--"}),
                 {"The body starts here.", "second line"},
                 "",
                 std::vector<Att>{{"n.txt", "text/plain", "a note, right after\r\n"}}});

    // "--=_p_alt" starts with "--=_p", so matching by prefix would close the outer part too early.
    // The HTML is a direct alternative here and is named "_alt.0"; in the first case it sits
    // inside a related part and is named "att.0".
    c.push_back({"a boundary that begins with the other one does not end its parts",
                 Msg({"From: ann@a.test", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"=_p\"", "", "--=_p",
                      "Content-Type: multipart/alternative; boundary=\"=_p_alt\"", "", "--=_p_alt",
                      "Content-Type: text/plain", "", "plain", "--=_p_alt",
                      "Content-Type: text/html", "", "<p>plain</p>", "--=_p_alt--", "--=_p",
                      "Content-Type: image/png; name=\"i.png\"", "Content-Disposition: inline",
                      "Content-Transfer-Encoding: base64", "", EncodeBase64(kPng), "--=_p--"}),
                 {"plain"},
                 "<p>plain</p>\r\n",
                 std::vector<Att>{{"_alt.0", "text/html", "<p>plain</p>\r\n"},
                                  {"i.png", "image/png", kPng, "", true}}});

    {
        // Part 0 is the body text and parts 1 to 9999 hold "p1" to "p9999", so a part's number can
        // be read from its content.
        const std::size_t parts = 10000;
        std::string in = Msg({"From: ann@a.test", "MIME-Version: 1.0",
                              "Content-Type: multipart/mixed; boundary=many", "", "--many", "",
                              "the text"});
        for (std::size_t i = 1; i < parts; ++i)
            in += "--many\r\nContent-Type: text/plain\r\n\r\np" + std::to_string(i) + "\r\n";
        in += "--many--\r\n";
        c.push_back({"10,000 parts: the first ones read, the rest kept whole, the body says so",
                     in,
                     {"the text", "",
                      "This message has more than 5000 parts; the rest is kept whole as the "
                      "attachment \"remaining parts.txt\"."},
                     "",
                     std::nullopt,
                     [](const TmsMessage& m) {
                         // With the limit at 5000, the body uses one part and p1 to p4999 become
                         // attachments 0 to 4998. Attachment 4999 holds the rest, from p5000 on,
                         // so the count equals the limit again. The sentence expected in the body
                         // spells out 5000 and must change along with kMaxParts.
                         const int n = m.Attachments().Count();
                         ASSERT_EQ(n, static_cast<int>(TmsCustomDecoder::kMaxParts));
                         EXPECT_EQ(m.Attachments().Items(0).Content().Data(), "p1\r\n");
                         EXPECT_EQ(m.Attachments().Items(n - 2).Content().Data(),
                                   "p" + std::to_string(n - 1) + "\r\n");
                         const auto& rest = m.Attachments().Items(n - 1);
                         EXPECT_EQ(rest.FileName(), "remaining parts.txt");
                         // The rest begins with the headers of the first unread part, after its
                         // boundary line, and runs through the closing boundary, so the later
                         // parts can still be told apart.
                         EXPECT_TRUE(rest.Content().Data().starts_with(
                             "Content-Type: text/plain\r\n\r\np" + std::to_string(n) + "\r\n"));
                         EXPECT_TRUE(rest.Content().Data().ends_with("p9999\r\n--many--\r\n"));
                     }});
    }

    {
        std::string in = Msg({"From: ann@a.test", "MIME-Version: 1.0",
                              "Content-Type: multipart/mixed; boundary=d0", ""});
        // Levels d0 to d999 each hold nothing but the next multipart, and d1000 holds the text.
        // This also shows that deep input does not exhaust the decoder.
        const int depth = 1000;
        for (int i = 0; i < depth; ++i)
            in += "--d" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=d" +
                  std::to_string(i + 1) + "\r\n\r\n";
        in += "--d" + std::to_string(depth) + "\r\n\r\ndeep text\r\n";
        for (int i = depth; i >= 0; --i) in += "--d" + std::to_string(i) + "--\r\n";
        c.push_back({"depth 1,000: no body, the levels below 32 kept whole",
                     in,
                     {},
                     "",
                     std::nullopt,
                     [](const TmsMessage& m) {
                         // Levels d0 to d31 contain no text or file of their own, so they leave no
                         // attachments behind. The d32 part is the single one, and "deep text"
                         // stays buried in its bytes, which is why the body is empty.
                         ASSERT_EQ(m.Attachments().Count(), 1);
                         const auto& whole = m.Attachments().Items(0);
                         EXPECT_EQ(whole.FileName(), "att.0");
                         EXPECT_EQ(whole.ContentType(), "multipart/mixed");
                         EXPECT_TRUE(whole.Content().Data().starts_with(
                             "Content-Type: multipart/mixed; boundary=d32\r\n"));
                     }});
    }
    return c;
}

// Keeps any bytes on one line and free of blanks. An empty value is written as "-", since
// otherwise the field would vanish from a line split at blanks.
std::string Hex(std::string_view bytes) {
    if (bytes.empty()) return "-";
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char because a negative char would give a negative index into
    // digits; \xe9 becomes "e9".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Puts line feeds between lines and none after the last: {"a", "b"} gives "a\nb". An empty list
// and a list of one empty line both give "", so the python comparison cannot tell them apart; the
// comparison with c.body can.
std::string Joined(const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Each case is decoded and compared with the table, then written out as a message and a result
// file. The script runs once at the end over the whole folder. A failed ASSERT in the loop leaves
// the test before that point, while a failed EXPECT still lets the script run.
TEST(DecoderTree, FixtureTableAgainstPythonEmail) {
    test::TempDir dir;
    const auto cases = Cases();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const TreeCase& c = cases[k];
        SCOPED_TRACE(c.name);
        TmsMessage m;
        TMemoryStream in(c.input);
        ASSERT_NO_THROW(m.LoadFromStream(in));
        EXPECT_EQ(m.Body(), c.body);
        EXPECT_EQ(m.HtmlBody(), c.html);
        if (c.atts) {
            // Must be an ASSERT: the loop below indexes c.atts by the decoder's count, and a
            // longer list would read past its end.
            ASSERT_EQ(m.Attachments().Count(), static_cast<int>(c.atts->size()));
            for (int i = 0; i < m.Attachments().Count(); ++i) {
                const auto& a = m.Attachments().Items(i);
                const Att& want = (*c.atts)[static_cast<std::size_t>(i)];
                SCOPED_TRACE("attachment " + std::to_string(i));
                EXPECT_EQ(a.FileName(), want.name);
                EXPECT_EQ(a.ContentType(), want.type);
                EXPECT_EQ(a.Content().Data(), want.bytes);
                EXPECT_EQ(a.ContentID(), want.contentId);
                EXPECT_EQ(a.Inline(), want.isInline);
            }
        }
        // An ASSERT that fails inside this function returns from the function alone, so the files
        // for python are still written and the next case still runs.
        if (c.more) c.more(m);

        // The same message and what the decoder made of it, for python.
        char stem[16];
        // The number pairs the two files of a case: case 3 gives 03.eml and 03.txt.
        std::snprintf(stem, sizeof stem, "%02zu", k);
        test::WriteFile(dir / (std::string(stem) + ".eml"), c.input);
        // Body, HTML, names and contents can hold line breaks or blanks, as "Holiday photos.eml"
        // does, so they are written in hex. The content type is written as it is and therefore has
        // to be a single word.
        std::string out = "body " + Hex(Joined(m.Body())) + "\nhtml " + Hex(m.HtmlBody()) + "\n";
        // The count is tested first, because without attachments the index would be -1. The flag
        // marks a result whose last attachment gathers the unread parts, so its list does not
        // match the message part by part.
        const bool capped = m.Attachments().Count() > 0 &&
                            m.Attachments().Items(m.Attachments().Count() - 1).FileName() ==
                                TmsCustomDecoder::kRemainingPartsName;
        out += std::string("capped ") + (capped ? "1" : "0") + "\n";
        for (int i = 0; i < m.Attachments().Count(); ++i) {
            const auto& a = m.Attachments().Items(i);
            out += "att " + Hex(a.FileName()) + " " + a.ContentType() + " " +
                   Hex(a.Content().Data()) + "\n";
        }
        test::WriteFile(dir / (std::string(stem) + ".txt"), out);
    }
    const std::string script =
        (std::filesystem::path(ZP_TEST_DATA).parent_path() / "unit" / "decode" /
         "python_email_compare.py")
            .string();
    // The quotes keep a path with blanks together as one argument.
    const std::string command = "python3 '" + script + "' '" + dir.path().string() + "'";
    // A missing python3 or script also gives a nonzero status, so the test fails then instead of
    // passing unchecked.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Without a multipart around it, the HTML comes back as body lines: joined by a bare line feed and
// with none at the end, where the multipart cases keep CR LF and the final line end.
TEST(DecoderTree, SinglePartHtmlReadsAsTextWithTheHtmlBeside) {
    // headers and lines make up the message; body, html and charset are what must come back. The
    // charset is expected exactly as declared, without quotes but with its case kept, and empty if
    // there is none.
    struct Case {
        const char* name;
        Lines headers, lines;
        Lines body;
        std::string html, charset;
    };
    // In the second case "=C3=BC=" ends in a soft break and "=C3=9Fe" follows, so the two lines
    // join to "Grüße". The first case checks that HtmlBody is converted to UTF-8 and not just the
    // body.
    const Case cases[] = {
        {"Latin-1 HTML",
         {"Content-Type: text/html; charset=iso-8859-1"},
         {"<p>caf\xe9</p>", "<p>two &amp; three</p>"},
         {"café", "", "two & three"},
         "<p>café</p>\n<p>two &amp; three</p>",
         "iso-8859-1"},
        {"quoted-printable UTF-8 with a style block",
         {"Content-Type: TEXT/HTML; Charset=\"UTF-8\"", "Content-Transfer-Encoding: quoted-printable"},
         {"<html><head><style>p{color:red}</style></head><body>Gr=C3=BC=", "=C3=9Fe</body></html>"},
         {"Grüße"},
         "<html><head><style>p{color:red}</style></head><body>Grüße</body></html>",
         "UTF-8"},
        {"Base64 HTML without a charset",
         {"Content-Type: text/html", "Content-Transfer-Encoding: base64"},
         {EncodeBase64("<div>one<br>two</div>")},
         {"one", "two"},
         "<div>one<br>two</div>",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines all = {"From: ann@a.test", "MIME-Version: 1.0"};
        all.insert(all.end(), c.headers.begin(), c.headers.end());
        all.push_back("");
        all.insert(all.end(), c.lines.begin(), c.lines.end());
        TmsMessage m;
        TMemoryStream in(Msg(all));
        m.LoadFromStream(in);
        EXPECT_EQ(m.Body(), c.body);
        EXPECT_EQ(m.HtmlBody(), c.html);
        EXPECT_EQ(m.DeclaredCharset(), c.charset);
        // One input writes the type as TEXT/HTML, so this also checks that it is returned in lower
        // case.
        EXPECT_EQ(m.ContentType(), "text/html");
    }
}

// The charset must come from the part that supplied the body: in the mixed message that is utf-8
// and not the attachment's iso-8859-2, and in the message with HTML alone it is the HTML part's
// big5.
TEST(DecoderTree, DeclaredCharsetIsTheOneOfTheBodyPart) {
    const std::pair<std::string, std::string> cases[] = {
        {Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: text/plain; charset=KOI8-R",
              "", "x"}),
         "KOI8-R"},
        {Msg({"From: ann@a.test", "Content-Type: text/plain; charset=windows-1250", "", "x"}),
         "windows-1250"},
        {Msg({"From: ann@a.test", "", "no MIME at all"}), ""},
        {Msg({"From: ann@a.test", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B",
              "", "--B", "Content-Type: text/plain; charset=utf-8", "", "text", "--B",
              "Content-Type: text/plain; charset=iso-8859-2; name=a.txt", "", "att", "--B--"}),
         "utf-8"},
        {Msg({"From: ann@a.test", "MIME-Version: 1.0",
              "Content-Type: multipart/alternative; boundary=B", "", "--B",
              "Content-Type: text/html; charset=big5", "", "<p>x</p>", "--B--"}),
         "big5"},
    };
    for (const auto& [input, charset] : cases) {
        TmsMessage m;
        TMemoryStream in(input);
        m.LoadFromStream(in);
        EXPECT_EQ(m.DeclaredCharset(), charset) << input;
        // Assign() has to carry the charset over and Clear() has to reset it. The copy is taken
        // and checked first, as clearing m would leave nothing to copy.
        TmsMessage copy;
        copy.Assign(m);
        EXPECT_EQ(copy.DeclaredCharset(), charset);
        m.Clear();
        EXPECT_EQ(m.DeclaredCharset(), "");
    }
}

TEST(HtmlToText, TagsEntitiesAndParagraphs) {
    // A paragraph leaves an empty line and a div only a line break. Runs of white space shrink to
    // one blank, but no-break spaces are all kept. An unknown entity stays as written, and a ">"
    // inside a quoted attribute does not end the tag. Character 0 and numbers above 0x10FFFF
    // become U+FFFD, while 128 is read as in windows-1252 and gives the euro sign. A tag cut off
    // at the end is dropped together with the blank before it.
    const std::pair<std::string, std::string> cases[] = {
        {"<p>one</p><p>two</p>", "one\n\ntwo"},
        {"a<br>b<br><br>c", "a\nb\n\nc"},
        {"<div>x</div><div>y</div>", "x\ny"},
        {"  spread\r\n  over   lines ", "spread over lines"},
        {"<script>alert(1)</script><STYLE>p{}</STYLE>shown<!-- hidden -->", "shown"},
        {"&lt;&amp;&gt; &quot;&#39;&#x41;&#65; &euro;&hellip; &bogus; a & b", "<&> \"'AA €… &bogus; a & b"},
        {"<ul><li>one<li>two</ul>after", "* one\n* two\n\nafter"},
        {"<pre>  keep\n  this</pre>", "  keep\n  this"},
        {"1 < 2 <b>bold</b>", "1 < 2 bold"},
        {"<a href=\"x>y\">link</a>", "link"},
        {"no&nbsp;&nbsp;break", "no  break"},
        {"&#0;&#x110000;&#128;", "\uFFFD\uFFFD\u20AC"},
        {"<p>unclosed <b", "unclosed"},
    };
    for (const auto& [html, want] : cases) EXPECT_EQ(HtmlToText(html), want) << html;
}

}  // namespace
}  // namespace zp
