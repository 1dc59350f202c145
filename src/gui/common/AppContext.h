// What the windows of the desktop program share: the settings store over QSettings and the
// working copies the main window reads at start-up (re-read after the settings dialog's Apply).
// One instance lives in main() for the whole run; windows keep a reference to it.
#pragma once

#include "core/settings/RegUnit.h"
#include "qtsettings_backend.h"

namespace zp::gui {

struct TAppContext {
    TQtSettingsBackend backend;
    TRegIni ini{backend};
    TSettingsValues values = ReadWorkingCopies(ini);

    // Reads the working copies again (after the settings changed).
    void reload() { values = ReadWorkingCopies(ini); }
};

}  // namespace zp::gui
