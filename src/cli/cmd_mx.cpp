// zelvapost-cli mx DOMAIN --server HOST_OR_ADDR [--port 53] [--timeout 45]
//                       [--ip-version both|ipv4|ipv6]
//
// Asks the name server (a host name, an IPv4 or an IPv6 address) for the mail exchangers of
// DOMAIN and prints one line per exchanger, "PREFERENCE EXCHANGE" in the order delivery tries
// them, each followed by the addresses the answer carried for it (A and AAAA records of its
// additional section, as the "IP version" setting or --ip-version allows), one per line
// indented by two blanks; or "fallback ADDRESS" when the domain has no exchangers but is a
// host, or "no contact" / "not found".
// Exit status: 0 found, 1 not found, 2 bad usage.
#include <iostream>

#include "dns/MXResolve.h"
#include "qtsettings_backend.h"
#include "registry.h"
#include "settings/RegUnit.h"

namespace {

zp::cli::Registration reg{
    "mx", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("mx", "Look up the mail exchangers of a domain");
        struct Options {
            std::string domain, server;
            int port = 53;
            int timeout = 45;
            std::string ipVersion;
        };
        auto opt = std::make_shared<Options>();
        sub->add_option("DOMAIN", opt->domain, "Domain whose exchangers are wanted")->required();
        sub->add_option("--server", opt->server, "Name server (host name or dotted address)")
            ->required();
        sub->add_option("--port", opt->port, "UDP port of the name server")
            ->check(CLI::Range(1, 65535));
        sub->add_option("--timeout", opt->timeout, "Seconds to wait for each answer")
            ->check(CLI::Range(1, 3600));
        sub->add_option("--ip-version", opt->ipVersion,
                        "Addresses shown: both, ipv4 or ipv6 (default: the \"IP version\" "
                        "setting)")
            ->check(CLI::IsMember({"both", "ipv4", "ipv6"}));
        return [opt]() -> int {
            std::string address;
            if (!zp::HostToAddress(opt->server, address)) {
                std::cerr << "zelvapost-cli: cannot find the address of name server " << opt->server
                          << '\n';
                return zp::cli::kExitFailed;
            }
            zp::TMXResolve resolver;
            resolver.Port = static_cast<std::uint16_t>(opt->port);
            resolver.TimeOut = opt->timeout;
            if (opt->ipVersion.empty()) {
                zp::TQtSettingsBackend backend;
                zp::TRegIni ini(backend);
                resolver.IpVersion = zp::IpVersionOf(ini.IpVersion());
            } else {
                resolver.IpVersion = opt->ipVersion == "ipv4"   ? zp::TIpVersion::IPv4Only
                                     : opt->ipVersion == "ipv6" ? zp::TIpVersion::IPv6Only
                                                                : zp::TIpVersion::Both;
            }
            bool found = resolver.ResolveMX(opt->domain, address);
            if (found && resolver.HostFallback) {
                std::cout << "fallback " << resolver.FallbackAddress << '\n';
            } else if (found) {
                for (const auto& mx : resolver.MXList) {
                    std::cout << mx.Preference << ' ' << mx.Exchange << '\n';
                    for (const auto* list :
                         {&resolver.ExchangerAddresses, &resolver.ExchangerAddresses6})
                        for (const auto& [name, address] : *list)
                            if (name == mx.Exchange) std::cout << "  " << address << '\n';
                }
            } else {
                if (resolver.NoContact)
                    std::cout << "no contact\n";
                else
                    std::cout << "not found (" << zp::OutcomeText(resolver.Outcome) << ")\n";
            }
            return found ? zp::cli::kExitOk : zp::cli::kExitFailed;
        };
    }};

}  // namespace
