// The mailto hand-off: the text after "mailto:" on a command line, carried between two copies
// of the program in the LastParamStr setting, turned into recipients, a subject and a body.
//
// Links are read as RFC 6068 writes them: "mailto:" (any case) followed by comma-separated
// addresses and "?name=value&..." header fields, every part percent-encoded UTF-8. The case of
// everything after "mailto:" is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addresses/AddressBook.h"
#include "settings/RegUnit.h"

namespace zp {

// The hand-off text of a command line: the arguments joined by single blanks; the text after
// the first "mailto:" (found ignoring ASCII case), or empty when there is none.
std::string HandOffText(const std::vector<std::string>& args);

// Reads LastParamStr; nothing when it is empty, otherwise the stored value is cleared and
// the text returned.
std::optional<std::string> TakeParamStr(TRegIni& ini);

// What a hand-off text asks for, decoded (RFC 6068): the addresses before "?" and those of
// "to" fields go to To, "cc" to Cc, "bcc" to Bcc; the first "subject" and "body" fields give
// the subject and the body; other fields are ignored. Addresses are trimmed and empty ones
// dropped. Line breaks in the subject and in addresses become blanks; the body's CR LF
// become "\n". Invalid UTF-8 after decoding becomes U+FFFD.
struct TParamRequest {
    std::vector<std::string> To, Cc, Bcc;
    std::string Subject;
    std::string Body;
    bool HasAddress() const { return !To.empty() || !Cc.empty() || !Bcc.empty(); }
};
TParamRequest ParseParamAddresses(std::string_view text);

// %XX sequences decoded to bytes ("+" stays "+"); a "%" not followed by two hex digits stays
// as it is.
std::string PercentDecode(std::string_view text);

// Appends one "address|address" row per address to the lists, in the link's order, and
// returns the request (for its subject and body). Without any address nothing changes and
// nothing is returned; the caller then also leaves the subject and body alone.
std::optional<TParamRequest> AddParamAddresses(std::string_view text, TRecipientList& to,
                                               TRecipientList& cc, TRecipientList& bcc);

}  // namespace zp
