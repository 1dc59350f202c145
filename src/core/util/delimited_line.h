// Records of one text line whose fields are separated by the single byte 0xB1, without
// quoting (the POP accounts file and the saved-message index).
//
// The text is UTF-8, where 0xB1 also occurs as a continuation byte ("ñ" is C3 B1). A
// separator is therefore a 0xB1 byte that is not part of a well-formed UTF-8 sequence;
// fields made of well-formed UTF-8 round-trip through JoinDelimitedLine and
// SplitDelimitedLine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zp {

inline constexpr char kDelimiterByte = static_cast<char>(0xB1);

// All fields of the line: field k is the text between the (k-1)-th and the k-th separator,
// and the text after the last separator is a field only when it is not empty (a separator
// is assumed after the last field).
std::vector<std::string> SplitDelimitedLine(std::string_view line);

// Field `k` (counted from 1); a missing field reads as empty.
std::string DelimitedField(std::string_view line, std::size_t k);

// The fields joined by single separators.
std::string JoinDelimitedLine(const std::vector<std::string>& fields);

}  // namespace zp
