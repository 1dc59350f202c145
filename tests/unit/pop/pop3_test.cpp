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

// The CAPA reply: PIPELINING announced or not.
Steps CapaSteps(bool pipelining) {
    return {Expect("CAPA"),
            Send(std::string("+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\n") +
                 (pipelining ? "PIPELINING\r\n" : "") + ".\r\n")};
}

// Greeting, USER, PASS, CAPA and STAT with `count` messages.
Steps LoginSteps(int count, bool pipelining = false) {
    return Steps{Send("+OK POP3 ready\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                 Expect("PASS s3cret"), Send("+OK logged in\r\n")} +
           CapaSteps(pipelining) +
           Steps{Expect("STAT"),
                 Send("+OK " + std::to_string(count) + " " + std::to_string(count * 100) + "\r\n")};
}

Steps QuitSteps() {
    return {Expect("QUIT"), Send("+OK bye\r\n")};
}

std::string TopData(int n) {
    return CrLf({"From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@a.test>",
                 "Subject: message " + std::to_string(n), "", "first body line", "."});
}

std::string ListingReply(const Lines& lines) {
    return "+OK\r\n" + CrLf(lines) + ".\r\n";
}

Steps Listing(const std::string& command, const Lines& lines) {
    return {Expect(command), Send(ListingReply(lines))};
}

// "n uid-k" and "n <100 k>" for contents `ks` at numbers 1, 2, ...
Lines UidlLines(const std::vector<int>& ks) {
    Lines out;
    for (std::size_t i = 0; i < ks.size(); ++i)
        out.push_back(std::to_string(i + 1) + " uid-" + std::to_string(ks[i]));
    return out;
}
Lines SizeLines(const std::vector<int>& ks) {
    Lines out;
    for (std::size_t i = 0; i < ks.size(); ++i)
        out.push_back(std::to_string(i + 1) + " " + std::to_string(100 * ks[i]));
    return out;
}
std::vector<int> Box(int count) {
    std::vector<int> ks;
    for (int k = 1; k <= count; ++k) ks.push_back(k);
    return ks;
}

// The UIDL and LIST listings of messages 1..count, one command at a time.
Steps ListingSteps(int count) {
    return Listing("UIDL", UidlLines(Box(count))) + Listing("LIST", SizeLines(Box(count)));
}

// TOP n 1 answered with the header lines of content k (k = n when not given).
Steps TopSteps(int n, int k = 0) {
    return {Expect("TOP " + std::to_string(n) + " 1"), Send("+OK\r\n" + TopData(k ? k : n))};
}

// The whole header phase of messages 1..count, one command at a time.
Steps HeaderPhase(int count) {
    Steps s = LoginSteps(count) + ListingSteps(count);
    for (int n = 1; n <= count; ++n) s = s + TopSteps(n);
    return s + QuitSteps();
}

// The raw message n as the server sends it after "+OK", terminating line included.
std::string Raw(int n) {
    return CrLf({"From: s" + std::to_string(n) + "@a.test", "Subject: message " + std::to_string(n),
                 "", "body of " + std::to_string(n), "..a dot-stuffed line", "."});
}

// RETR n answered with content k (k = n when not given).
Steps RetrieveSteps(int n, int k = 0) {
    return {Expect("RETR " + std::to_string(n)), Send("+OK message follows\r\n" + Raw(k ? k : n))};
}

Steps DeleteSteps(int n) {
    return {Expect("DELE " + std::to_string(n)), Send("+OK deleted\r\n")};
}

// `bytes` in pieces cut at the given offsets, a pause between them: replies that arrive split
// in the middle of a status line, a data line or a line end.
Steps InPieces(const std::string& bytes, std::vector<std::size_t> cuts) {
    Steps out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size()) continue;
        out.push_back(Send(bytes.substr(from, cut - from)));
        out.push_back(test::Pause(30));
        from = cut;
    }
    out.push_back(Send(bytes.substr(from)));
    return out;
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
        pop.OnFlushSaved = note("Flush");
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

// Commands of `server` that begin with `verb`, e.g. every "DELE n".
Lines SentCommands(ScriptServer& server, const std::string& verb) {
    Lines out;
    for (const auto& l : server.Lines())
        if (l.rfind(verb + " ", 0) == 0) out.push_back(l);
    return out;
}

// Whether `first` comes before `then` in the events (both present).
bool Before(const Lines& events, const std::string& first, const std::string& then) {
    auto a = std::find(events.begin(), events.end(), first);
    auto b = std::find(events.begin(), events.end(), then);
    return a != events.end() && b != events.end() && a < b;
}

TEST(Pop3HeaderPhase, ListsEveryMessage) {
    Steps script = LoginSteps(2) + Listing("UIDL", {"1 uid-1", "2 abc-123"}) +
                   Listing("LIST", {"1 100", "2 1234 octets"}) + TopSteps(1) +
                   Steps{Expect("TOP 2 1"), Send("+OK\r\nSubject: no blank line\r\n.\r\n")} +
                   QuitSteps();
    ScriptServer server(script);
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(c.pop.MessageCount, 2);
    EXPECT_EQ(c.pop.MailboxSize, 200);
    EXPECT_FALSE(c.pop.Pipelining());
    EXPECT_EQ(c.pop.Capabilities(), (Lines{"TOP", "UIDL", "USER"}));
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

// The window of TOP commands: with PIPELINING announced (depth 3) three go out before any
// reply and each of the rest as a place frees, QUIT with the last; without it (or without
// CAPA) each waits for the reply before. Replies come in one chunk or cut into pieces; the
// listing is the same every time.
TEST(Pop3HeaderPhase, TopWindowWithAndWithoutPipelining) {
    auto tops = [](int from, int to) {
        std::string out;
        for (int n = from; n <= to; ++n) out += "+OK\r\n" + TopData(n);
        return out;
    };
    const std::string listings =
        ListingReply(UidlLines(Box(5))) + ListingReply(SizeLines(Box(5)));
    const Steps login = Steps{Send("+OK POP3 ready\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                              Expect("PASS s3cret"), Send("+OK logged in\r\n")};
    const Steps stat = {Expect("STAT"), Send("+OK 5 500\r\n")};
    const Steps aheadListings = {Expect("UIDL"), Expect("LIST")};
    const Steps ahead3 = {Expect("TOP 1 1"), Expect("TOP 2 1"), Expect("TOP 3 1")};
    const Steps ahead2 = {Expect("TOP 4 1"), Expect("TOP 5 1")};
    auto oneAtATime = [&](bool split) {
        Steps s = Steps{Expect("UIDL"), test::Quiet(40)} +
                  (split ? InPieces(ListingReply(UidlLines(Box(5))), {2, 12})
                         : Steps{Send(ListingReply(UidlLines(Box(5))))}) +
                  Steps{Expect("LIST"), Send(ListingReply(SizeLines(Box(5))))};
        for (int n = 1; n <= 5; ++n) {
            s = s + Steps{Expect("TOP " + std::to_string(n) + " 1"), test::Quiet(40)};
            s = s + (split ? InPieces(tops(n, n), {3, 20, 21}) : Steps{Send(tops(n, n))});
        }
        return s;
    };
    const struct {
        const char* name;
        Steps capa;
        Steps phase;
        bool pipelining;
    } cases[] = {
        {"PIPELINING, replies in one chunk", CapaSteps(true),
         aheadListings + Steps{Send(listings)} + ahead3 + Steps{Send(tops(1, 3))} + ahead2 +
             Steps{Send(tops(4, 5))},
         true},
        {"PIPELINING, replies cut anywhere", CapaSteps(true),
         aheadListings + InPieces(listings, {1, 40, 41}) + ahead3 +
             InPieces(tops(1, 3), {2, 50, 51, 130}) + ahead2 + InPieces(tops(4, 5), {60}),
         true},
        {"no PIPELINING, replies in one chunk", CapaSteps(false), oneAtATime(false), false},
        {"no PIPELINING, replies cut anywhere", CapaSteps(false), oneAtATime(true), false},
        {"CAPA refused", Steps{Expect("CAPA"), Send("-ERR unknown command\r\n")},
         oneAtATime(false), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(login + tc.capa + stat + tc.phase + QuitSteps(),
                            std::chrono::seconds(8));
        Client c(server);
        c.pop.SetTimeOut(4);
        c.pop.PipelineDepth = 3;
        c.pop.UpdateInfo();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(c.pop.Pipelining(), tc.pipelining);
        ASSERT_EQ(c.pop.RemoteInfo.Count(), 5);
        for (int i = 0; i < 5; ++i) {
            const auto& item = c.pop.RemoteInfo.Items(i);
            const std::string k = std::to_string(i + 1);
            EXPECT_EQ(item.UIDL, "uid-" + k);
            EXPECT_EQ(item.Size, 100 * (i + 1));
            EXPECT_EQ(item.Headers,
                      (Lines{"From: Sender " + k + " <s" + k + "@a.test>", "Subject: message " + k}));
        }
        EXPECT_EQ(c.events, (Lines{"Open", "UpdatingInfo", "NextInfoUpdated 0",
                                   "NextInfoUpdated 1", "NextInfoUpdated 2", "NextInfoUpdated 3",
                                   "NextInfoUpdated 4", "Closing", "Closed", "InfoUpdated"}));
    }
}

// A refused TOP in the middle of a window fails the phase with its reply, as one at a time;
// the replies still due are read first, so the session is in step. When the window still had
// TOPs to send, QUIT is sent afterwards and gets its own reply; when QUIT had gone with the
// last TOPs, its reply is read with theirs and the connection closed.
TEST(Pop3HeaderPhase, RefusedTopMidWindow) {
    const std::string top1 = "+OK\r\n" + TopData(1), refused = "-ERR no such message\r\n",
                      top3 = "+OK\r\n" + TopData(3), top4 = "+OK\r\n" + TopData(4);
    const struct {
        const char* name;
        int depth;
        Steps window;
        bool quitWithWindow;
    } cases[] = {
        {"QUIT went with the last TOPs", 64,
         Steps{Expect("TOP 1 1"), Expect("TOP 2 1"), Expect("TOP 3 1"), Expect("TOP 4 1"),
               Expect("QUIT"), Send(top1 + refused + top3 + top4 + "+OK bye\r\n")},
         true},
        {"TOPs still to send", 2,
         Steps{Expect("TOP 1 1"), Expect("TOP 2 1"), Send(top1 + refused), Expect("TOP 3 1"),
               Send(top3)} +
             QuitSteps(),
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(
            LoginSteps(4, true) + Steps{Expect("UIDL"), Expect("LIST")} +
                Steps{Send(ListingReply(UidlLines(Box(4))) + ListingReply(SizeLines(Box(4))))} +
                tc.window,
            std::chrono::seconds(8));
        Client c(server);
        c.pop.PipelineDepth = tc.depth;
        try {
            c.pop.UpdateInfo();
            ADD_FAILURE() << "no error";
        } catch (const EServerError& e) {
            EXPECT_STREQ(e.what(), "-ERR no such message");
        }
        EXPECT_EQ(c.pop.RemoteInfo.Count(), 1);
        if (tc.quitWithWindow) {
            server.Wait();
            EXPECT_FALSE(c.pop.Connected());
        } else {
            ASSERT_TRUE(c.pop.Connected());
            EXPECT_NO_THROW(c.pop.CloseSession());  // "+OK bye", not the TOP 3 reply
            EXPECT_EQ(c.pop.LastReply, "+OK bye");
            server.Wait();
        }
        EXPECT_TRUE(server.Ok()) << server.Report();
        ASSERT_FALSE(server.Lines().empty());
        EXPECT_EQ(server.Lines().back(), "QUIT");
    }
}

TEST(Pop3HeaderPhase, UidlRefusedLeavesItemsWithoutUidl) {
    Steps refused = LoginSteps(3) + Steps{Expect("UIDL"), Send("-ERR unknown command\r\n")} +
                    Listing("LIST", SizeLines(Box(3))) + TopSteps(1) + TopSteps(2) + TopSteps(3) +
                    QuitSteps();
    ScriptServer server(refused);
    Client c(server);
    c.pop.UpdateInfo();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    ASSERT_EQ(c.pop.RemoteInfo.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.pop.RemoteInfo.Items(i).UIDL, "");
        EXPECT_EQ(c.pop.RemoteInfo.Items(i).Size, 100 * (i + 1));
    }

    // The next phase asks for UIDLs again.
    ScriptServer again(HeaderPhase(1));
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
    const Steps hugeTop = {Expect("TOP 1 1"), Send(top)};
    ScriptServer server(LoginSteps(2) + Listing("UIDL", {"1 big", "2 uid-2"}) +
                        Listing("LIST", {"1 2000000", "2 200"}) + hugeTop + TopSteps(2) +
                        QuitSteps());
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
    ScriptServer transfer(LoginSteps(2) + Listing("LIST", {"1 2000000", "2 200"}) + hugeTop +
                          DeleteSteps(1) + QuitSteps());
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

    ScriptServer server(HeaderPhase(3));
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

    ScriptServer noUidl(LoginSteps(2) + Steps{Expect("UIDL"), Send("-ERR\r\n")} +
                        Listing("LIST", SizeLines(Box(2))) + TopSteps(1) + TopSteps(2) +
                        QuitSteps());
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
    bool reset = false;  // DELEs went out, then RSET took them back
};

TEST(Pop3Transfer, DialogueTable) {
    const Steps listings4 = ListingSteps(4);
    const TransferCase cases[] = {
        {"retrieve+delete, copy, delete, unmarked: in order, one connection, one at a time",
         4,
         {{0, 3}, {1, 1}, {2, 2}},
         LoginSteps(4) + listings4 + RetrieveSteps(1) + DeleteSteps(1) + RetrieveSteps(2) +
             DeleteSteps(3) + QuitSteps(),
         nullptr,
         {Raw(1), Raw(2)},
         true},
        {"the same pipelined: RETR and DELE ahead, each DELE after its message's flush",
         4,
         {{0, 3}, {1, 1}, {2, 2}},
         LoginSteps(4, true) +
             Steps{Expect("UIDL"), Expect("LIST"),
                   Send(ListingReply(UidlLines(Box(4))) + ListingReply(SizeLines(Box(4)))),
                   Expect("RETR 1"), Expect("RETR 2"), Expect("DELE 3"),
                   Send("+OK\r\n" + Raw(1) + "+OK\r\n" + Raw(2) + "+OK deleted\r\n")} +
             DeleteSteps(1) + QuitSteps(),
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
         LoginSteps(2) + ListingSteps(2) + Steps{Expect("DELE 1"), Send("-ERR locked\r\n")} +
             DeleteSteps(2) + QuitSteps(),
         nullptr,
         {},
         true},
        {"-ERR on RETR: error with the reply, nothing deleted",
         2,
         {{0, 3}, {1, 3}},
         LoginSteps(2) + ListingSteps(2) +
             Steps{Expect("RETR 1"), Send("-ERR message is locked\r\n"), Stall()},
         "-ERR message is locked",
         {},
         false},
        {"-ERR on RETR after a DELE: RSET takes the DELE back",
         2,
         {{0, 3}, {1, 3}},
         LoginSteps(2) + ListingSteps(2) + RetrieveSteps(1) + DeleteSteps(1) +
             Steps{Expect("RETR 2"), Send("-ERR message is locked\r\n"), Expect("RSET"),
                   Send("+OK\r\n"), Stall()},
         "-ERR message is locked",
         {Raw(1)},
         false,
         false,
         true},
        {"pipelined, -ERR for the middle RETR: the one before is stored but not deleted, the "
         "one after is read and dropped",
         3,
         {{0, 3}, {1, 3}, {2, 3}},
         LoginSteps(3, true) +
             Steps{Expect("UIDL"), Expect("LIST"),
                   Send(ListingReply(UidlLines(Box(3))) + ListingReply(SizeLines(Box(3)))),
                   Expect("RETR 1"), Expect("RETR 2"), Expect("RETR 3"),
                   Send("+OK\r\n" + Raw(1) + "-ERR message is locked\r\n+OK\r\n" + Raw(3)),
                   Stall()},
         "-ERR message is locked",
         {Raw(1)},
         false},
        {"a message that cannot be stored stops the transfer before DELE and QUIT",
         1,
         {{0, 3}},
         LoginSteps(1) + ListingSteps(1) + RetrieveSteps(1) + Steps{Stall()},
         "disk full",
         {},
         false,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(tc.script, std::chrono::seconds(8));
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
        const Lines lines = server.Lines();
        if (tc.reset) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "RSET");
        } else if (!tc.quit) {
            EXPECT_FALSE(Sent(server, "DELE"));
        }
        // Whatever was stored is flushed before its DELE, and at the end in any case.
        std::size_t saves = 0, lastSave = 0, lastFlush = 0;
        for (std::size_t e = 0; e < c.events.size(); ++e) {
            if (c.events[e].rfind("Save ", 0) == 0) ++saves, lastSave = e;
            if (c.events[e] == "Flush") lastFlush = e;
            if (c.events[e].rfind("Deleting ", 0) == 0) {
                const std::string item = c.events[e].substr(9);
                if (std::find(c.events.begin(), c.events.end(), "Save " + item) != c.events.end()) {
                    EXPECT_TRUE(Before(c.events, "Save " + item, "Flush") && lastFlush < e)
                        << c.events[e];
                }
            }
        }
        if (saves > 0) {
            EXPECT_GT(lastFlush, lastSave);
        }
    }
}

// Five messages retrieved and deleted with PIPELINING at depth 4: four RETRs go out at once
// and the fifth as soon as the first reply is in; stored messages get their DELEs two at a
// time, each pair after one flush, the last once no RETR is due; QUIT only after every DELE
// has its reply.
TEST(Pop3Transfer, PipelinedWindowSharesFlushes) {
    std::string replies;
    for (int n = 1; n <= 4; ++n) replies += "+OK\r\n" + Raw(n);
    ScriptServer server(
        LoginSteps(5, true) +
            Steps{Expect("UIDL"), Expect("LIST"),
                  Send(ListingReply(UidlLines(Box(5))) + ListingReply(SizeLines(Box(5)))),
                  Expect("RETR 1"), Expect("RETR 2"), Expect("RETR 3"), Expect("RETR 4")} +
            InPieces(replies, {7, 60, 61, 200}) +
            Steps{Expect("RETR 5"), Expect("DELE 1"), Expect("DELE 2"), Expect("DELE 3"),
                  Expect("DELE 4"), Send("+OK\r\n" + Raw(5) + "+OK\r\n+OK\r\n+OK\r\n+OK\r\n")} +
            DeleteSteps(5) + QuitSteps(),
        std::chrono::seconds(8));
    Client c(server);
    c.pop.SetTimeOut(4);
    c.pop.PipelineDepth = 4;
    // The pieces of each message as they arrive (the replies come in pieces that straddle
    // the messages): they add up to exactly the bytes saved, none of the next message's.
    Lines pieces(5);
    c.pop.OnMessageData = [&](TagSocket&, int num, std::string_view piece) {
        ASSERT_TRUE(num >= 0 && num < 5);
        EXPECT_FALSE(piece.empty());
        pieces[static_cast<std::size_t>(num)] += piece;
    };
    c.List(5);
    for (int i = 0; i < 5; ++i) {
        c.pop.MarkForRetrieve(i);
        c.pop.MarkForDelete(i);
    }
    c.pop.TransferData();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(c.saved, (Lines{Raw(1), Raw(2), Raw(3), Raw(4), Raw(5)}));
    EXPECT_EQ(pieces, c.saved);
    EXPECT_EQ(c.events,
              (Lines{"Open", "TransferringData", "Retrieving 0", "Save 0", "Retrieved 0",
                     "Retrieving 1", "Save 1", "Retrieved 1", "Flush", "Deleting 0",
                     "Deleting 1", "Retrieving 2", "Save 2", "Retrieved 2", "Retrieving 3",
                     "Save 3", "Retrieved 3", "Flush", "Deleting 2", "Deleting 3",
                     "Retrieving 4", "Save 4", "Retrieved 4", "Flush", "Deleting 4",
                     "DataTransfered", "Closing", "Closed"}));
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
         LoginSteps(2) + Listing("UIDL", UidlLines({2, 3})) + Listing("LIST", SizeLines({2, 3})) +
             RetrieveSteps(1, 2) + DeleteSteps(1) + DeleteSteps(2) + QuitSteps(),
         {Raw(2)},
         {"RETR 1"},
         {"DELE 1", "DELE 2"},
         {}},
        {"the same pipelined: the DELE of the retrieved message waits for its flush",
         {{1, true}, {2, true}, {3, true}},
         {{1, 3}, {2, 2}},
         LoginSteps(2, true) +
             Steps{Expect("UIDL"), Expect("LIST"),
                   Send(ListingReply(UidlLines({2, 3})) + ListingReply(SizeLines({2, 3}))),
                   Expect("RETR 1"), Expect("DELE 2"),
                   Send("+OK\r\n" + Raw(2) + "+OK deleted\r\n")} +
             DeleteSteps(1) + QuitSteps(),
         {Raw(2)},
         {"RETR 1"},
         {"DELE 2", "DELE 1"},
         {}},
        {"a listed message gone: skipped, nothing else deleted in its place",
         {{1, true}, {2, true}},
         {{0, 3}, {1, 3}},
         LoginSteps(1) + Listing("UIDL", UidlLines({2})) + Listing("LIST", SizeLines({2})) +
             RetrieveSteps(1, 2) + DeleteSteps(1) + QuitSteps(),
         {Raw(2)},
         {"RETR 1"},
         {"DELE 1"},
         {0}},
        {"message 1 has another UIDL now (a new message at a lower number): no DELE 1",
         {{1, true}},
         {{0, 2}},
         LoginSteps(2) + Listing("UIDL", UidlLines({9, 1})) + Listing("LIST", SizeLines({9, 1})) +
             DeleteSteps(2) + QuitSteps(),
         {},
         {},
         {"DELE 2"},
         {}},
        {"no UIDL and the size changed: skipped",
         {{1, false}},
         {{0, 3}},
         LoginSteps(1) + Listing("LIST", {"1 500"}) + QuitSteps(),
         {},
         {},
         {},
         {0}},
        {"no UIDL, same size, other header lines: skipped",
         {{1, false}},
         {{0, 3}},
         LoginSteps(1) + Listing("LIST", {"1 100"}) + TopSteps(1, 7) + QuitSteps(),
         {},
         {},
         {},
         {0}},
        {"no UIDL, message moved down: found by size and header lines",
         {{1, false}, {2, false}},
         {{1, 2}},
         LoginSteps(1) + Listing("LIST", {"1 200"}) + TopSteps(1, 2) + DeleteSteps(1) +
             QuitSteps(),
         {},
         {},
         {"DELE 1"},
         {}},
        {"no UIDL, two messages alike: a guess, so skipped",
         {{1, false}},
         {{0, 2}},
         LoginSteps(3) + Listing("LIST", {"1 500", "2 100", "3 100"}) + TopSteps(2, 1) +
             TopSteps(3, 1) + QuitSteps(),
         {},
         {},
         {},
         {0}},
        {"no UIDL, pipelined: the TOPs at the listed numbers in one window, -ERR is gone",
         {{1, false}, {2, false}, {3, false}},
         {{0, 2}, {1, 2}, {2, 2}},
         LoginSteps(3, true) + Listing("LIST", SizeLines(Box(3))) +
             Steps{Expect("TOP 1 1"), Expect("TOP 2 1"), Expect("TOP 3 1"),
                   Send("+OK\r\n" + TopData(1) + "+OK\r\n" + TopData(7) + "-ERR gone\r\n")} +
             DeleteSteps(1) + QuitSteps(),
         {},
         {},
         {"DELE 1"},
         {1, 2}},
        {"UIDL refused in the transfer: size and header lines decide",
         {{1, true}},
         {{0, 2}},
         LoginSteps(1) + Steps{Expect("UIDL"), Send("-ERR not supported\r\n")} +
             Listing("LIST", {}) + QuitSteps(),
         {},
         {},
         {},
         {0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptServer server(tc.script, std::chrono::seconds(8));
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
        if (!tc.saved.empty()) {  // item 1 in every row that stores
            EXPECT_TRUE(Before(c.events, "Save 1", "Flush"));
            EXPECT_TRUE(Before(c.events, "Flush", "Deleting 1"));
        }
    }
}

TEST(Pop3Transfer, EventsInOrder) {
    ScriptServer server(LoginSteps(1) + Listing("UIDL", UidlLines({1})) +
                        Listing("LIST", {"1 " + std::to_string(Raw(1).size())}) +
                        RetrieveSteps(1) + DeleteSteps(1) + QuitSteps());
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
                               "Flush", "Deleting 0", "DataTransfered", "Closing", "Closed"}));
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), -1);  // the listings: no expected size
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
    ScriptServer server(LoginSteps(5) + ListingSteps(5) + RetrieveSteps(5) + QuitSteps());
    Client c(server);
    c.pop.OnUserMessageSave = nullptr;
    c.pop.OnFlushSaved = nullptr;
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
    ScriptServer server(LoginSteps(1) + ListingSteps(1) +
                        Steps{Expect("RETR 1"), Send("+OK\r\nFrom: a@b.test\r\n"), Stall()});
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

// Cancel in the middle of a window, into the real store: the message stored before it is
// flushed into the index, no DELE goes out (its message was stored, but the batch's DELEs
// had not been sent yet) and without QUIT the server applies nothing.
TEST(Pop3Transfer, CancelMidWindowSendsNoDele) {
    test::TempDir dir;
    TMessageStore store(dir.path());
    ScriptServer server(LoginSteps(3, true) +
                        Steps{Expect("UIDL"), Expect("LIST"),
                              Send(ListingReply(UidlLines(Box(3))) +
                                   ListingReply(SizeLines(Box(3)))),
                              Expect("RETR 1"), Expect("RETR 2"), Expect("RETR 3"),
                              Send("+OK\r\n" + Raw(1) + "+OK\r\nFrom: a@b.test\r\n"), Stall()});
    Client c(server);
    c.pop.PipelineDepth = 8;
    c.pop.OnUserMessageSave = [&](TagSocket&, int n, TMemoryStream& contents) {
        c.events.push_back("Save " + std::to_string(n));
        store.SaveRetrievedMessage("Box", c.pop.RemoteInfo.Items(n), contents.Data(),
                                   TStoreSync::Batch);
    };
    c.pop.OnFlushSaved = [&](TagSocket&) {
        c.events.push_back("Flush");
        store.FlushSaved();
    };
    c.List(3);
    for (int i = 0; i < 3; ++i) {
        c.pop.MarkForRetrieve(i);
        c.pop.MarkForDelete(i);
    }
    int pumps = 0;
    PumpHook old = SetPumpHook([&] {
        if (!c.events.empty() && c.events.back() == "Retrieving 1" && ++pumps == 3)
            c.pop.Cancel();
    });
    EXPECT_THROW(c.pop.TransferData(), ECanceledError);
    SetPumpHook(old);
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_FALSE(Sent(server, "DELE"));
    EXPECT_FALSE(Sent(server, "QUIT"));
    EXPECT_FALSE(c.pop.Connected());
    EXPECT_FALSE(store.HasUnflushed());
    EXPECT_TRUE(Before(c.events, "Save 0", "Flush"));
    const auto index = store.LoadIndex("Box");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(test::ReadFile(store.MessageFile("Box", index[0].FileName)), Raw(1));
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
    ScriptServer keep(Steps{Send("+OK\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                            Expect("PASS s3cret"), Send("+OK\r\n")} +
                      CapaSteps(false) +
                      Steps{Expect("STAT"), Send("+OK 7\r\n"), Expect("QUIT"), Send("+OK\r\n")});
    Client c(keep);
    c.pop.UpdateInfo();
    EXPECT_EQ(c.pop.MessageCount, -1);
    keep.Wait();
    EXPECT_TRUE(keep.Ok()) << keep.Report();

    ScriptServer bad(Steps{Send("+OK\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                           Expect("PASS s3cret"), Send("+OK\r\n")} +
                     CapaSteps(false) + Steps{Expect("STAT"), Send("+OK x 10\r\n"), Stall()});
    Client d(bad);
    EXPECT_THROW(d.pop.UpdateInfo(), Exception);
    d.pop.Cancel();
}

}  // namespace
}  // namespace zp
