#include "settings/MiscProcs.h"

#include <algorithm>
#include <cstdlib>

#include "util/atomic_file.h"

namespace zp {

bool IsDomainName(std::string_view s) {
    return s.find('.') != std::string_view::npos && s.find('@') == std::string_view::npos;
}

bool LooksLikeEmail(std::string_view s) {
    return s.find('.') != std::string_view::npos && s.find('@') != std::string_view::npos;
}

namespace {
std::string Without(std::string_view s, char c) {
    std::string out;
    for (char ch : s)
        if (ch != c) out += ch;
    return out;
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string RemoveSpaces(std::string_view s) {
    return Without(s, ' ');
}
std::string RemovePipes(std::string_view s) {
    return Without(s, '|');
}

std::string StripLeadingSpaces(std::string_view s) {
    std::size_t i = s.find_first_not_of(' ');
    return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

std::string StripTrailingSpaces(std::string_view s) {
    std::size_t i = s.find_last_not_of(' ');
    return i == std::string_view::npos ? std::string() : std::string(s.substr(0, i + 1));
}

std::string StripOuterSpaces(std::string_view s) {
    return StripTrailingSpaces(StripLeadingSpaces(s));
}

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

int CompareText(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(Lower(a[i]));
        auto cb = static_cast<unsigned char>(Lower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareRows(std::string_view a, std::string_view b) {
    auto key = [](char c) -> unsigned {
        return c == '|' ? 0u : static_cast<unsigned char>(Lower(c)) + 1u;
    };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned ka = key(a[i]), kb = key(b[i]);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) {
    return CompareText(a, b) == 0;
}

std::string CutText(std::string_view s, std::size_t maxChars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == maxChars) return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

std::string PipeField(std::string_view row, std::size_t k) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < k; ++i) {
        std::size_t p = row.find('|', start);
        if (p == std::string_view::npos) return {};
        start = p + 1;
    }
    std::size_t end = row.find('|', start);
    return std::string(row.substr(start, end == std::string_view::npos ? end : end - start));
}

namespace {
std::filesystem::path HomeDir() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/tmp");
}
}  // namespace

std::string ProgramDir() {
    std::filesystem::path dir;
    if (const char* z = std::getenv("ZELVAPOST_HOME"); z && *z) {
        dir = z;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        dir = std::filesystem::path(x) / "ZelvaPost";
    } else {
        dir = HomeDir() / ".local" / "share" / "ZelvaPost";
    }
    std::error_code ec;
    std::filesystem::create_directories(dir / "Messages", ec);
    if (ec)
        throw EFileError("Cannot create the data directory " + dir.string() + ": " + ec.message());
    std::string s = dir.string();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

std::string MessagesDir() {
    return ProgramDir() + "Messages/";
}

std::filesystem::path ConfigDir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::filesystem::path(x) / "Tarnwex";
    return HomeDir() / ".config" / "Tarnwex";
}

namespace {
std::vector<std::string> ReadOptionalLines(const char* name) {
    std::filesystem::path p = std::filesystem::path(ProgramDir()) / name;
    if (!std::filesystem::exists(p)) return {};
    return ReadTextLines(p);
}
}  // namespace

std::vector<std::string> ReadHeaderText() {
    return ReadOptionalLines(kHeaderTextFile);
}
std::vector<std::string> ReadSignatureText() {
    return ReadOptionalLines(kSignatureTextFile);
}
void WriteHeaderText(const std::vector<std::string>& lines) {
    WriteTextLines(std::filesystem::path(ProgramDir()) / kHeaderTextFile, lines);
}
void WriteSignatureText(const std::vector<std::string>& lines) {
    WriteTextLines(std::filesystem::path(ProgramDir()) / kSignatureTextFile, lines);
}

}  // namespace zp
