/*
 * Provides the parts a mail message is built from: addresses, attachments, the lists that own
 * them, and the functions that read values out of raw header lines. Header text is first located
 * and unfolded by GetHeaderValue or GetHeaderItems, and the result can then go to
 * ParseMailAddress, ParseMailDate, GetHeaderParam or FirstToken. Naming an attachment looks its
 * extension up in a mime.types table, and the type found decides its transfer encoding. The
 * system's table is shared by all threads once read, while the path of a substitute table belongs
 * to the thread that set it. Lists copy deeply, so two messages do not share an item.
 */
#include "mail/msmsgcls.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <cctype>
#include <memory>
#include <mutex>
#include <unordered_map>


#include "mail/mscoding.h"
#include "util/errors.h"
#include "util/hugepages.h"
#include "util/pump.h"

namespace zp {

namespace {

// The answer for a file without an extension or with one the table does not know.
constexpr std::string_view kOctetStream = "application/octet-stream";

bool IsBlank(char c) {
    // Covers the space and the control characters below it. The cast matters where char is signed:
    // bytes of UTF-8 text from 0x80 up would be negative and be trimmed away as blanks.
    return static_cast<unsigned char>(c) < 33;
}

// Returns a view into the caller's text, so the result must not outlive that text.
std::string_view TrimView(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// unaltered.
char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

std::size_t FindNoCase(std::string_view s, std::string_view needle) {
    if (needle.empty()) return 0;
    // Written as a sum because s.size() - needle.size() would wrap round when the needle is the
    // longer one.
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (EqualNoCase(s.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// A folded header goes on in lines that start with a space or a tab. An empty line is not one of
// them, so unfolding stops at the end of the header block.
bool IsContinuation(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// The colon makes a prefix test match whole names: "To:" does not match a line starting "To-Do:".
// Callers may pass the name with or without it.
std::string WithColon(std::string_view name) {
    std::string n(name);
    if (n.empty() || n.back() != ':') n += ':';
    return n;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters;
    // 0xF5 and above would lie beyond U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // The narrower second byte rules out overlong forms after 0xF0 and, after 0xF4, values
        // above U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid, and this test keeps the loop below
    // from reading past it.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return len;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A whole string of decimal digits as a number; false when empty, not all
// digits or too long to be a date field.
bool ReadNumber(std::string_view s, int& out) {
    // Nine digits give at most 999999999, which fits an int, so the conversion cannot overflow.
    if (s.empty() || s.size() > 9) return false;
    // Rejects a leading minus sign, which from_chars would accept.
    for (char c : s)
        if (!IsDigit(c)) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// "H:M" or "H:M:S" as seconds since midnight.
bool ReadTimeOfDay(std::string_view s, int& seconds) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    while (true) {
        std::size_t colon = s.find(':');
        // The count is tested first, so a fourth field, as in "1:2:3:4", fails before parts[3] is
        // touched.
        if (n == 3 || !ReadNumber(s.substr(0, colon), parts[n])) return false;
        ++n;
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    // A time needs at least hours and minutes. "9:05" leaves the third part at 0 and gives 9 *
    // 3600 + 5 * 60 = 32700. `seconds` is written on success only.
    if (n < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
    seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
}

constexpr const char* kSystemMimeTypes = "/etc/mime.types";
// A table a test chose for its own thread (SetMimeTypesPath); empty: the system's.
thread_local std::string tMimeTypesPath;

// Splits `value` at commas into `list` (each piece trimmed and decoded). The
// rest after the last comma is added when anything, even white space, is left.
void SplitItems(std::string_view value, std::vector<std::string>& list) {
    std::size_t comma;
    while ((comma = value.find(',')) != std::string_view::npos) {
        // Decoding comes after the cut, so a comma that appears only through decoding does not
        // split an item. Two commas in a row yield an empty item.
        list.push_back(DecodeWords(TrimView(value.substr(0, comma))));
        value.remove_prefix(comma + 1);
    }
    if (!value.empty()) list.push_back(DecodeWords(TrimView(value)));
}

constexpr char kProtectedComma = '\xFF';  // never part of UTF-8 text

}  // namespace

// Counts characters, not bytes, and cuts between them: with a limit of 2, "aéb" keeps 3 bytes,
// "aé". A byte that starts no valid sequence counts as one character and is kept.
std::string LimitText(std::string_view text, std::size_t maxChars) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < maxChars) {
        std::size_t len = Utf8SequenceLength(text, i);
        i += len ? len : 1;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

// --- TmsMailAddress ---------------------------------------------------------

TmsMailAddress::TmsMailAddress(std::string_view address, std::string_view name)
    : name_(LimitText(name)), address_(LimitText(address)) {}

void TmsMailAddress::Assign(const TmsMailAddress& source) {
    name_ = source.name_;
    address_ = source.address_;
}

void TmsMailAddress::Clear() {
    name_.clear();
    address_.clear();
}

// --- TmsAddressList ---------------------------------------------------------

int TmsAddressList::Add(std::unique_ptr<TmsMailAddress> address) {
    // A null pointer is refused here because Assign dereferences the items without testing them.
    // The list owns the address from here on.
    if (!address) throw Exception("Cannot add an empty address item");
    items_.push_back(std::move(address));
    return Count() - 1;
}

int TmsAddressList::AddAddress(std::string_view address, std::string_view name) {
    return Add(std::make_unique<TmsMailAddress>(address, name));
}

void TmsAddressList::Delete(int index) {
    // erase with a bad index would be undefined behaviour, while at() throws std::out_of_range. A
    // negative index becomes a huge unsigned value and is caught as well.
    items_.at(static_cast<std::size_t>(index));  // range check
    items_.erase(items_.begin() + index);
}

void TmsAddressList::Assign(const TmsAddressList& source) {
    if (&source == this) return;
    // The copies are made aside and moved in at the end, so an exception on the way leaves this
    // list unchanged.
    std::vector<std::unique_ptr<TmsMailAddress>> copy;
    copy.reserve(source.items_.size());
    for (const auto& a : source.items_) copy.push_back(std::make_unique<TmsMailAddress>(*a));
    items_ = std::move(copy);
}

// --- TmsAttItem -------------------------------------------------------------

void TmsAttItem::SetFileName(std::string_view fileName) {
    fileName_ = LimitText(fileName);
    // An empty name leaves the content type and transfer encoding as they were. Any other name
    // replaces both, so a caller that wants different values has to set them after this call.
    if (fileName_.empty()) return;
    SetContentType(ContentTypeOfFile(fileName_));
    // Text stays mostly readable as quoted-printable, and other data goes as base64. An enclosed
    // message gets seven-bit because MIME does not allow base64 or quoted-printable for
    // message/rfc822.
    if (EqualNoCase(contentType_, "TEXT/PLAIN") || EqualNoCase(contentType_, "TEXT/RTF") ||
        EqualNoCase(contentType_, "TEXT/HTML"))
        transferEncoding_ = aeQuotedPrintable;
    else if (EqualNoCase(contentType_, "MESSAGE/RFC822"))
        transferEncoding_ = aeSevenBit;
    else
        transferEncoding_ = aeBase64;
}

void TmsAttItem::Assign(const TmsAttItem& source) {
    if (&source == this) return;
    content_.Data() = source.content_.Data();
    // Replacing the bytes does not go through the stream's own position, so it is set back for the
    // next reader to start at the first byte.
    content_.SetPosition(0);
    contentType_ = source.contentType_;
    transferEncoding_ = source.transferEncoding_;
    fileName_ = source.fileName_;
    contentId_ = source.contentId_;
    inline_ = source.inline_;
    fromFile_ = source.fromFile_;
    sourceSize_ = source.sourceSize_;
}

// --- TmsAttList -------------------------------------------------------------

int TmsAttList::Add(std::unique_ptr<TmsAttItem> item) {
    if (!item) throw Exception("Cannot add an empty attachment item");
    items_.push_back(std::move(item));
    return Count() - 1;
}

// The item joins the list only after the whole file has been read. An error on the way therefore
// leaves the list unchanged, and code run by the pump hook finds no half-filled item in it.
int TmsAttList::AddFile(const std::string& fileName) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(fileName);
    TFileStream file(fileName, TFileStream::Mode::Read);
    // Read straight into the item's buffer: one pass, no intermediate copy. The buffer is
    // reserved at the file's size and backed by huge pages before it is first touched, so
    // filling a large one costs a few dozen page faults instead of one per 4 KiB.
    // The buffer grows a slice at a time, with the pump hook between slices: a large file
    // is read in well under a turn of a user interface's event loop per slice.
    std::string& data = item->Content().Data();
    std::int64_t size = file.Size();
    if (size > 0) {
        // With the capacity fixed at the start, the resize calls below do not move the buffer, and
        // the advice given for its pages stays valid.
        data.reserve(static_cast<std::size_t>(size));
        AdviseHugePages(data.data(), data.capacity());
    }
    // 2 << 20 is 2 MiB, so a file of 5 MiB is read in slices of 2, 2 and 1 MiB.
    constexpr std::size_t kSlice = 2 << 20;
    // A negative size counts as 0; the slice loop is then skipped and the loop at the end reads
    // whatever there is.
    const auto total = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    PumpThrottle pump(std::chrono::milliseconds(10), 1);
    std::size_t filled = 0;
    while (filled < total) {
        const std::size_t want = std::min(kSlice, total - filled);
        data.resize(filled + want);
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so it is repeated until the slice is full;
        // 0 means the end of the file.
        while (got < want) {
            std::size_t n = file.Read(data.data() + filled + got, want - got);
            if (n == 0) break;
            got += n;
        }
        filled += got;
        // Drops the zero bytes that resize added but no read filled, which happens when the file
        // has become shorter since Size().
        data.resize(filled);
        if (got < want) break;
        pump.Tick();
    }
    // A file that grew since Size(): append the rest. Probing with a small buffer keeps the
    // exactly-sized one from being reallocated (and briefly doubled) at the end of every file.
    char more[64 * 1024];
    while (std::size_t got = file.Read(more, sizeof more)) data.append(more, got);
    return Add(std::move(item));
}

int TmsAttList::AddFileReference(const std::string& fileName) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(fileName);
    // Opened for its size and to report an unreadable file at once; the contents are not read.
    TFileStream file(fileName, TFileStream::Mode::Read);  // the error of AddFile when it cannot
    // Without the lower bound of 0, a negative size would turn into a huge unsigned one.
    item->SetSourceFile(static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0)));
    return Add(std::move(item));
}

void TmsAttList::Delete(int index) {
    items_.at(static_cast<std::size_t>(index));  // range check
    items_.erase(items_.begin() + index);
}

void TmsAttList::Assign(const TmsAttList& source) {
    if (&source == this) return;
    // As with the address list, the full copy is built first, so a failure part-way leaves the old
    // items in place.
    std::vector<std::unique_ptr<TmsAttItem>> copy;
    copy.reserve(source.items_.size());
    for (const auto& a : source.items_) {
        copy.push_back(std::make_unique<TmsAttItem>());
        copy.back()->Assign(*a);
    }
    items_ = std::move(copy);
}

// --- Header functions ---------------------------------------------------------

std::string GetHeaderValue(const TmsHeaders& headers, std::string_view name) {
    if (headers.empty()) return {};
    const std::string key = WithColon(name);
    // Takes the first header of that name; later ones are ignored. The name has to be followed
    // directly by its colon.
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const std::string& l) { return StartsNoCase(l, key); });
    if (it == headers.end()) return {};
    std::string value(TrimView(std::string_view(*it).substr(it->find(':') + 1)));
    // Lines "Subject: one" and "\ttwo" give "one two". The blanks that mark the folding are
    // trimmed before the joining space is added.
    for (++it; it != headers.end() && IsContinuation(*it); ++it) {
        std::string_view more = TrimView(*it);
        // RFC 822 section 3.1.1: unfolding joins the lines with one space.
        if (!value.empty()) value += ' ';
        value += more;
    }
    std::string_view bare(key);
    bare.remove_suffix(1);
    // These two come back unfolded but neither decoded nor shortened, so that parameters and
    // identifiers keep their exact text.
    if (EqualNoCase(bare, "Content-Type") || EqualNoCase(bare, "X-UIDL")) return value;
    return LimitText(DecodeWords(value));
}

void GetHeaderItems(const TmsHeaders& headers, std::string_view name,
                    std::vector<std::string>& list) {
    // Old contents of `list` are dropped, but within one call the items of repeated headers add
    // up: two "To:" lines give a single list.
    list.clear();
    std::size_t i = 0;
    while (i < headers.size()) {
        std::string_view line = headers[i];
        if (!StartsNoCase(line, name)) {
            ++i;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) break;
        // Only the header of that name: "To:" or "To :", not "To-Do:".
        if (colon >= name.size() &&
            !TrimView(line.substr(name.size(), colon - name.size())).empty()) {
            ++i;
            continue;
        }
        std::string value(line.substr(colon + 1));
        // Commas between quotes belong to a name, not to the list. For "Sales, North" <x>, y the
        // first comma is replaced before the split and put back at the end, which gives two items
        // instead of three.
        if (value.find('"') != std::string::npos) {
            bool quoted = false;
            for (char& c : value) {
                if (c == '"')
                    quoted = !quoted;
                else if (c == ',' && quoted)
                    c = kProtectedComma;
            }
        }
        SplitItems(value, list);
        for (++i; i < headers.size() && headers[i].find(':') == std::string::npos; ++i)
            SplitItems(headers[i], list);
    }
    for (auto& item : list) std::replace(item.begin(), item.end(), kProtectedComma, ',');
}

// Removes the first header of that name only. Its folded lines go with it, because left behind
// they would be read as part of the header before it.
void DeleteHeader(TmsHeaders& headers, std::string_view name) {
    const std::string key = WithColon(name);
    auto first = std::find_if(headers.begin(), headers.end(),
                              [&](const std::string& l) { return StartsNoCase(l, key); });
    if (first == headers.end()) return;
    auto last = first + 1;
    while (last != headers.end() && IsContinuation(*last)) ++last;
    headers.erase(first, last);
}

void TrimHeaderBlock(TmsHeaders& headers) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [](const std::string& l) { return l.empty(); });
    // The empty line itself goes too. Without one, `it` is the end and nothing is erased.
    headers.erase(it, headers.end());
}

std::string GetHeaderParam(std::string_view paramName, std::string_view value) {
    std::size_t at = FindNoCase(value, paramName);
    if (at == std::string_view::npos) return {};
    std::size_t from = at + paramName.size() + 1;  // past the name and its "="
    // The bounds test covers a value that ends right after the name, where substr would throw.
    // Trimming allows blanks after the "=".
    std::string_view rest = TrimView(from < value.size() ? value.substr(from) : std::string_view{});
    std::string_view result;
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        result = rest.substr(0, rest.find('"'));
    } else {
        // From "charset=utf-8; format=flowed", asked for charset, this takes "utf-8;" and the step
        // below removes the semicolon. A quoted value ends at its closing quote instead, so it may
        // contain blanks.
        result = rest.substr(0, rest.find(' '));
    }
    if (!result.empty() && result.back() == ';') result.remove_suffix(1);
    return std::string(TrimView(result));
}

std::string FirstToken(std::string_view value) {
    value = TrimView(value);
    // "text/plain; charset=x" gives "text/plain". Without a space or semicolon the whole text is
    // the token.
    return std::string(TrimView(value.substr(0, value.find_first_of(" ;"))));
}

// Takes off every quote at either end, not just one pair. Quotes inside the text stay, and so do
// blanks that stood just inside the outer quotes.
std::string StripQuotes(std::string_view text) {
    text = TrimView(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

// Knows three forms: "Desk <x>", "x (Desk)" and a bare address, tried in that order. The first two
// strip outer blanks and quotes from both results.
void SplitMailAddress(std::string_view text, std::string& addressText, std::string& nameText) {
    std::size_t p = text.find('<');
    if (p != std::string_view::npos) {
        std::size_t q = text.find('>');
        if (q == std::string_view::npos || q < p) throw Exception("Unable to parse email address");
        addressText = StripQuotes(text.substr(p + 1, q - p - 1));
        std::string rest(text.substr(0, p));
        // A name may stand on either side of the brackets, so both remainders are joined.
        rest += text.substr(q + 1);
        nameText = StripQuotes(rest);
        return;
    }
    p = text.find('(');
    if (p != std::string_view::npos) {
        addressText = StripQuotes(text.substr(0, p));
        // The text after "(" without the last character (the closing parenthesis).
        std::size_t len = text.size() >= p + 2 ? text.size() - p - 2 : 0;
        // For "x (Desk)", p is 2 and the size 8, so len is 8 - 2 - 2 = 4 and the name "Desk". When
        // "(" is the last character, len is 0 and the name empty.
        nameText = StripQuotes(text.substr(p + 1, len));
        return;
    }
    // A bare address is taken exactly as it stands, with any blanks or quotes around it.
    addressText = std::string(text);
    nameText.clear();
}

void ParseMailAddress(std::string_view text, TmsMailAddress& address) {
    // Parsed into temporaries, so malformed text throws before `address` is changed.
    std::string a, n;
    SplitMailAddress(text, a, n);
    address.SetAddress(a);
    address.SetName(n);
}

void ParseMailDate(std::string_view text, std::chrono::sys_seconds& when, std::string& zone) {
    using namespace std::chrono;
    // Set first because each early return below means "no date": the caller then sees the epoch
    // and an empty zone, not an exception.
    when = sys_seconds{};
    zone.clear();
    std::string s = StripQuotes(text);
    // Lets month names match in any case; as a side effect a zone such as "gmt" comes back as
    // "GMT".
    std::transform(s.begin(), s.end(), s.begin(), Upper);
    std::string_view rest(s);

    // Day: from the first digit up to the next space.
    std::size_t p = rest.find_first_of("0123456789");
    if (p == std::string_view::npos) return;
    // Skips a weekday name in front. The month is searched for only behind the day, so text with
    // the month first yields no date.
    rest.remove_prefix(p);
    std::size_t end = rest.find(' ');
    int day;
    if (!ReadNumber(rest.substr(0, end), day)) return;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    // Month: the first name, in calendar order, found anywhere in the rest.
    static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    unsigned month = 0;
    for (unsigned m = 0; m < 12 && month == 0; ++m) {
        std::size_t at = rest.find(kMonths[m]);
        if (at != std::string_view::npos) {
            month = m + 1;
            rest.remove_prefix(at + kMonths[m].size());
        }
    }
    if (month == 0) return;

    // Year: from the next digit up to a space or a comma.
    p = rest.find_first_of("0123456789");
    if (p == std::string_view::npos) return;
    rest.remove_prefix(p);
    end = rest.find_first_of(" ,");
    int year;
    if (!ReadNumber(rest.substr(0, end), year)) return;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    // Two-digit years fall between 1951 and 2050: 51 becomes 1951, 99 becomes 1999, 0 becomes 2000
    // and 50 becomes 2050. Years from 100 up stay as written.
    if (year >= 51 && year <= 99)
        year += 1900;
    else if (year <= 50)
        year += 2000;

    year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // Turns down days the month does not have, such as day 30 in February.
    if (!date.ok()) return;

    // Time of day: the next token; unreadable means midnight.
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    end = rest.find(' ');
    std::string_view timeToken = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (!timeToken.empty() && timeToken.back() == ',') timeToken.remove_suffix(1);
    int seconds = 0;
    if (!ReadTimeOfDay(timeToken, seconds)) seconds = 0;

    // The time is taken as written, without applying the zone: "14:30 +0100" adds 52200 seconds
    // and hands "+0100" back as text, so converting to UTC is left to the caller.
    when = sys_days{date} + std::chrono::seconds{seconds};
    zone = std::string(TrimView(rest));
}

// For "+OK 3 1200" with `skip` 1 the result is "3 1200", or "3" with `toNextSpace`. Trimming after
// each step lets several spaces separate two fields. Too few fields give an empty string.
std::string GetReplyField(std::string_view reply, int skip, bool toNextSpace) {
    std::string_view s = reply;
    for (int i = 0; i < skip; ++i) {
        std::size_t sp = s.find(' ');
        if (sp == std::string_view::npos) return {};
        s = TrimView(s.substr(sp + 1));
    }
    if (toNextSpace) s = s.substr(0, s.find(' '));
    return std::string(TrimView(s));
}

// --- File types ---------------------------------------------------------------

namespace {

// One parsed mime.types file: extension (lower case) to type, the first line
// naming an extension winning. The system's table is read once, at its first
// use, so a message of many parts costs one read of it, not one per part; any
// other table (a test's) is read at each use.
using MimeTable = std::unordered_map<std::string, std::string>;

std::shared_ptr<const MimeTable> ReadMimeTable(const std::string& path) {
    auto table = std::make_shared<MimeTable>();
    // mime.types: "type ext ext ...", "#" starts a comment line.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::string_view rest = TrimView(line);
        if (rest.empty() || rest.front() == '#') continue;
        std::size_t sep = rest.find_first_of(" \t");
        // A type listed without extensions has nothing to contribute.
        if (sep == std::string_view::npos) continue;
        const std::string type = LimitText(rest.substr(0, sep));
        rest = rest.substr(sep);
        while (true) {
            rest = TrimView(rest);
            if (rest.empty()) break;
            std::size_t e = rest.find_first_of(" \t");
            std::string ext(rest.substr(0, e));
            // tolower is undefined for negative values other than EOF, hence the cast to unsigned
            // char.
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // emplace leaves an existing key alone, which is what makes the first line naming an
            // extension win.
            table->emplace(std::move(ext), type);
            if (e == std::string_view::npos) break;
            rest.remove_prefix(e);
        }
    }
    return table;
}

std::shared_ptr<const MimeTable> LoadMimeTable(const std::string& path) {
    if (path != kSystemMimeTypes) return ReadMimeTable(path);
    static std::once_flag once;
    static std::shared_ptr<const MimeTable> system;
    // Threads that arrive during the first read wait for it, and one that throws is tried again by
    // the next caller. Afterwards the table is const and needs no lock, but later changes to the
    // file go unnoticed while the program runs.
    std::call_once(once, [] { system = ReadMimeTable(kSystemMimeTypes); });
    return system;
}

}  // namespace

void SetMimeTypesPath(std::string path) {
    // The system path is stored as an empty string, so passing either one returns this thread to
    // the system's table.
    tMimeTypesPath = path == kSystemMimeTypes ? std::string() : std::move(path);
}

std::string MimeTypesPath() {
    return tMimeTypesPath.empty() ? std::string(kSystemMimeTypes) : tMimeTypesPath;
}

std::string ContentTypeOfFile(std::string_view fileName) {
    return ContentTypeOfFile(fileName, MimeTypesPath());
}

std::string ContentTypeOfFile(std::string_view fileName, const std::string& mimeTypesPath) {
    // Only the last component is searched for a dot; otherwise "dir.d/readme" would get the
    // extension "d/readme". Both kinds of slash count as separators.
    std::size_t slash = fileName.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    std::size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == base.size()) return std::string(kOctetStream);
    // "a.tar.gz" gives "gz", and ".profile" gives "profile", since a dot at the start counts here.
    std::string ext(base.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Held in a local because a table other than the system's has no other owner, and `it` points
    // into it until the type is copied out.
    const auto table = LoadMimeTable(mimeTypesPath);
    auto it = table->find(ext);
    return it == table->end() ? std::string(kOctetStream) : it->second;
}

}  // namespace zp
