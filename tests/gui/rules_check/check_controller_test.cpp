// The CHECK tab's controller against scripted POP3 servers on loopback: what the rows, the
// counters, the enabled commands and the status show after each command, and what reaches the
// server and the message store.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check/rules/CheckController.h"
#include "recording_prompts.h"
#include "script_server.h"
#include "tempdir.h"

namespace zp::gui {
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

Steps Login(int count) {
    return {Send("+OK POP3 ready\r\n"),
            Expect("USER ann"),
            Send("+OK\r\n"),
            Expect("PASS s3cret"),
            Send("+OK logged in\r\n"),
            Expect("CAPA"),
            Send("+OK\r\nTOP\r\nUIDL\r\n.\r\n"),
            Expect("STAT"),
            Send("+OK " + std::to_string(count) + " 999\r\n")};
}
Steps Quit() {
    return {Expect("QUIT"), Send("+OK bye\r\n")};
}

struct Msg {
    std::string subject, from, date;
    int size;
};
const Msg kMsgs[] = {
    {"Lunch", "Bob Smith <bob@a.test>", "Tue, 15 Dec 2026 10:20:30 +0000", 300},
    {"Invoice", "carol@b.test", "not a date", 5000},
    {"Hello", "\"Dave\" <dave@c.test>", "Wed, 16 Dec 2026 08:00:00 +0100", 120},
};

// The UIDL and LIST listings of messages 1..count.
Steps Listings(int count) {
    std::string uidls, sizes;
    for (int n = 1; n <= count; ++n) {
        uidls += std::to_string(n) + " uid-" + std::to_string(n) + "\r\n";
        sizes += std::to_string(n) + " " + std::to_string(kMsgs[n - 1].size) + "\r\n";
    }
    return {Expect("UIDL"), Send("+OK\r\n" + uidls + ".\r\n"), Expect("LIST"),
            Send("+OK\r\n" + sizes + ".\r\n")};
}
// TOP n 1 of message n (1-based).
Steps Top(int n) {
    const Msg& m = kMsgs[n - 1];
    return {Expect("TOP " + std::to_string(n) + " 1"),
            Send("+OK\r\nFrom: " + m.from + "\r\nSubject: " + m.subject + "\r\nDate: " + m.date +
                 "\r\n\r\nbody\r\n.\r\n")};
}
Steps Listing(int count) {
    Steps s = Login(count);
    if (count > 0) s = s + Listings(count);
    for (int n = 1; n <= count; ++n) s = s + Top(n);
    return s + Quit();
}
std::string Raw(int n) {
    return "Subject: " + kMsgs[n - 1].subject + "\r\n\r\nbody " + std::to_string(n) + "\r\n.\r\n";
}
Steps Retrieve(int n) {
    return {Expect("RETR " + std::to_string(n)), Send("+OK\r\n" + Raw(n))};
}
Steps Dele(int n) {
    return {Expect("DELE " + std::to_string(n)), Send("+OK\r\n")};
}

// A view that records what the controller shows.
struct FakeView : TCheckView {
    std::vector<TCheckCommands> sets;
    std::vector<std::string> statuses;
    int rowsAdded = 0, clears = 0, connectionErrors = 0, accountsOpened = 0;
    std::vector<int> transferDone;  // saved counts shown
    std::vector<int> savedOpened;   // 1 = opened on the current account
    std::vector<std::string> failures;
    std::vector<std::string> boxNames;
    int boxSelected = -1;
    bool sessionOpen = false;
    int passwordAsked = 0;
    std::string passwordAnswer;  // empty: cancelled
    TTransferChoice choice = TTransferChoice::Exit;
    std::function<void()> onConnectionError;

    void CountersChanged(const TCheckCounters&) override {}
    void RowAdded(int) override { ++rowsAdded; }
    void RowsCleared() override { ++clears; }
    void RowIconChanged(int) override {}
    void CommandsChanged(TCheckCommands s) override { sets.push_back(s); }
    void StatusTextChanged(const std::string& t) override { statuses.push_back(t); }
    void SessionChanged(bool open) override { sessionOpen = open; }
    void SetBusyCursor(bool) override {}
    void FillAccountBox(const std::vector<std::string>& n, int s) override {
        boxNames = n;
        boxSelected = s;
    }
    void ShowConnectionError() override {
        ++connectionErrors;
        if (onConnectionError) onConnectionError();
    }
    std::function<void()> onTransferDone;
    int skipped = 0;
    TTransferChoice ShowTransferDone(int saved, int skippedCount) override {
        transferDone.push_back(saved);
        skipped = skippedCount;
        if (onTransferDone) onTransferDone();
        return choice;
    }
    bool AskPassword(std::string& p) override {
        ++passwordAsked;
        p = passwordAnswer;
        return !passwordAnswer.empty();
    }
    bool accountsChanged = false;
    bool OpenPopAccounts() override {
        ++accountsOpened;
        return accountsChanged;
    }
    std::function<void()> onSavedOpened;
    void OpenSavedMessages(bool current) override {
        savedOpened.push_back(current ? 1 : 0);
        if (onSavedOpened) onSavedOpened();
    }
    void ShowFailure(const std::string& t) override { failures.push_back(t); }
};

// The window's thread of a test: the events the runs post wait in a queue until the test
// applies them.
struct EventQueue : TCheckHost {
    void Post(std::function<void()> event) override {
        {
            std::lock_guard lock(m);
            events.push_back(std::move(event));
        }
        cv.notify_all();
    }
    // Applies the events posted so far; false when there were none.
    bool Apply() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(m);
            now.swap(events);
        }
        for (auto& e : now) e();
        return !now.empty();
    }
    // Applies events as they come until `done` holds with nothing left to apply.
    void ApplyUntil(const std::function<bool()>& done) {
        for (;;) {
            if (Apply()) continue;
            if (done()) return;
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !events.empty(); });
        }
    }
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> events;
};

// One tab over a fresh store, with the account "Home" on `server` (password optional).
// A scripted server takes one connection; `Use` points the account at the next one.
struct Tab {
    explicit Tab(const std::string& server, const std::string& password = "s3cret")
        : store(dir.path()) {
        TPopAccountInput in{"Home", server, "ann", password, password, TPopSecurity::None};
        accounts.AddNew(in, dir.path(), prompts);
        pop.SetTimeOut(10);
        ctl.Start();
    }
    // Applies the run's events until it has ended.
    void Settle() {
        host.ApplyUntil([&] { return !ctl.Running(); });
    }
    void Use(ScriptServer& server) {
        TPopAccount a = accounts.At(0);
        accounts.Change(0,
                        {a.DisplayName, server.Address(), a.UserName, a.Password, a.Password,
                         TPopSecurity::None},
                        dir.path());
    }
    test::TempDir dir;
    TmsRemotePOP pop;
    TPopAccounts accounts;
    TMessageStore store;
    FakeView view;
    test::RecordingPrompts prompts;
    EventQueue host;
    TCheckController ctl{pop, accounts, store, view, prompts, host};
};

TEST(CheckController, StartShowsTheDefaultAccountIdle) {
    Tab t("127.0.0.1:1");
    EXPECT_EQ(t.view.boxNames, Lines{"Home"});
    EXPECT_EQ(t.view.boxSelected, 0);
    EXPECT_EQ(t.ctl.CurrentAccount(), "Home");
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_EQ(t.ctl.StatusText(), "  Ready...");
    EXPECT_EQ(t.pop.UserName, "ann");
}

TEST(CheckController, GetHeadersFillsRowsAndCounters) {
    ScriptServer server(Listing(3));
    Tab t(server.Address());
    t.ctl.GetHeaders();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();

    ASSERT_EQ(t.ctl.Rows().size(), 3u);
    const TCheckRow& a = t.ctl.Rows()[0];
    EXPECT_EQ(a.Subject, "Lunch");
    EXPECT_EQ(a.Sender, "Bob Smith");
    EXPECT_EQ(a.Size, 300);
    EXPECT_EQ(a.Date, "2026-12-15 10:20:30");
    EXPECT_EQ(a.Index, 0);
    EXPECT_EQ(a.Icon, kNoMark);
    EXPECT_EQ(t.ctl.Rows()[1].Sender, "carol@b.test");  // no display name: the address
    EXPECT_EQ(t.ctl.Rows()[1].Date, "not a date");      // unreadable: the header text
    EXPECT_EQ(t.ctl.Rows()[2].Sender, "Dave");
    EXPECT_EQ(t.ctl.Counters(), (TCheckCounters{3, 3, 5000, 0, 0, 0}));
    EXPECT_EQ(t.view.sets, (std::vector<TCheckCommands>{TCheckCommands::Idle, TCheckCommands::Busy,
                                                        TCheckCommands::Listed}));
    EXPECT_NE(std::find(t.view.statuses.begin(), t.view.statuses.end(), "2/3"),
              t.view.statuses.end());
    EXPECT_NE(std::find(t.view.statuses.begin(), t.view.statuses.end(), "3 message(s)"),
              t.view.statuses.end());
    EXPECT_FALSE(t.view.sessionOpen);
    EXPECT_TRUE(t.prompts.Shown.empty());
}

TEST(CheckController, EmptyMailboxSaysSoAndStaysIdle) {
    ScriptServer server(Listing(0));
    Tab t(server.Address());
    t.ctl.GetHeaders();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(t.prompts.Shown, Lines{"I:No messages found on server!"});
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_EQ(t.ctl.Counters(), TCheckCounters{});
    EXPECT_NE(std::find(t.view.statuses.begin(), t.view.statuses.end(), "0 message(s)"),
              t.view.statuses.end());
}

// Marks on a listing of three; items are named by their index, whatever order the window
// shows them in.
TEST(CheckController, MarkingTable) {
    struct Step {
        const char* what;
        std::function<void(TCheckController&)> run;
        TCheckCounters counters;
        std::vector<int> icons;   // per row
        std::vector<int> marks;   // RemoteInfo item Marks
    };
    const std::vector<Step> steps = {
        {"retrieve 2 and 0 (a sorted selection)", [](auto& c) { c.MarkRetrieve({2, 0}); },
         {3, 3, 5000, 2, 0, 2}, {0, -1, 0}, {3, 0, 3}},
        {"retrieve again: unchanged", [](auto& c) { c.MarkRetrieve({0}); },
         {3, 3, 5000, 2, 0, 2}, {0, -1, 0}, {3, 0, 3}},
        {"retrieve then copy", [](auto& c) { c.MarkCopy({0}); },
         {3, 3, 5000, 1, 1, 1}, {1, -1, 0}, {1, 0, 3}},
        {"delete", [](auto& c) { c.MarkDelete({1}); },
         {3, 3, 5000, 1, 1, 2}, {1, 2, 0}, {1, 2, 3}},
        {"reset selected", [](auto& c) { c.ResetSelected({2, 1}); },
         {3, 3, 5000, 0, 1, 0}, {1, -1, -1}, {1, 0, 0}},
        {"no selection does nothing", [](auto& c) { c.MarkDelete({}); },
         {3, 3, 5000, 0, 1, 0}, {1, -1, -1}, {1, 0, 0}},
        {"mark all then reset all", [](auto& c) { c.MarkDelete({0, 1, 2}); c.ResetAll(); },
         {3, 3, 5000, 0, 0, 0}, {-1, -1, -1}, {0, 0, 0}},
    };
    ScriptServer server(Listing(3));
    Tab t(server.Address());
    t.ctl.GetHeaders();
    t.Settle();
    server.Wait();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.run(t.ctl);
        EXPECT_EQ(t.ctl.Counters(), s.counters);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(t.ctl.Rows()[i].Icon, s.icons[i]) << "row " << i;
            EXPECT_EQ(t.pop.RemoteInfo.Items(i).Marks, s.marks[i]) << "item " << i;
        }
        EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Listed);
    }
}

TEST(CheckController, TransferCarriesOutEveryMark) {
    ScriptServer listing(Listing(3));
    ScriptServer server(Login(3) + Listings(3) + Retrieve(1) + Dele(1) + Retrieve(2) + Dele(3) +
                        Quit());
    Tab t(listing.Address());
    t.ctl.GetHeaders();
    t.Settle();
    t.ctl.MarkRetrieve({0});
    t.ctl.MarkCopy({1});
    t.ctl.MarkDelete({2});
    t.Use(server);
    t.ctl.TransferData();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();

    EXPECT_EQ(t.view.transferDone, std::vector<int>{2});
    EXPECT_EQ(t.ctl.SavedCount(), 2);
    auto index = t.store.LoadIndex("Home");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].Subject, "Lunch");
    EXPECT_EQ(index[1].Subject, "Invoice");
    EXPECT_EQ(test::ReadFile(t.store.MessageFile("Home", index[0].FileName)), Raw(1));
    EXPECT_TRUE(t.ctl.Rows().empty());
    EXPECT_EQ(t.ctl.Counters(), TCheckCounters{});
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_EQ(t.pop.RemoteInfo.Items(0).Marks, 3);  // the list keeps its marks
    EXPECT_EQ(t.ctl.StatusText(), "Ready... (Last Connection Closed)");
}

TEST(CheckController, TransferDoneChoices) {
    // "Read Messages Received" opens the saved messages on the account; "Do another check"
    // lists again with the same connection settings.
    {
        ScriptServer listing(Listing(1));
        ScriptServer server(Login(1) + Listings(1) + Retrieve(1) + Quit());
        Tab t(listing.Address());
        t.view.choice = TTransferChoice::ReadMessages;
        t.ctl.GetHeaders();
        t.Settle();
        t.ctl.MarkCopy({0});
        t.Use(server);
        // The run is over when the saved messages open, so a reply from there may switch
        // the window to the SEND tab.
        TBusyState busy;
        bool busyWhenOpened = true;
        t.view.onSavedOpened = [&] { busyWhenOpened = busy.Busy(); };
        t.ctl.TransferData(busy.Hold(TRunKind::Check));
        t.Settle();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(t.view.savedOpened, std::vector<int>{1});
        EXPECT_FALSE(busyWhenOpened);
        EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    }
    {
        ScriptServer listing(Listing(1));
        ScriptServer server(Login(1) + Listings(1) + Retrieve(1) + Quit());
        ScriptServer again(Listing(1));
        Tab t(listing.Address());
        t.view.choice = TTransferChoice::CheckAgain;
        t.ctl.GetHeaders();
        t.Settle();
        t.ctl.MarkCopy({0});
        t.Use(server);
        // The check that follows uses the session settings of the transfer.
        t.view.onTransferDone = [&] { t.pop.Server = again.Address(); };
        t.ctl.TransferData();
        t.Settle();
        server.Wait();
        again.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_TRUE(again.Ok()) << again.Report();
        EXPECT_EQ(t.ctl.Rows().size(), 1u);
        EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Listed);
    }
}

TEST(CheckController, NothingMarked) {
    {  // Yes: a plain Get Headers.
        ScriptServer listing(Listing(1));
        ScriptServer server(Listing(1));
        Tab t(listing.Address());
        t.ctl.GetHeaders();
        t.Settle();
        t.prompts.Answers = {true};
        t.Use(server);
        t.ctl.TransferData();
        t.Settle();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(t.prompts.Shown, Lines{"Q:Nothing marked for transfer. Check for email only?"});
        EXPECT_TRUE(t.view.transferDone.empty());
        EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Listed);
    }
    {  // No: login and QUIT, then the transfer-done window with 0.
        ScriptServer listing(Listing(1));
        ScriptServer server(Login(1) + Quit());
        Tab t(listing.Address());
        t.ctl.GetHeaders();
        t.Settle();
        t.prompts.Answers = {false};
        t.Use(server);
        t.ctl.TransferData();
        t.Settle();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(t.view.transferDone, std::vector<int>{0});
    }
}

TEST(CheckController, AlreadySavedRowsAndSkippedMarks) {
    // Message 1 is in the store already; in the transfer, message 2 is no longer the listed
    // one (its UIDL went), so its mark is skipped and counted.
    ScriptServer listing(Listing(2));
    ScriptServer server(Login(2) +
                        Steps{Expect("UIDL"), Send("+OK\r\n1 uid-1\r\n2 other\r\n.\r\n"),
                              Expect("LIST"), Send("+OK\r\n1 300\r\n2 77\r\n.\r\n")} +
                        Quit());
    Tab t(listing.Address());
    TmsRemoteInfoItem stored;
    stored.UIDL = "uid-1";
    stored.Headers = {"Subject: Lunch"};
    t.store.SaveRetrievedMessage("Home", stored, "Subject: Lunch\r\n\r\nx\r\n.\r\n");
    t.ctl.GetHeaders();
    t.Settle();
    listing.Wait();
    ASSERT_EQ(t.ctl.Rows().size(), 2u);
    EXPECT_TRUE(t.ctl.Rows()[0].AlreadySaved);
    EXPECT_FALSE(t.ctl.Rows()[1].AlreadySaved);
    t.ctl.MarkRetrieve({1});
    t.Use(server);
    t.ctl.TransferData();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(t.view.transferDone, std::vector<int>{0});
    EXPECT_EQ(t.view.skipped, 1);
    EXPECT_EQ(t.ctl.SkippedCount(), 1);
    EXPECT_NE(std::find(t.view.statuses.begin(), t.view.statuses.end(),
                        "Message 2 skipped: not on the server any more"),
              t.view.statuses.end());
}

TEST(CheckController, NegativeReplyMidTransferStaysBusyUntilCancel) {
    ScriptServer listing(Listing(2));
    ScriptServer server(Login(2) + Listings(2) + Retrieve(1) + Dele(1) +
                        Steps{Expect("RETR 2"), Send("-ERR message is locked\r\n"),
                              Expect("RSET"), Send("+OK\r\n"), Stall()});
    Tab t(listing.Address());
    t.ctl.GetHeaders();
    t.Settle();
    t.ctl.MarkRetrieve({0, 1});
    t.Use(server);
    t.ctl.TransferData();
    t.Settle();
    EXPECT_EQ(t.view.failures, Lines{"-ERR message is locked"});
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Busy);
    EXPECT_TRUE(t.view.sessionOpen);
    EXPECT_TRUE(t.view.transferDone.empty());
    t.ctl.Cancel();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_FALSE(t.view.sessionOpen);
    // DELE 1 went out, RSET took it back, and without QUIT the server applies nothing.
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    // The first message was stored before the failure and stays.
    EXPECT_EQ(t.store.LoadIndex("Home").size(), 1u);
}

TEST(CheckController, ServerGoneMidTransferCancelsAtOnce) {
    ScriptServer listing(Listing(1));
    ScriptServer server(Login(1) + Listings(1) +
                        Steps{Expect("RETR 1"), Send("+OK\r\npartial"), test::Close()});
    Tab t(listing.Address());
    t.ctl.GetHeaders();
    t.Settle();
    t.ctl.MarkRetrieve({0});
    t.Use(server);
    t.pop.SetTimeOut(2);
    t.ctl.TransferData();
    t.Settle();
    server.Wait();
    ASSERT_EQ(t.view.failures.size(), 1u);
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);  // OnError cancelled
    EXPECT_FALSE(t.view.sessionOpen);
    EXPECT_TRUE(t.store.LoadIndex("Home").empty());
}

// Get Headers hands the exchange to its own thread: it returns while the server has not yet
// answered, the rows and counters arrive as events, and Cancel pressed on the window's thread
// stops the run while it waits on a server that would never answer. The busy state is held
// until the end of the run has been applied.
TEST(CheckController, GetHeadersRunsOffTheWindowsThreadAndCancelStopsIt) {
    ScriptServer server(Login(3) + Listings(3) + Top(1) + Steps{Expect("TOP 2 1"), Stall()});
    Tab t(server.Address());
    t.pop.SetTimeOut(60);  // only the Cancel can end the wait
    TBusyState busy;
    t.ctl.GetHeaders(busy.Hold(TRunKind::Check));
    // Back at once: the server has said nothing the window has seen.
    EXPECT_TRUE(t.ctl.Running());
    EXPECT_TRUE(busy.Checking());
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Busy);
    EXPECT_TRUE(t.ctl.Rows().empty());
    EXPECT_FALSE(busy.Hold(TRunKind::Send));  // another run cannot start

    // The first row and its counters arrive; the run then waits for TOP 2.
    t.host.ApplyUntil([&] { return t.ctl.Rows().size() == 1; });
    EXPECT_EQ(t.ctl.Rows()[0].Subject, "Lunch");
    EXPECT_EQ(t.ctl.Rows()[0].Size, 300);
    EXPECT_EQ(t.ctl.Counters().Total, 3);
    EXPECT_EQ(t.ctl.Counters().Received, 1);
    EXPECT_EQ(t.ctl.Counters().Largest, 300);
    EXPECT_EQ(t.ctl.StatusText(), "1/3");
    EXPECT_TRUE(t.view.sessionOpen);
    EXPECT_TRUE(t.ctl.Running());

    t.view.onConnectionError = [&] {
        EXPECT_TRUE(t.ctl.Rows().empty());
        EXPECT_TRUE(busy.Checking());  // held until the end has been applied
    };
    t.ctl.Cancel();  // the Cancel button
    EXPECT_TRUE(busy.Checking());
    t.Settle();
    server.Wait();
    EXPECT_FALSE(busy.Busy());
    EXPECT_EQ(t.view.connectionErrors, 1);
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_EQ(t.ctl.StatusText(), "  Ready...");
    EXPECT_FALSE(t.view.sessionOpen);
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    EXPECT_EQ(server.Received().find("TOP 3"), std::string::npos);

    // The tab is usable again: the next Get Headers lists the mailbox.
    ScriptServer next(Listing(2));
    t.Use(next);
    t.ctl.GetHeaders();
    t.Settle();
    next.Wait();
    EXPECT_TRUE(next.Ok()) << next.Report();
    EXPECT_EQ(t.ctl.Rows().size(), 2u);
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Listed);
}

// The window closes while a listing waits on a silent server: the run is stopped without
// being waited for, the busy state ends at once, nothing of the stopped run reaches the window
// afterwards, and the end of the session follows as an event.
TEST(CheckController, EndSessionStopsARunningListing) {
    ScriptServer server(Login(1) + Steps{Expect("UIDL"), Stall()});
    Tab t(server.Address());
    t.pop.SetTimeOut(60);
    TBusyState busy;
    t.ctl.GetHeaders(busy.Hold(TRunKind::Check));
    t.host.ApplyUntil([&] { return t.view.sessionOpen; });
    bool ended = false;
    t.ctl.EndSession([&] { ended = true; });
    EXPECT_FALSE(t.ctl.Running());
    EXPECT_FALSE(busy.Busy());
    EXPECT_TRUE(t.ctl.EndingSession());
    const auto statuses = t.view.statuses.size();
    t.host.ApplyUntil([&] { return ended; });
    EXPECT_FALSE(t.ctl.EndingSession());
    EXPECT_FALSE(t.view.sessionOpen);
    EXPECT_EQ(t.view.connectionErrors, 0);
    EXPECT_EQ(t.view.statuses.size(), statuses);
    server.Wait();
    EXPECT_EQ(server.Received().find("TOP"), std::string::npos);
}

// The window closes with the session open after a refused RETR, and the server never answers
// QUIT. EndSession returns at once with the session still shown open; QUIT reaches the server
// from the controller's thread while the window's thread is free; the wait for its reply ends
// at its bound, or at once at Cancel, and only then does the end arrive.
TEST(CheckController, EndSessionNeverWaitsForQuitOnTheWindowsThread) {
    struct Case {
        const char* name;
        int quitWait;
        bool cancel;
    } cases[] = {
        {"the wait's bound ends it", 1, false},
        {"Cancel ends it", 600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer listing(Listing(2));
        ScriptServer server(Login(2) + Listings(2) +
                            Steps{Expect("RETR 1"), Send("-ERR message is locked\r\n"),
                                  Expect("QUIT"), Stall()});
        Tab t(listing.Address());
        t.pop.SetTimeOut(600);
        t.ctl.GetHeaders();
        t.Settle();
        t.ctl.MarkCopy({0});
        t.Use(server);
        t.ctl.TransferData();
        t.Settle();
        ASSERT_TRUE(t.view.sessionOpen);
        t.ctl.QuitWait = c.quitWait;

        bool ended = false;
        t.ctl.EndSession([&] { ended = true; });
        EXPECT_TRUE(t.ctl.EndingSession());
        EXPECT_TRUE(t.view.sessionOpen) << "closed on the window's thread";
        EXPECT_FALSE(ended);
        // No command starts while the session is being closed.
        t.ctl.GetHeaders();
        EXPECT_FALSE(t.ctl.Running());
        t.ctl.EndSession([] { ADD_FAILURE() << "a second EndSession was taken"; });
        while (server.Received().find("QUIT") == std::string::npos) {
            t.host.Apply();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (c.cancel) t.ctl.Cancel();
        t.host.ApplyUntil([&] { return ended; });
        EXPECT_FALSE(t.ctl.EndingSession());
        EXPECT_FALSE(t.view.sessionOpen);
        EXPECT_FALSE(t.pop.Connected());
        EXPECT_EQ(t.pop.TimeOut(), 600) << "the client's own time-out is back";
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

TEST(CheckController, RefusedLoginShowsTheConnectionError) {
    ScriptServer server({Send("+OK ready\r\n"), Expect("USER ann"), Send("+OK\r\n"),
                         Expect("PASS s3cret"), Send("-ERR [AUTH] bad password\r\n"), Stall()});
    Tab t(server.Address());
    t.ctl.GetHeaders();
    t.Settle();
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(t.view.connectionErrors, 1);
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_FALSE(t.view.sessionOpen);  // the error path closes it
    EXPECT_EQ(t.ctl.StatusText(), "  Ready...");
}

TEST(CheckController, PasswordAskedWhenNoneIsStoredAndNotKept) {
    {  // Cancelled prompt: nothing is sent (no server listens at all).
        Tab t("127.0.0.1:1", "");
        t.ctl.GetHeaders();
        t.Settle();
        EXPECT_EQ(t.view.passwordAsked, 1);
        EXPECT_EQ(t.view.sets.size(), 1u);  // only the start's idle
    }
    {
        ScriptServer server(Listing(1));
        Tab t(server.Address(), "");
        t.view.passwordAnswer = "s3cret";
        t.ctl.GetHeaders();
        t.Settle();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_EQ(t.view.passwordAsked, 1);
        EXPECT_EQ(t.pop.Password, "");  // dropped after the check
    }
}

TEST(CheckController, NoAccountLeadsToTheAccountsWindow) {
    test::TempDir dir;
    TmsRemotePOP pop;
    TPopAccounts accounts;
    TMessageStore store(dir.path());
    FakeView view;
    test::RecordingPrompts prompts;
    EventQueue host;
    TCheckController ctl(pop, accounts, store, view, prompts, host);
    ctl.Start();
    ctl.GetHeaders();
    EXPECT_FALSE(ctl.Running());
    EXPECT_FALSE(host.Apply());
    EXPECT_EQ(prompts.Shown, Lines{"I:In the next screen, setup your pop account info!"});
    EXPECT_EQ(view.accountsOpened, 1);
    EXPECT_EQ(view.sets, std::vector<TCheckCommands>{TCheckCommands::Idle});
}

TEST(CheckController, AccountChangeDropsTheListing) {
    ScriptServer server(Listing(2));
    Tab t(server.Address());
    TPopAccountInput in{"Work", "127.0.0.1:2", "bob", "pw", "pw", TPopSecurity::StartTls};
    t.accounts.AddNew(in, t.dir.path(), t.prompts);
    t.ctl.PopAccounts();  // no change reported: the box stays
    EXPECT_EQ(t.view.boxNames, Lines{"Home"});
    t.view.accountsChanged = true;
    t.ctl.PopAccounts();  // refilled, the shown account kept
    EXPECT_EQ(t.view.boxNames, (Lines{"Home", "Work"}));
    EXPECT_EQ(t.view.boxSelected, 0);
    t.ctl.GetHeaders();
    t.Settle();
    server.Wait();
    t.ctl.MarkDelete({1});
    t.ctl.AccountChanged(1);
    EXPECT_TRUE(t.ctl.Rows().empty());
    EXPECT_EQ(t.pop.RemoteInfo.Count(), 0);
    EXPECT_EQ(t.ctl.Counters(), TCheckCounters{});
    EXPECT_EQ(t.ctl.Commands(), TCheckCommands::Idle);
    EXPECT_EQ(t.ctl.CurrentAccount(), "Work");
    EXPECT_EQ(t.pop.Server, "127.0.0.1:2");
    EXPECT_EQ(t.pop.UserName, "bob");
    EXPECT_EQ(t.pop.Security, TPopSecurity::StartTls);  // the account's security goes along
}

TEST(ListOptions, ActivationAndUnderlineRules) {
    TListOptions o;
    o.TwoClickActivate = true;
    ApplyListOptionRules(o, TListOptionBox::TwoClick);
    EXPECT_FALSE(o.OneClickActivate);
    o.UnderlineHot = true;
    ApplyListOptionRules(o, TListOptionBox::UnderlineHot);
    EXPECT_TRUE(o.OneClickActivate);
    EXPECT_FALSE(o.TwoClickActivate);
    o.OneClickActivate = false;  // refused while an underline is on
    ApplyListOptionRules(o, TListOptionBox::OneClick);
    EXPECT_TRUE(o.OneClickActivate);
    TListOptions both;
    both.OneClickActivate = both.TwoClickActivate = true;
    both.UnderlineCold = true;
    NormalizeListOptions(both);
    EXPECT_TRUE(both.OneClickActivate);
    EXPECT_FALSE(both.TwoClickActivate);
}

}  // namespace
}  // namespace zp::gui
