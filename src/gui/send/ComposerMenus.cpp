// TComposerPage's menus: the Edit, Search, Spell, View and Priority commands it adds to the main
// window's menus, the body's and the attachment list's pop-up menus, and what of them is enabled.
#include "send/ComposerPage.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "shell/ZelvaPostmain.h"

namespace zp::gui {

namespace {

// The action belongs to the menu it is added to. With the default key no shortcut is set, as for
// commands such as Count Words.
QAction* MenuAction(QMenu* menu, const char* name, const QString& caption,
                    const QKeySequence& key = {}) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    if (!key.isEmpty()) a->setShortcut(key);
    return a;
}

}  // namespace

// Needs body_ to exist, because several actions are connected straight to it, and has to run
// before buildContextMenus, which connects to the Edit actions made here. Handlers that may open a
// dialog are connected queued, so they run from the event loop after the menu has finished with
// the click.
void TComposerPage::buildMenus() {
    const auto queued = Qt::QueuedConnection;
    QMenu* edit = form_.EditMnu;
    EditCut = MenuAction(edit, "EditMnu_Cut", "Cu&t", QKeySequence("Ctrl+X"));
    EditCopy = MenuAction(edit, "EditMnu_Copy", "&Copy", QKeySequence("Ctrl+C"));
    EditPaste = MenuAction(edit, "EditMnu_Paste", "&Paste", QKeySequence("Ctrl+V"));
    EditDelete = MenuAction(edit, "EditMnu_Delete", "&Delete", QKeySequence("Ctrl+D"));
    EditSelectAll = MenuAction(edit, "EditMnu_SelectAll", "Select &All", QKeySequence("Ctrl+A"));
    edit->addSeparator();
    EditLoadText = MenuAction(edit, "EditMnu_LoadText", "&Load Text", QKeySequence("Ctrl+L"));
    EditInsertHeader =
        MenuAction(edit, "EditMnu_InsertHeader", "Insert &Header Text", QKeySequence("Ctrl+H"));
    EditInsertSig =
        MenuAction(edit, "EditMnu_InsertSig", "Insert Signature Text", QKeySequence("Ctrl+G"));
    connect(EditCut, &QAction::triggered, body_, &QPlainTextEdit::cut);
    connect(EditCopy, &QAction::triggered, body_, &QPlainTextEdit::copy);
    connect(EditPaste, &QAction::triggered, body_, &QPlainTextEdit::paste);
    // textCursor() returns a copy, but an edit made through it changes the document, so nothing
    // has to be set back. Without a selection the call does nothing.
    connect(EditDelete, &QAction::triggered, this, [this] { body_->textCursor().removeSelectedText(); });
    connect(EditSelectAll, &QAction::triggered, body_, &QPlainTextEdit::selectAll);
    connect(EditLoadText, &QAction::triggered, this, &TComposerPage::LoadTextFileBtnClick, queued);
    connect(EditInsertHeader, &QAction::triggered, this, &TComposerPage::InsertHeaderBtnClick, queued);
    connect(EditInsertSig, &QAction::triggered, this, &TComposerPage::InsertSigBtnClick, queued);

    QMenu* search = form_.SearchMnu;
    SearchFind = MenuAction(search, "SearchMnu_Find", "&Find ...");
    SearchFindNext = MenuAction(search, "SearchMnu_FindNext", "Find &Next", QKeySequence("F3"));
    SearchReplace = MenuAction(search, "SearchMnu_Replace", "&Replace");
    connect(SearchFind, &QAction::triggered, this, [this] { openFindDialog(false); });
    connect(SearchFindNext, &QAction::triggered, this, &TComposerPage::FindNext, queued);
    connect(SearchReplace, &QAction::triggered, this, [this] { openFindDialog(true); });

    QMenu* spell = form_.SpellMnu;
    SpellCheck = MenuAction(spell, "SpellMnu_SpellCheck", "&Spell Check", QKeySequence("F7"));
    SpellCountWords = MenuAction(spell, "SpellMnu_CountWords", "&Count Words");
    connect(SpellCheck, &QAction::triggered, this, &TComposerPage::SpellMnu_SpellCheckClick, queued);
    connect(SpellCountWords, &QAction::triggered, this, &TComposerPage::SpellMnu_CountWordsClick, queued);

    QMenu* view = form_.ViewMnu;
    // Made by hand rather than with MenuAction because it goes in front of the existing entries.
    // On an empty menu value(0) is null, and insertAction then appends.
    ViewShowAttachments = new QAction("Show Attachments", view);
    ViewShowAttachments->setObjectName("ViewMnu_ShowAttachments");
    ViewShowAttachments->setShortcut(QKeySequence("Ctrl+T"));
    ViewShowAttachments->setCheckable(true);
    view->insertAction(view->actions().value(0), ViewShowAttachments);
    // triggered comes from the user's choice and not from setChecked, so setShowAttachments can
    // update this check mark without being called again.
    connect(ViewShowAttachments, &QAction::triggered, this,
            [this](bool on) { setShowAttachments(on); });
    connect(form_.ViewMnu_Accounts, &QAction::triggered, this, &TComposerPage::AccountsBtnClick, queued);
    connect(form_.ViewMnu_AddressBook, &QAction::triggered, this, &TComposerPage::AddressBookBtnClick, queued);

    QMenu* prio = form_.PriorityMnu;
    // A QActionGroup is exclusive by default, so checking one priority unchecks the other two.
    priorityGroup_ = new QActionGroup(this);
    PriorityHigh = MenuAction(prio, "PriorityMnu_High", "&High");
    PriorityNormal = MenuAction(prio, "PriorityMnu_Normal", "&Normal");
    PriorityLow = MenuAction(prio, "PriorityMnu_Low", "&Low");
    for (QAction* a : {PriorityHigh, PriorityNormal, PriorityLow}) {
        a->setCheckable(true);
        priorityGroup_->addAction(a);
    }
    // Sets the mark only: setChecked does not emit triggered, so composer_.Priority is not written
    // here.
    PriorityNormal->setChecked(true);
    connect(PriorityHigh, &QAction::triggered, this, [this] { composer_.Priority = ptHigh; });
    connect(PriorityNormal, &QAction::triggered, this, [this] { composer_.Priority = ptNormal; });
    connect(PriorityLow, &QAction::triggered, this, [this] { composer_.Priority = ptLow; });

    // These actions already belong to the main window. They are only connected here, to the same
    // handlers as the page's buttons.
    connect(form_.SysMnu_StartNew, &QAction::triggered, this, &TComposerPage::SysMnuStartNewClick, queued);
    connect(form_.SysMnu_AttachFile, &QAction::triggered, this, &TComposerPage::AttachButtonClick, queued);
    connect(form_.SysMnu_SendMail, &QAction::triggered, this, &TComposerPage::SendButtonClick, queued);
}

// Builds the pop-up menus of the body and of the attachment list. The cut, copy, paste and delete
// entries are members because the enabling methods below switch them together with their Edit menu
// twins; the other entries are needed only while they are connected.
void TComposerPage::buildContextMenus() {
    const auto queued = Qt::QueuedConnection;
    bodyMenu_ = new QMenu(this);
    bodyMenu_->setObjectName("BodyPopupMenu");
    ctxCut_ = MenuAction(bodyMenu_, "PopCut", "Cu&t", QKeySequence("Ctrl+X"));
    ctxCopy_ = MenuAction(bodyMenu_, "PopCopy", "&Copy", QKeySequence("Ctrl+C"));
    ctxPaste_ = MenuAction(bodyMenu_, "PopPaste", "&Paste", QKeySequence("Ctrl+V"));
    ctxDelete_ = MenuAction(bodyMenu_, "PopDelete", "&Delete", QKeySequence("Ctrl+D"));
    QAction* selAll = MenuAction(bodyMenu_, "PopSelectAll", "Select &All", QKeySequence("Ctrl+A"));
    bodyMenu_->addSeparator();
    QAction* spell = MenuAction(bodyMenu_, "PopSpell", "&Spell Check Document", QKeySequence("F7"));
    QAction* count = MenuAction(bodyMenu_, "PopCount", "C&ount Words");
    bodyMenu_->addSeparator();
    QAction* load = MenuAction(bodyMenu_, "PopLoadText", "&Load Text", QKeySequence("Ctrl+L"));
    QAction* header = MenuAction(bodyMenu_, "PopHeader", "Insert Header Text", QKeySequence("Ctrl+H"));
    QAction* sig = MenuAction(bodyMenu_, "PopSig", "Insert Si&gnature Text", QKeySequence("Ctrl+G"));
    bodyMenu_->addSeparator();
    QAction* send = MenuAction(bodyMenu_, "PopSend", "Send &Mail Now!", QKeySequence("Ctrl+M"));
    // The menu's shortcuts are those of the main menu, shown only as reminders here.
    for (QAction* a : bodyMenu_->actions()) a->setShortcutContext(Qt::WidgetShortcut);
    // These four trigger the Edit menu's actions instead of the editor, so each command has one
    // implementation. trigger() does nothing on a disabled action, which is why the two enabled
    // states have to stay equal.
    connect(ctxCut_, &QAction::triggered, EditCut, &QAction::trigger);
    connect(ctxCopy_, &QAction::triggered, EditCopy, &QAction::trigger);
    connect(ctxPaste_, &QAction::triggered, EditPaste, &QAction::trigger);
    connect(ctxDelete_, &QAction::triggered, EditDelete, &QAction::trigger);
    connect(selAll, &QAction::triggered, body_, &QPlainTextEdit::selectAll);
    connect(spell, &QAction::triggered, this, &TComposerPage::SpellMnu_SpellCheckClick, queued);
    connect(count, &QAction::triggered, this, &TComposerPage::SpellMnu_CountWordsClick, queued);
    connect(load, &QAction::triggered, this, &TComposerPage::LoadTextFileBtnClick, queued);
    connect(header, &QAction::triggered, this, &TComposerPage::InsertHeaderBtnClick, queued);
    connect(sig, &QAction::triggered, this, &TComposerPage::InsertSigBtnClick, queued);
    connect(send, &QAction::triggered, this, &TComposerPage::SendButtonClick, queued);
    // With this policy the editor emits customContextMenuRequested instead of showing its built-in
    // menu.
    body_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(body_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { bodyMenu_->popup(body_->mapToGlobal(pos)); });

    attachMenu_ = new QMenu(this);
    attachDelete_ = MenuAction(attachMenu_, "PopDeleteAttachment", "Delete Attachment");
    connect(attachDelete_, &QAction::triggered, this, &TComposerPage::DeleteAttachment);
    attachList_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(attachList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Worked out each time the menu opens, so no other code has to keep it current.
        // DeleteAttachment tests the same conditions again, since the Delete key reaches it
        // without this menu.
        attachDelete_->setEnabled(attachList_->topLevelItemCount() > 0 &&
                                  attachList_->currentItem() &&
                                  attachList_->currentItem()->isSelected());
        // A scroll area reports the position in viewport coordinates. Mapping from the list itself
        // would misplace the menu by the height of the header.
        attachMenu_->popup(attachList_->viewport()->mapToGlobal(pos));
    });
}

// Runs on each selectionChanged of the body and once from the constructor. An Edit action and its
// pop-up twin get the same value, so a new command in this group needs both lines.
void TComposerPage::updateSelectionEnabling() {
    TSelectionEnabling en = SelectionEnabling(body_->textCursor().hasSelection());
    EditCut->setEnabled(en.Cut);
    ctxCut_->setEnabled(en.Cut);
    EditCopy->setEnabled(en.Copy);
    ctxCopy_->setEnabled(en.Copy);
    EditDelete->setEnabled(en.Delete);
    ctxDelete_->setEnabled(en.Delete);
}

// Runs on each textChanged of the body and once from the constructor. Spell checking needs text as
// well as spellAvailable_, so a change of that flag shows only after this has run again. Counting
// words needs no dictionary and depends on the text alone.
void TComposerPage::updateTextEnabling() {
    TTextEnabling en = TextEnabling(!body_->document()->isEmpty());
    EditSelectAll->setEnabled(en.SelectAll);
    SearchFind->setEnabled(en.Find);
    SearchFindNext->setEnabled(en.FindNext);
    SearchReplace->setEnabled(en.Replace);
    SpellCheck->setEnabled(en.SpellCheck && spellAvailable_);
    SpellCountWords->setEnabled(en.CountWords);
    SpellCheckBtn->setEnabled(en.SpellCheckBtn && spellAvailable_);
}

// Runs when the clipboard changes and when the page is shown. mimeData() can be null, so that is
// tested before canPaste() asks the editor whether it accepts the content.
void TComposerPage::UpdatePasteEnabled() {
    const QMimeData* m = QApplication::clipboard()->mimeData();
    bool can = m && body_->canPaste();
    EditPaste->setEnabled(can);
    ctxPaste_->setEnabled(can);
}

}  // namespace zp::gui
