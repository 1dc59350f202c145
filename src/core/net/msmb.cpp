/*
 * Drives the overridable log-in and log-out steps, letting Connected() decide whether either call
 * acts.
 */
#include "net/msmb.h"

namespace zp {

void TmsMailBase::OpenSession() {
    if (Connected()) return;
    Open();
    Login();
}

void TmsMailBase::CloseSession() {
    if (!Connected()) return;
    try {
        Logout();
    } catch (...) {
        Close();
        throw;
    }
    Close();
}

}  // namespace zp
