/*
 * Saves two environment variables, points them into a temporary folder and puts them back on
 * destruction. A variable that was unset is held as nullopt, so it is unset again rather than left
 * empty.
 */
#include "data_home.h"

#include <stdlib.h>

namespace zp::test {

namespace {
std::optional<std::string> Get(const char* name) {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void Restore(const char* name, const std::optional<std::string>& v) {
    if (v)
        setenv(name, v->c_str(), 1);
    else
        unsetenv(name);
}
}  // namespace

DataHome::DataHome() : oldHome_(Get("ZELVAPOST_HOME")), oldConfig_(Get("XDG_CONFIG_HOME")) {
    setenv("ZELVAPOST_HOME", Data().c_str(), 1);
    setenv("XDG_CONFIG_HOME", Config().c_str(), 1);
}

DataHome::~DataHome() {
    Restore("ZELVAPOST_HOME", oldHome_);
    Restore("XDG_CONFIG_HOME", oldConfig_);
}

}  // namespace zp::test
