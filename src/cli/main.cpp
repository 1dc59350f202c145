/*
 * Builds the command line from the registered entries, parses it and runs the chosen command. Each
 * entry's setup adds its subcommand and returns a runner, kept beside it until parsing shows which
 * one was picked. With no subcommand, the help is printed and the program succeeds.
 */
#include <algorithm>
#include <iostream>

#include "registry.h"
#include "util/errors.h"

namespace zp::cli {
std::vector<Entry>& Registry() {
    // Built on the first call, so entries can be added during static initialisation, whatever
    // order the files are initialised in.
    static std::vector<Entry> entries;
    return entries;
}
}  // namespace zp::cli

int main(int argc, char** argv) {
    using namespace zp::cli;
    CLI::App app{"ZelvaPost: direct mail delivery and POP3 checking from the command line",
                 "zelvapost-cli"};
    app.set_version_flag("--version", std::string("zelvapost-cli ") + ZP_VERSION);
    app.require_subcommand(0, 1);

    auto& entries = Registry();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<std::pair<CLI::App*, Runner>> runners;
    for (auto& e : entries) {
        Runner run = e.setup(app);
        runners.emplace_back(app.get_subcommand(e.name), std::move(run));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as ParseError, with code 0; other codes become
        // kExitUsage.
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    for (auto& [sub, run] : runners) {
        if (sub && sub->parsed()) {
            try {
                return run();
            } catch (const zp::Exception& e) {
                std::cerr << "zelvapost-cli: " << e.what() << '\n';
                return kExitFailed;
            }
        }
    }
    std::cout << app.help();
    return kExitOk;
}
