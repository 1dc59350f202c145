// The rules of the composer ("Zelva SEND" entry page) without the window: the subject and its
// placeholder, the recipient summaries, the header and signature insertions with their flags,
// Load Text, Start New, the attachment list, the priority, the wrap width, what the Edit and
// Search commands enable, the word count and the search in the body.
//
// The window owns the editor; the rules reach the body through `TComposerEditor`, so tests run
// them over a plain string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/addresses/AddressBook.h"
#include "core/mail/msmsgcls.h"
#include "core/util/prompts.h"

namespace zp::gui {

inline constexpr const char* kSubjectPlaceholder = "(CLICK TO ENTER SUBJECT)";
inline constexpr const char* kReadyStatus = "  Ready...";
inline constexpr const char* kStartNewQuestion =
    "This will clear ALL fields. Start a new message?";
inline constexpr const char* kHeaderAgainQuestion =
    "A Header was previously inserted. Do it again?";
inline constexpr const char* kSignatureAgainQuestion =
    "A Signiture was previously inserted. Do it again?";
inline constexpr const char* kExitQuestion = "Sure you want to exit?";
inline constexpr const char* kReplyQuestion =
    "The reply replaces the message being written. Start the reply?";

// The subject field: its text, whether it is drawn grey (the placeholder), and the
// has-subject mark (the field's Tag).
struct TSubjectState {
    std::string Text = kSubjectPlaceholder;
    bool Grey = true;
    int Mark = 0;
};
// Entering the field: a text holding the placeholder is emptied and drawn black.
void SubjectEditEnter(TSubjectState& s);
// Leaving it: blank text brings the placeholder back (mark 0); otherwise the mark is 1 and
// the text stays as typed.
void SubjectEditExit(TSubjectState& s);
// The placeholder (grey) without touching the mark.
void RestoreSubjectPlaceholder(TSubjectState& s);
// The send command's test: no subject when the mark is 0 or the placeholder is still there.
bool SubjectMissing(const TSubjectState& s);

// The one-line summaries of the three recipient lists.
struct TRecipientSummaries {
    std::string To, Cc, Bcc;
    bool operator==(const TRecipientSummaries&) const = default;
};
TRecipientSummaries RefreshRecipientFields(const TRecipientList& to, const TRecipientList& cc,
                                           const TRecipientList& bcc);

// The body as the rules see it (the window's QPlainTextEdit). Text is UTF-8; line breaks "\n".
class TComposerEditor {
  public:
    virtual ~TComposerEditor() = default;
    virtual std::string Text() const = 0;
    virtual void SetText(const std::string& text) = 0;
    // Inserts at the very start; the caret is scrolled into view.
    virtual void InsertAtStart(const std::string& text) = 0;
    // Appends at the very end; the caret moves to the end and is scrolled into view.
    virtual void AppendAtEnd(const std::string& text) = 0;
    // Replaces the selection (or inserts at the caret).
    virtual void InsertAtCaret(const std::string& text) = 0;
};

// The header block: each line followed by a line break, then a line holding one blank.
std::string HeaderBlock(const std::vector<std::string>& lines);
// The signature as appended: two empty lines, then the lines joined by line breaks.
std::string SignatureBlock(const std::vector<std::string>& lines);
// A text file's lines, each followed by a line break (Load Text).
std::string LoadedTextBlock(const std::vector<std::string>& lines);

// Settings the composer follows.
struct TComposerOptions {
    bool ClearSends = true, ClearText = true, AutoInsertHeader = false, AutoInsertSig = false;
    std::vector<std::string> HeaderLines, SignatureLines;
};
// The body a new message starts with: the automatic signature and header of the settings.
std::string AutomaticBody(const TComposerOptions& opt);

struct TAttachmentRow {
    std::string Name, Path;
    bool operator==(const TAttachmentRow&) const = default;
};

// Why a path cannot be attached (a folder, missing, unreadable), or nothing when it can.
std::optional<std::string> CheckAttachment(const std::string& path);
// Before a send: the message for the first attachment that can no longer be read.
std::optional<std::string> CheckAttachmentsBeforeSend(const std::vector<TAttachmentRow>& rows);
// The file-name part of a path.
std::string AttachmentName(const std::string& path);

class TComposer {
  public:
    TSubjectState Subject;
    TRecipientSummaries Summaries;
    bool HeaderInserted = false;
    bool SignatureInserted = false;
    TPriority Priority = ptNormal;
    int WrapWidth = 76;
    std::vector<TAttachmentRow> Attachments;
    bool AttachmentsShown = false;

    // Insert Header / Insert Signature commands: nothing for an empty text; the question
    // when the text was inserted before. Return whether the body changed.
    bool InsertHeaderBtnClick(TComposerEditor& ed, const std::vector<std::string>& lines,
                              TUserPrompts& prompts);
    bool InsertSigBtnClick(TComposerEditor& ed, const std::vector<std::string>& lines,
                           TUserPrompts& prompts);
    void InsertHeaderText(TComposerEditor& ed, const std::vector<std::string>& lines);
    void InsertSignatureText(TComposerEditor& ed, const std::vector<std::string>& lines);

    // Load Text after the file was read: replace the body (header and signature put back
    // when they were inserted) or insert at the caret.
    void LoadText(TComposerEditor& ed, const std::vector<std::string>& fileLines, bool replace,
                  const TComposerOptions& opt);

    // Recipient summaries emptied when ClearSends is on; placeholder back when ClearText is.
    void ClearSentFields(const TComposerOptions& opt);
    // Empties the recipient lists, the body and the attachments, clears both marks.
    void ClearComposer(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                       TRecipientList& bcc, const TComposerOptions& opt);
    // ClearComposer with the summaries always emptied, then the automatic texts.
    void StartNewMessage(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                         TRecipientList& bcc, const TComposerOptions& opt);
    // The Start New command: the question, then StartNewMessage. Returns whether it ran.
    bool SysMnuStartNewClick(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                             TRecipientList& bcc, const TComposerOptions& opt,
                             TUserPrompts& prompts);

    // Whether clearing the composer would lose something the user put in: recipients,
    // attachments, a subject, or a body other than the automatic header and signature.
    bool HoldsWork(const std::string& body, bool hasRecipients, const TComposerOptions& opt) const;
    // A reply from the viewer: asks first when the composer holds work (No changes nothing
    // and returns false); then ClearComposer, the To entry "Name|Address", the subject set as
    // typed (enter, text, exit) and the body.
    bool StartReply(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                    TRecipientList& bcc, const TComposerOptions& opt, const std::string& toEntry,
                    const std::string& subject, const std::string& body, TUserPrompts& prompts);

    // Appends a row for `path` and shows the list. Returns the row's index.
    int AddAttachment(const std::string& path);
    // Removes row `selected`; returns the row to select afterwards (-1 when the list is now
    // empty and hidden). Nothing happens for no selection.
    int DeleteAttachment(int selected);

    // Wrap width from a setting or the settings dialog: outside 30..132 the range message
    // is shown and the width stays.
    bool SetWrapWidth(int value, TUserPrompts& prompts);
    // The body as it is sent.
    std::string WrappedBody(std::string_view body) const;
};

// What the body's state enables.
struct TSelectionEnabling {
    bool Cut, Copy, Delete;
};
TSelectionEnabling SelectionEnabling(bool hasSelection);
struct TTextEnabling {
    bool SelectAll, Find, FindNext, Replace, SpellCheck, CountWords, SpellCheckBtn;
};
TTextEnabling TextEnabling(bool bodyNotEmpty);

// Words and distinct words of a text (letters, digits and apostrophes inside a word; words
// are told apart ignoring case).
struct TWordCount {
    std::size_t Words = 0, Unique = 0;
};
TWordCount CountWords(std::string_view utf8);

// Find and replace over the body as the editor holds it (UTF-16).
struct TFindOptions {
    bool Down = true, MatchCase = false, WholeWord = false;
};
struct TFindMatch {
    int Start = 0, Length = 0;
    bool operator==(const TFindMatch&) const = default;
};
// The next occurrence from the selection (start, length) in the search direction.
std::optional<TFindMatch> FindInEditor(std::u16string_view body, int selStart, int selLength,
                                       std::u16string_view text, const TFindOptions& opt);
// "Cannot find \"text\"."
std::string CannotFindText(const std::string& text);

}  // namespace zp::gui
