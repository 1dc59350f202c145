#include "shell/rules/HandOff.h"

namespace zp::gui {

void HandleHandOff(THandOffView& view) {
    view.BringToFront();
    const std::optional<std::string> text = view.TakeParamStr();
    if (!text) return;
    // The setting is cleared already: the link lives on in the queue of the busy window.
    if (view.QueueWhileBusy(*text)) return;
    ApplyHandOffLink(view, *text);
}

void ApplyHandOffLink(THandOffView& view, const std::string& text) {
    // A link without any address changes nothing, so it is not worth a question (and Replace
    // must not empty the lists for nothing).
    const TParamRequest request = ParseParamAddresses(text);
    if (!request.HasAddress()) return;
    if (!view.HasRecipients()) {
        view.Deliver(request, false);
        return;
    }
    switch (view.AskAddOrReplace()) {
        case THandOffAnswer::Add:
            view.Deliver(request, false);
            break;
        case THandOffAnswer::Replace:
            view.Deliver(request, true);
            break;
        case THandOffAnswer::Cancel:
            break;
    }
}

void TakeStartupHandOff(THandOffView& view) {
    const std::optional<std::string> text = view.TakeParamStr();
    if (!text) return;
    const TParamRequest request = ParseParamAddresses(*text);
    if (request.HasAddress()) view.Deliver(request, false);
}

}  // namespace zp::gui
