#include "net/dotdata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zp;
using TStep = TDotDataReader::TStep;

namespace {

struct TFed {
    std::string data;
    std::string left;  // input bytes the reader left (after the terminating line)
    TStep last = TStep::More;
    bool cut = false;
};

// Feeds `pieces` one Take each, as blocks arriving from a peer, until the reader ends.
TFed Feed(const std::vector<std::string>& pieces, std::size_t limit,
          std::size_t keep = TDotDataReader::kKeepAll, std::string prefix = {}) {
    TFed out;
    out.data = std::move(prefix);
    TDotDataReader reader(out.data, limit, keep);
    for (const std::string& p : pieces) {
        std::string in = p;
        out.last = reader.Take(in);
        out.left = in;
        if (out.last != TStep::More) break;
    }
    out.cut = reader.Cut();
    return out;
}

}  // namespace

TEST(DotDataReader, EndsAtTheTerminatingLineWhereverTheBlocksSplitIt) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string data;
        std::string left;
    };
    const std::vector<Case> cases = {
        {"one block", {"a\r\nb\r\n.\r\nNEXT"}, "a\r\nb\r\n.\r\n", "NEXT"},
        {"split inside the terminator", {"a\r\n", ".", "\r", "\nX"}, "a\r\n.\r\n", "X"},
        {"split before the dot", {"a\r", "\n.\r\n"}, "a\r\n.\r\n", ""},
        {"empty data: the lone terminating line", {".\r\nX"}, ".\r\n", "X"},
        {"a dot-stuffed line is no end", {"..\r\nb\r\n", ".\r\n"}, "..\r\nb\r\n.\r\n", ""},
    };
    for (const Case& c : cases) {
        TFed fed = Feed(c.pieces, 1000);
        EXPECT_EQ(fed.last, TStep::Done) << c.name;
        EXPECT_EQ(fed.data, c.data) << c.name;
        EXPECT_EQ(fed.left, c.left) << c.name;
        EXPECT_FALSE(fed.cut) << c.name;
    }
}

TEST(DotDataReader, KeepsWhatTheStreamHeldBefore) {
    TFed fed = Feed({".\r\n"}, 10, TDotDataReader::kKeepAll, "before");
    EXPECT_EQ(fed.last, TStep::Done);
    EXPECT_EQ(fed.data, "before.\r\n");
}

TEST(DotDataReader, CutKeepsThePrefixAndFindsATerminatorAcrossDroppedBlocks) {
    // Cut in the first block, terminator split over two dropped blocks.
    TFed fed = Feed({"0123456789\r\n", "more\r\n.", "\r\nNEXT"}, 1000, 4);
    EXPECT_EQ(fed.last, TStep::Done);
    EXPECT_EQ(fed.data, "0123");
    EXPECT_EQ(fed.left, "NEXT");
    EXPECT_TRUE(fed.cut);
    // Data that ends within the first block past `keep`.
    fed = Feed({"0123456789\r\n.\r\nX"}, 1000, 4);
    EXPECT_EQ(fed.last, TStep::Done);
    EXPECT_EQ(fed.data, "0123");
    EXPECT_EQ(fed.left, "X");
    EXPECT_TRUE(fed.cut);
    // Shorter than `keep`: nothing cut.
    fed = Feed({"ab\r\n.\r\n"}, 1000, 100);
    EXPECT_EQ(fed.data, "ab\r\n.\r\n");
    EXPECT_FALSE(fed.cut);
}

TEST(DotDataReader, StopsPastTheLimit) {
    TFed fed = Feed({"0123456789", "0123456789"}, 15);
    EXPECT_EQ(fed.last, TStep::TooLarge);
    EXPECT_EQ(fed.data, "012345678901234");
    // When cutting, the dropped bytes count too.
    fed = Feed({"0123456789", "0123456789"}, 15, 4);
    EXPECT_EQ(fed.last, TStep::TooLarge);
    EXPECT_EQ(fed.data, "0123");
    // Exactly at the limit with the terminating line: complete.
    fed = Feed({"ab\r\n.\r\n"}, 7);
    EXPECT_EQ(fed.last, TStep::Done);
}
