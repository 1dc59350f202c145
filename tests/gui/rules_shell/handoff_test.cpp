/*
 * Checks what a running copy does with a mail link handed over by another copy, and what a
 * starting copy does with one left for it. HandleHandOff raises the window, takes the pending
 * text, then queues it during a send run or applies it, asking first if recipients are already
 * there. ApplyHandOffLink does the applying alone and is used for queued links once the run is
 * over. The scripted view supplies the state and answers, and records steps and deliveries.
 */
#include "shell/rules/HandOff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zp::gui {
namespace {

struct TScriptedView : THandOffView {
    std::optional<std::string> pending;
    bool sending = false, recipients = false;
    THandOffAnswer answer = THandOffAnswer::Cancel;
    std::vector<std::string> steps;
    std::vector<std::pair<TParamRequest, bool>> delivered;

    void BringToFront() override { steps.push_back("front"); }
    // Taking the link also clears it, so a second call gets nothing and the same link cannot be
    // applied twice.
    std::optional<std::string> TakeParamStr() override {
        auto t = pending;
        pending.reset();
        return t;
    }
    std::vector<std::string> queued;
    // True means the view has kept the text and the caller must stop there; false means no run is
    // active and the link is to be handled now.
    bool QueueWhileBusy(const std::string& text) override {
        if (!sending) return false;
        steps.push_back("queued");
        queued.push_back(text);
        return true;
    }
    bool HasRecipients() override { return recipients; }
    THandOffAnswer AskAddOrReplace() override {
        steps.push_back("warning");
        return answer;
    }
    void Error(const std::string& text) override { steps.push_back("error: " + text); }
    void Deliver(const TParamRequest& r, bool replace) override {
        steps.push_back(replace ? "replace" : "add");
        delivered.emplace_back(r, replace);
    }
};

TEST(HandOff, RunningCopyRows) {
    // Exercises the parsing as well: two To addresses with their letter case kept, one Cc address,
    // and "%20" decoded to a blank in the subject.
    const std::string link = "Bob@X.test,carol@x.test?subject=Meeting%20Notes&cc=dave@x.test";
    struct Case {
        const char* name;
        std::optional<std::string> pending;
        bool sending, recipients;
        THandOffAnswer answer;
        std::vector<std::string> steps;
    };
    // In rows where no question is expected, the scripted answer differs from the expected result,
    // so a needless question would change the steps. The link without an address is dropped before
    // the recipients matter.
    const Case cases[] = {
        {"nothing pending: only raised", std::nullopt, false, true, THandOffAnswer::Add, {"front"}},
        {"during a run: kept for after it, nothing asked",
         link,
         true,
         true,
         THandOffAnswer::Add,
         {"front", "queued"}},
        {"empty lists: added without a question",
         link,
         false,
         false,
         THandOffAnswer::Cancel,
         {"front", "add"}},
        {"recipients present, Add",
         link,
         false,
         true,
         THandOffAnswer::Add,
         {"front", "warning", "add"}},
        {"recipients present, Replace",
         link,
         false,
         true,
         THandOffAnswer::Replace,
         {"front", "warning", "replace"}},
        {"recipients present, Cancel: nothing changes",
         link,
         false,
         true,
         THandOffAnswer::Cancel,
         {"front", "warning"}},
        {"query only: no address, no question, nothing taken",
         "?subject=Hi",
         false,
         true,
         THandOffAnswer::Replace,
         {"front"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedView view;
        view.pending = c.pending;
        view.sending = c.sending;
        view.recipients = c.recipients;
        view.answer = c.answer;
        HandleHandOff(view);
        EXPECT_EQ(view.steps, c.steps);
        EXPECT_FALSE(view.pending) << "the pending link must be cleared whatever happens";
        // Rows that deliver nothing skip this loop; their steps have already shown that neither
        // "add" nor "replace" took place.
        for (const auto& [request, replace] : view.delivered) {
            EXPECT_EQ(request.To, (std::vector<std::string>{"Bob@X.test", "carol@x.test"}));
            EXPECT_EQ(request.Cc, (std::vector<std::string>{"dave@x.test"}));
            EXPECT_EQ(request.Subject, "Meeting Notes");
        }
    }
}

TEST(HandOff, LinksKeptDuringARunAreAppliedInOrderAfterIt) {
    TScriptedView view;
    view.sending = true;
    for (const char* link : {"a@x.test", "b@x.test?subject=Second", "?subject=no-address"}) {
        view.pending = link;
        HandleHandOff(view);
    }
    EXPECT_TRUE(view.delivered.empty());
    // All three texts are kept, even the one without an address, so a link is not judged until it
    // is applied.
    ASSERT_EQ(view.queued.size(), 3u);
    view.sending = false;
    // Drops the "front" and "queued" steps, leaving only those of the replay for the last check.
    view.steps.clear();
    // The view does not update this flag on delivery, so the second link is added without a
    // question too.
    view.recipients = false;
    for (const std::string& text : view.queued) ApplyHandOffLink(view, text);
    // Three links were kept but two arrive: "?subject=no-address" names nobody and is dropped.
    ASSERT_EQ(view.delivered.size(), 2u);
    EXPECT_EQ(view.delivered[0].first.To, (std::vector<std::string>{"a@x.test"}));
    EXPECT_EQ(view.delivered[1].first.To, (std::vector<std::string>{"b@x.test"}));
    EXPECT_EQ(view.delivered[1].first.Subject, "Second");
    EXPECT_EQ(view.steps, (std::vector<std::string>{"add", "add"}));
}

TEST(HandOff, StartupTakesThePendingLinkWithoutAQuestion) {
    TScriptedView view;
    view.recipients = true;  // never asked at start-up
    view.pending = "me@x.test?body=Hello%0D%0Athere";
    TakeStartupHandOff(view);
    ASSERT_EQ(view.delivered.size(), 1u);
    // No "front" step either: at start-up the link is delivered without raising the window.
    EXPECT_EQ(view.steps, (std::vector<std::string>{"add"}));
    EXPECT_EQ(view.delivered[0].first.To, (std::vector<std::string>{"me@x.test"}));
    // The encoded CR LF pair, "%0D%0A", becomes a single line feed in the body.
    EXPECT_EQ(view.delivered[0].first.Body, "Hello\nthere");

    TScriptedView none;
    TakeStartupHandOff(none);
    EXPECT_TRUE(none.steps.empty());
}

}  // namespace
}  // namespace zp::gui
