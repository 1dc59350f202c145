// The settings backend of the two programs: QSettings in INI format under the user's config
// directory, organisation "Tarnwex", application "ZelvaPost" (so the file is
// $XDG_CONFIG_HOME/Tarnwex/ZelvaPost.ini), every setting in the group of its section.
#pragma once

#include <memory>

#include "settings/RegUnit.h"

class QSettings;

namespace zp {

class TQtSettingsBackend : public TSettingsBackend {
  public:
    TQtSettingsBackend();
    ~TQtSettingsBackend() override;

    void OpenKey() override;
    std::optional<std::string> ReadValue(const std::string& section,
                                         const std::string& name) override;
    // Writes and syncs; throws ERegistryError when the file cannot be written.
    void WriteValue(const std::string& section, const std::string& name,
                    const std::string& value) override;

  private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace zp
