// The per-user key that protects the stored POP passwords: kept by the desktop's secret
// service (libsecret) where one runs, otherwise in a key file readable only by the user
// (mode 0600) in the config directory.
#pragma once

#include "check/PasswordProtect.h"

namespace zp {

// Finds the key, creating and storing a new one on first use. Throws EKeyError when neither
// the secret service nor the key file can provide one.
TPasswordKey LoadPopPasswordKey();

}  // namespace zp
