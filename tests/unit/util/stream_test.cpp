/*
 * Exercises the memory and file streams through writes, seeks, bounded copies and reads up to the
 * end.
 */
#include "util/stream.h"

#include <gtest/gtest.h>

#include "tempdir.h"
#include "util/errors.h"

namespace zp {

TEST(MemoryStream, WriteOverAndPastTheEndReadBack) {
    TMemoryStream s(std::string("hello"));
    s.Seek(3, SeekOrigin::Begin);
    // Writing at 3 replaces "lo" and extends the data to 10 bytes.
    s.Write("LOWORLD");
    EXPECT_EQ(s.Data(), "helLOWORLD");
    s.Seek(12, SeekOrigin::Begin);  // past the end: the gap is zero bytes
    s.Write("!");
    // The explicit length 13 is needed because a plain literal would end at the first zero byte.
    EXPECT_EQ(s.Data(), std::string("helLOWORLD\0\0!", 13));
    s.SetPosition(0);
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "helL");
    EXPECT_EQ(s.ReadRest(), std::string("OWORLD\0\0!", 9));
    EXPECT_EQ(s.Read(buf, 4), 0u);
}

TEST(FileStream, CreateCopyAndMissingFile) {
    test::TempDir dir;
    {
        TFileStream f((dir / "a").string(), TFileStream::Mode::Create);
        TMemoryStream src(std::string(200000, 'x'));
        EXPECT_EQ(f.CopyFrom(src, 150000), 150000);
        EXPECT_EQ(f.Size(), 150000);
        // Shrinking the file keeps its first 10 bytes; the position is then set to 0 so that
        // ReadRest returns all of them.
        f.SetSize(10);
        f.SetPosition(0);
        EXPECT_EQ(f.ReadRest(), std::string(10, 'x'));
    }
    EXPECT_THROW(TFileStream((dir / "missing").string(), TFileStream::Mode::Read), Exception);
}

}  // namespace zp
