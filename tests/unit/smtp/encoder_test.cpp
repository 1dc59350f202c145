// The message encoder against byte-exact expected output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <random>
#include <set>

#include "mail/mscoding.h"
#include "mail/msencoder.h"
#include "mail/msmsgcls.h"
#include "tempdir.h"
#include "util/errors.h"

namespace zp {
namespace {

using Lines = std::vector<std::string>;

// The lines, each followed by CR LF.
std::string Wire(const Lines& lines) {
    // The last line gets its CR LF as well, so a trailing "" in an expected list stands for an
    // empty line at the very end: {"a", ""} becomes "a\r\n\r\n".
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// Ann Lee writes to bob@beta.test about "Report".
std::unique_ptr<TmsMessage> BaseMessage() {
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetName("Ann Lee");
    m->Sender().SetAddress("ann@alpha.test");
    m->Recipients().AddAddress("bob@beta.test", "");
    m->SetSubject("Report");
    // With both headers given, the encoder has no need to make its own, which change from run to
    // run and could not be compared byte for byte. A case that calls SetHeaders again replaces
    // this list and loses them.
    m->SetHeaders({"Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <fixed@alpha.test>"});
    return m;
}

// Builds an attachment wholly in memory: `file` only supplies a name and is never opened here, so
// paths such as /tmp/notes.eml need not exist. Type and transfer encoding are set by hand, so a
// case doesn't depend on how they would be picked for a real file. The message takes over the
// item.
void Attach(TmsMessage& m, const std::string& file, const std::string& type, TAttEncoding enc,
            std::string bytes) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(file);
    item->SetContentType(type);
    item->SetTransferEncoding(enc);
    item->Content().Data() = std::move(bytes);
    m.Attachments().Add(std::move(item));
}

// Encodes `m` with the boundaries given, in order.
std::string Encode(const TmsMessage& m, std::deque<std::string> boundaries = {}) {
    TMemoryStream out;
    TmsMessageEncoder encoder(m);
    encoder.Stream = &out;
    // Each draw takes the next boundary from the front of this function's own copy of the list, so
    // the order in the list is the order in which the encoder asks. The outer multipart comes
    // before one nested in it.
    encoder.BoundarySource = [&] {
        EXPECT_FALSE(boundaries.empty()) << "more boundaries drawn than expected";
        // The check above doesn't leave the lambda, and front() on an empty deque is undefined, so
        // a surplus draw gets a fixed boundary and the test goes on to report its failure.
        if (boundaries.empty()) return std::string("00000000");
        std::string b = boundaries.front();
        boundaries.pop_front();
        return b;
    };
    encoder.EncodeMessage();
    // A leftover boundary means fewer multipart levels were written than the case planned. Passing
    // no boundaries therefore also asserts that the message is not multipart.
    EXPECT_TRUE(boundaries.empty()) << "fewer boundaries drawn than expected";
    return out.Data();
}

// Date and Message-ID given in the message's headers are written as they stand.
const Lines kHead = {"From:     Ann Lee <ann@alpha.test>", "To:        <bob@beta.test>",
                     "Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <fixed@alpha.test>",
                     "Subject: Report", "Mime-Version: 1.0"};

// The first list is taken by value, so kHead stays as it is for the next case.
Lines With(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes 0 to 58. Base64 puts 57 bytes on a line of 76 characters, so two bytes (57 and 58) are
// left over and give "OTo=". UU takes 45 bytes a line, which leaves 14.
const std::string kBytes59 = [] {
    std::string s;
    for (int i = 0; i < 59; ++i) s += static_cast<char>(i);
    return s;
}();

// Each row starts from a fresh BaseMessage, lets `build` change it, and compares the whole output
// with `expect`. The spacing inside the expected headers, such as the two blanks before
// multipart/alternative in the nested case, is part of the check.
TEST(Encoder, MessageShapes) {
    struct Case {
        const char* name;
        std::function<void(TmsMessage&)> build;
        std::deque<std::string> boundaries;
        Lines expect;
    };
    // 300 characters make four quoted-printable pieces of 65, each closed by a soft break "=", and
    // a last piece of 40: 4 * 65 + 40 = 300.
    const std::string long300(300, 'x');
    const std::string x65(65, 'x');
    const Case cases[] = {
        {"plain body, 7 bit",
         [](TmsMessage& m) {
             m.SetBody({"Hi Bob,", "", "the figures."});
         },
         {},
         With(kHead, {"Content-Type: text/plain; charset=\"us-ascii\"",
                      "Content-Transfer-Encoding: 7bit", "", "Hi Bob,", "", "the figures."})},
        {"a line of 300 characters switches us-ascii to quoted-printable",
         [&](TmsMessage& m) {
             // One long line changes the transfer encoding of the whole body. The charset stays
             // us-ascii, and "short" looks the same in both encodings.
             m.SetBody({"short", long300});
         },
         {},
         With(kHead, {"Content-Type: text/plain; charset=\"us-ascii\"",
                      "Content-Transfer-Encoding: quoted-printable", "", "short", x65 + "=",
                      x65 + "=", x65 + "=", x65 + "=", std::string(40, 'x')})},
        {"iso-8859-1 body is converted and always quoted-printable",
         [](TmsMessage& m) {
             m.SetCharSet(csISO8859);
             // Body text is held as UTF-8, so C3 BC is converted to the single byte FC and written
             // as =FC. The literal is split after \x9F because the "e" that follows is a hex digit
             // and would be read as part of the escape.
             m.SetBody(
                 {"Gr\xC3\xBC\xC3\x9F"
                  "e aus K\xC3\xB6ln",
                  "1+1=2"});
         },
         {},
         With(kHead, {"Content-Type: text/plain; charset=\"iso-8859-1\"",
                      "Content-Transfer-Encoding: quoted-printable", "", "Gr=FC=DFe aus K=F6ln",
                      "1+1=3D2"})},
        {"text beyond us-ascii goes as utf-8 quoted-printable",
         [](TmsMessage& m) { m.SetBody({"\xCE\xA9mega"}); },
         {},
         With(kHead, {"Content-Type: text/plain; charset=\"utf-8\"",
                      "Content-Transfer-Encoding: quoted-printable", "", "=CE=A9mega"})},
        {"text beyond iso-8859-1 goes as utf-8 quoted-printable",
         [](TmsMessage& m) {
             // A single character that Latin-1 lacks moves the whole body to utf-8: the é in the
             // first line comes out as =C3=A9, not as the =E9 it would have in iso-8859-1.
             m.SetCharSet(csISO8859);
             m.SetBody({"caf\xC3\xA9", "\xE2\x82\xAC 5"});  // the euro sign is not in Latin-1
         },
         {},
         With(kHead,
              {"Content-Type: text/plain; charset=\"utf-8\"",
               "Content-Transfer-Encoding: quoted-printable", "", "caf=C3=A9", "=E2=82=AC 5"})},
        {"non-ASCII name and subject become encoded words",
         [](TmsMessage& m) {
             // Only the display name is encoded; the address beside it has to stay plain to be
             // usable.
             m.Sender().SetName("J\xC3\xBCrgen Gro\xC3\x9F");
             m.Recipients().Items(0).SetName(
                 "Gr\xC3\xBC\xC3\x9F"
                 "e");
             // The encoded word holds the Base64 of the UTF-8 bytes: CE A9 6D, the first three,
             // give "zqlt".
             m.SetSubject("\xCE\xA9mega");
             m.SetBody({"x"});
         },
         {},
         {"From:     =?UTF-8?B?SsO8cmdlbiBHcm/Dnw==?= <ann@alpha.test>",
          "To:       =?UTF-8?B?R3LDvMOfZQ==?= <bob@beta.test>", "Subject: =?UTF-8?B?zqltZWdh?=",
          "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"us-ascii\"",
          "Content-Transfer-Encoding: 7bit", "", "x"}},
        {"names with a dot are quoted, names holding a quote are not",
         [](TmsMessage& m) {
             // RFC 5322 doesn't allow a dot in an unquoted name, hence the quotes around "A. Lee".
             // The next name has a dot too, but it already holds quotes and is written unchanged,
             // since a second pair around it would break it apart.
             m.Sender().SetName("A. Lee");
             m.Recipients().Items(0).SetName("Bob \"B.\" Brown");
             m.CC().AddAddress("carl@gamma.test", "Carl Jr.");
         },
         {},
         {"From:     \"A. Lee\" <ann@alpha.test>", "To:       Bob \"B.\" Brown <bob@beta.test>",
          "CC:       \"Carl Jr.\" <carl@gamma.test>", "Subject: Report", "Mime-Version: 1.0",
          "Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit", ""}},
        {"three To addresses, two Cc, Bcc never written",
         [](TmsMessage& m) {
             // Further addresses go on lines of their own, indented by ten blanks to stand under
             // the first name. The address without a name shows eleven, the last being the blank
             // between name and address.
             m.Recipients().Items(0).SetName("Bob");
             m.Recipients().AddAddress("cy@beta.test", "Cy");
             m.Recipients().AddAddress("di@delta.test", "");
             m.CC().AddAddress("ed@beta.test", "Ed");
             m.CC().AddAddress("fay@beta.test", "Fay");
             // The expected output has no line for this address. A Bcc recipient must not show up
             // in what the others receive.
             m.BCC().AddAddress("hidden@beta.test", "Hidden");
             m.SetBody({"x"});
         },
         {},
         {"From:     Ann Lee <ann@alpha.test>", "To:       Bob <bob@beta.test>,",
          "          Cy <cy@beta.test>,", "           <di@delta.test>",
          "CC:       Ed <ed@beta.test>,", "          Fay <fay@beta.test>", "Subject: Report",
          "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"us-ascii\"",
          "Content-Transfer-Encoding: 7bit", "", "x"}},
        {"priority, return receipt and the extra headers without the standard ones",
         [](TmsMessage& m) {
             m.SetPriority(ptHigh);
             m.SetReturnReceipt(true);
             // " continued" is the folded rest of the first Subject and is dropped along with it;
             // left behind, it would attach itself to whichever header came before. This list also
             // replaces the given Date and Message-ID, so the encoder makes its own and the loop
             // below cuts them out.
             m.SetHeaders({"X-Mailer: ZelvaPost", "Subject: old", " continued", "To: x@y",
                           "Reply-To: r@alpha.test", "Subject: second"});
         },
         {},
         {"From:     Ann Lee <ann@alpha.test>", "To:        <bob@beta.test>",
          "Return-Receipt-To: <ann@alpha.test>", "X-Priority: 1", "X-Mailer: ZelvaPost",
          "Reply-To: r@alpha.test", "Subject: second", "Subject: Report", "Mime-Version: 1.0",
          "Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit", ""}},
        {"low priority, no subject",
         [](TmsMessage& m) {
             m.SetPriority(ptLow);
             // An empty subject leaves out the Subject line altogether instead of writing one
             // without a value.
             m.SetSubject("");
         },
         {},
         {"From:     Ann Lee <ann@alpha.test>", "To:        <bob@beta.test>", "X-Priority: 5",
          "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"us-ascii\"",
          "Content-Transfer-Encoding: 7bit", ""}},
        {"dot lines are doubled in the body and in 7 bit and QP content",
         [](TmsMessage& m) {
             // SMTP ends the data at a line holding a single dot, and the receiver strips one
             // leading dot from other lines, so a dot at the start of a line is doubled: "."
             // becomes ".." and ".hidden" becomes "..hidden". The dot inside "a.b" is left alone.
             m.SetBody({".", ".hidden", "a.b"});
             // The content uses CR LF, a lone LF and a lone CR once each, and each comes out as
             // one CR LF. Dots are doubled after that split, so "..y" becomes "...y".
             Attach(m, "/tmp/notes.eml", "message/rfc822", aeSevenBit, ".\r\nx\n..y\r");
             Attach(m, "n.txt", "text/plain", aeQuotedPrintable, ".start\r\n");
         },
         {"12345678"},
         With(kHead, {"Content-Type: multipart/mixed; boundary=\"12345678\"",
                      "",
                      "This is a multipart message in MIME format",
                      "",
                      "--12345678",
                      "Content-Type: text/plain; charset=\"us-ascii\"",
                      "Content-Transfer-Encoding: 7bit",
                      "",
                      "..",
                      "..hidden",
                      "a.b",
                      "",
                      "--12345678",
                      "Content-Type: message/rfc822; name=\"notes.eml\"",
                      "Content-Transfer-Encoding: 7 bit",
                      "Content-Disposition: attachment; filename=\"notes.eml\"",
                      "",
                      "..",
                      "x",
                      "...y",
                      "",
                      "--12345678",
                      "Content-Type: text/plain; name=\"n.txt\"",
                      "Content-Transfer-Encoding: Quoted-Printable",
                      "Content-Disposition: attachment; filename=\"n.txt\"",
                      "",
                      "..start",
                      "",
                      "--12345678--"})},
        {"line ends inside body lines become line breaks; header values stay one line",
         [](TmsMessage& m) {
             // The CR and the LF each turn into a blank, so the text after them stays part of the
             // Subject value. Written as they stand, they would start a new Bcc header.
             m.SetSubject("Hi\r\nBcc: evil@x.test");
             // CR, LF and CR LF each count as one break, so this single body line gives a, b, c
             // and d on four lines.
             m.SetBody({"a\rb\nc\r\nd", "e"});
         },
         {},
         {"From:     Ann Lee <ann@alpha.test>", "To:        <bob@beta.test>",
          "Subject: Hi  Bcc: evil@x.test", "Mime-Version: 1.0",
          "Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit", "",
          "a", "b", "c", "d", "e"}},
        {"single attachment is the whole body",
         [](TmsMessage& m) {
             // With no body text and one attachment there is nothing to separate: the attachment's
             // headers join the message's own and no boundary is drawn. The name is cut down to
             // what follows the last slash.
             Attach(m, "C:/docs/report.pdf", "application/pdf", aeBase64, "%PDF-1.4 report");
         },
         {},
         With(kHead, {"Content-Type: application/pdf; name=\"report.pdf\"",
                      "Content-Transfer-Encoding: Base64",
                      "Content-Disposition: attachment; filename=\"report.pdf\"", "",
                      "JVBERi0xLjQgcmVwb3J0"})},
        {"Base64 of 57 bytes ends with an empty line",
         [&](TmsMessage& m) {
             // 57 bytes fill exactly one line of 76 characters, and the encoder then adds an empty
             // line. The 15 bytes of the case before end in a partial line and get none.
             Attach(m, "d.bin", "application/octet-stream", aeBase64, kBytes59.substr(0, 57));
         },
         {},
         With(kHead, {"Content-Type: application/octet-stream; name=\"d.bin\"",
                      "Content-Transfer-Encoding: Base64",
                      "Content-Disposition: attachment; filename=\"d.bin\"", "",
                      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1"
                      "Njc4",
                      ""})},
        {"a lone _htmbody.htm attachment is written as the HTML body",
         [](TmsMessage& m) {
             // This file name marks the part as the message's HTML text, so neither a name nor a
             // Content-Disposition is written. The CR LF at the end of the content closes its line
             // without adding an empty one.
             Attach(m, "_htmbody.htm", "text/html", aeQuotedPrintable, "<p>a=b</p>\r\n");
         },
         {},
         With(kHead, {"Content-Type: text/html", "Content-Transfer-Encoding: Quoted-Printable", "",
                      "<p>a=3Db</p>"})},
        {"HTML body held in the body lines",
         [](TmsMessage& m) {
             m.SetContentType("text/html");
             m.SetBody({"<p>caf\xC3\xA9</p>"});
         },
         {},
         With(kHead, {"Content-Type: text/html; charset=\"utf-8\"",
                      "Content-Transfer-Encoding: quoted-printable", "", "<p>caf=C3=A9</p>"})},
        {"worked layout: body and one PDF",
         [](TmsMessage& m) {
             m.SetBody({"Here is the report.", "Ann"});
             // The empty line ahead of each boundary belongs to the boundary, not to the part
             // before it, as MIME lays down. That keeps a part's own last line end distinct from
             // the separator.
             Attach(m, "/home/ann/report.pdf", "application/pdf", aeBase64, "%PDF-1.4 report");
         },
         {"47120385"},
         {"From:     Ann Lee <ann@alpha.test>",
          "To:        <bob@beta.test>",
          "Subject: Report",
          "Mime-Version: 1.0",
          "Content-Type: multipart/mixed; boundary=\"47120385\"",
          "",
          "This is a multipart message in MIME format",
          "",
          "--47120385",
          "Content-Type: text/plain; charset=\"us-ascii\"",
          "Content-Transfer-Encoding: 7bit",
          "",
          "Here is the report.",
          "Ann",
          "",
          "--47120385",
          "Content-Type: application/pdf; name=\"report.pdf\"",
          "Content-Transfer-Encoding: Base64",
          "Content-Disposition: attachment; filename=\"report.pdf\"",
          "",
          "JVBERi0xLjQgcmVwb3J0",
          "",
          "--47120385--"}},
        {"multipart of two files without body, empty content",
         [&](TmsMessage& m) {
             Attach(m, "a.bin", "application/octet-stream", aeBase64, kBytes59);
             // Empty content gives three empty lines in a row: the end of the part's headers, the
             // empty line Base64 writes after a multiple of 57 bytes (here 0), and the one ahead
             // of the closing boundary.
             Attach(m, "e.bin", "application/octet-stream", aeBase64, "");
         },
         {"80808080"},
         With(kHead,
              {"Content-Type: multipart/mixed; boundary=\"80808080\"",
               "",
               "This is a multipart message in MIME format",
               "",
               "--80808080",
               "Content-Type: application/octet-stream; name=\"a.bin\"",
               "Content-Transfer-Encoding: Base64",
               "Content-Disposition: attachment; filename=\"a.bin\"",
               "",
               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4",
               "OTo=",
               "",
               "--80808080",
               "Content-Type: application/octet-stream; name=\"e.bin\"",
               "Content-Transfer-Encoding: Base64",
               "Content-Disposition: attachment; filename=\"e.bin\"",
               "",
               "",
               "",
               "--80808080--"})},
        {"body, an _alt. part and a file: the alternative nests inside the mixed",
         [](TmsMessage& m) {
             // The plain text moves into the inner alternative together with the _alt. part, while
             // the image stays in the outer mixed part. The outer boundary is drawn first. After
             // the inner closing line the outer boundary follows at once, with no empty line
             // between.
             m.SetBody({"plain"});
             Attach(m, "_alt.htm", "text/html", aeQuotedPrintable, "<b>plain</b>");
             Attach(m, "pic.png", "image/png", aeBase64, "PNG");
         },
         {"11111111", "22222222"},
         With(kHead, {"Content-Type: multipart/mixed; boundary=\"11111111\"",
                      "",
                      "This is a multipart message in MIME format",
                      "",
                      "--11111111",
                      "Content-Type:  multipart/alternative; boundary=\"22222222\"",
                      "Content-Transfer-Encoding: 7bit",
                      "",
                      "--22222222",
                      "Content-Type: text/plain; charset=\"us-ascii\"",
                      "Content-Transfer-Encoding: 7bit",
                      "",
                      "plain",
                      "",
                      "--22222222",
                      "Content-Type: text/html",
                      "Content-Transfer-Encoding: Quoted-Printable",
                      "",
                      "<b>plain</b>",
                      "",
                      "--22222222--",
                      "--11111111",
                      "Content-Type: image/png; name=\"pic.png\"",
                      "Content-Transfer-Encoding: Base64",
                      "Content-Disposition: attachment; filename=\"pic.png\"",
                      "",
                      "UE5H",
                      "",
                      "--11111111--"})},
        {"all parts _alt.: top-level alternative without names",
         [](TmsMessage& m) {
             // With nothing beside the body except _alt. parts, no mixed level is needed, so the
             // alternative sits at the top and one boundary is enough.
             m.SetBody({"plain"});
             Attach(m, "_alt.htm", "text/html", aeQuotedPrintable, "<b>plain</b>");
         },
         {"31313131"},
         With(kHead, {"Content-Type: multipart/alternative; boundary=\"31313131\"", "",
                      "This is a multipart message in MIME format", "", "--31313131",
                      "Content-Type: text/plain; charset=\"us-ascii\"",
                      "Content-Transfer-Encoding: 7bit", "", "plain", "", "--31313131",
                      "Content-Type: text/html", "Content-Transfer-Encoding: Quoted-Printable", "",
                      "<b>plain</b>", "", "--31313131--"})},
        {"UU: no MIME lines; pieces of 45 bytes, a short last piece starting with a dot",
         [&](TmsMessage& m) {
             // A UU line starts with a character for its byte count, 32 plus the count: 45 gives
             // "M" and the remaining 14 give ".". That last line therefore begins with a dot and
             // has to be doubled like a text line. The empty file shows "`" twice, once for its
             // empty piece and once for the end mark.
             m.SetEncoding(meUU);
             m.SetBody({"see file", ".end"});
             Attach(m, "/x/data.bin", "application/octet-stream", aeBase64, kBytes59);
             Attach(m, "empty.bin", "application/octet-stream", aeBase64, "");
         },
         {},
         {"From:     Ann Lee <ann@alpha.test>", "To:        <bob@beta.test>",
          "Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <fixed@alpha.test>",
          "Subject: Report", "", "see file", "..end", "", "begin 600 data.bin",
          "M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL",
          "..+2XO,#$R,S0U-C<X.3H", "`", "end", "", "begin 600 empty.bin", "`", "`", "end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = BaseMessage();
        c.build(*m);
        std::string out = Encode(*m, c.boundaries);
        // Rows that do not show Date and Message-ID are about the other headers: those two
        // lines (given or made) are taken out of the header block first.
        const bool shown = std::find_if(c.expect.begin(), c.expect.end(), [](const auto& l) {
                               // Decided by the row itself: if its expected lines hold a Date, the
                               // output is compared untouched.
                               return l.starts_with("Date: ");
                           }) != c.expect.end();
        if (!shown) {
            // The end of the header block limits the search, so that a matching line in the body
            // is not cut out.
            const std::size_t end = out.find("\r\n\r\n");
            for (const char* name : {"\r\nDate: ", "\r\nMessage-ID: "}) {
                const std::size_t at = out.find(name);
                // The match begins at the CR LF before the header, and the search from at + 2
                // finds the one that ends it. Erasing between the two takes out one whole line and
                // leaves a single CR LF. A header that isn't found gives npos, which is not below
                // `end`.
                if (at < end) out.erase(at, out.find("\r\n", at + 2) - at);
            }
        }
        EXPECT_EQ(out, Wire(c.expect));
    }
}

TEST(Encoder, EveryLineEndsInCrLfAndNothingEndsTheDataEarly) {
    auto m = BaseMessage();
    // The first line ends in CR and the second starts with LF, so stray halves of a line end meet
    // across two body lines as well as inside one.
    m->SetBody({"a\r", "\n.\r\n", ".", "x\r\r\ny"});
    Attach(*m, "t.eml", "message/rfc822", aeSevenBit, "\r.\r\n.\n\r\n.");
    Attach(*m, "q.txt", "text/plain", aeQuotedPrintable, "\n.\r.\n\r");
    std::string out = Encode(*m, {"44444444"});
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r') {
            // If the CR is the last character, out[i + 1] is the string's terminating null, so the
            // check fails without reading past the end.
            ASSERT_EQ(out[i + 1], '\n') << "bare CR at " << i;
        }
        if (out[i] == '\n') {
            ASSERT_EQ(out[i - 1], '\r') << "bare LF at " << i;
        }
    }
    // This sequence ends the SMTP data, so finding it anywhere in the output would mean the server
    // stops reading there.
    EXPECT_EQ(out.find("\r\n.\r\n"), std::string::npos);
}

TEST(Encoder, LeavesTheMessageUnchangedAndWritesItAgainTheSame) {
    auto m = BaseMessage();
    m->SetContentType("text/html");
    m->SetBody({"<p>x</p>"});
    // The lower-case "date" and upper-case "MESSAGE-ID" must be recognised too. If the encoder
    // overlooked them and made its own, the fresh random Message-ID would make the second encoding
    // below differ from the first.
    const Lines headers = {"Subject: old", "X-Tag: 1", "date: Mon, 14 Dec 2026 08:00:00 +0100",
                           "MESSAGE-ID: <given@alpha.test>"};
    m->SetHeaders(headers);
    std::string first = Encode(*m);
    EXPECT_EQ(m->Body(), (Lines{"<p>x</p>"}));
    EXPECT_EQ(m->Headers(), headers);
    EXPECT_EQ(Encode(*m), first);
}

TEST(Encoder, SaveToStreamWritesFromTheStartAndCutsWhatFollowed) {
    auto m = BaseMessage();
    m->SetBody({"x"});
    // The stream is longer than the message and stands in its middle. Only going back to the start
    // and cutting the rest gives the exact match below; otherwise some "#" would remain.
    TMemoryStream out(std::string(4096, '#'));
    out.SetPosition(100);
    m->SaveToStream(out);
    EXPECT_EQ(out.Data(), Wire(With(kHead, {"Content-Type: text/plain; charset=\"us-ascii\"",
                                            "Content-Transfer-Encoding: 7bit", "", "x"})));
}

TEST(Encoder, LargeContentIsEncodedPieceByPieceLikeTheWholeCodec) {
    std::mt19937 rnd(7);
    // 3000011 bytes are 52631 full Base64 lines of 57 and one of 44, so the last line is a partial
    // one with padding.
    std::string binary(3 * 1000 * 1000 + 11, '\0');
    for (char& c : binary) c = static_cast<char>(rnd());
    // Text with every kind of line end, long runs of line ends and dot lines.
    std::string text;
    const char* ends[] = {"\r\n", "\n", "\r", "\n\r", "\n\n\n", "\r\r"};
    while (text.size() < 3 * 1000 * 1000) {
        // The compiler may evaluate the two rnd() calls in the constructor in either order, so the
        // text can differ between compilers. The expected output is worked out from this same
        // text, so the comparison still holds.
        text += (rnd() % 5 == 0 ? "." : "w") + std::string(rnd() % 200, 'a' + rnd() % 26);
        // The 6 is the number of entries in `ends`; change the two together.
        text += ends[rnd() % 6];
    }

    auto m = BaseMessage();
    Attach(*m, "big.bin", "application/octet-stream", aeBase64, binary);
    Attach(*m, "big.txt", "text/plain", aeQuotedPrintable, text);
    std::string out = Encode(*m, {"55555555"});

    // The Base64 part decodes back to the bytes.
    std::size_t at = out.find("filename=\"big.bin\"\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    at = out.find("\r\n\r\n", at) + 4;
    std::string decoded;
    // Walks line by line until the CR LF is found right at `at`, which is the empty line ahead of
    // the next boundary.
    for (std::size_t end; (end = out.find("\r\n", at)) != at; at = end + 2)
        DecodeBase64To(decoded, std::string_view(out).substr(at, end - at));
    // Compared as a truth value, because EXPECT_EQ would print megabytes of binary on a failure.
    EXPECT_TRUE(decoded == binary);

    // The quoted-printable part equals the codec's lines over the whole text, dot-doubled.
    TMemoryStream source(text);
    Lines lines;
    TQuotedPrintable(source, lines).Encode();
    std::string expect;
    // The codec knows nothing of SMTP, so the test doubles the leading dots itself before
    // comparing.
    for (const auto& l : lines) expect += (l.starts_with(".") ? "." : "") + l + "\r\n";
    at = out.find("filename=\"big.txt\"\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    at += std::string_view("filename=\"big.txt\"\r\n\r\n").size();
    EXPECT_TRUE(out.compare(at, expect.size(), expect) == 0);
    // Nothing may follow the part but its empty line and the closing boundary. This also catches
    // surplus output that the comparison of the expected length above cannot see.
    EXPECT_EQ(out.substr(at + expect.size()), "\r\n--55555555--\r\n");
}

TEST(Encoder, WritesDateAndMessageIdWhenTheMessageHasNone) {
    auto m = BaseMessage();
    m->SetHeaders({"X-Tag: 1"});
    m->SetBody({"x"});
    const std::time_t before = std::time(nullptr);
    const std::string first = Encode(*m);
    // Encode builds a new encoder for each call, so this run makes its own Message-ID.
    const std::string second = Encode(*m);
    auto header = [](const std::string& out, const std::string& name) {
        std::size_t at = out.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        // The 4 skips the CR LF in front of the name and the ": " behind it.
        at += name.size() + 4;
        return out.substr(at, out.find("\r\n", at) - at);
    };
    // In the header block, once each, ahead of the extra headers.
    const std::string head = first.substr(0, first.find("\r\n\r\n"));
    // A missing Date would make the left side npos and fail here, so this checks presence as well
    // as order.
    EXPECT_LT(head.find("\r\nDate: "), head.find("\r\nX-Tag: 1"));
    EXPECT_LT(head.find("\r\nMessage-ID: "), head.find("\r\nX-Tag: 1"));
    // The first and the last match being the same place proves there is only one.
    EXPECT_EQ(head.find("Date: "), head.rfind("Date: "));
    // The Date is now, in RFC 5322 form, and reads back to the same instant.
    const std::string date = header(first, "Date");
    std::chrono::sys_seconds when{};
    std::string zone;
    ParseMailDate(date, when, zone);
    ASSERT_EQ(zone.size(), 5u) << date;
    // The zone reads as sign, hours, minutes: "-0500" gives -(5 * 3600 + 0) = -18000 seconds.
    // ParseMailDate hands back the local clock time in `when`, so the offset is subtracted below
    // to reach UTC.
    const int offset = (zone[0] == '-' ? -1 : 1) *
                       (std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(3, 2)) * 60);
    const std::time_t read = when.time_since_epoch().count() - offset;
    // The clock was read before encoding and is read again now, so the Date must lie between the
    // two, however slowly the test runs.
    EXPECT_GE(read, before) << date;
    EXPECT_LE(read, std::time(nullptr)) << date;
    // 128 random bits at the sender's domain, new for each message written.
    const std::string id = header(first, "Message-ID");
    // 32 hex digits of 4 bits each make the 128 bits; with the 13 characters of "<@alpha.test>"
    // the whole is 45 long.
    ASSERT_EQ(id.size(), std::string("<@alpha.test>").size() + 32) << id;
    EXPECT_EQ(id.front(), '<');
    EXPECT_TRUE(id.ends_with("@alpha.test>")) << id;
    EXPECT_EQ(id.substr(1, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(header(second, "Message-ID"), id);
}

TEST(Encoder, MeasureCountsWhatEveryRunOfOneEncoderWritesAlike) {
    // A sender counts the message first (for SIZE) and then encodes it straight into the
    // session: both must agree to the byte, boundaries, Date and Message-ID included.
    std::mt19937 rnd(11);
    auto bytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = static_cast<char>(rnd());
        return b;
    };
    struct Case {
        const char* name;
        std::function<void(TmsMessage&)> fill;
    };
    std::vector<Case> cases;
    // These sizes sit on the edges of a 57-byte line and of 1024 such lines, where a count worked
    // out from the length would go wrong first: 0 and exact multiples end with an empty line, one
    // byte more starts a new one.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{56}, std::size_t{57},
                          std::size_t{58}, std::size_t{57 * 1024}, std::size_t{57 * 1024 + 1},
                          std::size_t{57 * 5000 + 3}})
        cases.push_back({"Base64", [&, n](TmsMessage& m) {
                             // `n` is copied into the lambda because the loop variable is gone by
                             // the time `fill` runs; `bytes` outlives the cases and can be held by
                             // reference.
                             m.SetBody({"see the file", ".dot"});
                             Attach(m, "f.bin", "application/octet-stream", aeBase64, bytes(n));
                         }});
    cases.push_back({"alternative, quoted-printable, 7bit", [&](TmsMessage& m) {
                         m.SetBody({"plain"});
                         Attach(m, "_alt.htm", "text/html", aeQuotedPrintable, "<b>=\r\n.x</b>");
                         Attach(m, "t.eml", "message/rfc822", aeSevenBit, "\r.\r\n.\n");
                         // Mixes the nested alternative with three transfer encodings, so two
                         // random boundaries are drawn and every one of their bytes has to be
                         // counted.
                         Attach(m, "p.bin", "image/png", aeBase64, bytes(300000));
                     }});
    cases.push_back({"UU", [&](TmsMessage& m) {
                         m.SetEncoding(meUU);
                         m.SetBody({"x"});
                         // 4501 bytes are 100 full UU lines of 45 and a last one holding a single
                         // byte.
                         Attach(m, "d.bin", "application/octet-stream", aeBase64, bytes(4501));
                     }});
    for (const auto& c : cases) {
        auto m = BaseMessage();
        m->SetHeaders({});  // Date and Message-ID drawn by the encoder
        c.fill(*m);
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(m->Attachments().Count()));
        TmsMessageEncoder encoder(*m);  // boundaries drawn at random
        // No stream has been set yet: measuring only counts.
        const std::uint64_t size = encoder.MeasureMessage();
        TMemoryStream first, second;
        encoder.Stream = &first;
        encoder.EncodeMessage();
        encoder.Stream = &second;
        // The same encoder has to repeat the boundaries, Date and Message-ID it used before. With
        // new ones the length might still agree, but the bytes compared below would not.
        encoder.EncodeMessage();
        EXPECT_EQ(first.Data().size(), size);
        EXPECT_TRUE(first.Data() == second.Data());
        EXPECT_EQ(encoder.MeasureMessage(), size);
        // Makes sure a Message-ID was really written, so that the sizes don't agree merely because
        // it was left out.
        EXPECT_NE(first.Data().find("\r\nMessage-ID: <"), std::string::npos);
    }
}

TEST(Encoder, AttachmentsLeftInTheirFilesEncodeLikeLoadedOnes) {
    // Sizes around a line and around the encoder's 57 KB read blocks; a text file (quoted-
    // printable, read whole) beside them; and the UU form.
    test::TempDir dir;
    std::mt19937 rnd(5);
    std::vector<std::string> files;
    // The last size is three full blocks of 57 * 1024 bytes and 20 more, so reading has to go on
    // across blocks and then finish on a short one.
    for (std::size_t n : {std::size_t{0}, std::size_t{56}, std::size_t{57}, std::size_t{58},
                          std::size_t{57 * 1024}, std::size_t{57 * 1024 * 3 + 20}}) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rnd());
        files.push_back((dir / ("f" + std::to_string(n) + ".bin")).string());
        test::WriteFile(files.back(), bytes);
    }
    files.push_back((dir / "t.txt").string());
    test::WriteFile(files.back(), ".dot line\r\n=x\n");
    for (TMsgEncoding encoding : {meMIME, meUU}) {
        auto loaded = BaseMessage(), referenced = BaseMessage();
        for (auto* m : {loaded.get(), referenced.get()}) {
            m->SetEncoding(encoding);
            m->SetBody({"see the files"});
        }
        for (const auto& f : files) {
            loaded->Attachments().AddFile(f);
            referenced->Attachments().AddFileReference(f);
        }
        // Item 5 is the largest file. If adding a reference had loaded its bytes, the comparison
        // below would pass without ever reading from a file.
        ASSERT_TRUE(referenced->Attachments().Items(5).FromFile());
        ASSERT_TRUE(referenced->Attachments().Items(5).Content().Data().empty());
        // UU has no multipart and draws no boundary, and Encode fails a test that hands it one too
        // many.
        const std::deque<std::string> boundary =
            encoding == meMIME ? std::deque<std::string>{"77777777"} : std::deque<std::string>{};
        const std::string expect = Encode(*loaded, boundary);
        EXPECT_TRUE(Encode(*referenced, boundary) == expect) << encoding;
        TmsMessageEncoder encoder(*referenced);
        encoder.BoundarySource = [] { return std::string("77777777"); };
        // The size announced for referenced files must match what loading them produces, although
        // their bytes are not held in memory.
        EXPECT_EQ(encoder.MeasureMessage(), expect.size()) << encoding;
    }
    // A file that changed since it was added fails the encoding rather than sending other bytes.
    auto m = BaseMessage();
    m->Attachments().AddFileReference(files[4]);
    // files[4] was added with 57 * 1024 bytes and now holds 7. As a lone attachment it needs no
    // boundary, so Encode gets none.
    test::WriteFile(files[4], "shorter");
    EXPECT_THROW(Encode(*m), Exception);
}

TEST(Encoder, MailDateAndMessageIdForms) {
    const char* tz = std::getenv("TZ");
    // Copied before the first setenv, which may invalidate the pointer getenv returned. Afterwards
    // `tz` is only tested for null.
    const std::string saved = tz ? tz : "";
    struct Case {
        // POSIX zone strings count westwards, the opposite of a mail header: "XST-01:30" lies east
        // of UTC and gives +0130, "EST5" gives -0500. Without a summer-time rule in the string,
        // the June date keeps -0500 too.
        const char* zone;
        std::time_t when;
        const char* date;
    } cases[] = {
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"XST-01:30", 0, "Thu, 01 Jan 1970 01:30:00 +0130"},
        {"EST5", 1781539200, "Mon, 15 Jun 2026 11:00:00 -0500"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(MailDate(c.when), c.date) << c.zone;
    }
    // An empty TZ is not the same as none at all (it means UTC), so a variable that wasn't set is
    // removed again. Without this, later tests in the process would run in the last zone of the
    // table.
    if (tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // A sender without a plain domain still gets a well-formed identifier.
    for (const char* address : {"", "ann", "ann@", "ann@bad domain", "ann@x\r\ny"})
        EXPECT_TRUE(NewMessageId(address).ends_with("@zelvapost.invalid>")) << address;
    // The domain starts after the last "@", and its upper and lower case are kept.
    EXPECT_TRUE(NewMessageId("a@b@Mail-1.Example.test").ends_with("@Mail-1.Example.test>"));
}

TEST(NewBoundary, EightDigitsFromZeroToEight) {
    std::set<char> seen;
    std::set<std::string> boundaries;
    // 500 boundaries give 4000 digits, so a digit from the range that never turns up points to a
    // fault in the drawing and not to chance.
    for (int i = 0; i < 500; ++i) {
        std::string b = NewBoundary();
        ASSERT_EQ(b.size(), 8u);
        for (char c : b) {
            ASSERT_GE(c, '0');
            ASSERT_LE(c, '8');
            seen.insert(c);
        }
        boundaries.insert(b);
    }
    // Together with the limits checked above, nine different characters mean that each digit from
    // 0 to 8 does occur.
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_GT(boundaries.size(), 490u);  // 9^8 values: repeats are rare
}

}  // namespace
}  // namespace zp
