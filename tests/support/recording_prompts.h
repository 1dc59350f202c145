// A TUserPrompts that records every box shown and answers questions from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "util/prompts.h"

namespace zp::test {

class RecordingPrompts : public TUserPrompts {
  public:
    // Answers for the next questions, in order; a question with no answer left gets `Default`.
    std::deque<bool> Answers;
    bool Default = true;
    // Every box, as "E:" / "I:" / "Q:" followed by its text.
    std::vector<std::string> Shown;

    void Error(const std::string& text) override { Shown.push_back("E:" + text); }
    void Information(const std::string& text) override { Shown.push_back("I:" + text); }
    bool Ask(const std::string& text) override {
        Shown.push_back("Q:" + text);
        if (Answers.empty()) return Default;
        bool a = Answers.front();
        Answers.pop_front();
        return a;
    }
};

}  // namespace zp::test
