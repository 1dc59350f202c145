/*
 * Checks how one busy-state object decides whether the window may close, change tabs or start a
 * run, and how a command registry turns that state into enabled or disabled controls. A run takes
 * a guard from Hold and the state stays busy until that guard is released or destroyed. Closing is
 * a conversation in steps: OnCloseRequest says what to do next, the answer is fed back, and an
 * open POP session has to be ended before the next request yields Close. The state remembers each
 * step, so the order of calls in these tests matters.
 */
#include "common/rules/BusyState.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace zp::gui {
namespace {

// Stands in for the user: each prompt is logged in order with a prefix for its kind, and every
// question gets the preset answer. Comparing the log therefore checks both which prompt appeared
// and that no other did.
struct TScriptedPrompts : TUserPrompts {
    bool answer = true;
    std::vector<std::string> shown;
    void Error(const std::string& t) override { shown.push_back("error: " + t); }
    void Information(const std::string& t) override { shown.push_back("info: " + t); }
    bool Ask(const std::string& t) override {
        shown.push_back("ask: " + t);
        return answer;
    }
};

TEST(CloseGuard, Rows) {
    const std::string ask = std::string("ask: ") + kCloseQuestion;
    const std::string refuse = std::string("error: ") + kTransferInProgress;
    struct Case {
        const char* name;
        TMainTab tab;
        bool sending, checking, popOpen, answer;
        bool closes;
        std::vector<std::string> shown;
        bool endsSessionFirst;  // the POP session is ended before the window goes
    };
    const Case cases[] = {
        {"composer, Yes", TMainTab::Send, false, false, false, true, true, {ask}, false},
        {"composer, No", TMainTab::Send, false, false, false, false, false, {ask}, false},
        {"send running", TMainTab::Send, true, false, false, true, false, {refuse}, false},
        {"check idle, Yes", TMainTab::Check, false, false, false, true, true, {ask}, false},
        {"check idle, session open, Yes",
         TMainTab::Check,
         false,
         false,
         true,
         true,
         true,
         {ask},
         true},
        {"check idle, session open, No",
         TMainTab::Check,
         false,
         false,
         true,
         false,
         false,
         {ask},
         false},
        {"check running", TMainTab::Check, false, true, true, true, false, {refuse}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBusyState busy;
        // Declared outside the ifs so that the hold lasts through the checks below, and after busy
        // so that it is destroyed before the state it refers to. In idle rows it stays empty.
        TBusyState::TGuard run;
        if (c.sending) run = busy.Hold(TRunKind::Send);
        if (c.checking) run = busy.Hold(TRunKind::Check);
        busy.SetPopConnected(c.popOpen);
        TScriptedPrompts prompts;
        prompts.answer = c.answer;
        const bool closes = busy.CloseQuery(prompts);
        EXPECT_EQ(closes, c.closes);
        EXPECT_EQ(prompts.shown, c.shown);
        // The short circuit matters: EndSessionBeforeClose changes the state when it returns true,
        // so it is called only once the close has been agreed. In the "No" row it is never
        // reached.
        EXPECT_EQ(closes && busy.EndSessionBeforeClose(c.tab), c.endsSessionFirst);
        EXPECT_EQ(busy.CanChangeTab(), !c.sending && !c.checking);
    }
}

TEST(BusyGuard, HeldByOneRunFromItsPressToItsEnd) {
    TBusyState busy;
    std::vector<bool> changes;
    // Records what Busy() says at the moment of the callback, so the expected true, false also
    // proves that the state is updated before Changed is called.
    busy.Changed = [&] { changes.push_back(busy.Busy()); };
    {
        TBusyState::TGuard send = busy.Hold(TRunKind::Send);
        ASSERT_TRUE(send);
        EXPECT_TRUE(busy.Sending());
        EXPECT_FALSE(busy.Checking());
        EXPECT_FALSE(busy.CanChangeTab());
        // A second run cannot start while one holds the window.
        EXPECT_FALSE(busy.Hold(TRunKind::Check));
        // Handing the hold over (the press to the run's end) keeps it.
        TBusyState::TGuard moved = std::move(send);
        EXPECT_TRUE(busy.Busy());
        EXPECT_FALSE(send);
    }
    EXPECT_FALSE(busy.Busy());
    // Two notifications cover the whole block. The refused Hold, the move and the destruction of
    // the emptied guard must add none, or listeners would see the window as free while the run
    // goes on.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    TBusyState::TGuard check = busy.Hold(TRunKind::Check);
    EXPECT_TRUE(busy.Checking());
    check.Release();
    // A second release does nothing: the count reaches 4 from the two earlier changes, this hold
    // and one release.
    check.Release();
    EXPECT_FALSE(busy.Busy());
    EXPECT_EQ(changes.size(), 4u);
}

TEST(BusyGuard, CloseDuringARunAsksOnceAndClosesAfterItsEnd) {
    struct Case {
        const char* name;
        bool answer;
        bool endBeforeAnswer;
        bool cancels;        // the run is asked to stop
        bool closesAfter;    // the window closes once nothing runs
    };
    const Case cases[] = {
        {"Yes: cancel, close after the end", true, false, true, true},
        {"No: the run goes on, the window stays", false, false, false, false},
        {"Yes after the run ended: close, nothing to cancel", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TBusyState busy;
        TBusyState::TGuard run = busy.Hold(TRunKind::Send);
        EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::AskCancelAndClose);
        EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::Ignore) << "the question is open already";
        if (c.endBeforeAnswer) run.Release();
        // True means that the caller must now stop the run. It is false after a "No", and also
        // after a "Yes" that came too late, when the run had already ended.
        EXPECT_EQ(busy.CancelAndCloseAnswered(c.answer), c.cancels);
        if (c.cancels) {
            EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::Ignore) << "stopping";
        }
        // In the row where the run ended before the answer this is a repeated release, which
        // leaves the agreed close untouched.
        run.Release();
        EXPECT_EQ(busy.CloseAfterRun(), c.closesAfter);
        // After a "No" the earlier question leaves no trace: with nothing running, the next
        // request starts afresh with the ordinary close question.
        EXPECT_EQ(busy.OnCloseRequest(), c.closesAfter ? TCloseStep::Close : TCloseStep::AskClose);
    }
}

// A close agreed with the POP session open (asked, or after a cancelled run) waits for the
// session's end without asking again; requests meanwhile are ignored.
TEST(BusyGuard, CloseWithThePopSessionOpenWaitsForItsEnd) {
    struct Case {
        const char* name;
        bool afterRun;  // agreed through "Cancel it and close?" during a check
    };
    for (const Case& c : {Case{"asked with nothing running", false},
                          Case{"after a cancelled check", true}}) {
        SCOPED_TRACE(c.name);
        TBusyState busy;
        busy.SetPopConnected(true);
        if (c.afterRun) {
            TBusyState::TGuard run = busy.Hold(TRunKind::Check);
            EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::AskCancelAndClose);
            EXPECT_TRUE(busy.CancelAndCloseAnswered(true));
            run.Release();
            EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::Close);
        } else {
            EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::AskClose);
            TScriptedPrompts prompts;
            // The scripted answer defaults to true, so this counts as an agreed close.
            EXPECT_TRUE(busy.CloseQuery(prompts));
        }
        // Asking from the wrong tab must not use up the one-time result, since the next line still
        // expects true.
        EXPECT_FALSE(busy.EndSessionBeforeClose(TMainTab::Send)) << "only from the CHECK tab";
        EXPECT_TRUE(busy.EndSessionBeforeClose(TMainTab::Check));
        EXPECT_TRUE(busy.EndingSession());
        EXPECT_FALSE(busy.EndSessionBeforeClose(TMainTab::Check)) << "once";
        EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::Ignore) << "while QUIT is under way";
        // Clears the connection but keeps the agreement to close, so the next request goes
        // straight to Close.
        busy.SessionEnded();
        EXPECT_FALSE(busy.PopConnected());
        EXPECT_EQ(busy.OnCloseRequest(), TCloseStep::Close) << "agreed already: no question";
        EXPECT_FALSE(busy.EndSessionBeforeClose(TMainTab::Check));
    }
}

TEST(CommandRegistry, TheBusyContextSetsEveryCommandInOnePlace) {
    TCommandRegistry commands;
    std::map<std::string, bool> enabled;
    // Builds a setter for one control. The name is captured by value because the parameter is gone
    // by the time Apply calls the setter; the map is shared by reference.
    const auto target = [&](const std::string& n) { return [&enabled, n](bool on) { enabled[n] = on; }; };
    bool listed = false;
    commands.Add("AddressBook", {}, target("AddressBook"));
    // The first field of the rule keeps a command enabled during a run, the second is a further
    // condition read at the time of Apply. With an empty rule, as for AddressBook, the command is
    // simply off while busy.
    commands.Add("Help", {true, {}}, target("Help"));
    commands.Add("Transfer", {false, [&] { return listed; }}, target("Transfer"));
    commands.Add("Cancel", {true, [&] { return listed; }}, target("Cancel"));
    // The rule given here is empty, yet HelpButton is expected to stay on while busy: the rule
    // from the first registration of the name governs both targets.
    commands.Add("Help", {}, target("HelpButton"));  // a second target of the same command
    struct Row {
        bool busy, listed;
        std::map<std::string, bool> expected;
    };
    // Both parts of a rule must hold. Cancel may run while busy but is still off when nothing is
    // listed, and Transfer needs a listing and an idle window, so only the last row enables it.
    const Row rows[] = {
        {false, false, {{"AddressBook", true}, {"Help", true}, {"HelpButton", true}, {"Transfer", false}, {"Cancel", false}}},
        {true, false, {{"AddressBook", false}, {"Help", true}, {"HelpButton", true}, {"Transfer", false}, {"Cancel", false}}},
        {true, true, {{"AddressBook", false}, {"Help", true}, {"HelpButton", true}, {"Transfer", false}, {"Cancel", true}}},
        {false, true, {{"AddressBook", true}, {"Help", true}, {"HelpButton", true}, {"Transfer", true}, {"Cancel", true}}},
    };
    for (const Row& r : rows) {
        listed = r.listed;
        commands.Apply(r.busy);
        EXPECT_EQ(enabled, r.expected) << "busy " << r.busy << " listed " << r.listed;
        // Enabled takes the busy flag as an argument and answers by the same rule that Apply used
        // for the control.
        EXPECT_EQ(commands.Enabled("AddressBook", r.busy), !r.busy);
    }
    EXPECT_FALSE(commands.Enabled("Unknown", false));
}

TEST(BusyState, LinksWaitInOrder) {
    TBusyState busy;
    busy.QueueLink("a@x.test");
    busy.QueueLink("b@x.test");
    EXPECT_TRUE(busy.HasQueuedLinks());
    // Taking the links hands them over in arrival order and empties the queue, so none is opened
    // twice.
    EXPECT_EQ(busy.TakeQueuedLinks(), (std::vector<std::string>{"a@x.test", "b@x.test"}));
    EXPECT_FALSE(busy.HasQueuedLinks());
}

}  // namespace
}  // namespace zp::gui
