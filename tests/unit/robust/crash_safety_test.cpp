// SIGKILL at random points while the data files are written: afterwards each file holds one
// whole version, the one before or the one being written, never a mix, a truncated or an
// empty file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "addresses/AddressBook.h"
#include "check/PopAccounts.h"
#include "check/mspop3.h"
#include "kill_points.h"
#include "script_server.h"
#include "send/SendAccounts.h"
#include "store/msgstore.h"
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

// A message of `size` bytes whose text tells its number, as the server sends it after "+OK"
// (CR LF lines, then the line ".").
std::string MessageText(int n, std::size_t size) {
    std::string text = "Subject: message " + std::to_string(n) + "\r\n\r\n";
    while (text.size() < size) text += "line of message " + std::to_string(n) + "\r\n";
    return text + ".\r\n";
}

TmsRemoteInfoItem Item(const std::string& uidl) {
    TmsRemoteInfoItem item;
    item.UIDL = uidl;
    item.Headers = {"Subject: " + uidl};
    return item;
}

// What a program finds in the account folder after a restart: the index names a prefix of the
// messages stored one after another (m0, m1, ...), every indexed file is whole, and every
// message file on disk is whole (one written just before its index line may be unindexed).
void CheckStore(const fs::path& base, const std::map<std::string, std::string>& expected,
                std::size_t& indexed) {
    TMessageStore store(base);
    const auto index = store.LoadIndex("Box");
    indexed = index.size();
    for (std::size_t i = 0; i < index.size(); ++i) {
        ASSERT_EQ(index[i].FileName, "m" + std::to_string(i)) << "the index is not a prefix";
        ASSERT_TRUE(fs::exists(base / "Box" / (index[i].FileName + ".eml")));
    }
    if (!fs::exists(base / "Box")) return;
    std::size_t unindexed = 0;
    for (const auto& e : fs::directory_iterator(base / "Box")) {
        if (e.path().extension() != ".eml") continue;
        const std::string name = e.path().stem().string();
        ASSERT_TRUE(expected.count(name)) << name;
        ASSERT_EQ(test::ReadFile(e.path()), expected.at(name)) << name << " is not whole";
        if (std::stoul(name.substr(1)) >= index.size()) ++unindexed;
    }
    EXPECT_EQ(unindexed, 0u);  // a file the kill left without its line is indexed on restart
}

// SIGKILL exactly between a message file and its index line: the next start indexes the
// message, and storing it again (the server still has it) does not store it twice.
TEST(CrashSafety, KillBetweenMessageFileAndIndexLine) {
    test::TempDir dir;
    TmsRemoteInfoItem item = Item("m1");
    item.Headers.push_back("From: Ann <ann@a.test>");
    const std::string bytes = MessageText(1, 3000);
    TMessageStore(dir.path()).SaveRetrievedMessage("Box", Item("m0"), MessageText(0, 100));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TMessageStore store(dir.path());
        store.BetweenFileAndIndex = [](const std::string&) { ::raise(SIGKILL); };
        store.SaveRetrievedMessage("Box", item, bytes);
        ::_exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(test::ReadFile(dir / "Box/MsgIdx.Idx").find("m1"), std::string::npos);

    TMessageStore restarted(dir.path());
    const auto index = restarted.LoadIndex("Box");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1].FileName, "m1");
    EXPECT_EQ(index[1].Subject, "message 1");
    EXPECT_EQ(restarted.SaveRetrievedMessage("Box", item, bytes), "m1");
    EXPECT_EQ(restarted.LoadIndex("Box").size(), 2u);
    EXPECT_TRUE(restarted.AlreadySavedTest("Box")(item));
}

// SIGKILL while messages and the index are written, one message after another.
TEST(CrashSafety, MessageAndIndexAreWholeAfterSigkill) {
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 400; ++i)
        expected["m" + std::to_string(i)] = MessageText(i, 20000 + 1000 * (i % 7));
    auto save = [&](const fs::path& base, unsigned i) {
        TMessageStore store(base);
        const std::string name = "m" + std::to_string(i % 400);
        store.SaveRetrievedMessage("Box", Item(name), expected.at(name));
    };
    std::chrono::microseconds spread;
    {
        test::TempDir probe;
        auto t0 = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < 3; ++i) save(probe.path(), i);
        spread = std::chrono::duration_cast<std::chrono::microseconds>(
            2 * (std::chrono::steady_clock::now() - t0));
    }
    test::KillPoints kills(4242);
    std::size_t most = 0;
    for (int round = 0; round < kRounds; ++round) {
        test::TempDir dir;
        auto delay = kills.KillDuring([&](unsigned i) { save(dir.path(), i); }, spread);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                     std::to_string(delay.count()) + " us in message " +
                     std::to_string(kills.Steps()));
        std::size_t indexed = 0;
        CheckStore(dir.path(), expected, indexed);
        most = std::max(most, indexed);
    }
    RecordProperty("most messages indexed before a kill", static_cast<int>(most));
}

// SIGKILL during a POP3 transfer (every message retrieved and deleted): whatever the server
// deleted (DELE, then QUIT) is in the store, whole.
TEST(CrashSafety, TransferLosesNoDeletedMessage) {
    constexpr int kMessages = 4;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kMessages; ++i) expected["m" + std::to_string(i)] = MessageText(i, 150000);
    // Pipelined: the four RETRs at once, the four messages stored as one batch and flushed,
    // then their DELEs.
    auto dialogue = [&] {
        std::vector<test::ScriptStep> s = {
            test::Send("+OK ready\r\n"),   test::Expect("USER user"), test::Send("+OK\r\n"),
            test::Expect("PASS secret"),   test::Send("+OK\r\n"),     test::Expect("CAPA"),
            test::Send("+OK\r\nPIPELINING\r\n.\r\n"), test::Expect("STAT"),
            test::Send("+OK 4 600000\r\n"), test::Expect("UIDL"),  test::Expect("LIST")};
        std::string uidls, sizes, messages, deleted;
        for (int i = 0; i < kMessages; ++i) {
            const std::string n = std::to_string(i + 1), m = "m" + std::to_string(i);
            uidls += n + " " + m + "\r\n";
            sizes += n + " 150000\r\n";
            messages += "+OK\r\n" + expected.at(m);
            deleted += "+OK\r\n";
        }
        s.push_back(test::Send("+OK\r\n" + uidls + ".\r\n+OK\r\n" + sizes + ".\r\n"));
        for (int i = 0; i < kMessages; ++i) s.push_back(test::Expect("RETR " + std::to_string(i + 1)));
        s.push_back(test::Send(messages));
        for (int i = 0; i < kMessages; ++i) s.push_back(test::Expect("DELE " + std::to_string(i + 1)));
        s.push_back(test::Send(deleted));
        s.push_back(test::Expect("QUIT"));
        s.push_back(test::Send("+OK bye\r\n"));
        return s;
    };
    auto transfer = [&](const fs::path& base, const std::string& server) {
        TMessageStore store(base);
        TmsRemotePOP pop;
        pop.Server = server;
        pop.UserName = "user";
        pop.Password = "secret";
        pop.SetTimeOut(10);
        for (int i = 0; i < kMessages; ++i) {
            pop.RemoteInfo.Add(std::make_unique<TmsRemoteInfoItem>(Item("m" + std::to_string(i))));
            pop.MarkForRetrieve(i);
            pop.MarkForDelete(i);
        }
        pop.OnUserMessageSave = [&](TagSocket&, int num, TMemoryStream& contents) {
            store.SaveRetrievedMessage("Box", pop.RemoteInfo.Items(num), contents.Data(),
                                       TStoreSync::Batch);
        };
        pop.OnFlushSaved = [&](TagSocket&) { store.FlushSaved(); };
        pop.TransferData();
    };

    std::chrono::microseconds spread;
    {
        test::TempDir probe;
        test::ScriptServer server(dialogue());
        auto t0 = std::chrono::steady_clock::now();
        transfer(probe.path(), server.Address());
        spread = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - t0) *
                 3 / 2;
        server.Wait();
        ASSERT_TRUE(server.Ok()) << server.Report();
    }

    test::KillPoints kills(1939);
    int committed = 0;
    for (int round = 0; round < kRounds; ++round) {
        test::TempDir dir;
        test::ScriptServer server(dialogue());
        auto delay = kills.KillDuring(
            [&](unsigned i) {
                if (i == 0) transfer(dir.path(), server.Address());
                ::pause();  // done: wait for the kill
            },
            spread);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                     std::to_string(delay.count()) + " us");
        server.Wait();
        std::set<std::string> deleted;
        bool quit = false;
        for (const auto& l : server.Lines()) {
            if (l.rfind("DELE ", 0) == 0)
                deleted.insert("m" + std::to_string(std::stoi(l.substr(5)) - 1));
            quit |= l == "QUIT";
        }
        std::size_t indexed = 0;
        CheckStore(dir.path(), expected, indexed);
        if (!quit) continue;  // RFC 1939: without QUIT the server deletes nothing
        ++committed;
        TMessageStore store(dir.path());
        std::set<std::string> inIndex;
        for (const auto& m : store.LoadIndex("Box")) inIndex.insert(m.FileName);
        for (const auto& m : deleted) EXPECT_TRUE(inIndex.count(m)) << m << " deleted, not stored";
    }
    RecordProperty("transfers that reached QUIT", committed);
}

}  // namespace
}  // namespace zp
