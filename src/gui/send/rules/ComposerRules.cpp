/*
 * Carries the message being written through its steps: filling in, inserting header and signature,
 * attaching, clearing and replying. TComposer keeps the flags and summaries, while the body is
 * changed through the TComposerEditor passed in, so flags and body stay in step only when both
 * change through these methods. ClearComposer is the base of both a new message and a reply, and
 * HoldsWork decides whether a reply must ask first by comparing the body with one freshly built by
 * StartNewMessage. The free functions at the end work on plain text: counting words and searching.
 */
#include "send/rules/ComposerRules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "core/mail/wraptext.h"
#include "core/settings/MiscProcs.h"

namespace zp::gui {

void SubjectEditEnter(TSubjectState& s) {
    // Looks for the placeholder anywhere in the text, so one with characters typed around it is
    // emptied as a whole.
    if (s.Text.find(kSubjectPlaceholder) != std::string::npos) {
        s.Text.clear();
        s.Grey = false;
    }
}

void SubjectEditExit(TSubjectState& s) {
    if (StripLeadingSpaces(s.Text).empty()) {
        s.Mark = 0;
        RestoreSubjectPlaceholder(s);
    } else {
        s.Mark = 1;
        s.Grey = false;
    }
}

void RestoreSubjectPlaceholder(TSubjectState& s) {
    s.Text = kSubjectPlaceholder;
    s.Grey = true;
}

bool SubjectMissing(const TSubjectState& s) {
    // Both tests are needed. RestoreSubjectPlaceholder can leave the mark at 1 beside the
    // placeholder, and a text typed in a field not yet left still has mark 0 and counts as
    // missing.
    return s.Mark == 0 || s.Text.find(kSubjectPlaceholder) != std::string::npos;
}

TRecipientSummaries RefreshRecipientFields(const TRecipientList& to, const TRecipientList& cc,
                                           const TRecipientList& bcc) {
    return {RecipientSummary(to), RecipientSummary(cc), RecipientSummary(bcc)};
}

std::string HeaderBlock(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    // The lines "A" and "B" give "A\nB\n \n".
    return out + " \n";
}

std::string SignatureBlock(const std::vector<std::string>& lines) {
    // The lines "Bye" and "Ann" give "\n\nBye\nAnn", with no line break at the end.
    std::string out = "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

std::string LoadedTextBlock(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

namespace {
// True for no lines at all and for empty lines only; a line holding a single blank counts as text.
bool EmptyText(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (!l.empty()) return false;
    return true;
}
}  // namespace

bool TComposer::InsertHeaderBtnClick(TComposerEditor& ed, const std::vector<std::string>& lines,
                                     TUserPrompts& prompts) {
    if (EmptyText(lines)) return false;
    // The question comes only when the flag is set, and No leaves body and flag as they were.
    if (HeaderInserted && !prompts.Ask(kHeaderAgainQuestion)) return false;
    InsertHeaderText(ed, lines);
    return true;
}

bool TComposer::InsertSigBtnClick(TComposerEditor& ed, const std::vector<std::string>& lines,
                                  TUserPrompts& prompts) {
    if (EmptyText(lines)) return false;
    if (SignatureInserted && !prompts.Ask(kSignatureAgainQuestion)) return false;
    InsertSignatureText(ed, lines);
    return true;
}

void TComposer::InsertHeaderText(TComposerEditor& ed, const std::vector<std::string>& lines) {
    // Neither asks nor tests for empty lines; the callers decide that, and LoadText relies on
    // getting no question.
    ed.InsertAtStart(HeaderBlock(lines));
    HeaderInserted = true;
}

void TComposer::InsertSignatureText(TComposerEditor& ed, const std::vector<std::string>& lines) {
    ed.AppendAtEnd(SignatureBlock(lines));
    SignatureInserted = true;
}

void TComposer::LoadText(TComposerEditor& ed, const std::vector<std::string>& fileLines,
                         bool replace, const TComposerOptions& opt) {
    if (!replace) {
        ed.InsertAtCaret(LoadedTextBlock(fileLines));
        return;
    }
    // SetText wipes the header and signature with the old body, but the flags still tell that they
    // were there. They are put back from the current options, not from the lines inserted earlier.
    ed.SetText(LoadedTextBlock(fileLines));
    if (HeaderInserted) InsertHeaderText(ed, opt.HeaderLines);
    if (SignatureInserted) InsertSignatureText(ed, opt.SignatureLines);
}

void TComposer::ClearSentFields(const TComposerOptions& opt) {
    // Only the summaries' text goes; the recipient lists are not touched, and the subject's mark
    // stays as it was.
    if (opt.ClearSends) Summaries = {};
    if (opt.ClearText) RestoreSubjectPlaceholder(Subject);
}

void TComposer::ClearComposer(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                              TRecipientList& bcc, const TComposerOptions& opt) {
    to.Clear();
    cc.Clear();
    bcc.Clear();
    // With ClearSends off the summaries still show the old recipients although the lists are now
    // empty, so StartNewMessage and StartReply set them again afterwards.
    ClearSentFields(opt);
    ed.SetText("");
    Attachments.clear();
    AttachmentsShown = false;
    HeaderInserted = false;
    SignatureInserted = false;
}

void TComposer::StartNewMessage(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                                TRecipientList& bcc, const TComposerOptions& opt) {
    ClearComposer(ed, to, cc, bcc, opt);
    Summaries = {};
    // The marks were just cleared, so neither command asks.
    struct TNoQuestions : TUserPrompts {
        void Error(const std::string&) override {}
        void Information(const std::string&) override {}
        bool Ask(const std::string&) override { return true; }
    } none;
    // Going through the commands rather than InsertSignatureText and InsertHeaderText skips empty
    // lines and leaves their flag false.
    if (opt.AutoInsertSig) InsertSigBtnClick(ed, opt.SignatureLines, none);
    if (opt.AutoInsertHeader) InsertHeaderBtnClick(ed, opt.HeaderLines, none);
}

bool TComposer::SysMnuStartNewClick(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                                    TRecipientList& bcc, const TComposerOptions& opt,
                                    TUserPrompts& prompts) {
    if (!prompts.Ask(kStartNewQuestion)) return false;
    StartNewMessage(ed, to, cc, bcc, opt);
    return true;
}

namespace {

// A body held in a string (the automatic texts are built on one).
class TStringBody : public TComposerEditor {
  public:
    std::string Body;
    std::string Text() const override { return Body; }
    void SetText(const std::string& t) override { Body = t; }
    void InsertAtStart(const std::string& t) override { Body.insert(0, t); }
    void AppendAtEnd(const std::string& t) override { Body += t; }
    // There is no caret in a plain string, so the text goes to the end.
    void InsertAtCaret(const std::string& t) override { Body += t; }
};

}  // namespace

std::string AutomaticBody(const TComposerOptions& opt) {
    TComposer fresh;
    TStringBody b;
    TRecipientList to, cc, bcc;
    // Runs the real start of a message on throwaway objects, so the result matches what
    // StartNewMessage puts in an editor, to the byte. HoldsWork depends on that.
    fresh.StartNewMessage(b, to, cc, bcc, opt);
    return b.Body;
}

bool TComposer::HoldsWork(const std::string& body, bool hasRecipients,
                          const TComposerOptions& opt) const {
    if (hasRecipients || !Attachments.empty()) return true;
    // A subject typed in, whether or not the field was left yet.
    if (Subject.Text.find(kSubjectPlaceholder) == std::string::npos &&
        !StripLeadingSpaces(Subject.Text).empty())
        return true;
    // A body of white space alone is no work, even where an automatic signature was deleted.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    // An exact comparison: one changed character in the signature counts as work, and so does an
    // untouched body once the header or signature settings have changed.
    return body != AutomaticBody(opt);
}

bool TComposer::StartReply(TComposerEditor& ed, TRecipientList& to, TRecipientList& cc,
                           TRecipientList& bcc, const TComposerOptions& opt,
                           const std::string& toEntry, const std::string& subject,
                           const std::string& body, TUserPrompts& prompts) {
    const bool hasRecipients = !to.Empty() || !cc.Empty() || !bcc.Empty();
    if (HoldsWork(ed.Text(), hasRecipients, opt) && !prompts.Ask(kReplyQuestion)) return false;
    ClearComposer(ed, to, cc, bcc, opt);
    to.Append(toEntry);
    // Built from the lists again, since ClearComposer may have kept the old summaries.
    Summaries = zp::gui::RefreshRecipientFields(to, cc, bcc);
    // Enter, text and exit in this order leave the mark at 1 and the text black; a blank subject
    // ends as the grey placeholder with mark 0.
    zp::gui::SubjectEditEnter(Subject);
    Subject.Text = subject;
    zp::gui::SubjectEditExit(Subject);
    // The reply's body gets no automatic header or signature, and both flags stay false, so a
    // first insertion later does not ask.
    ed.SetText(body);
    return true;
}

std::string AttachmentName(const std::string& path) {
    // "/tmp/a.txt" gives "a.txt"; a path ending in a slash gives an empty name.
    auto p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::optional<std::string> CheckAttachment(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by what it points to.
    if (::stat(path.c_str(), &st) != 0)
        return "Cannot attach \"" + path + "\": " + std::strerror(errno) + ".";
    if (S_ISDIR(st.st_mode))
        return "Cannot attach \"" + path + "\": it is a folder. Only files can be attached.";
    // Has to come before the file is opened, since opening a named pipe for reading would wait for
    // a writer.
    if (!S_ISREG(st.st_mode))
        return "Cannot attach \"" + path + "\": it is not a regular file.";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "Cannot attach \"" + path + "\": the file cannot be read.";
    return std::nullopt;
}

std::optional<std::string> CheckAttachmentsBeforeSend(const std::vector<TAttachmentRow>& rows) {
    for (const auto& r : rows)
        if (auto m = CheckAttachment(r.Path)) return m;
    return std::nullopt;
}

int TComposer::AddAttachment(const std::string& path) {
    // The path is neither checked nor compared with the rows present; the same file added twice
    // makes two rows.
    Attachments.push_back({AttachmentName(path), path});
    AttachmentsShown = true;
    return static_cast<int>(Attachments.size()) - 1;
}

int TComposer::DeleteAttachment(int selected) {
    const int n = static_cast<int>(Attachments.size());
    // A negative selection is returned unchanged, and one past the end becomes -1.
    if (n == 0 || selected < 0 || selected >= n) return selected < n ? selected : -1;
    // Of three rows, removing row 1 returns 1, and removing row 2 returns min(2, 1) = 1.
    Attachments.erase(Attachments.begin() + selected);
    if (Attachments.empty()) {
        AttachmentsShown = false;
        return -1;
    }
    // The row now standing at the removed place keeps the focus; after the last one, the new
    // last row.
    return std::min(selected, static_cast<int>(Attachments.size()) - 1);
}

bool TComposer::SetWrapWidth(int value, TUserPrompts& prompts) {
    // Both limits themselves are allowed.
    if (value < kMinWrapWidth || value > kMaxWrapWidth) {
        prompts.Error("Value must be between " + std::to_string(kMinWrapWidth) + " and " +
                      std::to_string(kMaxWrapWidth));
        return false;
    }
    WrapWidth = value;
    return true;
}

std::string TComposer::WrappedBody(std::string_view body) const {
    return WrappedText(body, WrapWidth);
}

TSelectionEnabling SelectionEnabling(bool hasSelection) {
    return {hasSelection, hasSelection, hasSelection};
}

TTextEnabling TextEnabling(bool n) {
    // One value for each member, in the order of the struct; a member added there without a value
    // here would be false.
    return {n, n, n, n, n, n, n};
}

// Walks the bytes once, skipping delimiters and then collecting a word in lower case. "Don't stop,
// don't" gives 3 words, 2 of them distinct.
TWordCount CountWords(std::string_view s) {
    auto isWordByte = [](unsigned char c) {
        // Bytes from 0x80 up belong to UTF-8 characters beyond ASCII; counting them as word bytes
        // keeps a word with an accented letter whole.
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c >= 0x80;
    };
    TWordCount wc;
    std::unordered_set<std::string> seen;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !isWordByte(static_cast<unsigned char>(s[i]))) ++i;
        // Without this, delimiters at the end of the text would count as one more, empty word.
        if (i >= s.size()) break;
        std::string word;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (isWordByte(c)) {
                // Only ASCII letters are folded, so words that differ in the case of an accented
                // letter stay distinct.
                word += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
                ++i;
            } else if (c == '\'' && i + 1 < s.size() &&
                       isWordByte(static_cast<unsigned char>(s[i + 1]))) {
                // An apostrophe is kept only between word bytes: "don't" is one word, while
                // "dogs'" ends before it.
                word += '\'';
                ++i;
            } else {
                break;
            }
        }
        ++wc.Words;
        seen.insert(std::move(word));
    }
    wc.Unique = seen.size();
    return wc;
}

namespace {

bool IsWordChar(char16_t c) {
    // ASCII only, unlike CountWords: in a whole-word search an accented letter is a delimiter.
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

char16_t Upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return c - 32;
    // 0xE9 becomes 0xC9. 0xF7 is the division sign, and 0xFF is left out because its capital lies
    // outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;  // Latin-1 letters
    return c;
}

bool MatchAt(std::u16string_view body, std::size_t pos, std::u16string_view text,
             bool matchCase) {
    if (pos + text.size() > body.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t a = body[pos + i], b = text[i];
        if (matchCase ? a != b : Upper(a) != Upper(b)) return false;
    }
    return true;
}

}  // namespace

std::optional<TFindMatch> FindInEditor(std::u16string_view body, int selStart, int selLength,
                                       std::u16string_view text, const TFindOptions& opt) {
    const long L = static_cast<long>(body.size());
    const long len = static_cast<long>(text.size());
    if (len == 0 || L == 0) return std::nullopt;
    // Searching down starts behind the selection and up at the last place where a match ends
    // before it, so a repeated search does not find the selected match again. With a selection at
    // 10 of length 4 and a text of 4, that is 14 or 6. There is no wrap-around.
    long p = opt.Down ? static_cast<long>(selStart) + selLength : static_cast<long>(selStart) - len;
    if (p < 0 || p > L) return std::nullopt;
    // Places outside the body are no word characters, so its two ends delimit words as a blank
    // does.
    auto word = [&](long i) { return i >= 0 && i < L && IsWordChar(body[static_cast<std::size_t>(i)]); };
    // The last position where the text still fits.
    const long last = L - len;
    while (opt.Down ? p <= last : p >= 0) {
        // Both branches leave p on the start of a word, so a text that itself begins with a
        // delimiter is not found with WholeWord.
        if (opt.WholeWord) {
            // In "cat concat cat" with the first "cat" selected, p goes from 3 to 4, where "con"
            // does not match, then from 5 past the rest of "concat" to 11, the match.
            if (opt.Down) {
                // Inside a word: go past it; then past the delimiters to the next word start.
                if (word(p - 1))
                    while (p < L && word(p)) ++p;
                while (p < L && !word(p)) ++p;
                // Skipping words may have carried p beyond the last place where the text fits.
                if (p > last) break;
            } else {
                while (p >= 0 && !word(p)) --p;
                while (p >= 0 && word(p)) --p;
                ++p;  // back onto the word start (or the text start)
                // Only delimiters were left before p, so there is no earlier word to try.
                if (!word(p)) break;
            }
        }
        // The front is settled by p being a word start; the character after the match must be
        // tested here, or "cat" would be found in "category".
        if (MatchAt(body, static_cast<std::size_t>(p), text, opt.MatchCase) &&
            !(opt.WholeWord && word(p + len)))
            return TFindMatch{static_cast<int>(p), static_cast<int>(len)};
        p += opt.Down ? 1 : -1;
    }
    return std::nullopt;
}

std::string CannotFindText(const std::string& text) {
    return "Cannot find \"" + text + "\".";
}

}  // namespace zp::gui
