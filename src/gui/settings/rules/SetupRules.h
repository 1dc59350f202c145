// The rules of the first-run setup "ZelvaPost Setup", free of Qt: the three pages and which of
// Back, Next and Finish each shows, the checks of Next and Finish with their messages, what
// Finish stores, and the question when the wizard is closed before it is finished.
#pragma once

#include <string>
#include <string_view>

#include "core/settings/RegUnit.h"
#include "core/util/prompts.h"

namespace zp::gui {

inline constexpr const char* kNoNameServer = "You must enter a Name Server Domain address.";
inline constexpr const char* kBadNameServer = "Name Server Domain address invalid. Please re-enter";
inline constexpr const char* kNoName = "Please enter a name! Example: John Smith";
inline constexpr const char* kNoEmail = "You must enter your email address.";
inline constexpr const char* kBadEmail = "Valid email address required! (john.smith@example.com)";
inline constexpr const char* kExitSetupQuestion = "Sure you want to exit ZelvaPost?";

enum class TSetupPage { Main = 0, NameServer = 1, MailFrom = 2 };
// The field a refused step puts the focus in.
enum class TSetupField { None, Server, Name, Email };

class TSetupWizard {
  public:
    TSetupPage Page() const { return page_; }
    bool BackVisible() const { return page_ != TSetupPage::Main; }
    bool NextVisible() const { return page_ != TSetupPage::MailFrom; }
    bool FinishVisible() const { return page_ == TSetupPage::MailFrom; }

    // "Next": from the first page to the name server page; from there to the Mail From page
    // when the server text (blanks removed) is a domain name, else an error and the focus on
    // the server field.
    TSetupField Next(std::string_view server, TUserPrompts& prompts);
    // "Back": one page back (nothing on the first page).
    void Back();
    // "Finish": checks the name and the address; on success stores the name server, the name
    // and the address and sets SetupFinished. The texts are stored without the blanks the
    // checks ignore (none in the server and the address, none around the name).
    TSetupField Finish(std::string_view server, std::string_view name, std::string_view email,
                       TRegIni& ini, TUserPrompts& prompts);
    // The wizard is being closed: true when it may close. Before Finish the user is asked;
    // Yes sets SetupAbandoned.
    bool CloseRequest(TUserPrompts& prompts);

    bool SetupFinished() const { return finished_; }
    bool SetupAbandoned() const { return abandoned_; }

  private:
    TSetupPage page_ = TSetupPage::Main;
    bool finished_ = false;
    bool abandoned_ = false;
};

}  // namespace zp::gui
