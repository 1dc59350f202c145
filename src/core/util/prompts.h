// The message boxes a model needs from its window, so the rules of a window can run and be
// tested without one. Every box is preceded by the system's beep; the window's
// implementation does that.
#pragma once

#include <string>

namespace zp {

class TUserPrompts {
  public:
    virtual ~TUserPrompts() = default;
    // Error box with OK.
    virtual void Error(const std::string& text) = 0;
    // Information box with OK.
    virtual void Information(const std::string& text) = 0;
    // Question with Yes and No; true for Yes.
    virtual bool Ask(const std::string& text) = 0;
};

// The checks before an entry of an account list is removed: a selected entry, not the
// last one, and the user's Yes. Shows the matching message and returns false otherwise.
inline bool ConfirmRemoveEntry(int selected, int count, TUserPrompts& prompts) {
    if (selected < 0 || selected >= count) {
        prompts.Error("Select an entry on list to remove!");
        return false;
    }
    if (count == 1) {
        prompts.Error("You MUST have at least one account!");
        return false;
    }
    return prompts.Ask("Are you sure you want to delete this?");
}

}  // namespace zp
