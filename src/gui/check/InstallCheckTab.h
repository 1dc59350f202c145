// Plugs the "Zelva CHECK" tab and its windows into the main window: the POP accounts (loaded
// from "CheckAct.act" at start-up, written back when they change and when the program ends),
// the message store, the POP3 client, the tab itself, the "Saved Messages" window, the viewer
// and the POP accounts window.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "check/CheckTab.h"
#include "check/rules/SavedRules.h"

class TZelvaPostForm;

namespace zp::gui {

struct TAppContext;

// Lives as a child of the main window (object name "CheckWindows"); the composer takes
// `replyRequested` to start a reply (installReply, after which the window shows the SEND tab).
class TCheckWindows : public QObject {
    Q_OBJECT
  public:
    TCheckWindows(TZelvaPostForm& form, TAppContext& context);
    ~TCheckWindows() override;
    TCheckTab& tab() { return *tab_; }
    // Writes the accounts file (the program's end and every change of the accounts).
    void saveAccounts();

  signals:
    // "Zelva Reply" in the viewer: the sender, the body the viewer shows, the message's "Date"
    // header and its subject (BuildReply turns them into the composer's fields).
    void replyRequested(const zp::gui::TReplyRequest& request);

  private:
    struct TState;
    std::unique_ptr<TState> state_;
    QPointer<TCheckTab> tab_;
};

TCheckWindows* installCheckTab(TZelvaPostForm& form, TAppContext& context);

}  // namespace zp::gui

Q_DECLARE_METATYPE(zp::gui::TReplyRequest)
