/*
 * Checks, each test in its own temporary folder, that a write replaces its target or throws
 * EFileError and leaves what stood there, with leftovers found by counting folder entries, and
 * that text lines survive writing and reading.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tempdir.h"

namespace zp {
namespace {

// Counts names starting with a dot too, and a subfolder as one entry, without descending into it.
std::size_t EntriesIn(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    auto target = dir / "ZelvaAdr.Adr";
    AtomicWriteFile(target, "old", TFileAccess::Shared);
    chmod(target.c_str(), 0640);
    AtomicWriteFile(target, "new contents", TFileAccess::Shared);
    EXPECT_EQ(test::ReadFile(target), "new contents");
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the mode of the replaced file is kept
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
    test::TempDir dir;
    EXPECT_THROW(AtomicWriteFile(dir / "missing" / "x.txt", "data"), EFileError);
    // A directory in the way of the rename: the write fails and nothing is left behind.
    std::filesystem::create_directory(dir / "busy");
    // The inner folder shows that "busy" itself survived, not an empty folder made anew.
    std::filesystem::create_directory(dir / "busy" / "inner");
    EXPECT_THROW(AtomicWriteFile(dir / "busy", "data"), EFileError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "busy" / "inner"));
    // The one entry is "busy", so the first failed write did not create "missing" either.
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicFile, TextLinesEndInCrLfAndReadBackEitherWay) {
    test::TempDir dir;
    WriteTextLines(dir / "a.txt", {"one", "", "three"});
    EXPECT_EQ(test::ReadFile(dir / "a.txt"), "one\r\n\r\nthree\r\n");
    EXPECT_EQ(ReadTextLines(dir / "a.txt"), (std::vector<std::string>{"one", "", "three"}));

    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    // A line end closes a line and opens none: "a\nb\n" gives two lines, "\r\n" one empty line, ""
    // none. A CR without LF stays in the text.
    const Case cases[] = {
        {"", {}},       {"a", {"a"}},         {"a\nb\n", {"a", "b"}}, {"a\r\nb", {"a", "b"}},
        {"\r\n", {""}}, {"a\rb\n", {"a\rb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitTextLines(c.text), c.lines) << c.text;
    EXPECT_THROW(ReadTextLines(dir / "none.txt"), EFileError);
}

}  // namespace
}  // namespace zp
