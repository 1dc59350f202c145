// The body as it is sent: the typed text cut into lines of at most a given number of
// characters, breaking after blanks where it can. The composer shows the text unwrapped; the
// send command hands the wrapped lines to the message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zp {

// Narrowest and widest send wrap width, and the default.
inline constexpr int kMinWrapWidth = 30;
inline constexpr int kMaxWrapWidth = 132;
inline constexpr int kDefaultWrapWidth = 76;

// The lines of `body` wrapped at `width` characters (UTF-8 characters, never split):
//   - the body is split into lines at CR LF, CR or LF (a line end closing the text opens no
//     further line); an empty body gives no lines, an empty line one empty line;
//   - a line of at most `width` characters stays as it is;
//   - a longer line with a blank: when its first blank lies beyond `width`, the first `width`
//     characters go out alone; otherwise whole words, each with its following blank, are
//     collected while they fit, and the collected text goes out with its trailing blank;
//   - a longer line without a blank goes out `width` characters at a time.
// A width below 1 counts as 1.
std::vector<std::string> WrapLines(std::string_view body, int width);

// The same lines, each followed by CR LF.
std::string WrappedText(std::string_view body, int width);

}  // namespace zp
