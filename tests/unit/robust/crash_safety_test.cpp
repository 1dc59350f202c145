// SIGKILL at random points while the data files are written: afterwards each file holds one
// whole version, the one before or the one being written, never a mix, a truncated or an
// empty file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "addresses/AddressBook.h"
#include "check/PopAccounts.h"
#include "kill_points.h"
#include "send/SendAccounts.h"
#include "tempdir.h"

namespace zp {
namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 30;

// Two versions of a data file (0 and 1): how to write version v, and what a program reading
// the file after a restart sees.
using Seen = std::vector<std::string>;
struct DataFile {
    const char* name;
    std::function<void(const fs::path&, unsigned version)> write;
    std::function<Seen(const fs::path&)> load;
};

// Address book of `n` contacts whose fields carry `tag`, so two versions differ in every row
// and in length.
TAddressBook Book(int n, const std::string& tag) {
    TAddressBook book;
    for (int i = 0; i < n; ++i)
        book.Contacts.Append("Contact " + std::to_string(i) + " " + tag + "|c" + std::to_string(i) +
                             "@" + tag + ".example.test|555-0100||");
    return book;
}

TSendAccounts SendAccounts(int n, const std::string& tag) {
    TSendAccounts a;
    for (int i = 0; i < n; ++i)
        a.AddAccountRow("Account " + std::to_string(i) + tag, "Sender " + tag,
                        "s" + std::to_string(i) + "@" + tag + ".test", i == 0 ? "TRUE" : "FALSE");
    return a;
}

struct NoPrompts : TUserPrompts {
    void Error(const std::string& text) override { ADD_FAILURE() << text; }
    void Information(const std::string&) override {}
    bool Ask(const std::string&) override { return true; }
};

TPopAccounts PopAccounts(int n, const std::string& tag, const fs::path& messages) {
    TPopAccounts a;
    NoPrompts prompts;
    for (int i = 0; i < n; ++i) {
        TPopAccountInput in{"Box " + std::to_string(i) + " " + tag, "pop" + tag + ".test",
                            "user" + std::to_string(i), "secret-" + tag, "secret-" + tag};
        EXPECT_TRUE(a.AddNew(in, messages, prompts).has_value());
    }
    return a;
}

TEST(CrashSafety, DataFilesAreOldOrNewAfterSigkill) {
    test::TempDir dir;
    const TPasswordKey key = NewPasswordKey();
    const TAddressBook books[2] = {Book(3000, "old"), Book(2000, "new")};
    const TSendAccounts sends[2] = {SendAccounts(400, "old"), SendAccounts(300, "new")};
    const TPopAccounts pops[2] = {PopAccounts(120, "old", dir / "Messages"),
                                  PopAccounts(80, "new", dir / "Messages")};

    const DataFile files[] = {
        {kAddressBookFile, [&](const fs::path& p, unsigned v) { books[v].SaveToFile(p); },
         [](const fs::path& p) {
             TAddressBook b;
             b.LoadFromFile(p);
             return b.Contacts.Texts();
         }},
        {kSendAccountsFile, [&](const fs::path& p, unsigned v) { sends[v].SaveToFile(p); },
         [](const fs::path& p) {
             TSendAccounts a;
             a.LoadFromFile(p);
             return a.Rows();
         }},
        {kPopAccountsFile, [&](const fs::path& p, unsigned v) { pops[v].SaveToFile(p, key); },
         [&](const fs::path& p) {
             TPopAccounts a;
             a.LoadFromFile(p, key);
             Seen rows;
             for (const auto& x : a.Accounts())
                 rows.push_back(x.DisplayName + "|" + x.Server + "|" + x.UserName + "|" +
                                x.Password + "|" + (x.IsDefault ? "D" : ""));
             return rows;
         }},
    };

    test::KillPoints kills(20261215);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // What each version reads back as, written undisturbed.
        Seen expected[2];
        for (unsigned v = 0; v < 2; ++v) {
            test::TempDir scratch;
            f.write(scratch / f.name, v);
            expected[v] = f.load(scratch / f.name);
        }
        ASSERT_NE(expected[0], expected[1]);
        auto version = [&](const fs::path& p) {
            Seen s = f.load(p);
            return s == expected[0] ? 0 : s == expected[1] ? 1 : -1;
        };
        const fs::path path = dir / f.name;
        // Kills spread over about three writes of the file: one undisturbed write is timed.
        auto t0 = std::chrono::steady_clock::now();
        f.write(path, 0);
        auto spread = std::chrono::duration_cast<std::chrono::microseconds>(
            3 * (std::chrono::steady_clock::now() - t0));
        ASSERT_EQ(version(path), 0);
        int seen[2] = {0, 0};
        for (int round = 0; round < kRounds; ++round) {
            auto delay = kills.KillDuring([&](unsigned i) { f.write(path, (i + 1) % 2); }, spread);
            SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                         std::to_string(delay.count()) + " us in write " +
                         std::to_string(kills.Steps()));
            ASSERT_GT(fs::file_size(path), 0u);
            int v = version(path);
            ASSERT_NE(v, -1) << "neither the old nor the new version";
            ++seen[v];
        }
        RecordProperty(std::string(f.name) + " old/new",
                       std::to_string(seen[0]) + "/" + std::to_string(seen[1]));
    }
}

}  // namespace
}  // namespace zp
