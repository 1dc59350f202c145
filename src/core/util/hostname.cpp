/*
 * Caches the host name behind call_once, so racing first callers all wait for the single read.
 */
#include "util/hostname.h"

#include <unistd.h>

#include <mutex>

namespace zp {

const std::string& ThisHostName() {
    static std::once_flag once;
    static std::string name;
    std::call_once(once, [] {
        char text[512] = {};
        // The last byte stays zero, so a truncated name is still terminated.
        if (::gethostname(text, sizeof text - 1) == 0) name = text;
    });
    return name;
}

}  // namespace zp
