// The start-up of the desktop program, step by step, over a host that does the work (a lock
// file, the local socket, the windows). The order and the decisions live here so that a test
// can follow them without a display:
//  1. the start-up guard: when another copy holds it, that copy is starting; it listens on its
//     local socket from its first moment, so a mail link is handed to it as to a running copy
//     (without a link this copy ends silently);
//  2. the hand-off text of the command line (the text after "mailto:") goes to LastParamStr;
//  3. when a running copy answers on its local socket it gets "5120" and this copy ends once
//     that copy has answered that it took the link (a copy without a mail link thus only
//     brings the running one to the front); without that answer the hand-off failed;
//  4. this copy runs: it listens for hand-offs at once and keeps the links that arrive until
//     its main window is ready, then applies them in order;
//  5. the first-run setup when the name server or the e-mail setting is empty; abandoning it
//     ends the program;
//  6. the splash and, behind it, the long-lived windows in their fixed order with a status
//     text before each; the address book step takes a pending mail link and those that arrived
//     meanwhile;
//  7. the splash stays at least one second; then the guard is released and the splash closed.
#pragma once

#include <string>
#include <vector>

namespace zp::gui {

// The splash window's status texts, in the order they appear.
inline constexpr const char* kSplashSendAccounts = "UPDATING SEND ACCOUNTS";
inline constexpr const char* kSplashPopAccounts = "UPDATING POP ACCOUNTS";
inline constexpr const char* kSplashPreparing = "PREPARING PROGRAM";
inline constexpr const char* kSplashEnginePrepare = "PREPAIRING ZP ENGINE";
inline constexpr const char* kSplashEngineStart = "STARTING ZP ENGINE";
inline constexpr const char* kSplashAddressBook = "READING ADDRESS BOOK";
inline constexpr const char* kSplashInitializing = "INITIALIZING";

enum class TStartupOutcome {
    Run,             // the main window is up: run the event loop
    OtherStarting,   // another copy holds the start-up guard; ended silently
    HandedOff,       // a running copy got the hand-off and said it took the link
    HandOffFailed,   // a copy runs (or starts) but did not say it took the link
    SetupAbandoned,  // the user left the first-run setup
};

enum class THandOffReply {
    NoCopy,    // no copy listens
    Taken,     // the copy answered that it took the link
    NotTaken,  // a copy listens but gave no such answer
};

class TStartupHost {
  public:
    virtual ~TStartupHost() = default;
    // Takes the start-up guard; false when another copy holds it.
    virtual bool AcquireGuard() = 0;
    virtual void ReleaseGuard() = 0;
    // Stores the hand-off text in LastParamStr.
    virtual void StoreHandOff(const std::string& text) = 0;
    // Sends "5120" to a running copy and waits for its answer that it took the link. With
    // `starting` another copy holds the guard: it is given a moment to begin listening.
    virtual THandOffReply NotifyRunningCopy(bool starting) = 0;
    virtual bool SetupNeeded() = 0;
    // The first-run setup; false when the user abandoned it.
    virtual bool RunFirstRunSetup() = 0;
    virtual void ShowSplash() = 0;
    virtual void SetSplashStatus(const char* text) = 0;
    virtual void CreateSendAccounts() = 0;
    virtual void CreatePopAccounts() = 0;
    // The main window's frame.
    virtual void CreateMainWindow() = 0;
    // The windows of the tabs and the settings dialog plug into the frame; the data folder
    // with its "Messages/" folder is made.
    virtual void PrepareMainWindow() = 0;
    // This copy answers on its local socket from here on; links that arrive before the main
    // window is ready are kept.
    virtual void ListenForHandOffs() = 0;
    virtual void CreateAddressBook() = 0;
    // Takes LastParamStr and hands a pending mail link to the composer, then the links kept
    // since ListenForHandOffs, in order.
    virtual void TakePendingHandOff() = 0;
    virtual void CreateSendErrors() = 0;
    // Keeps processing events until the splash's one-second timer has fired.
    virtual void WaitForSplashSecond() = 0;
    virtual void CloseSplash() = 0;
};

// Runs the start-up with the program's arguments (without the program name).
TStartupOutcome RunStartup(const std::vector<std::string>& args, TStartupHost& host);

}  // namespace zp::gui
