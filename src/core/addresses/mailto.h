// The mailto hand-off: the text after "mailto:" on a command line, carried between two copies
// of the program in the LastParamStr setting, turned into To rows and a subject.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addresses/AddressBook.h"
#include "settings/RegUnit.h"

namespace zp {

// The hand-off text of a command line: the arguments joined by single blanks and lower-cased
// (ASCII letters); the text after the first "mailto:", or empty when there is none.
std::string HandOffText(const std::vector<std::string>& args);

// Reads LastParamStr; nothing when it is empty, otherwise the stored value is cleared and
// the text returned.
std::optional<std::string> TakeParamStr(TRegIni& ini);

// The addresses and the subject of a hand-off text (no percent-decoding; any further query
// parameters stay in the subject).
struct TParamRequest {
    std::vector<std::string> Addresses;
    std::string Subject;
};
TParamRequest ParseParamAddresses(std::string_view text);

// Appends one "address|address" row per address to `to` and returns the subject to set
// (empty for none). Without any address nothing changes and nothing is returned; the caller
// then also leaves the subject alone.
std::optional<std::string> AddParamAddresses(std::string_view text, TRecipientList& to);

}  // namespace zp
