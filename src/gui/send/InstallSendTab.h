// Fills the "Zelva SEND" page: the send accounts (loaded from "ZelvaAct.act"), the address book
// window (loaded from "ZelvaAdr.Adr") and the composer with its menu commands.
#pragma once

class TZelvaPostForm;

namespace zp::gui {

struct TAppContext;
class TComposerPage;
class TCheckWindows;

// Returns the composer (owned by the page).
TComposerPage* installSendTab(TZelvaPostForm& form, TAppContext& context);

}  // namespace zp::gui

namespace zp::gui {

// "Zelva Reply" in the viewer (from Saved Messages or the transfer-done window's "Read Messages
// Received"): the composer takes the reply, asking first when it holds a message being
// written, and the main window is asked to show the SEND tab.
void installReply(TZelvaPostForm& form, TComposerPage& page, TCheckWindows& windows);

}  // namespace zp::gui
