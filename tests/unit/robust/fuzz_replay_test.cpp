// Replays every fuzz seed and every input that ever broke a fuzz target (fuzz/corpus/<target>/)
// through the same bodies the libFuzzer executables run, so a fault once fixed stays fixed in
// the normal test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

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
    {"smtp", fuzz::SmtpClient},        {"tls", fuzz::TlsHandshake},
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

// The SMTP seeds whose replies are split per command get through the whole dialogue: the peer
// answers each command as a server does, so the fuzzer starts from a delivered message rather
// than from a session that stops at the first reply sent ahead of its command.
TEST(FuzzCorpus, SmtpSeedsSplitPerCommandDeliverTheMessage) {
    for (const char* seed : {"per-command-accepted", "per-command-starttls-fails-then-clear"}) {
        SCOPED_TRACE(seed);
        const std::string bytes = test::ReadFile(kCorpus / "smtp" / seed);
        EXPECT_TRUE(fuzz::SmtpDialogue(bytes));
        // Handed out all at once, the replies come before their commands and end the session.
        std::string whole = bytes;
        std::erase(whole, fuzz::kReplySeparator);
        EXPECT_FALSE(fuzz::SmtpDialogue(whole));
    }
    EXPECT_FALSE(fuzz::SmtpDialogue(test::ReadFile(kCorpus / "smtp" / "per-command-size-limit")));
}

// The TLS seeds: honest handshakes complete (cut into 7-byte pieces too), a certificate for
// another name is refused unless pinned, and altered records or raw bytes complete nothing.
TEST(FuzzCorpus, TlsSeedsEndAsTheirNamesSay) {
    const std::pair<const char*, bool> seeds[] = {
        {"honest-tls13-verified", true}, {"honest-tls12-small-chunks", true},
        {"wrong-name-refused", false},   {"wrong-name-pinned", true},
        {"tampered-server-hello", false}, {"tampered-first-reply", true},
        {"raw-alert", false},
    };
    for (const auto& [seed, done] : seeds) {
        SCOPED_TRACE(seed);
        EXPECT_EQ(fuzz::TlsDialogue(test::ReadFile(kCorpus / "tls" / seed)), done);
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
