// The relay part of the account dialog without the dialog: what its controls hold, what is
// enabled, how the port follows the security, and what Save stores. The password is never
// shown: the field starts empty, and a stored one is kept unless a new one is typed.
#pragma once

#include <functional>
#include <string>

#include "core/send/relay.h"

namespace zp::gui {

// What the relay controls hold.
struct TRelayEdit {
    bool Relay = false;  // "Through a relay server" chosen
    std::string Host;
    int Port = 587;
    TRelaySecurity Security = TRelaySecurity::StartTls;
    std::string UserName;
    std::string NewPassword;  // typed now; empty: keep the stored one
    std::string Pin;
};

class TRelayEditRules {
  public:
    explicit TRelayEditRules(TRelaySettings stored = {}) : stored_(std::move(stored)) {}

    // The controls as the dialog opens (the password field empty).
    TRelayEdit Initial() const;
    // A password is stored: the empty field says so instead of showing it.
    bool HasStoredPassword() const { return !stored_.Password.empty(); }
    // Host, port, security, user name, password and pin are enabled with the relay chosen.
    static bool DetailsEnabled(const TRelayEdit& edit) { return edit.Relay; }
    // The port after the security changed: the new security's default when the port was the
    // old one's default (587, 465, 25), else unchanged.
    static int PortAfterSecurityChange(int port, TRelaySecurity from, TRelaySecurity to);
    // What Save stores: a typed password protected by `protect`, else the stored one; no
    // password without a user name. CheckAccountInput then judges it.
    TRelaySettings Result(const TRelayEdit& edit,
                          const std::function<std::string(const std::string&)>& protect) const;

  private:
    TRelaySettings stored_;
};

}  // namespace zp::gui
