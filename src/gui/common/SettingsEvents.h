// News of the settings for the windows: the settings dialog emits, each window that uses a
// setting connects its own handler (the composer: wrap width, dictionaries, body font). One
// instance lives in the application context.
#pragma once

#include <QObject>

namespace zp::gui {

class TSettingsEvents : public QObject {
    Q_OBJECT
  signals:
    // The settings were stored and the working copies read again (`TAppContext::values`).
    void settingsApplied();
    // A new body font was stored with them (emitted just before settingsApplied).
    void editFontApplied();
};

}  // namespace zp::gui
