/*
 * Keeps the settings of a relay server in three forms: the text of one stored field, the checked
 * structure, and the set-up of the SMTP client. Text goes through ParseRelayField, where each
 * value is unescaped and bad ones fall back to defaults. CheckRelay then decides whether the
 * settings may be used, and ConfigureRelay copies them into the client without checking them
 * again, so CheckRelay has to come first. The password stays protected in the structure;
 * RelayPassword opens it, and ConfigureRelay takes the opened text as a separate argument.
 */
#include "send/relay.h"

#include <algorithm>
#include <vector>

#include "net/agtls.h"
#include "send/mssmtp.h"

namespace zp {

namespace {

// "%" is escaped along with the two separators, so that Unescape can tell a written "%3B" from an
// escaped ";". For example "a;b%" becomes "a%3Bb%25".
std::string Escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '%')
            out += "%25";
        else if (c == ';')
            out += "%3B";
        else if (c == '|')
            out += "%7C";
        else
            out += c;
    }
    return out;
}

std::string Unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Both characters after "%" must exist; a "%" nearer to the end is copied as it stands.
        if (value[i] == '%' && i + 2 < value.size()) {
            const std::string_view code = value.substr(i + 1, 2);
            if (code == "25")
                out += '%';
            else if (code == "3B" || code == "3b")
                out += ';';
            else if (code == "7C" || code == "7c")
                out += '|';
            else {
                // An unknown code keeps its "%", and the two characters after it are read as
                // ordinary text: "%41" stays "%41".
                out += '%';
                continue;
            }
            i += 2;
            continue;
        }
        out += value[i];
    }
    return out;
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
    // At most five digits keep n at 99999 or below, so the sum cannot overflow before the range is
    // checked. Leading zeros are accepted: "00025" is 25.
    if (text.empty() || text.size() > 5) return false;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    port = static_cast<std::uint16_t>(n);
    return true;
}

}  // namespace

std::uint16_t DefaultRelayPort(TRelaySecurity security) {
    switch (security) {
        case TRelaySecurity::Tls:
            return 465;
        case TRelaySecurity::None:
            return 25;
        case TRelaySecurity::StartTls:
            // The break leads to the return below the switch, so a value outside the enum gets the
            // STARTTLS port too.
            break;
    }
    return 587;
}

const char* RelaySecurityName(TRelaySecurity security) {
    switch (security) {
        case TRelaySecurity::Tls:
            return "tls";
        case TRelaySecurity::None:
            return "none";
        case TRelaySecurity::StartTls:
            break;
    }
    return "starttls";
}

bool ParseRelaySecurity(std::string_view text, TRelaySecurity& security) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Compares with the names that RelaySecurityName writes, so reading and writing cannot drift
    // apart. A new enum value has to be added to this list as well. `security` is untouched when
    // nothing matches.
    for (TRelaySecurity s : {TRelaySecurity::StartTls, TRelaySecurity::Tls, TRelaySecurity::None})
        if (lower == RelaySecurityName(s)) {
            security = s;
            return true;
        }
    return false;
}

bool ParseRelayHost(std::string_view text, std::string& host, std::uint16_t& port) {
    // Splits at the last colon: "mail.example.org:2525" gives the name and 2525. Without a colon
    // substr(0, npos) is the whole text. A name that still holds a colon is refused below, so a
    // bare IPv6 address such as "::1" does not pass.
    const auto colon = text.rfind(':');
    std::string_view name = text.substr(0, colon);
    std::uint16_t p = port;
    if (colon != std::string_view::npos && !ParsePort(text.substr(colon + 1), p)) return false;
    // The length 8 is passed because the list contains a NUL, at which a plain C string would end.
    if (name.empty() || name.find_first_of(" \t\r\n\0;|:", 0, 8) != std::string_view::npos)
        return false;
    host.assign(name);
    port = p;
    return true;
}

std::string FormatRelayField(const TRelaySettings& relay) {
    return std::string(kRelayFieldTag) + (relay.Enabled ? "relay" : "direct") + ";" +
           Escape(relay.Host) + ";" + std::to_string(relay.Port) + ";" +
           RelaySecurityName(relay.Security) + ";" + Escape(relay.UserName) + ";" +
           Escape(relay.Password) + ";" + Escape(relay.Pin);
}

// Works on a local copy and assigns it at the end, so `relay` changes only when the tag matched.
// Bad values inside the field do not make it fail.
bool ParseRelayField(std::string_view field, TRelaySettings& relay) {
    const std::string_view tag = kRelayFieldTag;
    if (field.substr(0, tag.size()) != tag) return false;
    field.remove_prefix(tag.size());
    std::vector<std::string_view> parts;
    for (;;) {
        const auto semi = field.find(';');
        parts.push_back(field.substr(0, semi));
        // The loop adds at least one part, even for nothing after the tag; the last part is
        // whatever follows the last ";".
        if (semi == std::string_view::npos) break;
        field.remove_prefix(semi + 1);
    }
    // Missing values read as empty (a field written by a later version may carry more).
    parts.resize(std::max<std::size_t>(parts.size(), 7));
    TRelaySettings r;
    r.Enabled = parts[0] == "relay";
    r.Host = Unescape(parts[1]);
    // Security is read before the port, because the default port depends on it:
    // "Relay=relay;h;;tls" has an empty port and gets 465.
    if (!ParseRelaySecurity(parts[3], r.Security)) r.Security = TRelaySecurity::StartTls;
    if (!ParsePort(parts[2], r.Port)) r.Port = DefaultRelayPort(r.Security);
    r.UserName = Unescape(parts[4]);
    r.Password = Unescape(parts[5]);
    r.Pin = Unescape(parts[6]);
    relay = r;
    return true;
}

// Returns the first problem found, in the order of the tests. Settings that are switched off pass
// whatever they contain, so an unfinished relay does not block direct delivery.
TRelayProblem CheckRelay(const TRelaySettings& relay) {
    if (!relay.Enabled) return TRelayProblem::None;
    std::string host;
    std::uint16_t port = relay.Port;
    // Comparing the parsed host with the original refuses "h:25" in Host: it parses to "h", and
    // the port belongs in Port.
    if (relay.Host.empty() || !ParseRelayHost(relay.Host, host, port) || host != relay.Host)
        return TRelayProblem::Host;
    if (relay.Port == 0) return TRelayProblem::Port;
    if (!relay.UserName.empty() && relay.Security == TRelaySecurity::None)
        return TRelayProblem::UserWithoutTls;
    if (relay.UserName.empty() && !relay.Password.empty())
        return TRelayProblem::PasswordWithoutUser;
    if (!relay.Pin.empty() && NormalizeFingerprint(relay.Pin).empty()) return TRelayProblem::Pin;
    return TRelayProblem::None;
}

std::string RelayProblemText(TRelayProblem problem) {
    switch (problem) {
        case TRelayProblem::None:
            return {};
        case TRelayProblem::Host:
            return "Enter the host name of the relay server!";
        case TRelayProblem::Port:
            return "Enter the port of the relay server (1 to 65535)!";
        case TRelayProblem::UserWithoutTls:
            return "A user name needs the security STARTTLS or TLS: the password is never sent "
                   "unencrypted.";
        case TRelayProblem::Pin:
            return "The certificate pin must be the SHA-256 fingerprint: 64 hex digits, colons "
                   "optional.";
        case TRelayProblem::PasswordWithoutUser:
            return "Enter the user name that goes with the password!";
    }
    return {};
}

void ConfigureRelay(TmsSMTP& smtp, const TRelaySettings& relay, const std::string& password) {
    smtp.Server = relay.Host + ":" + std::to_string(relay.Port);
    // Addresses set for an earlier server must not stay beside the new Server.
    smtp.KnownAddress.clear();
    smtp.KnownAddresses.clear();
    smtp.ImplicitTls = relay.Security == TRelaySecurity::Tls;
    // Implicit TLS gets Required as well, so only None leaves encryption off.
    smtp.TlsPolicy = relay.Security == TRelaySecurity::None ? TSmtpTls::Off : TSmtpTls::Required;
    // The relay is the server the user named: its certificate must say so (or be the pinned one).
    smtp.VerifyTls = relay.Security != TRelaySecurity::None;
    smtp.Tls.HostName = relay.Host;
    smtp.Tls.Pin = relay.Pin;
    smtp.UserName = relay.UserName;
    // Comes from the argument, since relay.Password holds the protected text.
    smtp.Password = password;
}

std::string RelayPassword(const TRelaySettings& relay, const TPasswordKey& key) {
    if (relay.Password.empty()) return {};
    return UnprotectPassword(relay.Password, key);
}

}  // namespace zp
