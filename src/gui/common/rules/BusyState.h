// What the main window is doing right now, and the rules that follow from it: whether the
// window may close, whether the other tab may be shown, which commands are enabled and what
// happens to mail links that arrive meanwhile.
//
// The busy state belongs to the run: the send command and the check hold a `TBusyState::TGuard`
// from the press of "Send Message" or "Get Headers"/"Transfer Data" until the run's end has
// been applied in the window. The CHECK tab also sets `PopConnected` while its POP session is
// open.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/prompts.h"

namespace zp::gui {

enum class TMainTab { Send = 0, Check = 1 };
enum class TRunKind { Send, Check };

inline constexpr const char* kCloseQuestion = "Sure you want to close ZelvaPost?";
inline constexpr const char* kTransferInProgress =
    "Transfer in Progress. Click Cancel button first!";
inline constexpr const char* kCancelAndCloseQuestion =
    "Transfer in Progress. Cancel it and close ZelvaPost?";

// What the window does with a close request.
enum class TCloseStep {
    AskClose,           // ask kCloseQuestion (nothing runs, so the box waits on nothing)
    Close,              // close now (the user already agreed while the run went on)
    AskCancelAndClose,  // open kCancelAndCloseQuestion without waiting for it; refuse for now
    Ignore,             // the question is open already, or the run is being stopped: refuse
};

class TBusyState {
  public:
    // Holds the busy state of one run; moving it hands the hold over, destroying it ends it.
    class TGuard {
      public:
        TGuard() = default;
        TGuard(TGuard&& other) noexcept : state_(other.state_), kind_(other.kind_) {
            other.state_ = nullptr;
        }
        TGuard& operator=(TGuard&& other) noexcept {
            if (this != &other) {
                Release();
                state_ = other.state_;
                kind_ = other.kind_;
                other.state_ = nullptr;
            }
            return *this;
        }
        TGuard(const TGuard&) = delete;
        TGuard& operator=(const TGuard&) = delete;
        ~TGuard() { Release(); }
        explicit operator bool() const { return state_ != nullptr; }
        void Release();

      private:
        friend class TBusyState;
        TGuard(TBusyState* state, TRunKind kind) : state_(state), kind_(kind) {}
        TBusyState* state_ = nullptr;
        TRunKind kind_ = TRunKind::Send;
    };

    // Takes the busy state for a run. An empty guard when a run holds it already.
    TGuard Hold(TRunKind kind);

    // Called after every change of Busy() (the window sets its commands and, when a run ends,
    // applies what waited for it).
    std::function<void()> Changed;

    void SetPopConnected(bool on) { popConnected_ = on; }
    bool Sending() const { return held_ && kind_ == TRunKind::Send; }
    bool Checking() const { return held_ && kind_ == TRunKind::Check; }
    bool PopConnected() const { return popConnected_; }
    // A send or a check runs: the window may neither close nor change tabs.
    bool Busy() const { return held_; }

    // The close request of the main window with nothing running: the user is asked. True
    // when the window may close (see EndSessionBeforeClose). While a run is busy it refuses
    // with the error box.
    bool CloseQuery(TUserPrompts& prompts) const;
    // Once a close has been agreed: true when the POP session must be ended first (the CHECK
    // tab shows with the session open). The window then refuses this close, has the session
    // ended off its thread, and closes when SessionEnded() comes; close requests meanwhile
    // are ignored, and the next one after it closes without asking again.
    bool EndSessionBeforeClose(TMainTab shown);
    void SessionEnded();
    bool EndingSession() const { return endingSession_; }

    // The close request as the window meets it, without ever waiting inside a run.
    TCloseStep OnCloseRequest();
    // The answer to kCancelAndCloseQuestion. True when the run is to be cancelled; the window
    // then closes once the run's end has been applied (CloseAfterRun()).
    bool CancelAndCloseAnswered(bool yes);
    bool CloseAfterRun() const { return closeAfterRun_; }

    // Whether the tabs may be switched now (never while a send or a check runs).
    bool CanChangeTab() const { return !Busy(); }

    // Mail links (the text of LastParamStr) that arrived while a run was busy, in order; they
    // are applied when it ends.
    void QueueLink(std::string text) { links_.push_back(std::move(text)); }
    std::vector<std::string> TakeQueuedLinks() { return std::exchange(links_, {}); }
    bool HasQueuedLinks() const { return !links_.empty(); }

  private:
    void Released();

    bool held_ = false;
    TRunKind kind_ = TRunKind::Send;
    bool popConnected_ = false;
    bool asking_ = false;
    bool closeAfterRun_ = false;
    bool endingSession_ = false;
    std::vector<std::string> links_;
};

// A command of the window and when it may be used. Every command has one entry in the
// registry; `Apply` sets all of their enabled states in one place.
struct TCommandRule {
    bool WhileBusy = false;  // stays enabled while a send or a check runs
    // The command's own condition besides the busy context (none: always).
    std::function<bool()> Own;
};

class TCommandRegistry {
  public:
    using TSetEnabled = std::function<void(bool)>;
    // Registers a command under `name` (unique; a second call adds another target of it).
    void Add(const std::string& name, TCommandRule rule, TSetEnabled target);
    // Sets every command's enabled state for the busy context `busy`.
    void Apply(bool busy) const;
    // What Apply would give a command (false for an unknown name).
    bool Enabled(const std::string& name, bool busy) const;
    bool Has(const std::string& name) const;

  private:
    struct TEntry {
        std::string name;
        TCommandRule rule;
        std::vector<TSetEnabled> targets;
    };
    std::vector<TEntry> entries_;
};

}  // namespace zp::gui
