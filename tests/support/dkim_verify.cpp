/*
 * Supplies the keys, signing options and DNS records for DKIM tests, and has an external Python
 * script judge the signed messages. Messages and records go to the script as files in a temporary
 * folder; its exit status is the verdict.
 */
#include "dkim_verify.h"

#include <array>
#include <cstdio>

#include "tempdir.h"

namespace zp::test {

// The static keys are generated once per process, so Signing and Records refer to the same pair.
const TDkimKey& Key(TDkimKeyType type) {
    static const TDkimKey rsa = TDkimKey::Generate(TDkimKeyType::Rsa, 1024);
    static const TDkimKey ed = TDkimKey::Generate(TDkimKeyType::Ed25519);
    return type == TDkimKeyType::Rsa ? rsa : ed;
}

TDkimSigning Signing(TDkimKeyType type) {
    TDkimSigning s;
    s.Key = Key(type);
    s.Domain = "alpha.test";
    s.Selector = type == TDkimKeyType::Rsa ? "r2026" : "e2026";
    s.Clock = [] { return std::time_t{1797000000}; };
    return s;
}

DnsRecords Records() {
    return {{"r2026._domainkey.alpha.test", Key(TDkimKeyType::Rsa).DnsRecord()},
            {"e2026._domainkey.alpha.test", Key(TDkimKeyType::Ed25519).DnsRecord()}};
}

bool DkimpyVerifies(const std::vector<std::string>& messages, const DnsRecords& records,
                    std::string& report) {
    TempDir dir;
    std::string text;
    for (const auto& [name, value] : records) text += name + "\t" + value + "\n";
    WriteFile(dir / "records.txt", text);
    // Numbering from 100 keeps the names equally long for up to 900 messages, so name order
    // matches message order.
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
    // An empty list counts as failure, since nothing was verified.
    return status == 0 && !messages.empty();
}

std::string Unstuffed(const std::string& data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool lineStart = i == 0 || data[i - 1] == '\n';
        // The test looks at the input, not at `out`, so only one dot goes: "..a" becomes ".a".
        if (lineStart && data[i] == '.') continue;
        out += data[i];
    }
    return out;
}

}  // namespace zp::test
