// Fills the "Zelva SEND" page: the send accounts (loaded from "ZelvaAct.act"), the address book
// window (loaded from "ZelvaAdr.Adr") and the composer with its menu commands.
#pragma once

class TZelvaPostForm;

namespace zp::gui {

struct TAppContext;
class TComposerPage;

// Returns the composer (owned by the page).
TComposerPage* installSendTab(TZelvaPostForm& form, TAppContext& context);

}  // namespace zp::gui
