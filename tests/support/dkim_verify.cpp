#include "dkim_verify.h"

#include <array>
#include <cstdio>

#include "tempdir.h"

namespace zp::test {

bool DkimpyVerifies(const std::vector<std::string>& messages, const DnsRecords& records,
                    std::string& report) {
    TempDir dir;
    std::string text;
    for (const auto& [name, value] : records) text += name + "\t" + value + "\n";
    WriteFile(dir / "records.txt", text);
    for (std::size_t i = 0; i < messages.size(); ++i)
        WriteFile(dir / ("m" + std::to_string(100 + i) + ".eml"), messages[i]);
    const std::string script = std::string(ZP_TEST_SUPPORT_DIR) + "/dkim_verify.py";
    const std::string command =
        "/usr/bin/python3 '" + script + "' '" + dir.path().string() + "' 2>&1";
    report.clear();
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return false;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), out)) > 0;)
        report.append(buf.data(), n);
    const int status = ::pclose(out);
    return status == 0 && !messages.empty();
}

std::string Unstuffed(const std::string& data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool lineStart = i == 0 || data[i - 1] == '\n';
        if (lineStart && data[i] == '.') continue;
        out += data[i];
    }
    return out;
}

}  // namespace zp::test
