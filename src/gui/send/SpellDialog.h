// The spelling checker's window "ZelvaPost Spelling Checker:": goes through the body word by
// word, shows each misspelt word in its context with suggestions, and changes the body in
// place (Change, Change All), skips (Ignore, Ignore All) or learns the word (Add). Also the
// highlighter that underlines misspelt words while the user types.
#pragma once

#include <QDialog>
#include <QMap>
#include <QSyntaxHighlighter>

#include "core/util/prompts.h"
#include "send/rules/SpellRules.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTextEdit;

namespace zp::gui {

class TSpellHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
  public:
    TSpellHighlighter(const TSpellChecker& checker, QTextDocument* doc);
    bool Enabled = true;

  protected:
    void highlightBlock(const QString& text) override;

  private:
    const TSpellChecker& checker_;
};

class TSpellDialog : public QDialog {
    Q_OBJECT
  public:
    TSpellDialog(TSpellChecker& checker, QPlainTextEdit* body, TUserPrompts& prompts,
                 QWidget* parent = nullptr);
    // Finds the first misspelt word; false when there is none (the check is then complete).
    bool Start();
    // The buttons.
    void IgnoreClick();
    void IgnoreAllClick();
    void ChangeClick();
    void ChangeAllClick();
    void AddClick();

    QString currentWord() const { return word_; }
    QLineEdit* ChangeToEdit;
    QListWidget* SuggestionList;
    QTextEdit* ContextView;
    int Changed = 0;

  private:
    bool findNext();
    void showWord();
    void replaceCurrent(const QString& with);
    void finish();

    TSpellChecker& checker_;
    QPlainTextEdit* body_;
    TUserPrompts& prompts_;
    QMap<QString, QString> changeAll_;
    QString word_;
    // The body's text, taken once at the start and kept in step with the changes made here
    // (the window is modal, so nothing else edits the body meanwhile).
    QString text_;
    bool textValid_ = false;  // well-formed UTF-16, so that searches need not check it
    int start_ = 0;  // of the current word in the body
    int pos_ = 0;    // where the search goes on
};

}  // namespace zp::gui
