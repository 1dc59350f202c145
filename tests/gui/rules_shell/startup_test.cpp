/*
 * Checks the order in which a starting copy takes the guard, hands a mail link to another copy or
 * goes on to build its own windows. RunStartup receives the arguments and a host, and calls the
 * host for each action; the recording host turns those calls into a list of strings. The link
 * travels through a store: it is written first, then the other copy is told, or this copy takes it
 * itself near the end of its start. Each row compares both the outcome and the complete list of
 * steps.
 */
#include "shell/rules/Startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zp::gui {
namespace {

// Records every step the start-up takes, in order.
struct TRecordingHost : TStartupHost {
    // The defaults describe a plain first start: the guard is free, no other copy runs and no
    // setup is needed.
    bool guardFree = true, runningCopy = false, setupNeeded = false, setupFinished = true;
    bool taken = true;  // a copy that answers says it took the link
    std::vector<std::string> steps;

    // A failed attempt is recorded as well, so the rows can tell "guard held" from a guard that
    // was never tried.
    bool AcquireGuard() override {
        steps.push_back(guardFree ? "guard" : "guard held");
        return guardFree;
    }
    void ReleaseGuard() override { steps.push_back("release guard"); }
    void StoreHandOff(const std::string& text) override { steps.push_back("store " + text); }
    // The flag only changes the recorded text, which lets a row check that RunStartup knew whether
    // it was talking to a copy still starting. Without a running copy the reply is NoCopy,
    // whatever "taken" says.
    THandOffReply NotifyRunningCopy(bool starting) override {
        if (!runningCopy) {
            steps.push_back("no running copy");
            return THandOffReply::NoCopy;
        }
        steps.push_back(std::string(starting ? "5120 sent to the starting copy" : "5120 sent") +
                        (taken ? ", taken" : ", no answer"));
        return taken ? THandOffReply::Taken : THandOffReply::NotTaken;
    }
    // Leaves no step of its own; its effect shows in whether "setup" follows "listen".
    bool SetupNeeded() override { return setupNeeded; }
    bool RunFirstRunSetup() override {
        steps.push_back("setup");
        return setupFinished;
    }
    void ShowSplash() override { steps.push_back("splash"); }
    void SetSplashStatus(const char* text) override { steps.push_back(std::string("> ") + text); }
    void CreateSendAccounts() override { steps.push_back("send accounts"); }
    void CreatePopAccounts() override { steps.push_back("pop accounts"); }
    void CreateMainWindow() override { steps.push_back("main window"); }
    void PrepareMainWindow() override { steps.push_back("tabs"); }
    void ListenForHandOffs() override { steps.push_back("listen"); }
    void CreateAddressBook() override { steps.push_back("address book"); }
    void TakePendingHandOff() override { steps.push_back("take pending link"); }
    void CreateSendErrors() override { steps.push_back("send errors"); }
    void WaitForSplashSecond() override { steps.push_back("one second"); }
    void CloseSplash() override { steps.push_back("close splash"); }
};

using Steps = std::vector<std::string>;

// The steps shared by every start that reaches the windows. Each status text comes before the work
// it announces, and the texts are compared letter for letter. The pending link is taken only once
// the main window and the address book exist. The guard is held until everything is built and is
// released just before the splash closes, so a copy started meanwhile finds it held.
const Steps kWindows = {"splash",
                        "> UPDATING SEND ACCOUNTS",
                        "send accounts",
                        "> UPDATING POP ACCOUNTS",
                        "pop accounts",
                        "> PREPARING PROGRAM",
                        "> PREPAIRING ZP ENGINE",
                        "main window",
                        "> STARTING ZP ENGINE",
                        "tabs",
                        "> READING ADDRESS BOOK",
                        "address book",
                        "take pending link",
                        "> INITIALIZING",
                        "send errors",
                        "one second",
                        "release guard",
                        "close splash"};

// Takes head by value, so the appending changes a private copy and kWindows stays as it is for the
// next row. With four steps in head and the 18 of kWindows, the result has 22.
Steps Then(Steps head, const Steps& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Startup, OrderAndGuard) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool guardFree, runningCopy, setupNeeded, setupFinished;
        TStartupOutcome outcome;
        Steps steps;
        // Placed last and given a default, so that only the rows about a missing answer need to
        // spell it out.
        bool taken = true;
    };
    const Case cases[] = {
        {"another copy is starting, no link: nothing else happens",
         {},
         false,
         true,
         false,
         true,
         TStartupOutcome::OtherStarting,
         {"guard held"}},
        {"another copy is starting: the link goes to it, which listens already",
         {"/mailurl:mailto:bob@x.test"},
         false,
         true,
         false,
         true,
         TStartupOutcome::HandedOff,
         {"guard held", "store bob@x.test", "5120 sent to the starting copy, taken"}},
        {"the starting copy does not say it took the link: failed",
         {"/mailurl:mailto:bob@x.test"},
         false,
         true,
         false,
         true,
         TStartupOutcome::HandOffFailed,
         {"guard held", "store bob@x.test", "5120 sent to the starting copy, no answer"},
         false},
        {"the running copy does not say it took the link: failed, this copy does not start",
         {"mailto:bob@x.test"},
         true,
         true,
         false,
         true,
         TStartupOutcome::HandOffFailed,
         {"guard", "store bob@x.test", "5120 sent, no answer", "release guard"},
         false},
        {"second copy with a link: stored before the running copy is told",
         {"/mailurl:mailto:Bob@X.test?subject=Hi"},
         true,
         true,
         false,
         true,
         TStartupOutcome::HandedOff,
         {"guard", "store Bob@X.test?subject=Hi", "5120 sent, taken", "release guard"}},
        {"second copy without arguments only raises the running one",
         {},
         true,
         true,
         false,
         true,
         TStartupOutcome::HandedOff,
         {"guard", "5120 sent, taken", "release guard"}},
        {"arguments without mailto: store nothing",
         {"--verbose", "file.txt"},
         true,
         true,
         false,
         true,
         TStartupOutcome::HandedOff,
         {"guard", "5120 sent, taken", "release guard"}},
        {"first copy with a link takes it itself after the address book",
         {"mailto:bob@x.test"},
         true,
         false,
         false,
         true,
         TStartupOutcome::Run,
         Then({"guard", "store bob@x.test", "no running copy", "listen"}, kWindows)},
        {"setup needed and finished, then the windows",
         {},
         true,
         false,
         true,
         true,
         TStartupOutcome::Run,
         Then({"guard", "no running copy", "listen", "setup"}, kWindows)},
        {"setup abandoned: ends before any window",
         {},
         true,
         false,
         true,
         false,
         TStartupOutcome::SetupAbandoned,
         {"guard", "no running copy", "listen", "setup", "release guard"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingHost host;
        host.guardFree = c.guardFree;
        host.runningCopy = c.runningCopy;
        host.setupNeeded = c.setupNeeded;
        host.setupFinished = c.setupFinished;
        host.taken = c.taken;
        // The outcome alone would not be enough: HandedOff covers a passed link as well as a mere
        // request to come forward, and only the steps tell them apart.
        EXPECT_EQ(RunStartup(c.args, host), c.outcome);
        EXPECT_EQ(host.steps, c.steps);
    }
}

}  // namespace
}  // namespace zp::gui
