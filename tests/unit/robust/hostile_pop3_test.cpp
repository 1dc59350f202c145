// Hostile and broken POP3 servers on loopback. Each row bends one step of an otherwise normal
// header phase and transfer (every message marked retrieve and delete) and states the outcome:
// the exception with its message, or success. Whatever happens, the invariants hold:
//   - a message the server deleted (DELE, then QUIT) is in the store, byte for byte;
//   - every stored file is one whole message, and no message is stored twice;
//   - the memory held for a message stays within the session's data limit;
//   - every wait ends within its time-out (virtual time, FakeTime).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/mspop3.h"
#include "fake_time.h"
#include "script_server.h"
#include "store/msgstore.h"
#include "tempdir.h"
#include "util/errors.h"

namespace zp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Close;
using test::Expect;
using test::Reset;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::Stall;
using Steps = std::vector<ScriptStep>;

constexpr int kTimeOut = 30;
constexpr std::size_t kDataLimit = 1 << 20;  // the session's MaxDataSize in these tests

// A message as the server sends it after "+OK": dot-stuffed lines ending in CR LF, then ".".
struct Message {
    std::string uidl;
    std::string text;  // without the terminating line
    std::string Wire() const { return text + ".\r\n"; }
    std::string Top() const {  // TOP n 1: the header block, the empty line, one body line
        std::size_t body = text.find("\r\n\r\n") + 4;
        std::size_t line = text.find("\r\n", body);
        return text.substr(0, line + 2) + ".\r\n";
    }
};

const std::vector<Message> kBox = {
    {"uid-1", "Subject: one\r\nFrom: Ann <ann@example.test>\r\n\r\nbody one\r\n..dotted\r\n"},
    {"uid-2", "Subject: two\r\nFrom: bob@example.test\r\n\r\nbody two\r\nmore\r\n"},
};

enum class Phase { Headers, Transfer, Both };

// One bent step: the reply to `command` ("" for the greeting) in `phase`, at every occurrence;
// with `end` the dialogue stops after it (the reply's last step decides how). A server that
// bends a reply the same way in both sessions uses Phase::Both; one that changes between the
// sessions changes which message a number names, and the transfer skips it.
struct Twist {
    Phase phase;
    std::string command;
    Steps reply;
    bool end = false;
};

// The dialogue of one phase, `twist` applied; one command at a time (no PIPELINING). The
// transfer finds the messages by UIDL, or (`byUidl` false: the listing had no usable UIDLs)
// by size and header lines.
Steps Dialogue(Phase phase, const std::vector<Twist>& twists, bool byUidl) {
    Steps steps;
    bool ended = false;
    auto step = [&](const std::string& command, Steps normal) {
        if (ended) return;
        if (!command.empty()) steps.push_back(Expect(command));
        for (const auto& t : twists) {
            if ((t.phase == phase || t.phase == Phase::Both) && t.command == command) {
                steps.insert(steps.end(), t.reply.begin(), t.reply.end());
                ended = t.end;
                return;
            }
        }
        steps.insert(steps.end(), normal.begin(), normal.end());
    };
    std::size_t total = 0;
    std::string uidls, sizes;
    for (std::size_t i = 0; i < kBox.size(); ++i) {
        total += kBox[i].text.size();
        uidls += std::to_string(i + 1) + " " + kBox[i].uidl + "\r\n";
        sizes += std::to_string(i + 1) + " " + std::to_string(kBox[i].text.size()) + "\r\n";
    }
    step("", {Send("+OK POP3 ready\r\n")});
    step("USER user", {Send("+OK\r\n")});
    step("PASS secret", {Send("+OK\r\n")});
    step("CAPA", {Send("+OK\r\nTOP\r\nUIDL\r\n.\r\n")});
    step("STAT",
         {Send("+OK " + std::to_string(kBox.size()) + " " + std::to_string(total) + "\r\n")});
    if (phase == Phase::Headers || byUidl) step("UIDL", {Send("+OK\r\n" + uidls + ".\r\n")});
    step("LIST", {Send("+OK\r\n" + sizes + ".\r\n")});
    if (phase == Phase::Headers || !byUidl) {
        for (std::size_t i = 0; i < kBox.size(); ++i)
            step("TOP " + std::to_string(i + 1) + " 1", {Send("+OK\r\n" + kBox[i].Top())});
    }
    if (phase == Phase::Transfer) {
        for (std::size_t i = 0; i < kBox.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            step("RETR " + n, {Send("+OK\r\n" + kBox[i].Wire())});
            step("DELE " + n, {Send("+OK\r\n")});
        }
    }
    step("QUIT", {Send("+OK bye\r\n")});
    return steps;
}

struct Outcome {
    std::string error;  // "" for success, else the exception's message
    std::size_t stored;
};

struct Case {
    const char* name;
    std::vector<Twist> twists;
    Outcome expected;
    bool byUidl = true;  // the transfer finds the messages by UIDL
};

std::string Repeat(const std::string& s, std::size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

TEST(HostilePop3, Servers) {
    const std::string mega = Repeat("x", 1 << 20);
    const std::string endless = Repeat("never ends\r\n", 3 * kDataLimit / 12);
    const std::string halfMessage = kBox[0].text.substr(0, 20);
    const Steps okOnly = {Send("+OK\r\n")};
    auto sizes = [](std::size_t first, std::size_t second) {
        return Send("+OK\r\n1 " + std::to_string(first) + "\r\n2 " + std::to_string(second) +
                    "\r\n.\r\n");
    };
    const Case cases[] = {
        {"STAT count of a billion",
         {{Phase::Headers, "STAT", {Send("+OK 1000000000 5\r\n"), Stall()}, true}},
         {"The mailbox holds more messages than allowed", 0}},
        {"LIST size far above the message",
         {{Phase::Transfer, "LIST", {sizes(2000000000, kBox[1].text.size())}}},
         {"", 2}},
        {"LIST size below the message",
         {{Phase::Transfer, "LIST", {sizes(kBox[0].text.size(), 3)}}},
         {"", 2}},
        {"empty UIDL for every message",
         {{Phase::Headers, "UIDL", {Send("+OK\r\n1\r\n2 \r\n.\r\n")}}},
         {"", 2},
         false},
        {"one UIDL for two messages",
         {{Phase::Headers, "UIDL", {Send("+OK\r\n1 uid-1\r\n2 uid-1\r\n.\r\n")}}},
         {"", 2},
         false},
        {"UIDL of 5000 characters",
         {{Phase::Both, "UIDL",
           {Send("+OK\r\n1 " + Repeat("u", 5000) + "\r\n2 uid-2\r\n.\r\n")}}},
         {"", 2}},
        {"1 MB greeting without a line feed",
         {{Phase::Headers, "", {Send("+OK " + mega), Stall()}, true}},
         {"Operation timed out", 0}},
        // (256 KB: with FakeTime each 16 KB block read costs a second of the line's time-out)
        {"256 KB status line is cut and the session stays in step",
         {{Phase::Both, "LIST",
           {Send("+OK " + mega.substr(0, 1 << 18) + "\r\n1 " +
                 std::to_string(kBox[0].text.size()) + "\r\n2 " +
                 std::to_string(kBox[1].text.size()) + "\r\n.\r\n")}}},
         {"", 2}},
        {"header block that never ends",
         {{Phase::Headers, "TOP 1 1", {Send("+OK\r\n" + endless), Stall()}, true}},
         {"The server sent more data than allowed", 0}},
        {"message that never ends",
         {{Phase::Transfer, "RETR 1", {Send("+OK\r\n" + endless), Stall()}, true}},
         {"The server sent more data than allowed", 0}},
        {"server stalls in the middle of a message",
         {{Phase::Transfer, "RETR 2", {Send("+OK\r\n" + halfMessage), Stall()}, true}},
         {"Operation timed out", 1}},
        {"connection reset in the middle of RETR",
         {{Phase::Transfer, "RETR 1", {Send("+OK\r\n" + halfMessage), Reset()}, true}},
         {"[10054] Connection reset by peer", 0}},
        {"connection closed in the middle of RETR",
         {{Phase::Transfer, "RETR 2", {Send("+OK\r\n" + halfMessage), Close()}, true}},
         {"Operation timed out", 1}},
        {"QUIT refused after the deletions",
         {{Phase::Transfer, "QUIT", {Send("-ERR cannot delete\r\n")}}},
         {"-ERR cannot delete", 2}},
        // STAT without numbers leaves the count unknown: an empty list, then QUIT.
        {"\"+OK\" to everything in the header phase",
         {{Phase::Headers, "STAT", {Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")}, true}},
         {"", 0}},
        {"\"+OK\" without data to a listing in the transfer",
         {{Phase::Transfer, "UIDL", {Send("+OK\r\n"), Stall()}, true}},
         {"Operation timed out", 0}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::FakeTime time(1s);
        ScriptServer headers(Dialogue(Phase::Headers, c.twists, c.byUidl));
        ScriptServer transfer(Dialogue(Phase::Transfer, c.twists, c.byUidl));
        TMessageStore store(dir.path());
        store.Now = [] { return std::chrono::system_clock::time_point{}; };  // one fixed name

        TmsRemotePOP pop;
        pop.UserName = "user";
        pop.Password = "secret";
        pop.SetTimeOut(kTimeOut);
        pop.MaxDataSize = kDataLimit;
        std::size_t largest = 0;
        pop.OnUserMessageSave = [&](TagSocket&, int num, TMemoryStream& contents) {
            largest = std::max(largest, contents.Data().capacity());
            store.SaveRetrievedMessage("Box", pop.RemoteInfo.Items(num), contents.Data(),
                                       TStoreSync::Batch);
        };
        pop.OnFlushSaved = [&](TagSocket&) { store.FlushSaved(); };
        std::string error;
        bool threw = false;
        try {
            pop.Server = headers.Address();
            pop.UpdateInfo();
            for (int i = 0; i < pop.RemoteInfo.Count(); ++i) {
                pop.MarkForRetrieve(i);
                pop.MarkForDelete(i);
            }
            pop.Server = transfer.Address();
            pop.TransferData();
        } catch (const Exception& e) {
            threw = true;
            error = e.what();
            pop.Cancel();  // the owner's error path: no QUIT
        }
        EXPECT_EQ(error, c.expected.error);
        EXPECT_EQ(threw, !c.expected.error.empty());
        EXPECT_FALSE(pop.Connected());

        // What the server deleted: the messages named by DELE before an accepted QUIT.
        std::set<std::string> deleted;
        bool quit = false;
        const auto lines = transfer.Lines();
        for (const auto& l : lines) {
            if (l.rfind("DELE ", 0) == 0) deleted.insert(l.substr(5));
            quit |= l == "QUIT";
        }
        if (!quit || c.expected.error == "-ERR cannot delete") deleted.clear();

        // The store: whole messages, each at most once; every deleted one present.
        std::map<std::string, int> storedTimes;
        std::size_t files = 0;
        if (fs::exists(dir / "Box")) {
            for (const auto& e : fs::directory_iterator(dir / "Box")) {
                if (e.path().extension() != ".eml") continue;
                ++files;
                ++storedTimes[test::ReadFile(e.path())];
            }
        }
        EXPECT_EQ(files, c.expected.stored);
        EXPECT_EQ(store.LoadIndex("Box").size(), files);
        std::set<std::string> whole;
        for (const auto& m : kBox) whole.insert(m.Wire());
        for (const auto& [bytes, times] : storedTimes) {
            EXPECT_TRUE(whole.count(bytes)) << "a stored file is not a whole message";
            EXPECT_EQ(times, 1) << "a message stored twice";
        }
        for (const auto& n : deleted)
            EXPECT_EQ(storedTimes.count(kBox.at(std::stoul(n) - 1).Wire()), 1u)
                << "message " << n << " deleted on the server but not stored";

        EXPECT_LE(largest, kDataLimit + TagSocket::kReceiveBlock + 64);
        EXPECT_LE(time.Elapsed(), std::chrono::seconds(4 * kTimeOut));
    }
}

}  // namespace
}  // namespace zp
