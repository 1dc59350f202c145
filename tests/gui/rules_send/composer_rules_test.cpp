// The composer's rules over a string body: subject placeholder, summaries, header and
// signature insertion with their flags, Load Text, Start New, attachments, priority, wrap
// width, word count and the search in the body.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "recording_prompts.h"
#include "send/rules/ComposerRules.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;
using zp::test::RecordingPrompts;

namespace {

// The body as a string; the caret is an index into it.
class StringBody : public TComposerEditor {
  public:
    std::string Body;
    // The selection runs from Caret over SelLen characters. A SelLen of 0 means a bare caret.
    std::size_t Caret = 0, SelLen = 0;
    std::string Text() const override { return Body; }
    void SetText(const std::string& t) override {
        Body = t;
        Caret = Body.size();
        SelLen = 0;
    }
    void InsertAtStart(const std::string& t) override {
        Body.insert(0, t);
        // Moving the caret by the inserted length keeps it, and any selection, on the same
        // characters as before.
        Caret += t.size();
    }
    void AppendAtEnd(const std::string& t) override {
        Body += t;
        Caret = Body.size();
        SelLen = 0;
    }
    void InsertAtCaret(const std::string& t) override {
        // With SelLen 0 this is a plain insertion, otherwise the selection is overwritten. The
        // caret ends up behind the new text in both cases.
        Body.replace(Caret, SelLen, t);
        Caret += t.size();
        SelLen = 0;
    }
};

// Each string is one row in the form name|address. An empty list of strings gives an empty
// recipient list.
TRecipientList Rows(std::initializer_list<const char*> rows) {
    TRecipientList l;
    for (const char* r : rows) l.Append(r);
    return l;
}

}  // namespace

TEST(ComposerSubject, EnterAndExitFollowThePlaceholderRules) {
    struct Case {
        const char* name;
        std::string typed;  // text in the field when it is left
        std::string text;
        bool grey;
        int mark;
    };
    // The columns are the text typed and then the expected text, grey flag and mark. Blanks are
    // ignored only when deciding whether the field is empty: "   " brings the placeholder back,
    // while "  Hello " keeps its blanks.
    const Case cases[] = {
        {"blank text brings the placeholder back", "   ", kSubjectPlaceholder, true, 0},
        {"empty text brings the placeholder back", "", kSubjectPlaceholder, true, 0},
        {"text is kept as typed, blanks included", "  Hello ", "  Hello ", false, 1},
        {"the placeholder itself counts as text", kSubjectPlaceholder, kSubjectPlaceholder, false, 1},
    };
    for (const auto& c : cases) {
        TSubjectState s;
        // A new state holds the placeholder, so entering has to empty it and turn the grey off
        // before the typed text goes in.
        SubjectEditEnter(s);
        EXPECT_EQ(s.Text, "") << c.name;
        EXPECT_FALSE(s.Grey) << c.name;
        s.Text = c.typed;
        SubjectEditExit(s);
        EXPECT_EQ(s.Text, c.text) << c.name;
        EXPECT_EQ(s.Grey, c.grey) << c.name;
        EXPECT_EQ(s.Mark, c.mark) << c.name;
    }
}

TEST(ComposerSubject, EnterKeepsARealSubjectAndMissingFollowsMarkAndPlaceholder) {
    TSubjectState s;
    // Nothing has been entered yet: the text is the placeholder and the mark is 0.
    EXPECT_TRUE(SubjectMissing(s));
    SubjectEditEnter(s);
    s.Text = "Report";
    SubjectEditExit(s);
    EXPECT_FALSE(SubjectMissing(s));
    SubjectEditEnter(s);  // a real subject is not emptied by entering again
    EXPECT_EQ(s.Text, "Report");
    // ClearSentFields' placeholder keeps the mark, and the placeholder alone marks it missing.
    RestoreSubjectPlaceholder(s);
    // The mark stays at 1 from the earlier exit, so it cannot tell by itself whether a subject is
    // there. The text has to be compared with the placeholder too.
    EXPECT_EQ(s.Mark, 1);
    EXPECT_TRUE(SubjectMissing(s));
    // Text with the placeholder inside is emptied on entering.
    s.Text = std::string("x ") + kSubjectPlaceholder;
    // Entering looks for the placeholder anywhere in the text, not for an exact match, so the "x "
    // in front is lost with it.
    SubjectEditEnter(s);
    EXPECT_EQ(s.Text, "");
}

TEST(ComposerSummaries, FirstNameAndCountOfTheOthers) {
    auto to = Rows({"Jane Doe|jane@x.test", "b@x.test|b@x.test", "c|c@x.test"});
    auto cc = Rows({"Bob|bob@x.test", "A|a@x", "B|b@x", "C|c@x"});
    auto bcc = Rows({});
    // The number is the row count less one: three rows give "(+ 2 MORE)" and four give "(+ 3
    // MORE)". An empty list gives an empty summary.
    EXPECT_EQ(RefreshRecipientFields(to, cc, bcc),
              (TRecipientSummaries{"Jane Doe (+ 2 MORE)", "Bob (+ 3 MORE)", ""}));
    auto one = Rows({"only@x.test|only@x.test"});
    // A single row gets no count behind it, and a recipient without a name of its own shows the
    // address.
    EXPECT_EQ(RefreshRecipientFields(one, bcc, one).To, "only@x.test");
}

TEST(ComposerTexts, HeaderAndSignatureInsertionAndTheirQuestions) {
    TComposer c;
    StringBody b;
    b.Body = "Body";
    RecordingPrompts p;
    // An empty header or signature does nothing and asks nothing.
    EXPECT_FALSE(c.InsertHeaderBtnClick(b, {}, p));
    // One empty line counts as no signature, just like an empty list in the header call above.
    EXPECT_FALSE(c.InsertSigBtnClick(b, {""}, p));
    EXPECT_TRUE(p.Shown.empty());
    EXPECT_FALSE(c.HeaderInserted);

    EXPECT_TRUE(c.InsertHeaderBtnClick(b, {"Dear all,", "hello"}, p));
    // The header lines are joined by line feeds and closed by a line holding a single space, so
    // the old body starts on a line of its own.
    EXPECT_EQ(b.Body, "Dear all,\nhello\n \nBody");
    EXPECT_TRUE(c.HeaderInserted);
    EXPECT_TRUE(p.Shown.empty());
    // The second time asks; No leaves the body.
    p.Answers = {false};
    // The flag set by the first insertion is what triggers the question. On No the call returns
    // false.
    EXPECT_FALSE(c.InsertHeaderBtnClick(b, {"Dear all,"}, p));
    EXPECT_EQ(b.Body, "Dear all,\nhello\n \nBody");
    ASSERT_EQ(p.Shown.size(), 1u);
    EXPECT_EQ(p.Shown[0], std::string("Q:") + kHeaderAgainQuestion);

    EXPECT_TRUE(c.InsertSigBtnClick(b, {"--", "Me"}, p));
    // The signature is set off by two line feeds and has none after its last line, so the caret
    // lands directly behind "Me".
    EXPECT_EQ(b.Body, "Dear all,\nhello\n \nBody\n\n--\nMe");
    EXPECT_EQ(b.Caret, b.Body.size());
    p.Answers = {true};
    EXPECT_TRUE(c.InsertSigBtnClick(b, {"Me"}, p));
    EXPECT_EQ(p.Shown.back(), std::string("Q:") + kSignatureAgainQuestion);
    // Yes adds another signature below the first and does not replace it.
    EXPECT_EQ(b.Body, "Dear all,\nhello\n \nBody\n\n--\nMe\n\nMe");
}

TEST(ComposerTexts, LoadTextReplaceKeepsHeaderAndSignatureInsertReplacesSelection) {
    TComposerOptions opt;
    opt.HeaderLines = {"HEAD"};
    opt.SignatureLines = {"SIG"};
    RecordingPrompts p;
    TComposer c;
    StringBody b;
    // Both insertions go through the composer so that its flags are set. LoadText relies on those
    // flags to know what to put back.
    c.InsertHeaderBtnClick(b, opt.HeaderLines, p);
    c.InsertSigBtnClick(b, opt.SignatureLines, p);
    c.LoadText(b, {"line 1", "line 2"}, /*replace=*/true, opt);
    EXPECT_EQ(b.Body, "HEAD\n \nline 1\nline 2\n\n\nSIG");
    EXPECT_TRUE(p.Shown.empty()) << "replacing asks no question";

    TComposer plain;
    StringBody b2;
    b2.Body = "abcXYZdef";
    // Three characters from index 3 select XYZ. Each loaded line ends in a line feed, the last one
    // too, so "def" starts a new line.
    b2.Caret = 3;
    b2.SelLen = 3;
    plain.LoadText(b2, {"one", "two"}, /*replace=*/false, opt);
    EXPECT_EQ(b2.Body, "abcone\ntwo\ndef");
    // The options still hold a header and a signature, but this composer never inserted them.
    plain.LoadText(b2, {"x"}, /*replace=*/true, opt);
    EXPECT_EQ(b2.Body, "x\n") << "no marks, nothing put back";
}

TEST(ComposerStartNew, ClearsEverythingAndPutsTheAutomaticTextsBack) {
    struct Case {
        const char* name;
        bool clearText, autoSig, autoHeader, answer;
        std::string body;
        bool placeholder;
    };
    // The columns are ClearText, automatic signature, automatic header, the answer, the expected
    // body and whether the placeholder is expected. With both texts on, the signature goes into
    // the empty body first as "\n\nSIG", then "HEAD\n \n" is put before it.
    const Case cases[] = {
        {"No changes nothing", true, false, false, false, "typed", false},
        {"plain start new", true, false, false, true, "", true},
        {"subject stays without ClearText", false, false, false, true, "", false},
        {"signature then header", true, true, true, true, "HEAD\n \n\n\nSIG", true},
        {"signature only", true, true, false, true, "\n\nSIG", true},
    };
    for (const auto& k : cases) {
        TComposerOptions opt;
        opt.ClearSends = false;  // Start New empties the summaries whatever the setting
        opt.ClearText = k.clearText;
        opt.AutoInsertSig = k.autoSig;
        opt.AutoInsertHeader = k.autoHeader;
        opt.HeaderLines = {"HEAD"};
        opt.SignatureLines = {"SIG"};
        TComposer c;
        c.Subject = {"Old subject", false, 1};
        c.Summaries = {"A", "B", "C"};
        // Both flags start as true on purpose. If Start New did not reset them before the
        // automatic insertions, those would ask their own question again, and a flag could stay
        // set with no such text in the body.
        c.HeaderInserted = c.SignatureInserted = true;
        c.AddAttachment("/tmp/x.txt");
        StringBody b;
        b.Body = "typed";
        auto to = Rows({"a|a@x"}), cc = Rows({"b|b@x"}), bcc = Rows({"c|c@x"});
        RecordingPrompts p;
        p.Answers = {k.answer};
        EXPECT_EQ(c.SysMnuStartNewClick(b, to, cc, bcc, opt, p), k.answer) << k.name;
        // The count also covers the No case: the question comes first, and refusing it leads to no
        // second one.
        ASSERT_EQ(p.Shown.size(), 1u) << k.name << ": only the Start New question";
        EXPECT_EQ(p.Shown[0], std::string("Q:") + kStartNewQuestion);
        EXPECT_EQ(b.Body, k.body) << k.name;
        // After No, the lists must be as they were, so the checks for a cleared composer below do
        // not apply.
        if (!k.answer) {
            EXPECT_EQ(to.Count(), 1) << k.name;
            continue;
        }
        EXPECT_TRUE(to.Empty() && cc.Empty() && bcc.Empty()) << k.name;
        EXPECT_EQ(c.Summaries, TRecipientSummaries{}) << k.name;
        EXPECT_TRUE(c.Attachments.empty() && !c.AttachmentsShown) << k.name;
        // The flags must describe the new body, so each equals its automatic setting and not the
        // true it started with.
        EXPECT_EQ(c.HeaderInserted, k.autoHeader) << k.name;
        EXPECT_EQ(c.SignatureInserted, k.autoSig) << k.name;
        EXPECT_EQ(c.Subject.Text == kSubjectPlaceholder, k.placeholder) << k.name;
    }
}

TEST(ComposerClear, ClearSentFieldsFollowsTheSettings) {
    // All four pairs of settings are run, to show that summaries and subject are cleared
    // independently of each other.
    for (bool sends : {false, true})
        for (bool text : {false, true}) {
            TComposer c;
            c.Subject = {"S", false, 1};
            c.Summaries = {"A", "", ""};
            TComposerOptions opt;
            opt.ClearSends = sends;
            opt.ClearText = text;
            c.ClearSentFields(opt);
            EXPECT_EQ(c.Summaries.To.empty(), sends);
            EXPECT_EQ(c.Subject.Text == kSubjectPlaceholder, text);
            // The mark survives even when the placeholder is put back, which is why SubjectMissing
            // also has to look at the text.
            EXPECT_EQ(c.Subject.Mark, 1);
        }
}

TEST(ComposerAttachments, RowsSelectionAndHiding) {
    TComposer c;
    // The result is the index of the new row.
    EXPECT_EQ(c.AddAttachment("/home/u/a.txt"), 0);
    EXPECT_EQ(c.AddAttachment("/home/u/a.txt"), 1) << "the same file twice gives two rows";
    EXPECT_EQ(c.AddAttachment("/b.pdf"), 2);
    EXPECT_TRUE(c.AttachmentsShown);
    // A row holds the bare file name for display and the full path for reading the file.
    EXPECT_EQ(c.Attachments[2], (TAttachmentRow{"b.pdf", "/b.pdf"}));
    EXPECT_EQ(c.DeleteAttachment(-1), -1) << "nothing selected removes nothing";
    EXPECT_EQ(c.Attachments.size(), 3u);
    // The result is the row to select next. Removing row 2 of three leaves rows 0 and 1, so 1 is
    // selected; removing row 0 of two leaves the other at 0.
    EXPECT_EQ(c.DeleteAttachment(2), 1) << "after the last row the new last row";
    EXPECT_EQ(c.DeleteAttachment(0), 0);
    EXPECT_TRUE(c.AttachmentsShown);
    // With no rows left there is nothing to select, so the result is -1, the same value that means
    // no selection on the way in.
    EXPECT_EQ(c.DeleteAttachment(0), -1);
    EXPECT_FALSE(c.AttachmentsShown) << "deleting the only attachment hides the list";
}

TEST(ComposerAttachments, FoldersMissingAndUnreadableFilesGetAMessage) {
    zp::test::TempDir dir;
    const std::string file = (dir / "ok.txt").string();
    zp::test::WriteFile(file, "x");
    // An empty result means the file can be attached; otherwise the result is the message to show.
    EXPECT_FALSE(CheckAttachment(file));
    auto folder = CheckAttachment(dir.path().string());
    ASSERT_TRUE(folder);
    EXPECT_NE(folder->find("folder"), std::string::npos) << *folder;
    auto missing = CheckAttachment((dir / "gone.txt").string());
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("gone.txt"), std::string::npos);
    // For root the open would succeed despite mode 0, so this part runs for ordinary users only.
    if (::geteuid() != 0) {  // root reads every file
        const std::string locked = (dir / "locked.txt").string();
        zp::test::WriteFile(locked, "x");
        ::chmod(locked.c_str(), 0);
        EXPECT_TRUE(CheckAttachment(locked));
    }
    // A file removed after it was attached is named before the send.
    std::vector<TAttachmentRow> rows{{"ok.txt", file}, {"gone.txt", (dir / "gone.txt").string()}};
    // The first row passes and the second does not, so the check has to go past a good file to
    // find the missing one.
    auto before = CheckAttachmentsBeforeSend(rows);
    ASSERT_TRUE(before);
    EXPECT_NE(before->find("gone.txt"), std::string::npos);
    rows.pop_back();
    EXPECT_FALSE(CheckAttachmentsBeforeSend(rows));
}

TEST(ComposerWrap, WidthRangeAndTheWrappedBody) {
    TComposer c;
    RecordingPrompts p;
    // 29 and 133 lie just outside the range. A refused value leaves the width at its starting 76.
    for (int bad : {29, 133, -1}) {
        EXPECT_FALSE(c.SetWrapWidth(bad, p));
        EXPECT_EQ(c.WrapWidth, 76);
    }
    EXPECT_EQ(p.Shown.front(), "E:Value must be between 30 and 132");
    // Both ends of the range are allowed.
    EXPECT_TRUE(c.SetWrapWidth(30, p));
    EXPECT_TRUE(c.SetWrapWidth(132, p));
    c.WrapWidth = 30;
    // Six groups of four letters and a blank make exactly 30 characters, so "gggg" moves to the
    // next line and the blank stays at the end of the first. Line feeds become CRLF, the empty
    // line is kept, and the last line gets a CRLF as well.
    EXPECT_EQ(c.WrappedBody("aaaa bbbb cccc dddd eeee ffff gggg\n\nx"),
              "aaaa bbbb cccc dddd eeee ffff \r\ngggg\r\n\r\nx\r\n");
    // An empty body stays empty and does not become a lone CRLF.
    EXPECT_EQ(c.WrappedBody(""), "");
}

TEST(ComposerEnabling, SelectionAndTextDriveTheCommands) {
    // Cut, Copy and Delete follow the selection together. The second group below depends only on
    // whether the body has text.
    auto on = SelectionEnabling(true), off = SelectionEnabling(false);
    EXPECT_TRUE(on.Cut && on.Copy && on.Delete);
    EXPECT_FALSE(off.Cut || off.Copy || off.Delete);
    auto t = TextEnabling(true), e = TextEnabling(false);
    EXPECT_TRUE(t.SelectAll && t.Find && t.FindNext && t.Replace && t.SpellCheck &&
                t.CountWords && t.SpellCheckBtn);
    EXPECT_FALSE(e.SelectAll || e.Find || e.FindNext || e.Replace || e.SpellCheck ||
                 e.CountWords || e.SpellCheckBtn);
}

TEST(ComposerWordCount, WordsAndDistinctWords) {
    struct Case {
        const char* text;
        std::size_t words, unique;
    };
    // "The cat and the CAT" has five words but three distinct ones, as case is folded. An
    // apostrophe inside a word belongs to it, while a hyphen splits: "x-ray 42 42" counts x, ray,
    // 42 and 42. "Año" matches "año" because only its ASCII A differs.
    const Case cases[] = {
        {"", 0, 0},
        {"  \n\t ", 0, 0},
        {"The cat and the CAT", 5, 3},
        {"don't stop, don't", 3, 2},
        {"x-ray 42 42", 4, 3},
        {"Año año", 2, 1},
        {"Ñu ñu", 2, 2},  // only ASCII letters fold
        {"'quoted'", 1, 1},
    };
    for (const auto& c : cases) {
        TWordCount wc = CountWords(c.text);
        EXPECT_EQ(wc.Words, c.words) << c.text;
        EXPECT_EQ(wc.Unique, c.unique) << c.text;
    }
}

TEST(ComposerFind, FindInEditorTable) {
    struct Case {
        const char* name;
        std::u16string body;
        int selStart, selLen;
        std::u16string text;
        TFindOptions opt;
        std::optional<TFindMatch> expect;
    };
    // The three flags are search down, match case and whole word. Default options search down,
    // fold case and accept parts of words.
    const TFindOptions down{}, up{false, false, false}, word{true, false, true},
        wordUp{false, false, true}, cased{true, true, false};
    // Positions count UTF-16 units. Down starts behind the selection: 3 plus 2 is 5, so the next
    // "at" is at 7. Up accepts only a match that ends by the start of the selection: from 4 the
    // word at 0 fits, but with the caret at 2 the word covering 0 to 3 does not.
    const Case cases[] = {
        {"empty text finds nothing", u"abc", 0, 0, u"", down, std::nullopt},
        {"empty body finds nothing", u"", 0, 0, u"a", down, std::nullopt},
        {"first match down", u"a cat sat", 0, 0, u"at", down, TFindMatch{3, 2}},
        {"from after the selection", u"a cat sat", 3, 2, u"at", down, TFindMatch{7, 2}},
        {"nothing after the last", u"a cat sat", 7, 2, u"at", down, std::nullopt},
        {"case folded", u"A CAT", 0, 0, u"cat", down, TFindMatch{2, 3}},
        {"match case refuses", u"A CAT", 0, 0, u"cat", cased, std::nullopt},
        {"up from the caret", u"cat cat cat", 8, 0, u"cat", up, TFindMatch{4, 3}},
        {"up from a selection", u"cat cat cat", 4, 3, u"cat", up, TFindMatch{0, 3}},
        {"up at the start", u"cat", 2, 0, u"cat", up, std::nullopt},
        {"whole word skips the inner letters", u"concatenate cat", 0, 0, u"cat", word,
         TFindMatch{12, 3}},
        {"whole word at the very start", u"cat dog", 0, 0, u"cat", word, TFindMatch{0, 3}},
        {"whole word refuses a prefix", u"cats", 0, 0, u"cat", word, std::nullopt},
        {"whole word up", u"cat concatenate x", 17, 0, u"cat", wordUp, TFindMatch{0, 3}},
        {"match at the end of the body", u"xx cat", 0, 0, u"cat", word, TFindMatch{3, 3}},
        {"Latin-1 letters fold", u"\u00e9t\u00e9", 0, 0, u"\u00c9T\u00c9", down, TFindMatch{0, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindInEditor(c.body, c.selStart, c.selLen, c.text, c.opt), c.expect) << c.name;
    EXPECT_EQ(CannotFindText("cat"), "Cannot find \"cat\".");
}

TEST(ComposerFind, ReplaceAllLoopEndsOnAReplacementHoldingTheText) {
    // Replace All as the window runs it: find, replace, search on after the replacement.
    std::u16string body = u"cat cat cat";
    int start = 0, len = 0, n = 0;
    // Default options ignore case and search down from start plus len, so each round resumes
    // behind the text just put in.
    while (auto m = FindInEditor(body, start, len, u"cat", {})) {
        body.replace(static_cast<std::size_t>(m->Start), 3, u"cats");
        // Start and length must cover the whole replacement. The matches come at 0, 5 and 10, and
        // the last search starts at 14, the end of the body. With a length of 0 the "cat" in
        // "cats" would be found again and again.
        start = m->Start;
        len = 4;
        // The bound stops the test if the loop does not end by itself; three rounds are expected.
        ASSERT_LT(++n, 10);
    }
    EXPECT_EQ(body, u"cats cats cats");
    EXPECT_EQ(n, 3);
}

namespace {

TEST(ComposerReply, AsksOnlyWhenWorkWouldBeLostThenFillsTheFields) {
    TComposerOptions opt;
    opt.AutoInsertSig = true;
    opt.SignatureLines = {"SIG"};
    // This is the text that the automatic insertions leave in an empty composer. StartReply must
    // not take it for the user's own work, so the table uses it both unchanged and with text
    // added.
    const std::string automatic = AutomaticBody(opt);
    ASSERT_EQ(automatic, "\n\nSIG");
    struct Case {
        const char* name;
        std::string body;
        bool recipient, attachment;
        TSubjectState subject;
        bool asks;
    };
    // The three states hold text, grey flag and mark. They differ in the mark because it is set
    // only on leaving the field.
    const TSubjectState none;                    // the placeholder
    const TSubjectState typed{"Typed", false, 1};  // left the field with a subject
    const TSubjectState typing{"Typ", false, 0};   // still in the field
    // The last column says whether the question is expected. Blank text in body or subject is no
    // work to lose, but a typed subject is, even while its mark is still 0.
    const Case cases[] = {
        {"empty composer", "", false, false, none, false},
        {"blank lines only", "\n \n", false, false, none, false},
        {"only the automatic signature", automatic, false, false, none, false},
        {"typed text", "Dear Ann", false, false, none, true},
        {"signature edited", automatic + " and more", false, false, none, true},
        {"a recipient", "", true, false, none, true},
        {"an attachment", "", false, true, none, true},
        {"a subject", "", false, false, typed, true},
        {"a subject still being typed", "", false, false, typing, true},
        {"a blank subject", "", false, false, TSubjectState{"   ", false, 0}, false},
    };
    for (const auto& k : cases) {
        // Both answers run for every case. Where no question is expected the answer must make no
        // difference, and the reply starts either way.
        for (bool answer : {false, true}) {
            TComposer c;
            StringBody b;
            b.Body = k.body;
            TRecipientList to, cc, bcc;
            // The recipient goes into Cc, so looking at To alone would miss it, and the list must
            // be empty again once the reply starts.
            if (k.recipient) cc.Append("x|x@a.test");
            if (k.attachment) c.AddAttachment("/tmp/a.txt");
            c.Subject = k.subject;
            RecordingPrompts p;
            p.Answers = {answer};
            const bool started = c.StartReply(b, to, cc, bcc, opt, "Bob|bob@a.test",
                                              "RE: Lunch", "On d, Bob wrote:\n \nhi", p);
            // Counting the questions also catches one asked without need, for instance about
            // inserting a signature again.
            EXPECT_EQ(p.Shown.size(), k.asks ? 1u : 0u) << k.name;
            if (k.asks) {
                EXPECT_EQ(p.Shown[0], std::string("Q:") + kReplyQuestion) << k.name;
            }
            // No must return false before anything is cleared or filled in.
            if (k.asks && !answer) {
                EXPECT_FALSE(started) << k.name;
                EXPECT_EQ(b.Body, k.body) << k.name << ": nothing changes on No";
                EXPECT_TRUE(to.Empty()) << k.name;
                continue;
            }
            EXPECT_TRUE(started) << k.name;
            // The reply text takes the place of the whole old body. The automatic signature is
            // switched on in the options, yet it is not added here.
            EXPECT_EQ(b.Body, "On d, Bob wrote:\n \nhi") << k.name;
            ASSERT_EQ(to.Count(), 1) << k.name;
            EXPECT_EQ(to.Items[0].Text, "Bob|bob@a.test") << k.name;
            EXPECT_TRUE(cc.Empty() && bcc.Empty()) << k.name;
            EXPECT_TRUE(c.Attachments.empty()) << k.name;
            EXPECT_EQ(c.Summaries.To, "Bob") << k.name;
            EXPECT_EQ(c.Subject.Text, "RE: Lunch") << k.name;
            // The subject is set as if it had been typed and the field left: mark 1 and not grey.
            // It then counts as a real subject and is not emptied on entering.
            EXPECT_EQ(c.Subject.Mark, 1) << k.name;
            EXPECT_FALSE(c.Subject.Grey) << k.name;
            EXPECT_FALSE(c.SignatureInserted) << k.name << ": the reply's body holds no signature";
        }
    }
}

}  // namespace
