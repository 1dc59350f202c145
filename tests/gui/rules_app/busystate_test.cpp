/*
 * Puts TBusyState::CloseQuery through a table of tabs, runs, session states and answers, without
 * any window. Each row sets the state on a new object, asks to close, and compares the verdict,
 * the exact prompts and whether the session callback ran. The prompts are replaced by a recorder
 * that gives a fixed answer.
 */
#include "app/rules/BusyState.h"

#include <gtest/gtest.h>

#include <vector>

namespace zp::gui {
namespace {

// Prefixes each text with its kind, so a row can tell a refusal from a question even where the
// verdict is the same.
struct TScriptedPrompts : TUserPrompts {
    bool answer = true;
    std::vector<std::string> shown;
    void Error(const std::string& t) override { shown.push_back("error: " + t); }
    void Information(const std::string& t) override { shown.push_back("info: " + t); }
    bool Ask(const std::string& t) override {
        shown.push_back("ask: " + t);
        return answer;
    }
};

TEST(CloseGuard, Rows) {
    const std::string ask = std::string("ask: ") + kCloseQuestion;
    const std::string refuse = std::string("error: ") + kTransferInProgress;
    struct Case {
        const char* name;
        TMainTab tab;
        bool sending, checking, popOpen, answer;
        bool closes;
        std::vector<std::string> shown;
        bool popEnded;
    };
    const Case cases[] = {
        {"composer, Yes", TMainTab::Send, false, false, false, true, true, {ask}, false},
        {"composer, No", TMainTab::Send, false, false, false, false, false, {ask}, false},
        {"send running", TMainTab::Send, true, false, false, true, false, {refuse}, false},
        {"check idle, Yes", TMainTab::Check, false, false, false, true, true, {ask}, false},
        {"check idle, session open, Yes",
         TMainTab::Check,
         false,
         false,
         true,
         true,
         true,
         {ask},
         true},
        {"check idle, session open, No",
         TMainTab::Check,
         false,
         false,
         true,
         false,
         false,
         {ask},
         false},
        {"check running", TMainTab::Check, false, true, true, true, false, {refuse}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TBusyState busy;
        busy.SetSending(c.sending);
        busy.SetChecking(c.checking);
        busy.SetPopConnected(c.popOpen);
        TScriptedPrompts prompts;
        prompts.answer = c.answer;
        bool popEnded = false;
        // The callback may run in just one row: session open, no check running, answer Yes. While
        // a check runs the session is open too, but the refusal comes without a question, so the
        // prepared Yes is never used.
        EXPECT_EQ(busy.CloseQuery(c.tab, prompts, [&] { popEnded = true; }), c.closes);
        EXPECT_EQ(prompts.shown, c.shown);
        EXPECT_EQ(popEnded, c.popEnded);
        EXPECT_EQ(busy.CanChangeTab(), !c.sending && !c.checking);
    }
}

}  // namespace
}  // namespace zp::gui
