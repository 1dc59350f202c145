// The settings store: the table of setting names, types, defaults and read rules, over an
// abstract string key-value backend (the desktop and the command line use QSettings, the tests
// an in-memory map).
//
// A TRegIni is short-lived: create it, read or write a batch, destroy it. It caches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/FontText.h"
#include "util/errors.h"

namespace zp {

// A setting cannot be stored (or a stored value cannot be read as text); the message names
// the key or value.
class ERegistryError : public Exception {
  public:
    using Exception::Exception;
};

// Where the values live: named string values in sections under the program's key.
class TSettingsBackend {
  public:
    virtual ~TSettingsBackend() = default;
    // Opens the program's key, creating it when missing.
    virtual void OpenKey() = 0;
    // The stored text, or nothing when the section or the value is missing.
    virtual std::optional<std::string> ReadValue(const std::string& section,
                                                 const std::string& name) = 0;
    // Stores the text, creating the section when missing. Throws ERegistryError on failure.
    virtual void WriteValue(const std::string& section, const std::string& name,
                            const std::string& value) = 0;
};

// Values kept in memory (tests, and a store that must not touch the disk).
class TMemorySettingsBackend : public TSettingsBackend {
  public:
    void OpenKey() override { KeyExists = true; }
    std::optional<std::string> ReadValue(const std::string& section,
                                         const std::string& name) override;
    void WriteValue(const std::string& section, const std::string& name,
                    const std::string& value) override;

    bool KeyExists = false;
    bool FailWrites = false;  // every write throws ERegistryError
    std::map<std::pair<std::string, std::string>, std::string> Values;
};

// The section every setting lives in.
inline constexpr const char* kSettingsSection = "Settings";

enum class TSettingType { Text, Integer, Flag };
enum class TReadRule { None, NegativeIsZero, BucketSize, SmtpTls, SendSessions, IpVersion };

struct TSettingDef {
    const char* Name;
    TSettingType Type;
    const char* Default;  // text form of the default
    TReadRule Rule;
};

// Value names.
namespace setting {
inline constexpr const char* LastParamStr = "LastParamStr";
inline constexpr const char* DNSNameServer = "DNS Name Server";
inline constexpr const char* DNSNameServer2 = "DNS Name Server2";
inline constexpr const char* DNS1LastFoundIP = "DNS1LastFoundIP";
inline constexpr const char* DNS2LastFoundIP = "DNS2LastFoundIP";
inline constexpr const char* DNSTimeOut = "DNS TimeOut";
inline constexpr const char* DNSRetry = "DNS Retry";
inline constexpr const char* SendWrap = "SendWrap";
inline constexpr const char* DNSServerPort = "DNS Server Port";
inline constexpr const char* Name = "Name";
inline constexpr const char* Email = "Email";
inline constexpr const char* CharSet = "CharSet";
inline constexpr const char* BucketSize = "BucketSize";
inline constexpr const char* Encode = "Encode";
inline constexpr const char* Notify = "Notify";
inline constexpr const char* DNSWarn = "DNSWarn";
inline constexpr const char* ClearText = "ClearText";
inline constexpr const char* ClearSends = "ClearSends";
inline constexpr const char* ClearAttachments = "ClearAttachments";
inline constexpr const char* ShowHints = "ShowHints";
inline constexpr const char* MakeDefault = "MakeDefault";
inline constexpr const char* AutoClose = "AutoClose";
inline constexpr const char* LogToDisk = "LogToDisk";
inline constexpr const char* LogIncludeMailText = "LogIncludeMailText";
inline constexpr const char* LogIncludeBytes = "LogIncludeBytes";
inline constexpr const char* LogAppend = "LogAppend";
inline constexpr const char* AutoInsertHeader = "AutoInsertHeader";
inline constexpr const char* AutoInsertSig = "AutoInsertSig";
inline constexpr const char* EditFont = "EditFont";
// The name this host gives in the SMTP greeting (EHLO/HELO); empty: the host's fully
// qualified name, else the address literal of the connection.
inline constexpr const char* HeloName = "HELO name";
// Seconds to wait for the server's reply to the end of the message data (RFC 5321 4.5.3.2).
inline constexpr const char* SmtpDataTimeOut = "SMTP Data TimeOut";
// Seconds allowed for an SMTP connection to be made.
inline constexpr const char* SmtpConnectTimeOut = "SMTP Connect TimeOut";
// The address the Help menu's "Tarnwex Home Page" opens; empty opens the help.
inline constexpr const char* HomePage = "HomePage";
// STARTTLS on delivery: 0 off, 1 opportunistic (the default), 2 required; any other value
// reads as 1.
inline constexpr const char* SmtpTls = "SMTP TLS";
// Whether the composer underlines misspelt words while the user types.
inline constexpr const char* SpellUnderline = "Spell Underline";
// How many domains a send delivers at the same time, 1..kMaxSendSessions (default 100, the most:
// over a slow network each domain waits about four round trips, so fewer sessions leave a mass
// mailing waiting on them, and a session costs no copy of the message); a value outside is
// pulled into the range.
inline constexpr const char* SendSessions = "Sessions at once";
// The waits between attempts at a deferred recipient, e.g. "1m, 5m, 15m" (units s, m, h, d).
inline constexpr const char* RetrySchedule = "Retry schedule";
// Address families used to reach exchangers: 0 both (the default), 1 IPv4 only, 2 IPv6 only;
// any other value reads as 0.
inline constexpr const char* IpVersion = "IP version";
// SpellDic1 .. SpellDic9: British, Dutch, English, French, German, Italian, Legal, Medical,
// Spanish.
inline constexpr std::array<const char*, 9> SpellDic{"SpellDic1", "SpellDic2", "SpellDic3",
                                                     "SpellDic4", "SpellDic5", "SpellDic6",
                                                     "SpellDic7", "SpellDic8", "SpellDic9"};
}  // namespace setting

// The most sessions a send runs at once ("Sessions at once"): every session sends the one
// encoded message, so a session costs its thread, socket and buffers only. As many as
// Postfix's default process limit.
inline constexpr int kMaxSendSessions = 100;

// Defaults chosen for the name servers: OpenDNS's public resolver pair.
inline constexpr const char* kDefaultNameServer1 = "resolver1.opendns.com";
inline constexpr const char* kDefaultNameServer2 = "resolver2.opendns.com";
inline constexpr const char* kDefaultNameServer1IP = "208.67.222.222";
inline constexpr const char* kDefaultNameServer2IP = "208.67.220.220";
inline constexpr const char* kDefaultRetryScheduleText = "1m, 5m, 15m, 30m, 1h, 2h, 4h, 8h";
inline constexpr const char* kDefaultEditFont = "\"MS Sans Serif\", 10, [], [clBlack]";

// Every setting, in table order.
const std::vector<TSettingDef>& SettingsTable();
// The setting named `name` (ignoring case), or nullptr.
const TSettingDef* FindSetting(std::string_view name);

// Integer text as the store reads it: "0x"/"0X" followed by hexadecimal digits (text longer
// than two characters), or a signed decimal number where a leading "$" selects hexadecimal.
// Hexadecimal values up to FFFFFFFF wrap into the signed 32-bit range. False when the text is
// not a number or does not fit.
bool ParseSettingInteger(std::string_view text, std::int32_t& value);

using TSpellDics = std::array<bool, 9>;

class TRegIni {
  public:
    explicit TRegIni(TSettingsBackend& backend);
    TRegIni(const TRegIni&) = delete;
    TRegIni& operator=(const TRegIni&) = delete;

    // Generic access by value name, with the table's default and read rule. The name must be
    // a setting of the table (std::invalid_argument otherwise).
    std::string ReadText(const std::string& name);
    std::int32_t ReadInteger(const std::string& name);
    bool ReadFlag(const std::string& name);
    void WriteText(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, std::int32_t value);
    void WriteFlag(const std::string& name, bool value);

    // The value of any setting as text, after its read rule ("1"/"0" for flags).
    std::string ReadAsText(const std::string& name);

    // Named getters and setters.
    std::string LastParamStr() { return ReadText(setting::LastParamStr); }
    void SetLastParamStr(const std::string& v) { WriteText(setting::LastParamStr, v); }
    void ClearLastParamStr() { WriteText(setting::LastParamStr, ""); }
    std::string DNSNameServer() { return ReadText(setting::DNSNameServer); }
    void SetDNSNameServer(const std::string& v) { WriteText(setting::DNSNameServer, v); }
    std::string DNSNameServer2() { return ReadText(setting::DNSNameServer2); }
    void SetDNSNameServer2(const std::string& v) { WriteText(setting::DNSNameServer2, v); }
    std::string DNS1LastFoundIP() { return ReadText(setting::DNS1LastFoundIP); }
    void SetDNS1LastFoundIP(const std::string& v) { WriteText(setting::DNS1LastFoundIP, v); }
    std::string DNS2LastFoundIP() { return ReadText(setting::DNS2LastFoundIP); }
    void SetDNS2LastFoundIP(const std::string& v) { WriteText(setting::DNS2LastFoundIP, v); }
    std::int32_t DNSTimeOut() { return ReadInteger(setting::DNSTimeOut); }
    void SetDNSTimeOut(std::int32_t v) { WriteInteger(setting::DNSTimeOut, v); }
    std::int32_t DNSRetry() { return ReadInteger(setting::DNSRetry); }
    void SetDNSRetry(std::int32_t v) { WriteInteger(setting::DNSRetry, v); }
    std::int32_t SendWrap() { return ReadInteger(setting::SendWrap); }
    void SetSendWrap(std::int32_t v) { WriteInteger(setting::SendWrap, v); }
    std::int32_t DNSServerPort() { return ReadInteger(setting::DNSServerPort); }
    void SetDNSServerPort(std::int32_t v) { WriteInteger(setting::DNSServerPort, v); }
    std::string Name() { return ReadText(setting::Name); }
    void SetName(const std::string& v) { WriteText(setting::Name, v); }
    std::string Email() { return ReadText(setting::Email); }
    void SetEmail(const std::string& v) { WriteText(setting::Email, v); }
    std::int32_t CharSet() { return ReadInteger(setting::CharSet); }
    void SetCharSet(std::int32_t v) { WriteInteger(setting::CharSet, v); }
    std::int32_t BucketSize() { return ReadInteger(setting::BucketSize); }
    void SetBucketSize(std::int32_t v) { WriteInteger(setting::BucketSize, v); }
    std::int32_t Encode() { return ReadInteger(setting::Encode); }
    void SetEncode(std::int32_t v) { WriteInteger(setting::Encode, v); }
    bool Notify() { return ReadFlag(setting::Notify); }
    void SetNotify(bool v) { WriteFlag(setting::Notify, v); }
    bool DNSWarn() { return ReadFlag(setting::DNSWarn); }
    void SetDNSWarn(bool v) { WriteFlag(setting::DNSWarn, v); }
    bool ClearText() { return ReadFlag(setting::ClearText); }
    void SetClearText(bool v) { WriteFlag(setting::ClearText, v); }
    bool ClearSends() { return ReadFlag(setting::ClearSends); }
    void SetClearSends(bool v) { WriteFlag(setting::ClearSends, v); }
    bool ClearAttachments() { return ReadFlag(setting::ClearAttachments); }
    void SetClearAttachments(bool v) { WriteFlag(setting::ClearAttachments, v); }
    bool ShowHints() { return ReadFlag(setting::ShowHints); }
    void SetShowHints(bool v) { WriteFlag(setting::ShowHints, v); }
    bool MakeDefault() { return ReadFlag(setting::MakeDefault); }
    void SetMakeDefault(bool v) { WriteFlag(setting::MakeDefault, v); }
    bool AutoClose() { return ReadFlag(setting::AutoClose); }
    void SetAutoClose(bool v) { WriteFlag(setting::AutoClose, v); }
    bool LogToDisk() { return ReadFlag(setting::LogToDisk); }
    void SetLogToDisk(bool v) { WriteFlag(setting::LogToDisk, v); }
    bool LogIncludeMailText() { return ReadFlag(setting::LogIncludeMailText); }
    void SetLogIncludeMailText(bool v) { WriteFlag(setting::LogIncludeMailText, v); }
    bool LogIncludeBytes() { return ReadFlag(setting::LogIncludeBytes); }
    void SetLogIncludeBytes(bool v) { WriteFlag(setting::LogIncludeBytes, v); }
    bool LogAppend() { return ReadFlag(setting::LogAppend); }
    void SetLogAppend(bool v) { WriteFlag(setting::LogAppend, v); }
    bool AutoInsertHeader() { return ReadFlag(setting::AutoInsertHeader); }
    void SetAutoInsertHeader(bool v) { WriteFlag(setting::AutoInsertHeader, v); }
    bool AutoInsertSig() { return ReadFlag(setting::AutoInsertSig); }
    void SetAutoInsertSig(bool v) { WriteFlag(setting::AutoInsertSig, v); }
    std::string HeloName() { return ReadText(setting::HeloName); }
    void SetHeloName(const std::string& v) { WriteText(setting::HeloName, v); }
    std::int32_t SmtpDataTimeOut() { return ReadInteger(setting::SmtpDataTimeOut); }
    void SetSmtpDataTimeOut(std::int32_t v) { WriteInteger(setting::SmtpDataTimeOut, v); }
    std::int32_t SmtpConnectTimeOut() { return ReadInteger(setting::SmtpConnectTimeOut); }
    void SetSmtpConnectTimeOut(std::int32_t v) { WriteInteger(setting::SmtpConnectTimeOut, v); }
    bool SpellUnderline() { return ReadFlag(setting::SpellUnderline); }
    void SetSpellUnderline(bool v) { WriteFlag(setting::SpellUnderline, v); }
    std::int32_t SmtpTls() { return ReadInteger(setting::SmtpTls); }
    void SetSmtpTls(std::int32_t v) { WriteInteger(setting::SmtpTls, v); }
    std::int32_t SendSessions() { return ReadInteger(setting::SendSessions); }
    void SetSendSessions(std::int32_t v) { WriteInteger(setting::SendSessions, v); }
    std::string RetrySchedule() { return ReadText(setting::RetrySchedule); }
    void SetRetrySchedule(const std::string& v) { WriteText(setting::RetrySchedule, v); }
    std::int32_t IpVersion() { return ReadInteger(setting::IpVersion); }
    void SetIpVersion(std::int32_t v) { WriteInteger(setting::IpVersion, v); }

    // The nine dictionary flags, read and written as one group in the order SpellDic1..9.
    TSpellDics ReadSpellDics();
    void WriteSpellDics(const TSpellDics& dics);

    // Reads EditFont and, when the stored text is not empty, applies it to `font`.
    // Throws EConvertError for a text whose size is not a number (`font` is then unchanged).
    TFontValue& ReadEditFont(TFontValue& font);
    void WriteEditFont(const TFontValue& font);

  private:
    const TSettingDef& Def(const std::string& name, TSettingType type);
    std::optional<std::string> Raw(const std::string& name);
    void Put(const std::string& name, const std::string& text);

    TSettingsBackend& backend_;
};

// The working copies the main window (and the command line) read at start-up: every setting
// except LastParamStr, Name and Email.
struct TSettingsValues {
    std::string DNSNameServer, DNSNameServer2, DNS1LastFoundIP, DNS2LastFoundIP;
    std::int32_t DNSTimeOut = 30, DNSRetry = 1, SendWrap = 76, DNSServerPort = 53;
    std::int32_t CharSet = 0, BucketSize = 99, Encode = 0;
    std::string HeloName;
    std::int32_t SmtpDataTimeOut = 600;
    std::int32_t SmtpConnectTimeOut = 30;
    std::int32_t SmtpTls = 1;  // 0 off, 1 opportunistic, 2 required
    std::int32_t SendSessions = kMaxSendSessions;
    std::string RetrySchedule = kDefaultRetryScheduleText;
    std::int32_t IpVersion = 0;  // 0 both, 1 IPv4 only, 2 IPv6 only
    bool Notify = true, DNSWarn = true, ClearText = true, ClearSends = true,
         ClearAttachments = true, ShowHints = true, MakeDefault = true, AutoClose = false,
         LogToDisk = false, LogIncludeMailText = false, LogIncludeBytes = false, LogAppend = false,
         AutoInsertHeader = false, AutoInsertSig = false, SpellUnderline = true;
    TSpellDics SpellDics{false, false, true, false, false, false, false, false, false};
    TFontValue EditFont;
};

// Reads the working copies in one batch. An EditFont that does not decode leaves the default
// font.
TSettingsValues ReadWorkingCopies(TRegIni& ini);

// True when the first-run setup is needed: the DNS Name Server or the Email setting is empty.
bool SetupNeeded(TRegIni& ini);

}  // namespace zp
