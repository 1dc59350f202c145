// The name of this machine (gethostname), read once for the whole process.
#pragma once

#include <string>

namespace zp {

// The machine's host name as the system gives it; empty when the system gives none. Read at the
// first call (from any thread) and kept: the name does not change while a send runs.
const std::string& ThisHostName();

}  // namespace zp
