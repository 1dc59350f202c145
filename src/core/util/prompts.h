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

}  // namespace zp
