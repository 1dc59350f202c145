// Points ZELVAPOST_HOME and XDG_CONFIG_HOME at fresh temporary folders for the life of the
// object and restores the previous values afterwards.
#pragma once

#include <optional>
#include <string>

#include "tempdir.h"

namespace zp::test {

class DataHome {
  public:
    DataHome();
    ~DataHome();
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

    std::filesystem::path Data() const { return root_.path() / "data"; }
    std::filesystem::path Config() const { return root_.path() / "config"; }

  private:
    TempDir root_;
    std::optional<std::string> oldHome_, oldConfig_;
};

}  // namespace zp::test
