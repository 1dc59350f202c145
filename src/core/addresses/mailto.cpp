#include "addresses/mailto.h"

#include "settings/MiscProcs.h"

namespace zp {

std::string HandOffText(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += args[i];
    }
    if (joined.empty()) return {};
    joined = LowerCase(joined);
    std::size_t p = joined.find("mailto:");
    if (p == std::string::npos) return {};
    return joined.substr(p + 7);
}

std::optional<std::string> TakeParamStr(TRegIni& ini) {
    std::string text = ini.LastParamStr();
    if (text.empty()) return std::nullopt;
    ini.ClearLastParamStr();
    return text;
}

TParamRequest ParseParamAddresses(std::string_view text) {
    std::string_view addr = text, query;
    if (std::size_t q = text.find('?'); q != std::string_view::npos) {
        addr = text.substr(0, q);
        query = text.substr(q + 1);
    } else if (std::size_t s = text.find("subject="); s != std::string_view::npos) {
        addr = text.substr(0, s);
        query = text.substr(s);
    }

    TParamRequest r;
    std::string subject(query);
    if (std::size_t s = subject.find("subject="); s != std::string::npos) subject.erase(s, 8);
    if (!subject.empty()) subject = StripOuterSpaces(subject);
    r.Subject = subject;

    std::string rest = StripOuterSpaces(addr);
    while (rest.find(',') != std::string::npos) {
        rest = StripLeadingSpaces(rest);
        std::size_t c = rest.find(',');
        std::string one = rest.substr(0, c);
        rest.erase(0, c + 1);
        if (!one.empty()) r.Addresses.push_back(one);
    }
    if (!rest.empty()) r.Addresses.push_back(rest);
    return r;
}

std::optional<std::string> AddParamAddresses(std::string_view text, TRecipientList& to) {
    TParamRequest r = ParseParamAddresses(text);
    if (r.Addresses.empty()) return std::nullopt;
    for (const auto& a : r.Addresses) to.Append(a + "|" + a);
    return r.Subject;
}

}  // namespace zp
