// Every message shape the encoder writes, read back by the decoder: the fields, the body
// lines and the attachment bytes come back as they were put in. Where the mail format
// itself changes a field, the case states the form that comes back and why.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/msdecoder.h"
#include "mail/msencoder.h"
#include "mail/msmsg.h"
#include "tempdir.h"

namespace zp {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Bytes 0..n-1 (mod 256): every byte value, binary through and through.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

void Attach(TmsMessage& m, const std::string& file, std::string bytes,
            std::optional<TAttEncoding> enc = std::nullopt, const std::string& type = "") {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(file);  // type and transfer encoding from the file type table
    if (!type.empty()) item->SetContentType(type);
    if (enc) item->SetTransferEncoding(*enc);
    item->Content().Data() = std::move(bytes);
    m.Attachments().Add(std::move(item));
}

struct Att {
    std::string name;
    std::string type;
    std::string bytes;
};

struct RoundTrip {
    const char* name;
    std::function<void(TmsMessage&)> build;    // on top of a sender, one recipient and a subject
    std::optional<Lines> body = std::nullopt;  // when the body comes back changed
    std::optional<std::vector<Att>> atts = std::nullopt;  // when attachments come back changed
    std::string contentType = "";                         // the decoded ContentType(), if set
    TMsgEncoding encoding = meMIME;
};

class RoundTripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        table_ = (dir_ / "mime.types").string();
        test::WriteFile(table_,
                        "text/plain txt\n"
                        "text/html htm html\n"
                        "message/rfc822 eml\n"
                        "image/png png\n"
                        "application/pdf pdf\n"
                        "application/octet-stream bin\n");
        saved_ = MimeTypesPath();
        SetMimeTypesPath(table_);
    }
    void TearDown() override { SetMimeTypesPath(saved_); }

    test::TempDir dir_;
    std::string table_, saved_;
};

void ExpectSameAddresses(const TmsAddressList& got, const TmsAddressList& want) {
    ASSERT_EQ(got.Count(), want.Count());
    for (int i = 0; i < want.Count(); ++i) {
        EXPECT_EQ(got.Items(i).Name(), want.Items(i).Name()) << "address " << i;
        EXPECT_EQ(got.Items(i).Address(), want.Items(i).Address()) << "address " << i;
    }
}

void Check(const RoundTrip& c) {
    SCOPED_TRACE(c.name);
    TmsMessage sent;
    sent.Sender().SetName("Ann Lee");
    sent.Sender().SetAddress("ann@alpha.test");
    sent.Recipients().AddAddress("bob@beta.test", "Bob");
    sent.SetSubject("Report");
    c.build(sent);

    TMemoryStream wire;
    sent.SaveToStream(wire);
    TmsMessage got;
    wire.SetPosition(0);
    got.LoadFromStream(wire);
    SCOPED_TRACE("wire:\n" + wire.Data().substr(0, 4000));

    EXPECT_EQ(got.Sender().Name(), sent.Sender().Name());
    EXPECT_EQ(got.Sender().Address(), sent.Sender().Address());
    ExpectSameAddresses(got.Recipients(), sent.Recipients());
    ExpectSameAddresses(got.CC(), sent.CC());
    EXPECT_EQ(got.BCC().Count(), 0) << "Bcc is never written";
    EXPECT_EQ(got.Subject(), sent.Subject());
    EXPECT_EQ(got.Priority(), sent.Priority());
    EXPECT_EQ(got.ReturnReceipt(), sent.ReturnReceipt());
    EXPECT_EQ(got.Encoding(), c.encoding);
    EXPECT_EQ(got.Body(), c.body.value_or(sent.Body()));
    if (!c.contentType.empty()) {
        EXPECT_EQ(got.ContentType(), c.contentType);
    }
    if (c.contentType == "text/html") {
        std::string html;
        for (std::size_t i = 0; i < sent.Body().size(); ++i) html += (i ? "\n" : "") + sent.Body()[i];
        EXPECT_EQ(got.HtmlBody(), html);
    }

    std::vector<Att> want;
    if (c.atts) {
        want = *c.atts;
    } else {
        for (int i = 0; i < sent.Attachments().Count(); ++i) {
            const TmsAttItem& a = sent.Attachments().Items(i);
            // Names are written without their folder.
            std::string name = a.FileName().substr(a.FileName().find_last_of('/') + 1);
            want.push_back({name, a.ContentType(), a.Content().Data()});
        }
    }
    ASSERT_EQ(got.Attachments().Count(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        const TmsAttItem& a = got.Attachments().Items(static_cast<int>(i));
        EXPECT_EQ(a.FileName(), want[i].name) << "attachment " << i;
        EXPECT_EQ(a.ContentType(), want[i].type) << "attachment " << i;
        EXPECT_EQ(a.Content().Data(), want[i].bytes) << "attachment " << i;
    }
}

TEST_F(RoundTripTest, HeaderFields) {
    const RoundTrip cases[] = {
        {"plain sender, no subject",
         [](TmsMessage& m) {
             m.SetSubject("");
             m.SetBody({"x"});
         }},
        {"non-ASCII display names and a long subject become encoded words",
         [](TmsMessage& m) {
             m.Sender().SetName("J\xC3\xBCrgen Gro\xC3\x9F");
             m.Recipients().Items(0).SetName(
                 "Zo\xC3\xAB M\xC3\xBCller-L\xC3\xBC"
                 "denscheidt");
             m.SetSubject(
                 "Gr\xC3\xBC\xC3\x9F"
                 "e aus K\xC3\xB6ln \xE2\x80\x93 ein langer Betreff mit vielen W\xC3\xB6rtern, "
                 "der gefaltet werden muss, \xE2\x82\xAC 5");
             m.SetBody({"x"});
         }},
        {"names with a dot are quoted and come back without the quotes",
         [](TmsMessage& m) {
             m.Sender().SetName("A. Lee");
             m.Recipients().Items(0).SetName("Bob B. Brown Jr.");
             m.SetBody({"x"});
         }},
        {"three To addresses, two Cc, Bcc never written",
         [](TmsMessage& m) {
             m.Recipients().AddAddress("carl@gamma.test", "Carl");
             m.Recipients().AddAddress("dora@delta.test", "");
             m.CC().AddAddress("eve@eps.test", "Eve E.");
             m.CC().AddAddress("fay@zeta.test", "");
             m.BCC().AddAddress("hidden@eta.test", "Hidden");
             m.SetBody({"x"});
         }},
        {"low priority",
         [](TmsMessage& m) {
             m.SetPriority(ptLow);
             m.SetBody({"x"});
         }},
        {"high priority and return receipt",
         [](TmsMessage& m) {
             m.SetPriority(ptHigh);
             m.SetReturnReceipt(true);
             m.SetBody({"x"});
         }},
    };
    for (const auto& c : cases) Check(c);
}

TEST_F(RoundTripTest, Bodies) {
    const std::string long300 = std::string(150, 'a') + " " + std::string(149, 'b');
    const RoundTrip cases[] = {
        {"plain ASCII body, 7 bit",
         [](TmsMessage& m) {
             m.SetBody({"Hi Bob,", "", "  indented", "the figures.", ""});
         },
         std::nullopt, std::nullopt, "text/plain"},
        {"no body at all", [](TmsMessage&) {}, std::nullopt, std::nullopt, "text/plain"},
        {"a line of 300 characters goes quoted-printable and comes back whole",
         [&](TmsMessage& m) {
             m.SetBody({"short", long300, "=3D is not an escape here"});
         }},
        {"ISO-8859-1 body",
         [](TmsMessage& m) {
             m.SetCharSet(csISO8859);
             m.SetBody(
                 {"Gr\xC3\xBC\xC3\x9F"
                  "e aus K\xC3\xB6ln",
                  "1+1=2", ""});
         }},
        {"UTF-8 body falls back to utf-8 quoted-printable",
         [](TmsMessage& m) {
             m.SetBody({"\xCE\xA9mega", "caf\xC3\xA9 \xE2\x82\xAC 5"});
         }},
        {"trailing blanks in a 7 bit body",
         [](TmsMessage& m) {
             m.SetBody({"end  ", "tab\t", " "});
         }},
        {"trailing blanks in a quoted-printable body",
         [&](TmsMessage& m) {
             m.SetCharSet(csISO8859);
             m.SetBody({"caf\xC3\xA9  ", long300 + " ", "x\t"});
         }},
        {"dot lines",
         [](TmsMessage& m) {
             m.SetBody({".", ".hidden", "..two", "a.b", "."});
         }},
        {"dot lines in a quoted-printable body",
         [](TmsMessage& m) {
             m.SetCharSet(csISO8859);
             m.SetBody({".", "\xC3\xA9t\xC3\xA9", ".\xC3\xA9"});
         }},
        {"lines that start with \"From \" stay as they are",
         [](TmsMessage& m) {
             m.SetBody({"From here on", ">From there", "From"});
         }},
        // A CR, an LF or a CR LF inside a body line is a line break on the wire.
        {"bare CR and LF inside body lines become line breaks",
         [](TmsMessage& m) {
             m.SetBody({"a\rb\nc\r\nd", "e"});
         },
         Lines{"a", "b", "c", "d", "e"}},
        {"HTML body",
         [](TmsMessage& m) {
             m.SetContentType("text/html");
             m.SetBody({"<p>caf\xC3\xA9</p>", ".<b>x</b>"});
         },
         // Read back, the body is the text made from the HTML; HtmlBody holds the HTML.
         Lines{"caf\xC3\xA9", "", ".x"}, std::nullopt, "text/html"},
    };
    for (const auto& c : cases) Check(c);
}

TEST_F(RoundTripTest, SingleAttachment) {
    // Around the 57-byte Base64 line: empty, short, one byte less, exact, one more, two lines.
    for (std::size_t n : {0u, 1u, 56u, 57u, 58u, 114u, 1000u}) {
        std::string label = "binary attachment of " + std::to_string(n) + " bytes";
        Check({label.c_str(), [n](TmsMessage& m) { Attach(m, "/home/ann/report.pdf", Bytes(n)); },
               std::nullopt, std::vector<Att>{{"report.pdf", "application/pdf", Bytes(n)}}});
    }
    const RoundTrip cases[] = {
        {"text attachment, quoted-printable",
         [](TmsMessage& m) {
             Attach(m, "notes.txt", "line one\r\n.dot line\r\n\r\ncaf\xC3\xA9 = 1\r\n");
         }},
        {"empty text attachment", [](TmsMessage& m) { Attach(m, "empty.txt", ""); }},
    };
    for (const auto& c : cases) Check(c);
}

TEST_F(RoundTripTest, SeveralParts) {
    const std::string bin = Bytes(300);
    const RoundTrip cases[] = {
        {"body and three attachments",
         [&](TmsMessage& m) {
             m.SetBody({"Here are the files.", "", "Ann"});
             Attach(m, "a/report.pdf", bin);
             Attach(m, "notes.txt", "first\r\n.second\r\nthird\r\n");
             Attach(m, "pic.png", Bytes(57));
         },
         std::nullopt, std::nullopt, "multipart/mixed"},
        {"attachments without a body",
         [&](TmsMessage& m) {
             Attach(m, "one.pdf", bin);
             Attach(m, "two.bin", "");
         },
         std::nullopt, std::nullopt, "multipart/mixed"},
        {"body ending in an empty line, then a file",
         [&](TmsMessage& m) {
             m.SetBody({"text", ""});
             Attach(m, "one.pdf", bin);
         }},
        {"7 bit attachment with dot lines",
         [](TmsMessage& m) {
             m.SetBody({"forwarded"});
             Attach(m, "fwd.eml", "Subject: old\r\n\r\n.\r\n..x\r\nend\r\n");
         }},
        // 7 bit content is lines: the last one comes back with its line end.
        {"7 bit attachment without a final line end",
         [](TmsMessage& m) {
             m.SetBody({"forwarded"});
             Attach(m, "fwd.eml", "Subject: old\r\n\r\nlast");
             Attach(m, "b.pdf", "%PDF");
         },
         std::nullopt,
         std::vector<Att>{{"fwd.eml", "message/rfc822", "Subject: old\r\n\r\nlast\r\n"},
                          {"b.pdf", "application/pdf", "%PDF"}}},
        // Quoted-printable text is written as lines too (no closing soft break), so the
        // last line also comes back with a line end.
        {"text attachment without a final line end, then another",
         [](TmsMessage& m) {
             m.SetBody({"x"});
             Attach(m, "a.txt", "no line end");
             Attach(m, "b.txt", "two\r\n\r\n");
         },
         std::nullopt,
         std::vector<Att>{{"a.txt", "text/plain", "no line end\r\n"},
                          {"b.txt", "text/plain", "two\r\n\r\n"}}},
        {"non-ASCII attachment name",
         [&](TmsMessage& m) {
             m.SetBody({"x"});
             Attach(m,
                    "Bericht \xC3\xBC"
                    "ber K\xC3\xB6ln.pdf",
                    bin);
         }},
        // The decoder takes the type from the file name (the file type table), as for
        // any received attachment: a type the table does not give is not kept.
        {"a content type the table does not give comes back from the table",
         [&](TmsMessage& m) {
             m.SetBody({"x"});
             Attach(m, "data.bin", bin, aeBase64, "application/x-custom");
         },
         std::nullopt, std::vector<Att>{{"data.bin", "application/octet-stream", bin}}},
        // Alternative parts are written without names; the decoder names them "_alt."
        // and the number of attachments before them, which is how they are made here.
        {"body, an _alt. part and a file: nested alternative",
         [&](TmsMessage& m) {
             m.SetBody({"plain"});
             Attach(m, "_alt.0", "<p>plain</p>\r\n", aeQuotedPrintable, "text/html");
             Attach(m, "report.pdf", bin);
         },
         std::nullopt, std::nullopt, "multipart/mixed"},
        {"all parts _alt.: top-level alternative",
         [](TmsMessage& m) {
             m.SetBody({"plain"});
             Attach(m, "_alt.0", "<p>plain</p>\r\n", aeQuotedPrintable, "text/html");
         },
         std::nullopt, std::nullopt, "multipart/alternative"},
    };
    for (const auto& c : cases) Check(c);
}

TEST_F(RoundTripTest, UUEncoding) {
    // 45-byte pieces: a short last piece, a multiple of 45, and 14 bytes, whose length
    // character is "." (the line gets stuffed on the wire).
    const RoundTrip cases[] = {
        // The blank line the encoder puts before each "begin" line is text before the
        // file, so the body comes back with one more, empty, line.
        {"UU body and three files",
         [](TmsMessage& m) {
             m.SetEncoding(meUU);
             m.SetBody({"see the files", ".end"});
             Attach(m, "a.bin", Bytes(100));
             Attach(m, "b.pdf", Bytes(90));
             Attach(m, "c.bin", Bytes(14));
         },
         Lines{"see the files", ".end", ""}, std::nullopt, "", meUU},
    };
    for (const auto& c : cases) Check(c);
}

}  // namespace
}  // namespace zp
