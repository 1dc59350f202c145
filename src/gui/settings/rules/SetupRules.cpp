/*
 * Walks a first-run wizard through its pages and holds it back while the text typed is unusable.
 * The current page and two end flags are the shared state. Next and Finish check their input in
 * order, report the first failure through the prompts and return the field to focus.
 */
#include "settings/rules/SetupRules.h"

#include "core/settings/MiscProcs.h"

namespace zp::gui {

TSetupField TSetupWizard::Next(std::string_view server, TUserPrompts& prompts) {
    if (page_ == TSetupPage::Main) {
        page_ = TSetupPage::NameServer;
        return TSetupField::None;
    }
    if (page_ != TSetupPage::NameServer) return TSetupField::None;
    const std::string s = RemoveSpaces(server);
    if (s.empty()) {
        prompts.Error(kNoNameServer);
        return TSetupField::Server;
    }
    if (!IsDomainName(s)) {
        prompts.Error(kBadNameServer);
        return TSetupField::Server;
    }
    page_ = TSetupPage::MailFrom;
    return TSetupField::None;
}

void TSetupWizard::Back() {
    if (page_ == TSetupPage::MailFrom) {
        page_ = TSetupPage::NameServer;
    } else if (page_ == TSetupPage::NameServer) {
        page_ = TSetupPage::Main;
    }
}

TSetupField TSetupWizard::Finish(std::string_view server, std::string_view name,
                                 std::string_view email, TRegIni& ini, TUserPrompts& prompts) {
    // None also comes back here, where nothing was stored, so success shows in finished_ and not
    // in the result.
    if (page_ != TSetupPage::MailFrom) return TSetupField::None;
    const std::string n = StripOuterSpaces(name);
    const std::string e = RemoveSpaces(email);
    if (n.empty()) {
        prompts.Error(kNoName);
        return TSetupField::Name;
    }
    if (e.empty()) {
        prompts.Error(kNoEmail);
        return TSetupField::Email;
    }
    if (!LooksLikeEmail(e)) {
        prompts.Error(kBadEmail);
        return TSetupField::Email;
    }
    // The server isn't checked again: MailFrom is reached only through the check in Next.
    // finished_ is set last, so an exception from a setter leaves it false.
    ini.SetDNSNameServer(RemoveSpaces(server));
    ini.SetName(n);
    ini.SetEmail(e);
    finished_ = true;
    return TSetupField::None;
}

bool TSetupWizard::CloseRequest(TUserPrompts& prompts) {
    if (finished_) return true;
    if (!prompts.Ask(kExitSetupQuestion)) return false;
    abandoned_ = true;
    return true;
}

}  // namespace zp::gui
