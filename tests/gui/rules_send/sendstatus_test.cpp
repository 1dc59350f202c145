/*
 * Checks the rules around one mail send, from the questions before it to the clean-up after it.
 * ValidateBeforeSend decides whether the send may start, TSendStatus takes the counters, names and
 * percentages while it runs and raises Changed, and FinishActions turns the completion settings
 * and the presence of unsent addresses into what is cleared, inserted and shown. No state passes
 * from one table row to the next.
 */
#include "send/rules/SendStatus.h"

#include <gtest/gtest.h>

#include <vector>

#include "recording_prompts.h"

namespace zp::gui {
namespace {

TEST(SendProgress, GrowsOnlyDuringOneTransfer) {
    struct Case {
        std::vector<int> percents;
        int cells;
        const char* text;
        const char* spoken;
    };
    // The rows fit one cell per full 14 percent, at most seven: 13 lights none, 14 one, 28 two, 50
    // three (50 / 14 = 3) and 100 seven. Input is clamped to 0..100, so 250 reads as 100 and -5 as
    // 0.
    const Case cases[] = {
        {{10}, 0, "", "10 percent sent"},
        {{10, 50}, 3, "abc", "50 percent sent"},
        {{10, 50, 30}, 3, "abc", "50 percent sent"},
        {{10, 50, 30, 100}, 7, "abcdefg", "100 percent sent"},
        {{13}, 0, "", "13 percent sent"},
        {{14}, 1, "a", "14 percent sent"},
        {{27, 28}, 2, "ab", "28 percent sent"},
        {{250}, 7, "abcdefg", "100 percent sent"},
        {{-5, 0}, 0, "", "0 percent sent"},
    };
    for (const auto& c : cases) {
        TSendProgress p;
        // The values go into one object in turn, because a lower value after a higher one must
        // change nothing: 10, 50, 30 stays at 50 percent and three cells.
        for (int v : c.percents) p.SetPercent(v);
        EXPECT_EQ(p.Cells(), c.cells) << ::testing::PrintToString(c.percents);
        EXPECT_EQ(p.Text(), c.text) << ::testing::PrintToString(c.percents);
        EXPECT_EQ(p.Spoken(), c.spoken) << ::testing::PrintToString(c.percents);
    }
    {
        // A rise that lights no new cell is still news to a screen reader.
        TSendProgress p;
        EXPECT_TRUE(p.SetPercent(20));
        EXPECT_TRUE(p.SetPercent(21));
        EXPECT_FALSE(p.SetPercent(21));
        EXPECT_FALSE(p.SetPercent(5));
    }
    TSendProgress p;
    p.SetPercent(100);
    p.Clear();
    EXPECT_EQ(p.Text(), "");
    // Clear has to forget the 100, or the 30 would be dropped as a step back; 30 / 14 gives two
    // cells.
    p.SetPercent(30);
    EXPECT_EQ(p.Cells(), 2) << "a cleared display grows again from nothing";
}

TEST(SendStatus, EngineViewFillsThePage) {
    TSendStatus s;
    int changes = 0, pumps = 0;
    s.Changed = [&] { ++changes; };
    s.Pump = [&] { ++pumps; };
    s.ShowCounter(TSendCounter::DomainsErrors, 4);
    s.ShowCounter(TSendCounter::RecipientsTotal, 123456);
    s.SetMode("SERVER - (VERIFY CONNECTION)");
    s.SetDomain("example.test");
    s.SetRecipient("bob@example.test");
    s.SetPercent(50);
    s.SetPercent(20);  // no change: smaller than what is lit
    s.ProcessMessages();
    EXPECT_EQ(s.Counter(TSendCounter::DomainsErrors), 4);
    EXPECT_EQ(s.Counter(TSendCounter::RecipientsTotal), 123456);
    EXPECT_EQ(s.Counter(TSendCounter::RecipientsErrors), 0);
    EXPECT_EQ(s.Mode(), "SERVER - (VERIFY CONNECTION)");
    EXPECT_EQ(s.Domain(), "example.test");
    EXPECT_EQ(s.Recipient(), "bob@example.test");
    EXPECT_EQ(s.Progress().Cells(), 3);
    // Six calls change something: two counters, mode, domain, recipient and the rise to 50. The
    // fall to 20 raises no Changed, and ProcessMessages goes to Pump instead.
    EXPECT_EQ(changes, 6);
    EXPECT_EQ(pumps, 1);

    s.Reset();
    EXPECT_EQ(s.Counter(TSendCounter::DomainsErrors), 0);
    EXPECT_EQ(s.Counter(TSendCounter::RecipientsTotal), 0);
    EXPECT_EQ(s.Mode(), "N/A");
    EXPECT_EQ(s.Domain(), "N/A");
    EXPECT_EQ(s.Recipient(), "N/A");
    EXPECT_EQ(s.Progress().Cells(), 0);
}

TEST(SendValidation, ToListAndSubject) {
    const std::string noTo = std::string("E:") + kNoToAddress;
    const std::string ask = std::string("Q:") + kNoSubjectQuestion;
    struct Case {
        const char* name;
        bool toEmpty, entered;
        const char* subject;
        bool answer;
        TSendValidation result;
        std::vector<std::string> shown;
    };
    // An empty To list ends the check at once, so no subject question follows it. After that the
    // entered flag counts more than the text: Hello that was never entered still asks, while an
    // empty subject that was entered is sent without a question. The placeholder asks even when it
    // counts as entered.
    const Case cases[] = {
        {"no To row", true, true, "Hello", true, TSendValidation::OpenToEditor, {noTo}},
        {"no To row, no subject", true, false, "", true, TSendValidation::OpenToEditor, {noTo}},
        {"subject entered", false, true, "Hello", true, TSendValidation::Send, {}},
        {"placeholder, Yes", false, true, kSubjectPlaceholder, true,
         TSendValidation::SendEmptySubject, {ask}},
        {"placeholder, No", false, true, kSubjectPlaceholder, false,
         TSendValidation::EditSubject, {ask}},
        {"never entered", false, false, "Hello", true, TSendValidation::SendEmptySubject, {ask}},
        {"empty but entered", false, true, "", true, TSendValidation::Send, {}},
    };
    for (const auto& c : cases) {
        test::RecordingPrompts prompts;
        prompts.Default = c.answer;
        EXPECT_EQ(ValidateBeforeSend(c.toEmpty, c.entered, c.subject, prompts), c.result)
            << c.name;
        EXPECT_EQ(prompts.Shown, c.shown) << c.name;
    }
}

TEST(FinishSend, CompletionSettings) {
    struct Case {
        const char* name;
        TFinishSettings settings;
        bool unsentEmpty;
        TFinishActions expected;
    };
    using W = TResultWindow;
    const TFinishSettings defaults;
    // The flags are given by position, so a reordered or inserted field in TFinishSettings changes
    // what these three sets mean without a compile error.
    TFinishSettings allOn{true, true, true, true, true, true, true};
    TFinishSettings textOnly{true, false, false, false, true, false, false};
    TFinishSettings sendsOnly{false, true, false, true, true, false, true};
    TFinishSettings quiet = defaults;
    quiet.Notify = false;
    TFinishSettings autoClose = defaults;
    autoClose.AutoClose = true;
    // One unsent address turns off each clear and insert, even with every flag on, but not the
    // closing of the main window. The subject is reset only when text and sends are both to be
    // cleared, so text only and sends only both keep it. No row inserts a signature or header
    // unless it clears the body too.
    const Case cases[] = {
        {"defaults, all sent", defaults, true,
         {true, true, true, false, false, true, W::SentNotice, kModeSent, false}},
        {"defaults, one unsent", defaults, false,
         {false, false, false, false, false, false, W::SendErrors, kModeErrors, false}},
        {"all on, one unsent: nothing cleared", allOn, false,
         {false, false, false, false, false, false, W::SendErrors, kModeErrors, true}},
        {"all on, all sent", allOn, true,
         {true, true, true, true, true, true, W::SentNotice, kModeSent, true}},
        {"text only: body cleared, subject kept", textOnly, true,
         {false, false, true, true, false, false, W::None, "", false}},
        {"sends only: subject kept, nothing inserted", sendsOnly, true,
         {true, false, false, false, false, false, W::SentNotice, kModeSent, false}},
        {"notify off, all sent", quiet, true,
         {true, true, true, false, false, true, W::None, "", false}},
        {"notify off, one unsent", quiet, false,
         {false, false, false, false, false, false, W::None, "", false}},
        {"auto close with errors", autoClose, false,
         {false, false, false, false, false, false, W::SendErrors, kModeErrors, true}},
    };
    for (const auto& c : cases) {
        const TFinishActions a = FinishActions(c.settings, c.unsentEmpty);
        const TFinishActions& e = c.expected;
        // The struct is not compared as a whole, so a field added to TFinishActions needs its own
        // line here.
        EXPECT_EQ(a.ClearRecipients, e.ClearRecipients) << c.name;
        EXPECT_EQ(a.ResetSubject, e.ResetSubject) << c.name;
        EXPECT_EQ(a.ClearBody, e.ClearBody) << c.name;
        EXPECT_EQ(a.InsertSignature, e.InsertSignature) << c.name;
        EXPECT_EQ(a.InsertHeader, e.InsertHeader) << c.name;
        EXPECT_EQ(a.ClearAttachments, e.ClearAttachments) << c.name;
        EXPECT_EQ(a.Window, e.Window) << c.name;
        EXPECT_EQ(a.Mode, e.Mode) << c.name;
        EXPECT_EQ(a.CloseMainWindow, e.CloseMainWindow) << c.name;
    }
}

}  // namespace
}  // namespace zp::gui
