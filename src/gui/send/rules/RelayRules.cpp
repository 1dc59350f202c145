/*
 * Maps stored relay settings to the dialog's controls and back. Initial leaves NewPassword empty,
 * and Result reads that as keeping the stored password, so the two must stay in step.
 */
#include "send/rules/RelayRules.h"

namespace zp::gui {

TRelayEdit TRelayEditRules::Initial() const {
    TRelayEdit edit;
    edit.Relay = stored_.Enabled;
    edit.Host = stored_.Host;
    edit.Port = stored_.Port;
    edit.Security = stored_.Security;
    edit.UserName = stored_.UserName;
    edit.Pin = stored_.Pin;
    return edit;
}

int TRelayEditRules::PortAfterSecurityChange(int port, TRelaySecurity from, TRelaySecurity to) {
    // A port that differs from the old default counts as the user's choice and stays.
    return port == DefaultRelayPort(from) ? DefaultRelayPort(to) : port;
}

TRelaySettings TRelayEditRules::Result(
    const TRelayEdit& edit, const std::function<std::string(const std::string&)>& protect) const {
    TRelaySettings r;
    r.Enabled = edit.Relay;
    r.Host = edit.Host;
    // Checked before the 16-bit cast, which would turn 65537 into 1; out of range ports become 0.
    r.Port = edit.Port >= 1 && edit.Port <= 65535 ? static_cast<std::uint16_t>(edit.Port) : 0;
    r.Security = edit.Security;
    r.UserName = edit.UserName;
    r.Pin = edit.Pin;
    if (!r.UserName.empty())
        r.Password = edit.NewPassword.empty() ? stored_.Password : protect(edit.NewPassword);
    // Nothing of a relay kept for direct delivery: the row stays as an older program wrote it.
    if (!r.Enabled && r.Host.empty() && r.UserName.empty() && r.Pin.empty()) r = {};
    return r;
}

}  // namespace zp::gui
