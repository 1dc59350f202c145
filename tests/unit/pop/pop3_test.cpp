// The POP3 client against scripted loopback servers: each test is a dialogue of
// what the server says and the lines the client must send.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/mspop3.h"
#include "script_server.h"
#include "store/msgstore.h"
#include "tempdir.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {
namespace {

using test::Expect;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::Stall;
using Steps = std::vector<ScriptStep>;
using Lines = std::vector<std::string>;

Steps operator+(Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string CrLf(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// Greeting, USER, PASS and STAT with `count` messages.
Steps LoginSteps(int count) {
    return {Send("+OK POP3 ready\r\n"),
            Expect("USER ann"),
            Send("+OK\r\n"),
            Expect("PASS s3cret"),
            Send("+OK logged in\r\n"),
            Expect("STAT"),
            Send("+OK " + std::to_string(count) + " " + std::to_string(count * 100) + "\r\n")};
}

Steps QuitSteps() {
    return {Expect("QUIT"), Send("+OK bye\r\n")};
}

std::string TopData(int n) {
    return CrLf({"From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@a.test>",
                 "Subject: message " + std::to_string(n), "", "first body line", "."});
}

// UIDL n, LIST n, TOP n 1 (the header phase and every verification).
Steps InfoSteps(int n, bool uidl = true) {
    std::string num = std::to_string(n);
    Steps s;
    if (uidl) s = {Expect("UIDL " + num), Send("+OK " + num + " uid-" + num + "\r\n")};
    return s + Steps{Expect("LIST " + num),
                     Send("+OK " + num + " " + std::to_string(100 * n) + "\r\n"),
                     Expect("TOP " + num + " 1"), Send("+OK\r\n" + TopData(n))};
}

// The raw message n as the server sends it after "+OK", terminating line included.
std::string Raw(int n) {
    return CrLf({"From: s" + std::to_string(n) + "@a.test", "Subject: message " + std::to_string(n),
                 "", "body of " + std::to_string(n), "..a dot-stuffed line", "."});
}

Steps RetrieveSteps(int n) {
    std::string num = std::to_string(n);
    return Steps{Expect("LIST " + num),
                 Send("+OK " + num + " " + std::to_string(Raw(n).size()) + "\r\n"),
                 Expect("RETR " + num), Send("+OK message follows\r\n" + Raw(n))};
}

Steps DeleteSteps(int n) {
    return {Expect("DELE " + std::to_string(n)), Send("+OK deleted\r\n")};
}

// A client on `server` that records its events and stores messages in memory.
struct Client {
    explicit Client(ScriptServer& server) {
        pop.Server = server.Address();
        pop.UserName = "ann";
        pop.Password = "s3cret";
        pop.SetTimeOut(10);
        auto note = [this](const std::string& what) {
            return [this, what](TagSocket&) { events.push_back(what); };
        };
        auto noteNum = [this](const std::string& what) {
            return [this, what](TagSocket&, int n) {
                events.push_back(what + " " + std::to_string(n));
            };
        };
        pop.OnOpen = note("Open");
        pop.OnClosing = note("Closing");
        pop.OnClosed = note("Closed");
        pop.OnUpdatingInfo = note("UpdatingInfo");
        pop.OnInfoUpdated = note("InfoUpdated");
        pop.OnTransferringData = note("TransferringData");
        pop.OnDataTransfered = note("DataTransfered");
        pop.OnCancel = note("Cancel");
        pop.OnNextInfoUpdated = noteNum("NextInfoUpdated");
        pop.OnRetrieving = noteNum("Retrieving");
        pop.OnRetrieved = noteNum("Retrieved");
        pop.OnDeleting = noteNum("Deleting");
        pop.OnError = [this](TagSocket&, std::string& m) { events.push_back("Error " + m); };
        pop.OnUserMessageSave = [this](TagSocket&, int n, TMemoryStream& c) {
            events.push_back("Save " + std::to_string(n));
            saved.push_back(c.Data());
        };
    }
    // Items for a transfer, as if the header phase had listed `count` messages (InfoSteps).
    void List(int count) {
        for (int i = 1; i <= count; ++i) ListAs(i, true);
    }
    // One more listed item that is message content `k` of InfoSteps, with or without UIDL.
    void ListAs(int k, bool uidl) {
        auto item = std::make_unique<TmsRemoteInfoItem>();
        if (uidl) item->UIDL = "uid-" + std::to_string(k);
        item->Size = 100 * k;
        item->Headers = {"From: Sender " + std::to_string(k) + " <s" + std::to_string(k) +
                             "@a.test>",
                         "Subject: message " + std::to_string(k)};
        pop.RemoteInfo.Add(std::move(item));
    }
    TmsRemotePOP pop;
    Lines events;
    std::vector<std::string> saved;
};

bool Sent(ScriptServer& server, const std::string& command) {
    return server.Received().find(command) != std::string::npos;
}

TEST(Pop3HeaderPhase, ListsEveryMessage) {
    Steps script = LoginSteps(2) + InfoSteps(1) +
                   Steps{Expect("UIDL 2"),  Send("+OK 2 abc-123\r\n"),
                         Expect("LIST 2"),  Send("+OK 2 1234 octets\r\n"),
                         Expect("TOP 2 1"), Send("+OK\r\nSubject: no blank line\r\n.\r\n")} +
                   QuitSteps();
    ScriptServer server(script);
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(c.pop.MessageCount, 2);
    EXPECT_EQ(c.pop.MailboxSize, 200);
    ASSERT_EQ(c.pop.RemoteInfo.Count(), 2);
    const auto& a = c.pop.RemoteInfo.Items(0);
    EXPECT_EQ(a.UIDL, "uid-1");
    EXPECT_EQ(a.Size, 100);
    EXPECT_EQ(a.Headers, (Lines{"From: Sender 1 <s1@a.test>", "Subject: message 1"}));
    EXPECT_EQ(a.Marks, 0);
    const auto& b = c.pop.RemoteInfo.Items(1);
    EXPECT_EQ(b.UIDL, "abc-123");
    EXPECT_EQ(b.Size, 0);  // "1234 octets" is not a number
    EXPECT_EQ(b.Headers, (Lines{"Subject: no blank line", "."}));
    EXPECT_EQ(c.events, (Lines{"Open", "UpdatingInfo", "NextInfoUpdated 0", "NextInfoUpdated 1",
                               "Closing", "Closed", "InfoUpdated"}));
    EXPECT_FALSE(c.pop.Connected());
}

TEST(Pop3HeaderPhase, UidlRefusedIsNotAskedAgainInThatPhase) {
    Steps refused = LoginSteps(3) + Steps{Expect("UIDL 1"), Send("-ERR unknown command\r\n")} +
                    InfoSteps(1, false) + InfoSteps(2, false) + InfoSteps(3, false) + QuitSteps();
    ScriptServer server(refused);
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    ASSERT_EQ(c.pop.RemoteInfo.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.pop.RemoteInfo.Items(i).UIDL, "");

    // The next phase tries UIDL again.
    ScriptServer again(LoginSteps(1) + InfoSteps(1) + QuitSteps());
    c.pop.Server = again.Address();
    c.pop.UpdateInfo();
    again.Wait();
    EXPECT_TRUE(again.Ok()) << again.Report();
    EXPECT_EQ(c.pop.RemoteInfo.Items(0).UIDL, "uid-1");
}

// A first body line above the header cap is cut, not an error: the row keeps what was read,
// marked as cut, the listing goes on, and the transfer still finds the message (its
// verification is cut the same way).
TEST(Pop3HeaderPhase, OverlongTopIsCutAndTheListingGoesOn) {
    const std::string longLine(TmsCustomPOP::kMaxHeaderBlock + 5000, 'x');
    const std::string top = "+OK\r\nSubject: huge\r\n\r\n" + longLine + "\r\n.\r\n";
    const Steps hugeInfo = {Expect("UIDL 1"), Send("+OK 1 big\r\n"), Expect("LIST 1"),
                            Send("+OK 1 2000000\r\n"), Expect("TOP 1 1"), Send(top)};
    ScriptServer server(LoginSteps(2) + hugeInfo + InfoSteps(2) + QuitSteps());
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    ASSERT_EQ(c.pop.RemoteInfo.Count(), 2);
    EXPECT_TRUE(c.pop.RemoteInfo.Items(0).Cut);
    EXPECT_EQ(c.pop.RemoteInfo.Items(0).Headers, Lines{"Subject: huge"});
    EXPECT_FALSE(c.pop.RemoteInfo.Items(1).Cut);
    EXPECT_EQ(c.pop.RemoteInfo.Items(1).UIDL, "uid-2");

    // Without a UIDL the cut header lines still identify it in the transfer.
    c.pop.RemoteInfo.Items(0).UIDL.clear();
    c.pop.MarkForDelete(0);
    Steps again = hugeInfo;
    again[1] = Send("-ERR no UIDL\r\n");
    ScriptServer transfer(LoginSteps(2) + again + DeleteSteps(1) + QuitSteps());
    c.pop.Server = transfer.Address();
    c.pop.TransferData();
    transfer.Wait();
    EXPECT_TRUE(transfer.Ok()) << transfer.Report();
    EXPECT_EQ(c.pop.SkippedCount(), 0);
}

// Messages stored by an earlier check are recognised by their UIDL in the next header phase,
// and "copy all new" leaves them out; without UIDLs nothing counts as stored.
TEST(Pop3HeaderPhase, MessagesAlreadyStoredAreMarked) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    TmsRemoteInfoItem earlier;
    earlier.UIDL = "uid-2";
    store.SaveRetrievedMessage("Box", earlier, Raw(2));

    ScriptServer server(LoginSteps(3) + InfoSteps(1) + InfoSteps(2) + InfoSteps(3) + QuitSteps());
    Client c(server);
    c.pop.IsAlreadySaved = store.AlreadySavedTest("Box");
    bool savedWhenAdded = false;
    c.pop.OnNextInfoUpdated = [&](TagSocket&, int n) {
        if (n == 1) savedWhenAdded = c.pop.RemoteInfo.Items(n).AlreadySaved;
    };
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_TRUE(savedWhenAdded);  // the row can show it as it is added
    EXPECT_FALSE(c.pop.RemoteInfo.Items(0).AlreadySaved);
    EXPECT_FALSE(c.pop.RemoteInfo.Items(2).AlreadySaved);
    c.pop.MarkForDelete(0);
    c.pop.MarkForDelete(1);
    EXPECT_EQ(c.pop.MarkAllNewForCopy(), (std::vector<int>{0, 2}));
    EXPECT_EQ(c.pop.RemoteInfo.Items(0).Marks, TmsRemoteInfoItem::kRetrieve);
    EXPECT_EQ(c.pop.RemoteInfo.Items(1).Marks, TmsRemoteInfoItem::kDelete);  // left as it was
    EXPECT_EQ(c.pop.RemoteInfo.Items(2).Marks, TmsRemoteInfoItem::kRetrieve);

    ScriptServer noUidl(LoginSteps(2) + Steps{Expect("UIDL 1"), Send("-ERR\r\n")} +
                        InfoSteps(1, false) + InfoSteps(2, false) + QuitSteps());
    c.pop.Server = noUidl.Address();
    c.pop.UpdateInfo();
    noUidl.Wait();
    EXPECT_TRUE(noUidl.Ok()) << noUidl.Report();
    EXPECT_FALSE(c.pop.RemoteInfo.Items(1).AlreadySaved);
    EXPECT_EQ(c.pop.MarkAllNewForCopy(), (std::vector<int>{0, 1}));
}

TEST(Pop3HeaderPhase, EmptyMailbox) {
    ScriptServer server(LoginSteps(0) + QuitSteps());
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(c.pop.RemoteInfo.Count(), 0);
    EXPECT_EQ(c.pop.MessageCount, 0);
    EXPECT_EQ(c.events, (Lines{"Open", "UpdatingInfo", "Closing", "Closed", "InfoUpdated"}));
}

// The transfer phase: marks and the failures that must leave the mailbox untouched.
struct TransferCase {
    const char* name;
    int listed;
    std::vector<std::pair<int, int>> marks;  // item index, Marks
    Steps script;
    const char* error;  // the exception's text, nullptr for success
    Lines saved;        // raw messages stored
    bool quit;          // QUIT was sent (deletions applied)
    bool failStore = false;
};

TEST(Pop3Transfer, DialogueTable) {
    const TransferCase cases[] = {
        {"retrieve+delete, copy, delete, unmarked: in order, one connection",
         4,
         {{0, 3}, {1, 1}, {2, 2}},
         LoginSteps(4) + InfoSteps(1) + RetrieveSteps(1) + InfoSteps(1) + DeleteSteps(1) +
             InfoSteps(2) + RetrieveSteps(2) + InfoSteps(3) + DeleteSteps(3) + QuitSteps(),
         nullptr,
         {Raw(1), Raw(2)},
         true},
        {"nothing marked: login, STAT and QUIT only",
         2,
         {},
         LoginSteps(2) + QuitSteps(),
         nullptr,
         {},
         true},
        {"refused DELE does not stop the transfer",
         2,
         {{0, 2}, {1, 2}},
         LoginSteps(2) + InfoSteps(1) + Steps{Expect("DELE 1"), Send("-ERR locked\r\n")} +
             InfoSteps(2) + DeleteSteps(2) + QuitSteps(),
         nullptr,
         {},
         true},
        {"-ERR on RETR: error with the reply, nothing deleted",
         2,
         {{0, 3}, {1, 3}},
         LoginSteps(2) + InfoSteps(1) +
             Steps{Expect("LIST 1"), Send("+OK 1 50\r\n"), Expect("RETR 1"),
                   Send("-ERR message is locked\r\n"), Stall()},
         "-ERR message is locked",
         {},
         false},
        {"a message that cannot be stored stops the transfer before DELE and QUIT",
         1,
         {{0, 3}},
         LoginSteps(1) + InfoSteps(1) + RetrieveSteps(1) + Steps{Stall()},
         "disk full",
         {},
         false,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(tc.script);
        Client c(server);
        c.List(tc.listed);
        for (auto [i, m] : tc.marks) c.pop.RemoteInfo.Items(i).Marks = static_cast<std::uint8_t>(m);
        if (tc.failStore)
            c.pop.OnUserMessageSave = [](TagSocket&, int, TMemoryStream&) {
                throw Exception("disk full");
            };
        if (tc.error) {
            try {
                c.pop.TransferData();
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_EQ(std::string(e.what()), tc.error);
            }
            c.pop.Cancel();  // the owner's error path; no QUIT
        } else {
            c.pop.TransferData();
        }
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(c.saved, tc.saved);
        EXPECT_EQ(Sent(server, "QUIT"), tc.quit);
        if (!tc.quit) {
            EXPECT_FALSE(Sent(server, "DELE"));
        }
    }
}

// Message content k (of InfoSteps and Raw) found at number n of the transfer session.
Steps InfoAt(int n, int k, bool uidl = true) {
    const std::string num = std::to_string(n);
    Steps s{Expect("UIDL " + num)};
    s.push_back(uidl ? Send("+OK " + num + " uid-" + std::to_string(k) + "\r\n")
                     : Send("-ERR no UIDL here\r\n"));
    return s + Steps{Expect("LIST " + num),
                     Send("+OK " + num + " " + std::to_string(100 * k) + "\r\n"),
                     Expect("TOP " + num + " 1"), Send("+OK\r\n" + TopData(k))};
}

Steps GoneAt(int n) {
    const std::string num = std::to_string(n);
    return {Expect("UIDL " + num), Send("-ERR no such message\r\n"), Expect("LIST " + num),
            Send("-ERR no such message\r\n")};
}

Steps RetrieveAt(int n, int k) {
    const std::string num = std::to_string(n);
    return {Expect("LIST " + num), Send("+OK " + num + " " + std::to_string(Raw(k).size()) + "\r\n"),
            Expect("RETR " + num), Send("+OK\r\n" + Raw(k))};
}

Steps Listing(const std::string& command, const Lines& lines) {
    return {Expect(command), Send("+OK\r\n" + CrLf(lines) + ".\r\n")};
}

// Commands of `server` that begin with `verb`, e.g. every "DELE n".
Lines SentCommands(ScriptServer& server, const std::string& verb) {
    Lines out;
    for (const auto& l : server.Lines())
        if (l.rfind(verb + " ", 0) == 0) out.push_back(l);
    return out;
}

// The mailbox changed between the header phase and the transfer (another client deleted or
// added messages): only the message that matches the listed one is retrieved or deleted,
// under its number in the transfer session; the rest is skipped and reported.
TEST(Pop3Transfer, MailboxChangedBetweenThePhases) {
    const struct {
        const char* name;
        std::vector<std::pair<int, bool>> listed;  // content k, with UIDL
        std::vector<std::pair<int, int>> marks;    // item index, Marks
        Steps script;
        Lines saved;
        Lines retr, dele;
        std::vector<int> skipped;
    } cases[] = {
        {"message 1 deleted elsewhere: the others are found under their new numbers by UIDL",
         {{1, true}, {2, true}, {3, true}},
         {{1, 3}, {2, 2}},
         LoginSteps(2) + InfoAt(2, 3) + Listing("UIDL", {"1 uid-2", "2 uid-3"}) + InfoAt(1, 2) +
             RetrieveAt(1, 2) + InfoAt(1, 2) + DeleteSteps(1) + GoneAt(3) + InfoAt(2, 3) +
             DeleteSteps(2) + QuitSteps(),
         {Raw(2)},
         {"RETR 1"},
         {"DELE 1", "DELE 2"},
         {}},
        {"a listed message gone: skipped, nothing else deleted in its place",
         {{1, true}, {2, true}},
         {{0, 3}, {1, 3}},
         LoginSteps(1) + InfoAt(1, 2) + Listing("UIDL", {"1 uid-2"}) + GoneAt(2) + InfoAt(1, 2) +
             RetrieveAt(1, 2) + InfoAt(1, 2) + DeleteSteps(1) + QuitSteps(),
         {Raw(2)},
         {"RETR 1"},
         {"DELE 1"},
         {0}},
        {"message 1 has another UIDL now (a new message at a lower number): no DELE 1",
         {{1, true}},
         {{0, 2}},
         LoginSteps(2) + InfoAt(1, 9) + Listing("UIDL", {"1 uid-9", "2 uid-1"}) + InfoAt(2, 1) +
             DeleteSteps(2) + QuitSteps(),
         {},
         {},
         {"DELE 2"},
         {}},
        {"no UIDL and the size changed: skipped",
         {{1, false}},
         {{0, 3}},
         LoginSteps(1) + InfoAt(1, 5, false) + Listing("LIST", {"1 500"}) + QuitSteps(),
         {},
         {},
         {},
         {0}},
        {"no UIDL, message moved down: found by size and header lines",
         {{1, false}, {2, false}},
         {{1, 2}},
         LoginSteps(1) + GoneAt(2) + Listing("LIST", {"1 200"}) + InfoAt(1, 2, false) +
             DeleteSteps(1) + QuitSteps(),
         {},
         {},
         {"DELE 1"},
         {}},
        {"no UIDL, two messages alike: a guess, so skipped",
         {{1, false}},
         {{0, 2}},
         LoginSteps(3) + InfoAt(1, 5, false) + Listing("LIST", {"1 500", "2 100", "3 100"}) +
             InfoAt(2, 1, false) + InfoAt(3, 1, false) + QuitSteps(),
         {},
         {},
         {},
         {0}},
        {"UIDL refused in the transfer: size and header lines decide",
         {{1, true}},
         {{0, 2}},
         LoginSteps(1) + GoneAt(1) + Steps{Expect("UIDL"), Send("-ERR not supported\r\n")} +
             Listing("LIST", {}) + QuitSteps(),
         {},
         {},
         {},
         {0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(tc.script);
        Client c(server);
        for (auto [k, uidl] : tc.listed) c.ListAs(k, uidl);
        for (auto [i, m] : tc.marks) c.pop.RemoteInfo.Items(i).Marks = static_cast<std::uint8_t>(m);
        std::vector<int> reported;
        c.pop.OnMessageSkipped = [&](TagSocket&, int num, const std::string& reason) {
            EXPECT_FALSE(reason.empty());
            reported.push_back(num);
        };
        c.pop.TransferData();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(c.saved, tc.saved);
        EXPECT_EQ(SentCommands(server, "RETR"), tc.retr);
        EXPECT_EQ(SentCommands(server, "DELE"), tc.dele);
        EXPECT_EQ(c.pop.Skipped(), tc.skipped);
        EXPECT_EQ(reported, tc.skipped);
        EXPECT_TRUE(Sent(server, "QUIT"));
    }
}

TEST(Pop3Transfer, EventsInOrder) {
    ScriptServer server(LoginSteps(1) + InfoSteps(1) + RetrieveSteps(1) + InfoSteps(1) +
                        DeleteSteps(1) + QuitSteps());
    Client c(server);
    c.List(1);
    c.pop.MarkForRetrieve(0);
    c.pop.MarkForDelete(0);
    std::vector<int> percents;
    c.pop.OnProgress = [&](TagSocket&, int perc, std::int64_t) { percents.push_back(perc); };
    c.pop.TransferData();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(c.events, (Lines{"Open", "TransferringData", "Retrieving 0", "Save 0", "Retrieved 0",
                               "Deleting 0", "DataTransfered", "Closing", "Closed"}));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), -1);  // TOP: no expected size
    EXPECT_NE(std::find(percents.begin(), percents.end(), 0), percents.end());  // RETR: sized
    EXPECT_EQ(c.pop.RemoteInfo.Items(0).Marks, 3);  // the transfer leaves the marks
}

TEST(Pop3Transfer, EmptyListOpensNoConnection) {
    TmsRemotePOP pop;
    pop.Server = "127.0.0.1:" + std::to_string(test::UnusedPort());
    pop.UserName = "ann";
    pop.Password = "x";
    int events = 0;
    pop.OnOpen = [&](TagSocket&) { ++events; };
    pop.OnTransferringData = [&](TagSocket&) { ++events; };
    EXPECT_NO_THROW(pop.TransferData());
    EXPECT_EQ(events, 0);
}

TEST(Pop3Transfer, DefaultStorageWritesMsgFiles) {
    test::TempDir dir;
    ScriptServer server(LoginSteps(5) + InfoSteps(5) + RetrieveSteps(5) + QuitSteps());
    Client c(server);
    c.pop.OnUserMessageSave = nullptr;
    c.pop.SetMessageDirectory(dir.path().string());
    EXPECT_EQ(c.pop.MessageDirectory(), dir.path().string() + "/");
    c.List(5);
    c.pop.MarkForRetrieve(4);
    c.pop.TransferData();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(test::ReadFile(dir / "msg_4.eml"), Raw(5));
    c.pop.SetMessageDirectory("");
    EXPECT_EQ(c.pop.MessageDirectory(), "");
}

TEST(Pop3Transfer, CancelFromThePump) {
    ScriptServer server(LoginSteps(1) + InfoSteps(1) +
                        Steps{Expect("LIST 1"), Send("+OK 1 5000\r\n"), Expect("RETR 1"),
                              Send("+OK\r\nFrom: a@b.test\r\n"), Stall()});
    Client c(server);
    c.List(1);
    c.pop.MarkForRetrieve(0);
    c.pop.MarkForDelete(0);
    bool retrieving = false;
    c.pop.OnRetrieving = [&](TagSocket&, int) { retrieving = true; };
    int pumps = 0;
    PumpHook old = SetPumpHook([&] {
        if (retrieving && ++pumps == 3) c.pop.Cancel();
    });
    EXPECT_THROW(c.pop.TransferData(), ECanceledError);
    SetPumpHook(old);
    server.Wait();
    EXPECT_TRUE(c.saved.empty());
    EXPECT_FALSE(Sent(server, "QUIT"));
    EXPECT_FALSE(Sent(server, "DELE"));
    EXPECT_FALSE(c.pop.Connected());
    EXPECT_NE(std::find(c.events.begin(), c.events.end(), "Error Operation has been canceled"),
              c.events.end());
}

TEST(Pop3Login, Failures) {
    {
        // A refused password: the reply is the error, the connection stays open.
        ScriptServer server({Send("+OK hi\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                             Expect("PASS s3cret"), Send("-ERR [AUTH] bad password\r\n"), Stall()});
        Client c(server);
        try {
            c.pop.UpdateInfo();
            ADD_FAILURE() << "no error";
        } catch (const EServerError& e) {
            EXPECT_STREQ(e.what(), "-ERR [AUTH] bad password");
        }
        EXPECT_TRUE(c.pop.Connected());
        c.pop.Cancel();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        for (const auto& e : c.events) EXPECT_EQ(e.find("Error"), std::string::npos) << e;
    }
    {
        ScriptServer server({Send("-ERR go away\r\n"), Stall()});
        Client c(server);
        EXPECT_THROW(c.pop.UpdateInfo(), EServerError);
        c.pop.Cancel();
    }
    const struct {
        const char* user;
        const char* pass;
        const char* text;
    } missing[] = {{"", "p", "UserName property is required"},
                   {"u", "", "Password property is required"}};
    for (const auto& m : missing) {
        TmsRemotePOP pop;
        pop.Server = "127.0.0.1:1";
        pop.UserName = m.user;
        pop.Password = m.pass;
        std::string reported;
        pop.OnError = [&](TagSocket&, std::string& msg) { reported = msg; };
        try {
            pop.UpdateInfo();
            ADD_FAILURE() << "no error";
        } catch (const ESocketError& e) {
            EXPECT_STREQ(e.what(), m.text);
        }
        EXPECT_EQ(reported, m.text);
    }
}

TEST(Pop3Login, ReplyClassificationAndStatus) {
    TmsRemotePOP pop;
    EXPECT_EQ(pop.ReplyCode("+OK"), 1);
    EXPECT_EQ(pop.ReplyCode("-ERR"), -1);
    EXPECT_EQ(pop.ReplyCode(""), 0);
    EXPECT_EQ(pop.ReplyCode("OK"), 0);
    EXPECT_EQ(pop.DefaultPort, 110);
    EXPECT_EQ(pop.ServiceName, "pop3");
    EXPECT_EQ(pop.MessageCount, -1);

    // STAT without a size keeps the old values; a non-numeric count is an error.
    ScriptServer keep({Send("+OK\r\n"), Expect("USER ann"), Send("+OK\r\n"), Expect("PASS s3cret"),
                       Send("+OK\r\n"), Expect("STAT"), Send("+OK 7\r\n"), Expect("QUIT"),
                       Send("+OK\r\n")});
    Client c(keep);
    c.pop.UpdateInfo();
    EXPECT_EQ(c.pop.MessageCount, -1);
    keep.Wait();
    EXPECT_TRUE(keep.Ok()) << keep.Report();

    ScriptServer bad({Send("+OK\r\n"), Expect("USER ann"), Send("+OK\r\n"), Expect("PASS s3cret"),
                      Send("+OK\r\n"), Expect("STAT"), Send("+OK x 10\r\n"), Stall()});
    Client d(bad);
    EXPECT_THROW(d.pop.UpdateInfo(), Exception);
    d.pop.Cancel();
}

}  // namespace
}  // namespace zp
