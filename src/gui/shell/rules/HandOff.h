// What the running copy does when a second copy hands over ("5120" on the local socket): it
// comes to the front and takes the pending mail link from LastParamStr. A link that arrives
// while a send or a check runs is kept and applied, in order, when the run has ended; with
// recipients already present the user chooses between adding to them and replacing them (or
// cancels, and the link is dropped).
#pragma once

#include <optional>
#include <string>

#include "core/addresses/mailto.h"

namespace zp::gui {

// The hand-off warning's modal results.
enum class THandOffAnswer { Add = 6, Replace = 7, Cancel = 2 };

class THandOffView {
  public:
    virtual ~THandOffView() = default;
    // Restores the window when minimised, else raises and activates it.
    virtual void BringToFront() = 0;
    // Reads LastParamStr and clears it; nothing when it is empty.
    virtual std::optional<std::string> TakeParamStr() = 0;
    // While a run is busy: keeps `text` for after the run and returns true.
    virtual bool QueueWhileBusy(const std::string& text) = 0;
    // Whether the To, Cc or Bcc list holds a row.
    virtual bool HasRecipients() = 0;
    // The hand-off warning, shown modally.
    virtual THandOffAnswer AskAddOrReplace() = 0;
    virtual void Error(const std::string& text) = 0;
    // Hands the request to the composer; with `replace` the three lists are emptied first.
    virtual void Deliver(const TParamRequest& request, bool replace) = 0;
};

// The running copy's handler of "5120".
void HandleHandOff(THandOffView& view);
// A link taken earlier (kept while a run was busy) applied now.
void ApplyHandOffLink(THandOffView& view, const std::string& text);

// At start-up, after the address book is made: a pending link fills the (empty) lists.
void TakeStartupHandOff(THandOffView& view);

}  // namespace zp::gui
