// zelvapost-cli settings list | get NAME | set NAME VALUE
//
// Reads and writes the settings store the desktop program uses. Values are shown after their
// read rules (defaults for missing values, flags as 1 or 0); `set` checks the value against
// the setting's type.
#include <iostream>

#include "qtsettings_backend.h"
#include "registry.h"
#include "settings/RegUnit.h"

namespace {

using namespace zp;

// The value is read by name through ReadAsText, so one line form serves text, integer and flag
// settings alike; the output keeps the order of SettingsTable().
int List() {
    TQtSettingsBackend backend;
    TRegIni ini(backend);
    for (const auto& d : SettingsTable())
        std::cout << d.Name << '=' << ini.ReadAsText(d.Name) << '\n';
    return cli::kExitOk;
}

// The name is looked up before the backend is created, so an unknown one ends with the usage code
// and no store access. After that the table's own d->Name is used, not the typed text.
int Get(const std::string& name) {
    const TSettingDef* d = FindSetting(name);
    if (!d) {
        std::cerr << "zelvapost-cli: no setting named '" << name << "'\n";
        return cli::kExitUsage;
    }
    TQtSettingsBackend backend;
    TRegIni ini(backend);
    std::cout << ini.ReadAsText(d->Name) << '\n';
    return cli::kExitOk;
}

// Looks the name up as Get does, then lets the setting's type choose the check and the write call.
// A refused value returns before its write, so the stored value stays as it was.
int Set(const std::string& name, const std::string& value) {
    const TSettingDef* d = FindSetting(name);
    if (!d) {
        std::cerr << "zelvapost-cli: no setting named '" << name << "'\n";
        return cli::kExitUsage;
    }
    TQtSettingsBackend backend;
    TRegIni ini(backend);
    switch (d->Type) {
        case TSettingType::Text:
            ini.WriteText(d->Name, value);
            break;
        case TSettingType::Integer: {
            std::int32_t v = 0;
            if (!ParseSettingInteger(value, v)) {
                std::cerr << "zelvapost-cli: " << d->Name << " takes an integer\n";
                return cli::kExitUsage;
            }
            ini.WriteInteger(d->Name, v);
            break;
        }
        // Only these four exact spellings pass: "true" stores true and "0" stores false, while
        // "yes" or "TRUE" is refused.
        case TSettingType::Flag: {
            bool v;
            if (value == "1" || value == "true") {
                v = true;
            } else if (value == "0" || value == "false") {
                v = false;
            } else {
                std::cerr << "zelvapost-cli: " << d->Name << " takes 1 or 0\n";
                return cli::kExitUsage;
            }
            ini.WriteFlag(d->Name, v);
            break;
        }
    }
    return cli::kExitOk;
}

zp::cli::Registration reg{
    "settings", [](CLI::App& app) {
        auto* sub = app.add_subcommand("settings", "List, read or change the stored settings");
        sub->require_subcommand(1);
        auto* list = sub->add_subcommand("list", "Every setting with its value");
        // The options keep references to these strings and fill them during parsing, after this
        // setup function has returned. The runner captures the shared pointers by value, which
        // keeps the strings alive until it runs. `get` and `set` can share `name` because exactly
        // one subcommand is accepted.
        auto name = std::make_shared<std::string>();
        auto value = std::make_shared<std::string>();
        auto* get = sub->add_subcommand("get", "The value of one setting");
        get->add_option("NAME", *name, "Value name, for example BucketSize")->required();
        auto* set = sub->add_subcommand("set", "Store a new value");
        set->add_option("NAME", *name, "Value name")->required();
        set->add_option("VALUE", *value, "New value")->required();
        return [=]() -> int {
            if (list->parsed()) return List();
            if (get->parsed()) return Get(*name);
            if (set->parsed()) return Set(*name, *value);
            return cli::kExitUsage;
        };
    }};

}  // namespace
