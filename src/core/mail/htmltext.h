// Plain text from an HTML body, for readers that show text only and for the
// reply quote: tags removed, character references decoded, white space
// collapsed as a browser does, and the line and paragraph breaks of block
// elements kept.
#pragma once

#include <string>
#include <string_view>

namespace zp {

// `html` must be UTF-8. Script, style, head and comment contents are dropped;
// <br> gives a line break, paragraphs, headings, lists, tables, quotes and
// rules give their own lines with one empty line between paragraphs; <pre>
// keeps its white space; list items begin with "* ". Lines end with "\n";
// the result has no leading or trailing empty lines.
std::string HtmlToText(std::string_view html);

}  // namespace zp
