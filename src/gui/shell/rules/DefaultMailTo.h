// The system's handler of mailto links, as the freedesktop desktop sees it: the desktop entry
// "zelvapost.desktop" (MimeType x-scheme-handler/mailto) in the user's applications folder, and
// xdg-mime to ask for and to set the default handler. The commands run through a runner the
// window passes in (a process on the desktop, a script in the tests).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zp::gui {

inline constexpr const char* kDesktopFileName = "zelvapost.desktop";
inline constexpr const char* kMailtoScheme = "x-scheme-handler/mailto";

struct TCommandResult {
    bool Started = false;  // false: the program could not be run at all
    int ExitCode = -1;
    std::string Out, Err;
};
using TCommandRunner = std::function<TCommandResult(const std::vector<std::string>& argv)>;

class TDefaultMailTo {
  public:
    // Asks xdg-mime for the default mailto handler; `IsDefault()` tells whether it is ours.
    // A query that fails counts as "not the default" and keeps its reason in `QueryError()`.
    explicit TDefaultMailTo(TCommandRunner run);
    bool IsDefault() const { return isDefault_; }
    const std::string& QueryError() const { return queryError_; }
    // Makes "zelvapost.desktop" the default handler. Empty on success, else the reason, in
    // words the user can act on.
    std::string RegisterAsDefault();

  private:
    TCommandRunner run_;
    bool isDefault_ = false;
    std::string queryError_;
};

// The desktop entry of the program started as `exec` (an absolute path, or a name found on
// PATH), opening mail links with "/mailurl:%u".
std::string DesktopEntryText(const std::string& exec);

// The not-default question, asked when the main window is first shown.
inline constexpr const char* kNotDefaultText =
    "ZelvaPost is not currently your default email sender.";
inline constexpr const char* kNotDefaultQuestion = "Would you like to make it your default sender?";
inline constexpr const char* kAlwaysCheckCaption =
    "Always perform this check when starting ZelvaPost";

enum class TNotDefaultAnswer { Yes = 6, No = 7, Closed = 2 };
struct TNotDefaultReply {
    TNotDefaultAnswer Answer = TNotDefaultAnswer::Closed;
    bool AlwaysCheck = true;  // the check box, ticked when shown
};

class TNotDefaultHost {
  public:
    virtual ~TNotDefaultHost() = default;
    // The MakeDefault working copy.
    virtual bool MakeDefault() = 0;
    // Runs the query (only when MakeDefault is on).
    virtual bool IsDefault() = 0;
    virtual TNotDefaultReply AskNotDefault() = 0;
    // Stores MakeDefault = off and updates the working copy (the settings dialog's tick).
    virtual void StopChecking() = 0;
    // Empty on success, else the reason.
    virtual std::string RegisterAsDefault() = 0;
    virtual void Error(const std::string& text) = 0;
};

void CheckDefaultMailProgram(TNotDefaultHost& host);

}  // namespace zp::gui
