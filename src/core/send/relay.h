// Delivery through a relay server (a provider's submission server, a company's own Postfix)
// instead of straight to the recipients' exchangers: the settings of one send account, their
// rules, their stored form, and how they set up the SMTP client.
//
// Stored form: one extra field of the account's row in "ZelvaAct.act", found by its tag
// wherever it stands after the four fields of the identity (older files have none: direct
// delivery):
//
//   Relay=<mode>;<host>;<port>;<security>;<user>;<password>;<pin>
//
// mode "direct" or "relay" (the relay's settings are kept while direct delivery is chosen),
// security "starttls", "tls" or "none", password the protected text of check/PasswordProtect
// ("ZP1:..."; the same key as the POP passwords), never the password itself. Each value has "%",
// ";" and "|" written as "%25", "%3B" and "%7C".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "check/PasswordProtect.h"

namespace zp {

class TmsSMTP;

enum class TRelaySecurity { StartTls, Tls, None };

struct TRelaySettings {
    bool Enabled =
        false;  // "Through a relay server"; false: "Direct to the recipients' exchangers"
    std::string Host;
    std::uint16_t Port = 587;
    TRelaySecurity Security = TRelaySecurity::StartTls;
    std::string UserName;
    // The protected password ("ZP1:..."), or empty for none. In the clear only while a send
    // uses it (RelayPassword).
    std::string Password;
    std::string Pin;  // SHA-256 of the relay's certificate, hex, colons optional; empty: none
    bool operator==(const TRelaySettings&) const = default;
};

inline constexpr const char* kRelayFieldTag = "Relay=";
inline constexpr const char* kDeliveryDirect = "Direct to the recipients' exchangers";
inline constexpr const char* kDeliveryRelay = "Through a relay server";

// 587 for STARTTLS, 465 for TLS, 25 for None (RFC 8314, RFC 6409).
std::uint16_t DefaultRelayPort(TRelaySecurity security);
// "starttls", "tls", "none"; and back (any case). False for anything else.
const char* RelaySecurityName(TRelaySecurity security);
bool ParseRelaySecurity(std::string_view text, TRelaySecurity& security);
// "HOST" or "HOST:PORT" (a port of 1..65535); the port stays as it was when none is given.
bool ParseRelayHost(std::string_view text, std::string& host, std::uint16_t& port);

// The stored field ("Relay=..."), and back. Parse leaves `relay` as it was and returns false
// when `field` is not a relay field.
std::string FormatRelayField(const TRelaySettings& relay);
bool ParseRelayField(std::string_view field, TRelaySettings& relay);

// Why the settings cannot be used for a relay send, or empty when they can (direct delivery
// always can). The rules: a host; a port; a pin that is 32 bytes of hex; a user name only with
// STARTTLS or TLS ("the password is never sent unencrypted"); a password only with a user name.
enum class TRelayProblem { None, Host, Port, UserWithoutTls, Pin, PasswordWithoutUser };
TRelayProblem CheckRelay(const TRelaySettings& relay);
// The error text of a problem (empty for None).
std::string RelayProblemText(TRelayProblem problem);

// Sets up `smtp` for the relay: Server "host:port", ImplicitTls for TLS, TlsPolicy Required for
// STARTTLS and Off for None, the certificate verified against the system's store and the host
// name (or trusted by the pin), and the login when a user name is given. `password` is the
// password in the clear.
void ConfigureRelay(TmsSMTP& smtp, const TRelaySettings& relay, const std::string& password);

// The password of `relay` in the clear (empty when none, or when it does not open under `key`).
std::string RelayPassword(const TRelaySettings& relay, const TPasswordKey& key);

}  // namespace zp
