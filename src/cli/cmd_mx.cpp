// zelvapost-cli mx DOMAIN --server HOST_OR_ADDR [--port 53] [--timeout 45]
//
// Asks the name server for the mail exchangers of DOMAIN and prints one line per exchanger,
// "PREFERENCE EXCHANGE" in the order delivery tries them, or "fallback ADDRESS" when the
// domain has no exchangers but is a host, or "no contact" / "not found".
// Exit status: 0 found, 1 not found, 2 bad usage.
#include <iostream>

#include "dns/MXResolve.h"
#include "registry.h"

namespace {

zp::cli::Registration reg{
    "mx", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("mx", "Look up the mail exchangers of a domain");
        struct Options {
            std::string domain, server;
            int port = 53;
            int timeout = 45;
        };
        auto opt = std::make_shared<Options>();
        sub->add_option("DOMAIN", opt->domain, "Domain whose exchangers are wanted")->required();
        sub->add_option("--server", opt->server, "Name server (host name or dotted address)")
            ->required();
        sub->add_option("--port", opt->port, "UDP port of the name server")
            ->check(CLI::Range(1, 65535));
        sub->add_option("--timeout", opt->timeout, "Seconds to wait for each answer")
            ->check(CLI::Range(1, 3600));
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
            bool found = resolver.ResolveMX(opt->domain, address);
            if (found && resolver.HostFallback) {
                std::cout << "fallback " << resolver.FallbackAddress << '\n';
            } else if (found) {
                for (const auto& mx : resolver.MXList)
                    std::cout << mx.Preference << ' ' << mx.Exchange << '\n';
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
