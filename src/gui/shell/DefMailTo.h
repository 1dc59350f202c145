// The desktop side of the default mail program: xdg-mime run as a process, and the desktop
// entry "zelvapost.desktop" with its icon kept up to date in the user's folders.
#pragma once

#include <QString>

#include "shell/rules/DefaultMailTo.h"

namespace zp::gui {

// Runs a command (found on PATH) and waits for it, at most 30 s.
TCommandResult RunCommand(const std::vector<std::string>& argv);

// Writes "zelvapost.desktop" into $XDG_DATA_HOME/applications (default
// ~/.local/share/applications) and the icon into icons/hicolor/scalable/apps, each only when
// missing or different. `exec` is the program's path. Nothing is written when a system folder
// of applications (XDG_DATA_DIRS) holds an entry that starts this same program, as an installed
// package's does. Empty on success, else the reason.
QString InstallDesktopEntry(const QString& exec);

}  // namespace zp::gui
