// Replays every fuzz seed and every input that ever broke a fuzz target (fuzz/corpus/<target>/)
// through the same bodies the libFuzzer executables run, so a fault once fixed stays fixed in
// the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz_bodies.h"
#include "tempdir.h"

namespace zp {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(ZP_TEST_DATA).parent_path().parent_path() / "fuzz" / "corpus";

struct Target {
    const char* dir;
    void (*body)(std::string_view);
};
const Target kTargets[] = {
    {"dns", fuzz::DnsResponse},        {"headers", fuzz::HeaderFunctions},
    {"codecs", fuzz::Codecs},          {"session", fuzz::SessionReplies},
    {"decoder", fuzz::MessageDecoder}, {"pop3", fuzz::Pop3Client},
    {"smtp", fuzz::SmtpClient},
};

void (*BodyOf(std::string_view dir))(std::string_view) {
    for (const auto& t : kTargets)
        if (dir == t.dir) return t.body;
    return nullptr;
}

TEST(FuzzCorpus, EveryFileReplaysCleanly) {
    for (const auto& t : kTargets) {
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(kCorpus / t.dir)) {
            SCOPED_TRACE(entry.path().string());
            const std::string bytes = test::ReadFile(entry.path());
            EXPECT_NO_THROW(t.body(bytes));
            ++files;
        }
        EXPECT_GT(files, 0u) << "no seeds for " << t.dir;
    }
}

// Every input a fuzz run found, with the fault it exposed (fixed since). The files must stay.
struct Finding {
    const char* target;
    const char* file;
    const char* fault;
};
const Finding kFindings[] = {
    {"dns", "finding-name-over-255-octets-by-pointers",
     "backward pointers re-read labels into a name of more than 255 octets (RFC 1035 2.3.4)"},
    {"pop3", "finding-stat-count-with-zero-bytes",
     "a STAT count holding zero bytes cut the conversion error's text at the first of them"},
};

TEST(FuzzFindings, EachFindingIsKeptAndPasses) {
    for (const auto& f : kFindings) {
        SCOPED_TRACE(std::string(f.file) + ": " + f.fault);
        const fs::path path = kCorpus / f.target / f.file;
        ASSERT_TRUE(fs::exists(path));
        EXPECT_NO_THROW(BodyOf(f.target)(test::ReadFile(path)));
    }
}

}  // namespace
}  // namespace zp
