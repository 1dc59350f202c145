/*
 * Turns working copies into dialog data, tracks what changed, decides whether the data may be
 * stored, and writes it. LoadDialogData brings numbers into the controls' ranges,
 * TSettingsDialogState holds the change flags, and StoreDialogData relies on ApplyCheck having
 * accepted the data. The remaining functions serve the address update, keep the original bytes of
 * text lines that are not UTF-8, and build the name server pick list.
 */
#include "settings/rules/SettingsRules.h"

#include <fstream>
#include <map>
#include <sstream>

#include "core/net/hostlookup.h"
#include "core/send/deferredqueue.h"
#include "core/settings/MiscProcs.h"

namespace zp::gui {

TSettingsDialogData LoadDialogData(const TSettingsValues& working) {
    // HomePage starts empty here, and StoreDialogData writes whatever it holds, so the caller has
    // to fill it in before storing.
    TSettingsDialogData d{working, std::to_string(working.DNSServerPort), {}};
    TSettingsValues& v = d.Values;
    v.DNSTimeOut = kTimeOutRange.Clamp(v.DNSTimeOut);
    v.DNSRetry = kRetryRange.Clamp(v.DNSRetry);
    v.SendWrap = kWrapRange.Clamp(v.SendWrap);
    v.BucketSize = kBucketRange.Clamp(v.BucketSize);
    if (v.CharSet < 0 || v.CharSet >= kCharSetItems) v.CharSet = 0;
    if (v.Encode < 0 || v.Encode >= kEncodeItems) v.Encode = 0;
    v.SmtpDataTimeOut = kDataTimeOutRange.Clamp(v.SmtpDataTimeOut);
    v.SmtpConnectTimeOut = kConnectTimeOutRange.Clamp(v.SmtpConnectTimeOut);
    v.SendSessions = kSessionsRange.Clamp(v.SendSessions);
    // Unlike the other indexes, an unknown TLS mode falls back to 1, opportunistic, rather than 0,
    // which is off.
    if (v.SmtpTls < 0 || v.SmtpTls >= kSmtpTlsItems) v.SmtpTls = 1;
    if (v.IpVersion < 0 || v.IpVersion >= kIpVersionItems) v.IpVersion = 0;
    // A port the field cannot hold (negative, or beyond 65535) shows as the default.
    if (v.DNSServerPort < kPortRange.Min || v.DNSServerPort > kPortRange.Max) {
        // Only the field's text is replaced; Values.DNSServerPort keeps the number it was loaded
        // with, and storing takes the port from the text.
        d.PortText = "53";
    }
    return d;
}

bool ParsePort(std::string_view text, std::int32_t& port) {
    // Five digits at most keep n within 99999, so the sum below cannot overflow. Leading zeros
    // count as digits: "00053" gives 53, while "000053" is refused for its length.
    if (text.empty() || text.size() > 5) return false;
    std::int32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n < kPortRange.Min || n > kPortRange.Max) return false;
    // Written only on success; a refused text leaves the caller's value alone, which
    // StoreDialogData uses for its default of 53.
    port = n;
    return true;
}

bool AcceptServerText(std::string_view typed) {
    return typed.find(' ') == std::string_view::npos;
}

// Judges typed characters only, so empty text and "99999" pass here; ParsePort does the range
// check when the dialog is applied.
bool AcceptPortText(std::string_view typed) {
    for (char c : typed) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void TSettingsDialogState::Shown(const std::string& server1, const std::string& server2) {
    Remembered1 = server1;
    Remembered2 = server2;
    Server1Changed = Server2Changed = false;
    DataChanged = false;
    FontChanged = false;
}

void TSettingsDialogState::ServerTextChanged(int server, std::string_view text) {
    // Stays set even if the user types the old name back; only the server's own flag is then
    // cleared.
    DataChanged = true;
    if (server == 1) {
        Server1Changed = !SameText(text, Remembered1);
    } else {
        Server2Changed = !SameText(text, Remembered2);
    }
}

void TSettingsDialogState::AddressesLookedUp(const std::string& server1,
                                             const std::string& server2) {
    Remembered1 = server1;
    Remembered2 = server2;
    Server1Changed = Server2Changed = false;
    DataChanged = true;
}

// The first obstacle found decides the step, so a changed server name hides a missing language or
// a bad port until the addresses have been updated.
TApplyStep TSettingsDialogState::ApplyCheck(const TSettingsDialogData& data) const {
    if (Server1Changed || Server2Changed) return TApplyStep::UpdateAddresses;
    bool any = false;
    for (bool b : data.Values.SpellDics) any = any || b;
    if (!any) return TApplyStep::NoLanguage;
    std::int32_t port = 0;
    if (!ParsePort(data.PortText, port)) return TApplyStep::BadPort;
    if (!RetryScheduleError(data).empty()) return TApplyStep::BadRetrySchedule;
    return TApplyStep::Store;
}

// Parses only to learn whether it can, dropping the result. Just ERetryScheduleError becomes a
// message; other exceptions pass through to the caller.
std::string RetryScheduleError(const TSettingsDialogData& data) {
    try {
        ParseRetrySchedule(data.Values.RetrySchedule);
        return {};
    } catch (const ERetryScheduleError& e) {
        return e.what();
    }
}

void StoreDialogData(TRegIni& ini, const TSettingsDialogData& data, bool fontChanged) {
    const TSettingsValues& v = data.Values;
    std::int32_t port = 53;
    ParsePort(data.PortText, port);
    ini.SetDNSNameServer(v.DNSNameServer);
    ini.SetDNS1LastFoundIP(v.DNS1LastFoundIP);
    ini.SetDNSNameServer2(v.DNSNameServer2);
    ini.SetDNS2LastFoundIP(v.DNS2LastFoundIP);
    ini.SetDNSServerPort(port);
    ini.SetDNSTimeOut(v.DNSTimeOut);
    ini.SetDNSRetry(v.DNSRetry);
    ini.SetMakeDefault(v.MakeDefault);
    ini.SetBucketSize(v.BucketSize);
    ini.SetSendWrap(v.SendWrap);
    ini.SetCharSet(v.CharSet);
    ini.SetEncode(v.Encode);
    ini.SetNotify(v.Notify);
    ini.SetDNSWarn(v.DNSWarn);
    ini.SetShowHints(v.ShowHints);
    ini.SetClearText(v.ClearText);
    ini.SetAutoClose(v.AutoClose);
    ini.SetClearSends(v.ClearSends);
    ini.SetClearAttachments(v.ClearAttachments);
    ini.SetLogToDisk(v.LogToDisk);
    ini.SetLogIncludeMailText(v.LogIncludeMailText);
    ini.SetLogIncludeBytes(v.LogIncludeBytes);
    ini.SetLogAppend(v.LogAppend);
    ini.SetAutoInsertHeader(v.AutoInsertHeader);
    ini.SetAutoInsertSig(v.AutoInsertSig);
    ini.WriteSpellDics(v.SpellDics);
    // The font is left out unless a new one was chosen, so an ordinary Apply does not touch the
    // stored font.
    if (fontChanged) ini.WriteEditFont(v.EditFont);
    ini.SetHeloName(v.HeloName);
    ini.SetSmtpDataTimeOut(v.SmtpDataTimeOut);
    ini.SetSmtpConnectTimeOut(v.SmtpConnectTimeOut);
    ini.SetSmtpTls(v.SmtpTls);
    ini.SetSpellUnderline(v.SpellUnderline);
    ini.SetSendSessions(v.SendSessions);
    ini.SetRetrySchedule(v.RetrySchedule);
    ini.SetIpVersion(v.IpVersion);
    ini.WriteText(setting::HomePage, data.HomePage);
}

int AddressUpdateStart(std::string_view server1, std::string_view server2, TUserPrompts& prompts) {
    if (RemoveSpaces(server1).empty()) {
        prompts.Error(kServer1Blank);
        return 1;
    }
    if (RemoveSpaces(server2).empty()) {
        prompts.Error(kServer2Blank);
        return 2;
    }
    // The question comes only after both names are filled in. Yes gives -1 because 0, 1 and 2
    // already mean No and the two fields.
    return prompts.Ask(kConnectedQuestion) ? -1 : 0;
}

TIPCheckRun::TIPCheckRun(std::string server1, std::string server2)
    : names_{std::move(server1), std::move(server2)} {}

std::string TIPCheckRun::StartLine(int server) const {
    return "Resolving: " + Server(server);
}

std::vector<std::string> TIPCheckRun::Result(int server, bool ok, const std::string& address) {
    const int i = server - 1;
    // A look-up that reports success with an empty address counts as not found, so Found() being
    // true guarantees a non-empty Address().
    found_[i] = ok && !address.empty();
    address_[i] = found_[i] ? address : std::string();
    std::vector<std::string> lines;
    lines.push_back(found_[i] ? "--> Resolved To: " + address : "--> ERROR: Unable To Resolve!");
    if (server == 1) lines.push_back(" ");
    return lines;
}

TAddressUpdateOutcome AddressUpdateOutcome(const TIPCheckRun& run) {
    TAddressUpdateOutcome o;
    o.Display1 = run.Found(1) ? run.Address(1) : kNoAddress;
    o.Display2 = run.Found(2) ? run.Address(2) : kNoAddress;
    // The first missing server wins: with both missing the focus is 1, with only the second
    // missing it is 2.
    o.Focus = !run.Found(1) ? 1 : !run.Found(2) ? 2 : 0;
    return o;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629 section 4), or 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // Limits for the second byte only. The lead bytes below narrow them: E0 and F0 to exclude
    // overlong forms, ED to exclude surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the line is invalid; this also keeps the reads below inside
    // the string.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

std::string ShowableLine(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = SequenceLength(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Moves on by one byte only, so valid text right after a bad byte survives: the bytes
            // 61 E9 62 show as "a", U+FFFD, "b".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::vector<std::string> ShowableLines(const std::vector<std::string>& original) {
    std::vector<std::string> shown;
    shown.reserve(original.size());
    for (const auto& line : original) shown.push_back(ShowableLine(line));
    return shown;
}

std::vector<std::string> LinesToWrite(const std::vector<std::string>& original,
                                      const std::vector<std::string>& shown) {
    std::map<std::string, std::string> bad;  // shown form -> original bytes
    for (const auto& line : original) {
        std::string s = ShowableLine(line);
        // Only lines that change when shown need an entry; valid lines are already equal to their
        // bytes.
        if (s != line) bad.emplace(std::move(s), line);
    }
    std::vector<std::string> out;
    out.reserve(shown.size());
    for (const auto& line : shown) {
        // Matched by content, not position, so a bad line keeps its bytes when lines are added or
        // removed around it. Once edited it no longer matches and is written as typed.
        auto it = bad.find(line);
        out.push_back(it != bad.end() ? it->second : line);
    }
    return out;
}

std::vector<std::string> ResolvConfNameServers(const std::string& path) {
    std::vector<std::string> servers;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, address;
        // Blank lines, other keywords and a "nameserver" without an address are skipped; words
        // after the address are ignored.
        if (!(words >> key) || key != "nameserver" || !(words >> address)) continue;
        if (!IsDottedAddress(address)) continue;
        bool seen = false;
        for (const auto& s : servers) seen = seen || s == address;
        if (!seen) servers.push_back(address);
    }
    return servers;
}

// Returns a reference to the one shared path, so assigning to it redirects every later
// SystemNameServers() call.
std::string& ResolvConfPath() {
    static std::string path = "/etc/resolv.conf";
    return path;
}

std::vector<std::string> SystemNameServers() {
    return ResolvConfNameServers(ResolvConfPath());
}

std::vector<std::string> NameServerChoices(const std::vector<std::string>& system) {
    std::vector<std::string> all;
    auto add = [&](const std::string& s) {
        // A linear scan keeps the first spelling and the order of insertion, so a default already
        // among the system's servers stays in its earlier place.
        for (const auto& a : all) {
            if (SameText(a, s)) return;
        }
        all.push_back(s);
    };
    for (const auto& s : system) add(s);
    add(kDefaultNameServer1);
    add(kDefaultNameServer2);
    return all;
}

}  // namespace zp::gui
