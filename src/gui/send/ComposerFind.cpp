// TComposerPage's find and replace in the body, behind the Search menu and the Find dialog.
#include "send/ComposerPage.h"

#include <QLineEdit>
#include <QTextCursor>

#include "common/QtPrompts.h"
#include "common/Strings.h"
#include "send/FindDialog.h"
#include "shell/ZelvaPostmain.h"

namespace zp::gui {

// The dialog is made on the first call and kept afterwards. Both connections are made in the same
// branch, so reopening it never connects a signal twice.
void TComposerPage::openFindDialog(bool replace) {
    if (!findDialog_) {
        findDialog_ = new TFindDialog(&form_);
        connect(findDialog_, &TFindDialog::findRequested, this, &TComposerPage::FindNext,
                Qt::QueuedConnection);
        connect(findDialog_, &TFindDialog::replaceRequested, this, [this](bool all) {
            Replace(findDialog_->findText(), findDialog_->replaceText(), findDialog_->options(),
                    all);
        });
    }
    findDialog_->setReplaceMode(replace);
    // selectedText gives line breaks as U+2029, so a selection that spans lines is not copied and
    // the field keeps its earlier search text.
    QString sel = body_->textCursor().selectedText();
    if (!sel.isEmpty() && !sel.contains(QChar::ParagraphSeparator)) findDialog_->FindEdit->setText(sel);
    findDialog_->show();
    findDialog_->raise();
    findDialog_->activateWindow();
}

// Offsets from FindInEditor count UTF-16 units, as QTextCursor positions do, so they need no
// conversion. The view points into b, which has to live through the call.
bool TComposerPage::Find(const QString& text, const TFindOptions& opt) {
    QString b = body_->toPlainText();
    QTextCursor c = body_->textCursor();
    int start = c.selectionStart();
    int len = c.selectionEnd() - start;
    auto m = FindInEditor(std::u16string_view(reinterpret_cast<const char16_t*>(b.utf16()),
                                              static_cast<std::size_t>(b.size())),
                          start, len,
                          std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                              static_cast<std::size_t>(text.size())),
                          opt);
    if (!m) return false;
    // The first call drops the old anchor and the second extends from it: Start 10 and Length 4
    // select 10 to 14, with the caret at 14.
    c.setPosition(m->Start);
    c.setPosition(m->Start + m->Length, QTextCursor::KeepAnchor);
    body_->setTextCursor(c);
    return true;
}

void TComposerPage::FindNext() {
    QString text = findDialog_ ? findDialog_->findText() : QString();
    TFindOptions opt = findDialog_ ? findDialog_->options() : TFindOptions{};
    if (!Find(text, opt)) prompts().Information(CannotFindText(S(text)));  // beeps first
    // Found or not, the body gets the focus back (from the dialog or the box).
    focusBody();
}

void TComposerPage::focusBody() {
    form_.activateWindow();
    body_->setFocus(Qt::OtherFocusReason);
}

void TComposerPage::Replace(const QString& text, const QString& replacement,
                            const TFindOptions& opt, bool all) {
    QTextCursor c = body_->textCursor();
    // A selection that is not the search text is left alone, so the first Replace only finds and
    // the next one replaces.
    if (c.hasSelection() && c.selectedText().compare(text, Qt::CaseInsensitive) == 0) {
        c.insertText(replacement);
        body_->setTextCursor(c);
    }
    bool found = Find(text, opt);
    // Each pass overwrites the match Find has just selected. insertText leaves the caret behind
    // the replacement with nothing selected, and the next search starts from there.
    while (found && all) {
        QTextCursor r = body_->textCursor();
        r.insertText(replacement);
        body_->setTextCursor(r);
        found = Find(text, opt);
    }
    // When replacing all, running out of matches is the normal end and gives no message.
    if (!found && !all) {
        prompts().Information(CannotFindText(S(text)));
        focusBody();
    }
}

}  // namespace zp::gui
