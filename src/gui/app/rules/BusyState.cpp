#include "app/rules/BusyState.h"

namespace zp::gui {

bool TBusyState::CloseQuery(TMainTab shown, TUserPrompts& prompts,
                            const std::function<void()>& endPopSession) const {
    // Either operation refuses the close, whichever tab shows: the tabs cannot be switched
    // while one runs, so the running one is the one shown.
    if (Busy()) {
        prompts.Error(kTransferInProgress);
        return false;
    }
    if (!prompts.Ask(kCloseQuestion)) return false;
    if (shown == TMainTab::Check && popConnected_ && endPopSession) endPopSession();
    return true;
}

}  // namespace zp::gui
