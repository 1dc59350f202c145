// What the windows of the desktop program share: the settings store over QSettings, the
// working copies the main window reads at start-up (re-read after the settings dialog's Apply),
// the news of applied settings and the settings dialog's header and signature texts.
// One instance lives in main() for the whole run; windows keep a reference to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/SettingsEvents.h"
#include "core/settings/RegUnit.h"
#include "qtsettings_backend.h"

namespace zp::gui {

struct TAppContext {
    TQtSettingsBackend backend;
    TRegIni ini{backend};
    TSettingsValues values = ReadWorkingCopies(ini);
    // The settings dialog emits, the windows that use a setting connect their own handlers.
    TSettingsEvents events;
    // The header and signature texts as the settings dialog last stored them (what the
    // composer's insert commands use); unset until the dialog exists.
    std::function<std::vector<std::string>()> headerText, signatureText;

    // Reads the working copies again (after the settings changed).
    void reload() { values = ReadWorkingCopies(ini); }
};

}  // namespace zp::gui
