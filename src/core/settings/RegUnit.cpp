/*
 * Reads and writes typed settings over a backend that knows only strings. Every access through
 * TRegIni first looks the name up in SettingsTable, which supplies the type, the default and the
 * read rule, and then goes to the backend under one section. Stored text is never trusted to be
 * valid: numbers that do not parse fall back to the default, and out-of-range values are corrected
 * on reading, not on writing. ReadWorkingCopies collects most settings in one pass for start-up.
 */
#include "settings/RegUnit.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "settings/MiscProcs.h"

namespace zp {

// The lookup is exact, including letter case. A stored empty text is returned as a value, not as
// missing, and TRegIni::ReadText relies on that difference when it decides whether to use the
// default.
std::optional<std::string> TMemorySettingsBackend::ReadValue(const std::string& section,
                                                             const std::string& name) {
    auto it = Values.find({section, name});
    if (it == Values.end()) return std::nullopt;
    return it->second;
}

void TMemorySettingsBackend::WriteValue(const std::string& section, const std::string& name,
                                        const std::string& value) {
    // Thrown before the map is touched, so a failed write leaves the old value in place.
    if (FailWrites) throw ERegistryError("Failed to set data for '" + name + "'");
    Values[{section, name}] = value;
}

const std::vector<TSettingDef>& SettingsTable() {
    using T = TSettingType;
    using R = TReadRule;
    // Built once and never changed, so the references from Def and the pointers from FindSetting
    // stay valid. Each default must suit its type: an Integer default that does not parse would
    // silently become 0, and a Flag default is true only when it is exactly "1". The initial
    // values in TSettingsValues repeat these defaults and should be kept in step.
    static const std::vector<TSettingDef> table{
        {setting::LastParamStr, T::Text, "", R::None},
        {setting::DNSNameServer, T::Text, kDefaultNameServer1, R::None},
        {setting::DNSNameServer2, T::Text, kDefaultNameServer2, R::None},
        {setting::DNS1LastFoundIP, T::Text, kDefaultNameServer1IP, R::None},
        {setting::DNS2LastFoundIP, T::Text, kDefaultNameServer2IP, R::None},
        {setting::DNSTimeOut, T::Integer, "30", R::None},
        {setting::DNSRetry, T::Integer, "1", R::None},
        {setting::SendWrap, T::Integer, "76", R::None},
        {setting::DNSServerPort, T::Integer, "53", R::None},
        {setting::Name, T::Text, "", R::None},
        {setting::Email, T::Text, "", R::None},
        {setting::CharSet, T::Integer, "0", R::NegativeIsZero},
        {setting::BucketSize, T::Integer, "99", R::BucketSize},
        {setting::Encode, T::Integer, "0", R::NegativeIsZero},
        {setting::Notify, T::Flag, "1", R::None},
        {setting::DNSWarn, T::Flag, "1", R::None},
        {setting::ClearText, T::Flag, "1", R::None},
        {setting::ClearSends, T::Flag, "1", R::None},
        {setting::ClearAttachments, T::Flag, "1", R::None},
        {setting::ShowHints, T::Flag, "1", R::None},
        {setting::MakeDefault, T::Flag, "1", R::None},
        {setting::AutoClose, T::Flag, "0", R::None},
        {setting::LogToDisk, T::Flag, "0", R::None},
        {setting::LogIncludeMailText, T::Flag, "0", R::None},
        {setting::LogIncludeBytes, T::Flag, "0", R::None},
        {setting::LogAppend, T::Flag, "0", R::None},
        {setting::AutoInsertHeader, T::Flag, "0", R::None},
        {setting::AutoInsertSig, T::Flag, "0", R::None},
        {setting::SpellDic[0], T::Flag, "0", R::None},
        {setting::SpellDic[1], T::Flag, "0", R::None},
        {setting::SpellDic[2], T::Flag, "1", R::None},
        {setting::SpellDic[3], T::Flag, "0", R::None},
        {setting::SpellDic[4], T::Flag, "0", R::None},
        {setting::SpellDic[5], T::Flag, "0", R::None},
        {setting::SpellDic[6], T::Flag, "0", R::None},
        {setting::SpellDic[7], T::Flag, "0", R::None},
        {setting::SpellDic[8], T::Flag, "0", R::None},
        {setting::EditFont, T::Text, kDefaultEditFont, R::None},
        {setting::HomePage, T::Text, "", R::None},
        {setting::HeloName, T::Text, "", R::None},
        {setting::SmtpDataTimeOut, T::Integer, "600", R::None},
        {setting::SmtpConnectTimeOut, T::Integer, "30", R::None},
        {setting::SmtpTls, T::Integer, "1", R::SmtpTls},
        {setting::SpellUnderline, T::Flag, "1", R::None},
        {setting::SendSessions, T::Integer, "100", R::SendSessions},
        {setting::RetrySchedule, T::Text, kDefaultRetryScheduleText, R::None},
        {setting::IpVersion, T::Integer, "0", R::IpVersion},
    };
    return table;
}

// Ignores case, unlike TRegIni::Def; callers should go on with the returned Name, which has the
// exact spelling that Def and the backend expect.
const TSettingDef* FindSetting(std::string_view name) {
    for (const auto& d : SettingsTable())
        if (SameText(d.Name, name)) return &d;
    return nullptr;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits of `s` in base 16 or 10 into `out`; false when empty, not digits, or above `limit`.
bool ParseDigits(std::string_view s, int base, std::uint64_t limit, std::uint64_t& out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        // HexDigit accepts a to f for any base, so this test is what rejects them in decimal text.
        if (d < 0 || d >= base) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Checking after each digit also prevents overflow: `v` is at most 32 bits wide before the
        // next multiplication, so the result fits easily in 64 bits however long the text is.
        if (v > limit) return false;
    }
    out = v;
    return true;
}

}  // namespace

// Leaves `value` untouched when it returns false. Blanks after the number make it fail, since they
// are not digits.
bool ParseSettingInteger(std::string_view text, std::int32_t& value) {
    constexpr std::uint64_t kHexLimit = 0xFFFFFFFFull;
    // This form takes no leading blanks or sign; " 0x10" and "-0x10" fall through to the decimal
    // branch and fail at the "x". "0xFFFFFFFF" gives -1.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t v;
        if (!ParseDigits(text.substr(2), 16, kHexLimit, v)) return false;
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return true;
    }
    std::string_view s = text;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);  // leading blanks are allowed
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::uint64_t v;
    if (!s.empty() && s.front() == '$') {
        if (!ParseDigits(s.substr(1), 16, kHexLimit, v)) return false;
        auto u = static_cast<std::uint32_t>(v);
        // The negation is done in unsigned arithmetic, where wrapping is defined: "-$1" becomes
        // 0xFFFFFFFF and so -1.
        value = static_cast<std::int32_t>(negative ? 0u - u : u);
        return true;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
    // The limit is one above the largest positive value because -2147483648 is valid; the next
    // line rejects 2147483648 without a minus sign.
    if (!ParseDigits(s, 10, kMax + 1, v)) return false;
    if (!negative && v > kMax) return false;
    // Negated in 64 bits, since 2147483648 has no positive 32-bit signed form.
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                     : static_cast<std::int32_t>(v);
    return true;
}

// Keeps only a reference, so the backend must outlive this object. The key is opened here, before
// any read or write.
TRegIni::TRegIni(TSettingsBackend& backend) : backend_(backend) {
    backend_.OpenKey();
}

// Both the exact name and the type must match, so reading a Flag as an Integer throws
// std::invalid_argument instead of returning a misread value.
const TSettingDef& TRegIni::Def(const std::string& name, TSettingType type) {
    for (const auto& d : SettingsTable())
        if (name == d.Name && d.Type == type) return d;
    throw std::invalid_argument("Not a setting of this type: " + name);
}

std::optional<std::string> TRegIni::Raw(const std::string& name) {
    return backend_.ReadValue(kSettingsSection, name);
}

void TRegIni::Put(const std::string& name, const std::string& text) {
    backend_.WriteValue(kSettingsSection, name, text);
}

// The default stands in only for a missing value; a text stored as empty stays empty.
std::string TRegIni::ReadText(const std::string& name) {
    const auto& d = Def(name, TSettingType::Text);
    auto v = Raw(name);
    return v ? *v : std::string(d.Default);
}

std::int32_t TRegIni::ReadInteger(const std::string& name) {
    const auto& d = Def(name, TSettingType::Integer);
    std::int32_t def = 0;
    ParseSettingInteger(d.Default, def);
    std::int32_t v = def;
    // A missing value and one that does not parse are treated alike. The rules below then apply to
    // whatever value results.
    if (auto raw = Raw(name); !raw || !ParseSettingInteger(*raw, v)) v = def;
    switch (d.Rule) {
        case TReadRule::NegativeIsZero:
            if (v < 0) v = 0;
            break;
        case TReadRule::BucketSize:
            // Anything outside 1 to 99 becomes 99, so 0 reads as 99 and is not raised to 1.
            if (v < 1 || v > 99) v = 99;
            break;
        case TReadRule::SmtpTls:
        case TReadRule::IpVersion:
            // Falls back to the setting's own default, which is 1 for SmtpTls and 0 for IpVersion.
            if (v < 0 || v > 2) v = def;
            break;
        case TReadRule::SendSessions:
            // Pulled to the nearest end, unlike the rules above: 0 reads as 1 and 500 as 100.
            v = std::clamp(v, 1, kMaxSendSessions);
            break;
        case TReadRule::None:
            break;
    }
    return v;
}

// Any non-zero number is true, so "-1" and "$1" count as set. Text that is not a number, such as
// "yes", gives the default, which may be either state.
bool TRegIni::ReadFlag(const std::string& name) {
    const auto& d = Def(name, TSettingType::Flag);
    bool def = std::string_view(d.Default) == "1";
    std::int32_t v = 0;
    if (auto raw = Raw(name); raw && ParseSettingInteger(*raw, v)) return v != 0;
    return def;
}

void TRegIni::WriteText(const std::string& name, const std::string& value) {
    // Called only for its check: it throws before the backend is reached, so an unknown name or a
    // wrong type stores nothing.
    Def(name, TSettingType::Text);
    Put(name, value);
}

// Stores the number as given, without the read rule. A SendSessions of 500 is kept as "500" and
// becomes 100 only when read.
void TRegIni::WriteInteger(const std::string& name, std::int32_t value) {
    Def(name, TSettingType::Integer);
    Put(name, std::to_string(value));
}

void TRegIni::WriteFlag(const std::string& name, bool value) {
    Def(name, TSettingType::Flag);
    Put(name, value ? "1" : "0");
}

// The name may be in any letter case: "smtp tls" finds "SMTP TLS", and the table's spelling is
// passed on because the typed readers match exactly.
std::string TRegIni::ReadAsText(const std::string& name) {
    const TSettingDef* d = FindSetting(name);
    if (!d) throw std::invalid_argument("Not a setting: " + name);
    switch (d->Type) {
        case TSettingType::Text:
            return ReadText(d->Name);
        case TSettingType::Integer:
            return std::to_string(ReadInteger(d->Name));
        case TSettingType::Flag:
            return ReadFlag(d->Name) ? "1" : "0";
    }
    return {};
}

TSpellDics TRegIni::ReadSpellDics() {
    TSpellDics dics{};
    // The index is shared with setting::SpellDic, so that array and TSpellDics must keep the same
    // length and order.
    for (std::size_t i = 0; i < dics.size(); ++i) dics[i] = ReadFlag(setting::SpellDic[i]);
    return dics;
}

// Makes one backend write per flag. If one throws, the flags before it are already stored.
void TRegIni::WriteSpellDics(const TSpellDics& dics) {
    for (std::size_t i = 0; i < dics.size(); ++i) WriteFlag(setting::SpellDic[i], dics[i]);
}

// A missing value still applies a font, because ReadText then returns kDefaultEditFont; only a
// text stored as empty leaves `font` alone. The result is the same object that was passed in.
TFontValue& TRegIni::ReadEditFont(TFontValue& font) {
    std::string text = ReadText(setting::EditFont);
    if (!text.empty()) ApplyFontText(text, font);
    return font;
}

void TRegIni::WriteEditFont(const TFontValue& font) {
    WriteText(setting::EditFont, FontText(font));
}

// Each getter goes to the backend separately. Apart from the font text error caught below,
// exceptions pass to the caller and no partial result is returned.
TSettingsValues ReadWorkingCopies(TRegIni& ini) {
    TSettingsValues v;
    v.DNSNameServer = ini.DNSNameServer();
    v.DNSNameServer2 = ini.DNSNameServer2();
    v.DNS1LastFoundIP = ini.DNS1LastFoundIP();
    v.DNS2LastFoundIP = ini.DNS2LastFoundIP();
    v.DNSTimeOut = ini.DNSTimeOut();
    v.DNSRetry = ini.DNSRetry();
    v.SendWrap = ini.SendWrap();
    v.DNSServerPort = ini.DNSServerPort();
    v.CharSet = ini.CharSet();
    v.BucketSize = ini.BucketSize();
    v.Encode = ini.Encode();
    v.Notify = ini.Notify();
    v.DNSWarn = ini.DNSWarn();
    v.ClearText = ini.ClearText();
    v.ClearSends = ini.ClearSends();
    v.ClearAttachments = ini.ClearAttachments();
    v.ShowHints = ini.ShowHints();
    v.MakeDefault = ini.MakeDefault();
    v.AutoClose = ini.AutoClose();
    v.LogToDisk = ini.LogToDisk();
    v.LogIncludeMailText = ini.LogIncludeMailText();
    v.LogIncludeBytes = ini.LogIncludeBytes();
    v.LogAppend = ini.LogAppend();
    v.AutoInsertHeader = ini.AutoInsertHeader();
    v.AutoInsertSig = ini.AutoInsertSig();
    v.HeloName = ini.HeloName();
    v.SmtpDataTimeOut = ini.SmtpDataTimeOut();
    v.SmtpConnectTimeOut = ini.SmtpConnectTimeOut();
    v.SmtpTls = ini.SmtpTls();
    v.SendSessions = ini.SendSessions();
    v.RetrySchedule = ini.RetrySchedule();
    v.IpVersion = ini.IpVersion();
    v.SpellDics = ini.ReadSpellDics();
    v.SpellUnderline = ini.SpellUnderline();
    try {
        // ApplyFontText changes its target only on success, so after an error v.EditFont still
        // holds the initial values of TFontValue.
        ini.ReadEditFont(v.EditFont);
    } catch (const EConvertError&) {
        // the editor keeps the font it had
    }
    return v;
}

// In an empty store the name server reads as its default, so it is the missing Email, whose
// default is empty, that asks for setup. The name server counts as empty only when an empty text
// was stored for it.
bool SetupNeeded(TRegIni& ini) {
    return ini.DNSNameServer().empty() || ini.Email().empty();
}

}  // namespace zp
