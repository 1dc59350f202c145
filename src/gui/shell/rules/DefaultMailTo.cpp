#include "shell/rules/DefaultMailTo.h"

#include "core/util/text.h"

namespace zp::gui {

namespace {

std::string Trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Failure(const std::string& what, const TCommandResult& r) {
    if (!r.Started) return what + ": xdg-mime could not be started (is xdg-utils installed?).";
    std::string reason = Trimmed(r.Err);
    if (reason.empty()) reason = Trimmed(r.Out);
    std::string text = what + ": xdg-mime ended with exit code " + std::to_string(r.ExitCode);
    return reason.empty() ? text + "." : text + ": " + reason;
}

// Quotes an Exec argument as the desktop entry format asks: inside double quotes, with '"',
// '`', '$' and '\' escaped by a backslash (and each backslash of the result doubled again by
// the string escaping of the key's value); a "%" doubled.
std::string ExecArgument(const std::string& arg) {
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return arg;
    std::string out = "\"";
    for (char c : arg) {
        // The quoting's backslash, written as "\\" in the value.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        // A backslash itself is doubled by the value's escaping too.
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        if (c == '%') out += '%';  // "%%" stands for one "%"
    }
    return out + "\"";
}

}  // namespace

TDefaultMailTo::TDefaultMailTo(TCommandRunner run) : run_(std::move(run)) {
    const TCommandResult r = run_({"xdg-mime", "query", "default", kMailtoScheme});
    if (!r.Started || r.ExitCode != 0) {
        queryError_ = Failure("The default mail program could not be read", r);
        return;
    }
    // xdg-mime names one desktop entry, or several separated by ";".
    const std::string out = Trimmed(r.Out);
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find(';', start);
        if (end == std::string::npos) end = out.size();
        if (AsciiLower(Trimmed(out.substr(start, end - start))) == kDesktopFileName)
            isDefault_ = true;
        start = end + 1;
    }
}

std::string TDefaultMailTo::RegisterAsDefault() {
    const TCommandResult r = run_({"xdg-mime", "default", kDesktopFileName, kMailtoScheme});
    if (r.Started && r.ExitCode == 0) return {};
    return Failure("ZelvaPost could not be made the default mail program", r);
}

std::string DesktopEntryText(const std::string& exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=ZelvaPost\n"
           "GenericName=Mail Program\n"
           "Comment=Send mail straight to the recipients' mail servers and check POP3 "
           "mailboxes\n"
           "Exec=" +
           ExecArgument(exec) +
           " /mailurl:%u\n"
           "Icon=zelvapost\n"
           "Terminal=false\n"
           "Categories=Network;Email;\n"
           "Keywords=mail;e-mail;SMTP;POP3;mailto;\n"
           "MimeType=x-scheme-handler/mailto;\n";
}

void CheckDefaultMailProgram(TNotDefaultHost& host) {
    if (!host.MakeDefault()) return;
    if (host.IsDefault()) return;
    const TNotDefaultReply reply = host.AskNotDefault();
    if (reply.Answer == TNotDefaultAnswer::Closed) return;
    if (!reply.AlwaysCheck) host.StopChecking();
    if (reply.Answer == TNotDefaultAnswer::Yes) {
        const std::string error = host.RegisterAsDefault();
        if (!error.empty()) host.Error(error);
    }
}

}  // namespace zp::gui
