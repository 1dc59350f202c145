// The message boxes of the window rules, shown as Qt message boxes over a parent window: the
// system's beep first, then an error (OK), an information (OK) or a question (Yes, No). Every
// box's caption is the application's title.
#pragma once

#include <QWidget>

#include "core/util/prompts.h"

namespace zp::gui {

class TQtPrompts : public TUserPrompts {
  public:
    explicit TQtPrompts(QWidget* parent) : parent_(parent) {}
    void Error(const std::string& text) override;
    void Information(const std::string& text) override;
    bool Ask(const std::string& text) override;

  private:
    QWidget* parent_;
};

}  // namespace zp::gui
