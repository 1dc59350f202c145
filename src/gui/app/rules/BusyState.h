// What the main window is doing right now, and the rules that follow from it: whether the
// window may close and whether the other tab may be shown. The SEND tab sets `Sending` while
// its send status page is shown; the CHECK tab sets `Checking` while its Cancel button is
// enabled (a header listing or a transfer runs) and `PopConnected` while its POP session is
// open.
#pragma once

#include <functional>

#include "util/prompts.h"

namespace zp::gui {

enum class TMainTab { Send = 0, Check = 1 };

inline constexpr const char* kCloseQuestion = "Sure you want to close ZelvaPost?";
inline constexpr const char* kTransferInProgress =
    "Transfer in Progress. Click Cancel button first!";

class TBusyState {
  public:
    void SetSending(bool on) { sending_ = on; }
    void SetChecking(bool on) { checking_ = on; }
    void SetPopConnected(bool on) { popConnected_ = on; }
    bool Sending() const { return sending_; }
    bool Checking() const { return checking_; }
    bool PopConnected() const { return popConnected_; }
    // A send or a check runs: the window may neither close nor change tabs.
    bool Busy() const { return sending_ || checking_; }

    // The close request of the main window: refused with an error while a send or a check
    // runs, otherwise the user is asked. On Yes with the CHECK tab showing and the POP
    // session still open, `endPopSession` runs first. True when the window may close.
    bool CloseQuery(TMainTab shown, TUserPrompts& prompts,
                    const std::function<void()>& endPopSession) const;

    // Whether the tabs may be switched now (never while a send or a check runs).
    bool CanChangeTab() const { return !Busy(); }

  private:
    bool sending_ = false;
    bool checking_ = false;
    bool popConnected_ = false;
};

}  // namespace zp::gui
