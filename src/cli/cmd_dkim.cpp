// zelvapost-cli dkim keygen --type rsa|ed25519 --domain D --selector S --out FILE [--bits N]
// zelvapost-cli dkim check --domain D --selector S [--key FILE] [--server HOST] [--port N]
//                          [--timeout S]
//
// keygen makes a DKIM private key and writes it to FILE (PEM, PKCS#8, mode 0600; an existing
// file is never replaced), then prints the DNS name to publish at ("S._domainkey.D") and the
// TXT value ("v=DKIM1; k=rsa; p=..."), one per line. RSA keys have 2048 bits unless --bits says.
//
// check looks up, at the name server (--server, else the "Name server 1" setting) with
// ZelvaPost's own resolver, the selector's record (and, with --key, whether it holds that key),
// the domain's SPF record and its DMARC record, and prints one line for each; a line for a
// missing or wrong record begins "Warning: " and says what that means for delivery.
//
// Exit status: 0 done (check: every record found and right); 1 a failure or a warning; 2 bad
// usage.

#include <iostream>
#include <optional>

#include "dns/MXResolve.h"
#include "mail/dkim.h"
#include "qtsettings_backend.h"
#include "registry.h"
#include "send/SenderDomain.h"
#include "settings/RegUnit.h"

namespace {

using zp::cli::kExitFailed;
using zp::cli::kExitOk;
using zp::cli::kExitUsage;

struct Options {
    std::string type = "rsa", domain, selector, out, key, server;
    int bits = zp::TDkimKey::kDefaultRsaBits;
    int port = 0, timeout = 0;
};

int Keygen(const Options& opt) {
    zp::TDkimSigning names;  // only for the check of domain and selector
    names.Domain = opt.domain;
    names.Selector = opt.selector;
    const zp::TDkimKey key = zp::TDkimKey::Generate(
        opt.type == "ed25519" ? zp::TDkimKeyType::Ed25519 : zp::TDkimKeyType::Rsa, opt.bits);
    names.Key = key;
    names.Check();
    try {
        key.SaveNewFile(opt.out);
    } catch (const zp::EDkimError& e) {
        std::cerr << "zelvapost-cli: " << e.what() << '\n';
        return kExitFailed;
    }
    std::cout << opt.selector << "._domainkey." << opt.domain << '\n' << key.DnsRecord() << '\n';
    return kExitOk;
}

int Check(const Options& opt, const CLI::App& sub) {
    std::string server = opt.server;
    int port = opt.port, timeout = opt.timeout;
    if (server.empty() || port == 0 || timeout == 0) {
        zp::TQtSettingsBackend backend;
        zp::TRegIni ini(backend);
        const zp::TSettingsValues stored = zp::ReadWorkingCopies(ini);
        if (server.empty()) server = stored.DNSNameServer;
        if (port == 0) port = stored.DNSServerPort;
        if (timeout == 0) timeout = stored.DNSTimeOut;
    }
    (void)sub;
    if (server.empty()) {
        std::cerr << "zelvapost-cli: no name server: give --server or set one up\n";
        return kExitUsage;
    }
    std::string address;
    if (!zp::HostToAddress(server, address)) {
        std::cerr << "zelvapost-cli: cannot find the address of name server " << server << '\n';
        return kExitFailed;
    }
    std::optional<zp::TDkimKey> key;
    if (!opt.key.empty()) {
        key = zp::TDkimKey::FromFile(opt.key);
        if (std::string warning = zp::DkimKeyFileWarning(opt.key); !warning.empty())
            std::cerr << "zelvapost-cli: " << warning << '\n';
    }
    zp::TSenderDomainCheck check;
    check.Domain = opt.domain;
    check.Selector = opt.selector;
    check.Key = key ? &*key : nullptr;
    zp::TMXResolve resolver;
    resolver.Port = static_cast<std::uint16_t>(port);
    resolver.TimeOut = timeout;
    const zp::TSenderDomainReport report = check.Run(resolver, address);
    std::cout << report.Text() << std::flush;
    return report.AllGood() ? kExitOk : kExitFailed;
}

zp::cli::Registration reg{
    "dkim", [](CLI::App& app) -> zp::cli::Runner {
        auto* dkim = app.add_subcommand("dkim", "Make a DKIM key; check a sender domain's records");
        dkim->require_subcommand(1);
        auto opt = std::make_shared<Options>();

        auto* keygen = dkim->add_subcommand("keygen", "Make a DKIM key and print its DNS record");
        keygen->add_option("--type", opt->type, "Key type (default rsa)")
            ->check(CLI::IsMember({"rsa", "ed25519"}));
        keygen->add_option("--bits", opt->bits, "RSA key size (default 2048)")
            ->check(CLI::Range(1024, 8192));
        keygen->add_option("--domain", opt->domain, "Signing domain")->required();
        keygen->add_option("--selector", opt->selector, "Selector")->required();
        keygen->add_option("--out", opt->out, "Private key file to write (mode 0600)")->required();

        auto* check = dkim->add_subcommand(
            "check", "Check the DKIM, SPF and DMARC records of a sender domain");
        check->add_option("--domain", opt->domain, "Sender domain")->required();
        check->add_option("--selector", opt->selector, "DKIM selector")->required();
        check->add_option("--key", opt->key, "The DKIM private key the record must match");
        check->add_option("--server", opt->server,
                          "Name server (default: the \"Name server 1\" setting)");
        check->add_option("--port", opt->port, "UDP port of the name server")
            ->check(CLI::Range(1, 65535));
        check->add_option("--timeout", opt->timeout, "Seconds to wait for each answer")
            ->check(CLI::Range(1, 3600));
        return [opt, keygen, check]() -> int {
            if (keygen->parsed()) return Keygen(*opt);
            if (check->parsed()) return Check(*opt, *check);
            return kExitUsage;
        };
    }};

}  // namespace
