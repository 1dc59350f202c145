/*
 * Tests the way of a mailto link from the command line into a new message. HandOffText cuts the
 * link's text out of the program's arguments, AddParamAddresses decodes it, appends the addresses
 * to the To, Cc and Bcc lists and returns the subject and body, and TakeParamStr fetches a text
 * left in the settings and clears it. The first two are driven by tables of inputs and expected
 * results.
 */
#include "addresses/mailto.h"

#include <gtest/gtest.h>

namespace zp {
namespace {

TEST(Mailto, HandOffTextFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // Arguments are joined with a blank, so a link that was split at "Hi There" comes out whole.
    // No link and a link with nothing after "mailto:" both give an empty text.
    const Case cases[] = {
        // Only "mailto:" is found ignoring case; the rest keeps its case.
        {{"/mailurl:mailto:John.Smith@Example.ORG"}, "John.Smith@Example.ORG"},
        {{"/mailurl:MAILTO:a@b.c?Subject=Hi", "There"}, "a@b.c?Subject=Hi There"},
        {{"MailTo:x@y.z"}, "x@y.z"},
        {{"/mailurl:http://x"}, ""},
        {{}, ""},
        {{"mailto:"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HandOffText(c.args), c.text);
}

TEST(Mailto, AddressesSubjectAndBody) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* text;
        // The addresses each list should gain, without the row that To already holds.
        V to, cc, bcc;
        bool taken;  // false: nothing changes, not even the subject
        const char* subject;
        const char* body;
    };
    // The text is split at "?", "&" and "," before percent sequences are decoded, so "%2C" stays
    // inside one address. Encoded CR LF becomes one "\n" in the body, but in the subject each of
    // the two turns into a blank, which keeps it on one line: "Hi%0D%0ABcc:" gives "Hi  Bcc:".
    // "%25" gives "%", while "%zz" and "%4" are no valid sequences and stay. The byte FF is not
    // valid UTF-8 and becomes U+FFFD, written here as EF BF BD.
    const Case cases[] = {
        {"one address, case kept",
         "John.Smith@Example.ORG",
         {"John.Smith@Example.ORG"},
         {},
         {},
         true,
         "",
         ""},
        {"two addresses and an encoded subject",
         "a@x.org,b@y.org?subject=Hello%20There",
         {"a@x.org", "b@y.org"},
         {},
         {},
         true,
         "Hello There",
         ""},
        {"the issue's example",
         "Bob@x.test?subject=Meeting%20Notes",
         {"Bob@x.test"},
         {},
         {},
         true,
         "Meeting Notes",
         ""},
        {"only a query", "?subject=hello", {}, {}, {}, false, "", ""},
        {"cc goes to the Cc list",
         "a@x.org?cc=b@y.org",
         {"a@x.org"},
         {"b@y.org"},
         {},
         true,
         "",
         ""},
        {"only cc and bcc fields count as addresses",
         "?CC=c@x.org&Bcc=d@x.org,e@x.org&subject=S",
         {},
         {"c@x.org"},
         {"d@x.org", "e@x.org"},
         true,
         "S",
         ""},
        {"to field after the address part",
         "a@x.org?to=b@x.org",
         {"a@x.org", "b@x.org"},
         {},
         {},
         true,
         "",
         ""},
        {"body with encoded line breaks",
         "a@x.org?body=Line%201%0D%0ALine%202",
         {"a@x.org"},
         {},
         {},
         true,
         "",
         "Line 1\nLine 2"},
        {"percent-encoded UTF-8",
         "j%C3%BCrgen@x.de?subject=Gr%C3%BC%C3%9Fe%20%E2%82%AC",
         {"jürgen@x.de"},
         {},
         {},
         true,
         "Grüße €",
         ""},
        {"encoded comma stays in one address",
         "%22Doe%2C%20J%22%20%3Cj@x.org%3E,k@x.org",
         {"\"Doe, J\" <j@x.org>", "k@x.org"},
         {},
         {},
         true,
         "",
         ""},
        {"line break in the subject becomes a blank",
         "a@x.org?subject=Hi%0D%0ABcc:%20e@v.test",
         {"a@x.org"},
         {},
         {},
         true,
         "Hi  Bcc: e@v.test",
         ""},
        {"first subject wins, unknown fields ignored",
         "a@x.org?subject=One&in-reply-to=%3Cm@x%3E&subject=Two",
         {"a@x.org"},
         {},
         {},
         true,
         "One",
         ""},
        {"blanks and empty items",
         " a@x.org , ,  b@y.org ,",
         {"a@x.org", "b@y.org"},
         {},
         {},
         true,
         "",
         ""},
        {"bad percent sequences stay",
         "a@x.org?subject=100%25%20sure%zz%4",
         {"a@x.org"},
         {},
         {},
         true,
         "100% sure%zz%4",
         ""},
        {"invalid UTF-8 after decoding",
         "a@x.org?subject=%FF",
         {"a@x.org"},
         {},
         {},
         true,
         "\xEF\xBF\xBD",
         ""},
        {"plus is not a blank",
         "a+tag@x.org?subject=a+b",
         {"a+tag@x.org"},
         {},
         {},
         true,
         "a+b",
         ""},
        {"empty", "", {}, {}, {}, false, "", ""},
    };
    auto rows = [](const V& addresses) {
        V r;
        for (const auto& a : addresses) r.push_back(a + "|" + a);
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecipientList to, cc, bcc;
        // A row from before shows that addresses are appended, and that a text without any leaves
        // the list as it was.
        to.Append("old@x.org|old@x.org");
        auto r = AddParamAddresses(c.text, to, cc, bcc);
        // A wrong result here ends the whole test, including the cases still to come, while the
        // EXPECT checks below let it go on.
        ASSERT_EQ(r.has_value(), c.taken);
        V expectTo = rows(c.to);
        expectTo.insert(expectTo.begin(), "old@x.org|old@x.org");
        EXPECT_EQ(to.Texts(), expectTo);
        EXPECT_EQ(cc.Texts(), rows(c.cc));
        EXPECT_EQ(bcc.Texts(), rows(c.bcc));
        // Without an address in the text there is no result, so "?subject=hello" loses its subject
        // as well.
        if (r) {
            EXPECT_EQ(r->Subject, c.subject);
            EXPECT_EQ(r->Body, c.body);
        }
    }
}

TEST(Mailto, TakeParamStrClearsThePendingText) {
    TMemorySettingsBackend backend;
    TRegIni ini(backend);
    // An empty setting counts as nothing pending and gives nullopt, not an empty string.
    EXPECT_EQ(TakeParamStr(ini), std::nullopt);
    ini.SetLastParamStr("a@x.org");
    EXPECT_EQ(TakeParamStr(ini), "a@x.org");
    // Taking the text clears the setting, so the same link cannot be handled twice; the second
    // take finds nothing.
    EXPECT_EQ(ini.LastParamStr(), "");
    EXPECT_EQ(TakeParamStr(ini), std::nullopt);
}

}  // namespace
}  // namespace zp
