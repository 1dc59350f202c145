/*
 * Splits lines at kDelimiterByte, reads single fields by number and joins fields back into a line.
 * The hard part is that the byte B1 can also end a UTF-8 character, where it must stay inside the
 * field. A trailing empty field is lost in a split, so the round trip has to allow for it.
 */
#include "util/delimited_line.h"

#include <gtest/gtest.h>

namespace zp {
namespace {

const std::string S(1, kDelimiterByte);

TEST(DelimitedLine, FieldsBetweenSeparators) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> fields;
    };
    // A final separator adds no empty field, so S alone gives one field and an empty line none. In
    // the Latin-1 case E9 could lead a three-byte character, but z can't continue it, so the
    // separator still counts.
    const Case cases[] = {
        {"five fields",
         "Work" + S + "pop.x.org" + S + "joe" + S + S + "TRUE",
         {"Work", "pop.x.org", "joe", "", "TRUE"}},
        {"trailing separator", "a" + S + "b" + S, {"a", "b"}},
        {"three fields", "a" + S + "b" + S + "c", {"a", "b", "c"}},
        {"empty line", "", {}},
        {"only a separator", S, {""}},
        {"n with tilde is not a separator", "A\xC3\xB1o" + S + "x", {"A\xC3\xB1o", "x"}},
        {"tilde n right before a separator", "\xC3\xB1" + S + "\xC3\xB1", {"\xC3\xB1", "\xC3\xB1"}},
        {"four-byte character holding B1", "\xF0\x9F\x82\xB1" + S + "y", {"\xF0\x9F\x82\xB1", "y"}},
        {"lone B1 after an ASCII byte", "a" + S + S + "b", {"a", "", "b"}},
        {"Latin-1 text stays a separator", "\xE9" + S + "z", {"\xE9", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitDelimitedLine(c.line), c.fields);
    }
}

// Field numbers start at 1; 0 and numbers past the end give an empty string.
TEST(DelimitedLine, MissingFieldReadsAsEmpty) {
    std::string line = "a" + S + "b" + S + "c";
    EXPECT_EQ(DelimitedField(line, 1), "a");
    EXPECT_EQ(DelimitedField(line, 3), "c");
    EXPECT_EQ(DelimitedField(line, 4), "");
    EXPECT_EQ(DelimitedField(line, 5), "");
    EXPECT_EQ(DelimitedField(line, 0), "");
}

TEST(DelimitedLine, Utf8FieldsRoundTrip) {
    const std::vector<std::vector<std::string>> cases = {
        {"Año", "señor", "\xC2\xB1", "", "FALSE"},
        {"", "", ""},
        {"日本語", "ñ"},
    };
    for (const auto& fields : cases) {
        std::string line = JoinDelimitedLine(fields);
        auto back = SplitDelimitedLine(line);
        // Three empty fields join to two separators, which split into two fields; resize adds the
        // third.
        back.resize(fields.size());  // trailing empty fields read as missing
        EXPECT_EQ(back, fields) << line;
    }
    EXPECT_EQ(JoinDelimitedLine({"a", "b"}), "a" + S + "b");
}

}  // namespace
}  // namespace zp
