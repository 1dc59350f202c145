// Subcommands of zelvapost-cli register themselves here, one cmd_*.cpp each:
//
//   static zp::cli::Registration reg{"mx", [](CLI::App& app) {
//       auto* sub = app.add_subcommand("mx", "...");
//       ...
//       return [=]() -> int { ...; return 0; };   // runs when `mx` was given
//   }};
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace zp::cli {

// Exit statuses shared by the subcommands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// Recipients were left in the deferred queue, to be retried later.
inline constexpr int kExitDeferred = 3;

using Runner = std::function<int()>;
using Setup = std::function<Runner(CLI::App&)>;

struct Entry {
    std::string name;
    Setup setup;
};

std::vector<Entry>& Registry();

struct Registration {
    Registration(std::string name, Setup setup) {
        Registry().push_back({std::move(name), std::move(setup)});
    }
};

}  // namespace zp::cli
