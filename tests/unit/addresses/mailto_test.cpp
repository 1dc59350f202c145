#include "addresses/mailto.h"

#include <gtest/gtest.h>

namespace zp {
namespace {

TEST(Mailto, HandOffTextFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const Case cases[] = {
        {{"/mailurl:mailto:John.Smith@Example.ORG"}, "john.smith@example.org"},
        {{"/mailurl:MAILTO:a@b.c?Subject=Hi", "There"}, "a@b.c?subject=hi there"},
        {{"/mailurl:http://x"}, ""},
        {{}, ""},
        {{"mailto:"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HandOffText(c.args), c.text);
}

TEST(Mailto, AddressesAndSubject) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> rows;
        std::optional<std::string> subject;  // nothing: no change at all
    };
    const Case cases[] = {
        {"one address",
         "john.smith@example.org",
         {"john.smith@example.org|john.smith@example.org"},
         ""},
        {"two addresses and a subject",
         "a@x.org,b@y.org?subject=hello%20there",
         {"a@x.org|a@x.org", "b@y.org|b@y.org"},
         "hello%20there"},
        {"only a query", "?subject=hello", {}, std::nullopt},
        {"cc stays in the subject", "a@x.org?cc=b@y.org", {"a@x.org|a@x.org"}, "cc=b@y.org"},
        {"subject without a question mark", "a@x.orgsubject= hi ", {"a@x.org|a@x.org"}, "hi"},
        // The last address keeps its leading blanks.
        {"blanks and empty items",
         " a@x.org , ,  b@y.org ",
         {"a@x.org |a@x.org ", "  b@y.org|  b@y.org"},
         ""},
        {"trailing comma", "a@x.org,", {"a@x.org|a@x.org"}, ""},
        {"empty", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecipientList to;
        auto subject = AddParamAddresses(c.text, to);
        EXPECT_EQ(to.Texts(), c.rows);
        EXPECT_EQ(subject, c.subject);
    }
}

TEST(Mailto, TakeParamStrClearsThePendingText) {
    TMemorySettingsBackend backend;
    TRegIni ini(backend);
    EXPECT_EQ(TakeParamStr(ini), std::nullopt);
    ini.SetLastParamStr("a@x.org");
    EXPECT_EQ(TakeParamStr(ini), "a@x.org");
    EXPECT_EQ(ini.LastParamStr(), "");
    EXPECT_EQ(TakeParamStr(ini), std::nullopt);
}

}  // namespace
}  // namespace zp
