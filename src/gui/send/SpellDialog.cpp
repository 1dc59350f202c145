/*
 * Underlines unknown words in the editor and leads the user through them one at a time. Start
 * copies the body's text, findNext searches that copy for the next word to ask about, and showWord
 * presents it; the word buttons act on it and search on, until finish closes the dialog. The
 * offsets start_ and pos_ count in the copy and in the document alike, so each replacement must
 * change both. Start has to run before any button is used.
 */
#include "send/SpellDialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>

namespace zp::gui {

namespace {
// A word: letters, with apostrophes inside.
const QRegularExpression& WordPattern() {
    // Takes "don't" as one word but only "dogs" from "dogs'"; digits separate words, so "ab1cd"
    // gives "ab" and "cd". Static, so the pattern is compiled once.
    static const QRegularExpression re("\\p{L}+(?:'\\p{L}+)*");
    return re;
}
}  // namespace

TSpellHighlighter::TSpellHighlighter(const TSpellChecker& checker, QTextDocument* doc)
    : QSyntaxHighlighter(doc), checker_(checker) {}

// Qt calls this for a block whose text changed, with offsets counted from the block's start.
// Returning early leaves the block without underlines. After a change to Enabled, the existing
// text needs a rehighlight to show it.
void TSpellHighlighter::highlightBlock(const QString& text) {
    if (!Enabled || !checker_.Ready()) return;
    QTextCharFormat bad;
    bad.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
    bad.setUnderlineColor(Qt::red);
    auto it = WordPattern().globalMatch(text);
    while (it.hasNext()) {
        auto m = it.next();
        if (!checker_.Check(m.captured().toStdString()))
            setFormat(int(m.capturedStart()), int(m.capturedLength()), bad);
    }
}

TSpellDialog::TSpellDialog(TSpellChecker& checker, QPlainTextEdit* body, TUserPrompts& prompts,
                           QWidget* parent)
    : QDialog(parent), checker_(checker), body_(body), prompts_(prompts) {
    setObjectName("SpellDialog");
    setWindowTitle(kSpellCaption);
    auto* grid = new QGridLayout(this);
    auto* notFound = new QLabel("Not in dictionary:", this);
    ContextView = new QTextEdit(this);
    ContextView->setObjectName("ContextView");
    ContextView->setReadOnly(true);
    ContextView->setMaximumHeight(70);
    notFound->setBuddy(ContextView);
    auto* changeLabel = new QLabel("Change &to:", this);
    ChangeToEdit = new QLineEdit(this);
    ChangeToEdit->setObjectName("ChangeToEdit");
    changeLabel->setBuddy(ChangeToEdit);
    auto* sugLabel = new QLabel("Su&ggestions:", this);
    SuggestionList = new QListWidget(this);
    SuggestionList->setObjectName("SuggestionList");
    sugLabel->setBuddy(SuggestionList);
    grid->addWidget(notFound, 0, 0, 1, 2);
    grid->addWidget(ContextView, 1, 0, 1, 2);
    grid->addWidget(changeLabel, 2, 0);
    grid->addWidget(ChangeToEdit, 2, 1);
    grid->addWidget(sugLabel, 3, 0, 1, 2);
    grid->addWidget(SuggestionList, 4, 0, 1, 2);
    auto* buttons = new QVBoxLayout;
    auto add = [&](const char* name, const QString& caption, void (TSpellDialog::*slot)()) {
        auto* b = new QPushButton(caption, this);
        b->setObjectName(name);
        // Otherwise a button with the focus would take over as the default one; this way Enter
        // stays with "Change" while the focus is on any button made here.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, slot);
        buttons->addWidget(b);
        return b;
    };
    add("IgnoreBtn", "&Ignore", &TSpellDialog::IgnoreClick);
    add("IgnoreAllBtn", "I&gnore All", &TSpellDialog::IgnoreAllClick);
    add("ChangeBtn", "&Change", &TSpellDialog::ChangeClick)->setDefault(true);
    add("ChangeAllBtn", "Change A&ll", &TSpellDialog::ChangeAllClick);
    add("AddBtn", "&Add", &TSpellDialog::AddClick);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("CancelBtn");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    buttons->addStretch();
    grid->addLayout(buttons, 0, 2, 5, 1);
    // A chosen suggestion is copied into the edit field, so the change buttons need to read only
    // that field. A double click works the same way, as its first click has already selected the
    // row.
    connect(SuggestionList, &QListWidget::currentTextChanged, ChangeToEdit, &QLineEdit::setText);
    connect(SuggestionList, &QListWidget::itemDoubleClicked, this, &TSpellDialog::ChangeClick);
    resize(460, 300);
}

// False means there is nothing to ask about, and no word is shown. Offsets in the copy fit the
// document because toPlainText gives one character for each paragraph break.
bool TSpellDialog::Start() {
    pos_ = 0;
    Changed = 0;
    text_ = body_->toPlainText();
    textValid_ = text_.isValidUtf16();
    return findNext();
}

// Goes past known words, replaces words chosen for "Change All" without asking, and stops at the
// first other one. False means the end of the text was reached.
bool TSpellDialog::findNext() {
    for (;;) {
        // Each search would otherwise check the whole body's encoding again before matching.
        auto m = WordPattern().match(text_, pos_, QRegularExpression::NormalMatch,
                                     textValid_ ? QRegularExpression::DontCheckSubjectStringMatchOption
                                                : QRegularExpression::NoMatchOption);
        if (!m.hasMatch()) {
            word_.clear();
            return false;
        }
        start_ = int(m.capturedStart());
        pos_ = start_ + int(m.capturedLength());
        word_ = m.captured();
        if (checker_.Check(word_.toStdString())) continue;
        // The lookup is case-sensitive: a choice made for "teh" does not cover "Teh".
        auto ca = changeAll_.constFind(word_);
        if (ca != changeAll_.constEnd()) {
            replaceCurrent(*ca);
            continue;
        }
        showWord();
        return true;
    }
}

void TSpellDialog::showWord() {
    QTextCursor c(body_->document());
    c.setPosition(start_);
    c.setPosition(start_ + int(word_.size()), QTextCursor::KeepAnchor);
    body_->setTextCursor(c);
    body_->ensureCursorVisible();
    // The word in its line, marked.
    QTextBlock block = body_->document()->findBlock(start_);
    const QString line = block.text();
    // Turns the document offset into one within the line: in "one\ntwo teh" the word starts at 8
    // and its block at 4, so it stands at 4 in "two teh".
    const int at = start_ - block.position();
    // The text is escaped so that a "<" in the message appears as itself and is not read as
    // markup.
    ContextView->setHtml(line.left(at).toHtmlEscaped() + "<b><font color=red>" +
                         word_.toHtmlEscaped() + "</font></b>" +
                         line.mid(at + int(word_.size())).toHtmlEscaped());
    SuggestionList->clear();
    for (const auto& s : checker_.Suggest(word_.toStdString()))
        SuggestionList->addItem(QString::fromStdString(s));
    // Selecting the first row fills the edit field through the signal connected in the
    // constructor. With no suggestions the word itself goes there, so "Change" would leave the
    // text as it was.
    if (SuggestionList->count() > 0)
        SuggestionList->setCurrentRow(0);
    else
        ChangeToEdit->setText(word_);
}

// Changes the document and the copy in the same way; if one were left out, all later offsets would
// be wrong. The search resumes behind the new text, which is not checked itself: "teh" at 8
// replaced by "there" sets pos_ to 13.
void TSpellDialog::replaceCurrent(const QString& with) {
    QTextCursor c(body_->document());
    c.setPosition(start_);
    c.setPosition(start_ + int(word_.size()), QTextCursor::KeepAnchor);
    c.insertText(with);
    text_.replace(start_, int(word_.size()), with);
    textValid_ = textValid_ && with.isValidUtf16();
    pos_ = start_ + int(with.size());
    ++Changed;
}

// Reached only when no word is left. "Cancel" closes without this message, and replacements made
// before it stay in the document.
void TSpellDialog::finish() {
    prompts_.Information(kSpellComplete);
    accept();
}

void TSpellDialog::IgnoreClick() {
    if (!findNext()) finish();
}

// The word goes to the checker before the search continues, so that the search already takes it
// into account.
void TSpellDialog::IgnoreAllClick() {
    checker_.Ignore(word_.toStdString());
    if (!findNext()) finish();
}

// An empty edit field deletes the word.
void TSpellDialog::ChangeClick() {
    replaceCurrent(ChangeToEdit->text());
    if (!findNext()) finish();
}

// Remembers the choice for findNext, which applies it from here on; occurrences already passed
// stay as they are.
void TSpellDialog::ChangeAllClick() {
    changeAll_[word_] = ChangeToEdit->text();
    replaceCurrent(ChangeToEdit->text());
    if (!findNext()) finish();
}

// Declining keeps the same word on show. A failed save is reported, but the search still moves on.
void TSpellDialog::AddClick() {
    if (!prompts_.Ask("Add \"" + word_.toStdString() + "\" to the user dictionary?")) return;
    std::string err = checker_.AddToUser(word_.toStdString());
    if (!err.empty()) prompts_.Error("The user dictionary could not be saved: " + err);
    if (!findNext()) finish();
}

}  // namespace zp::gui
