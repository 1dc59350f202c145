/*
 * Keeps the service name and link state as plain members, without dialling.
 */
#include "net/agRasCmp.h"

#include <algorithm>

namespace zp {

bool TagRas::SetService(const std::string& name) {
    if (name.empty()) {
        service_.clear();
        return true;
    }
    // Without entries the old service stays; an unknown name in a filled list clears it.
    if (entries_.empty()) return false;
    if (std::find(entries_.begin(), entries_.end(), name) == entries_.end()) {
        service_.clear();
        return false;
    }
    service_ = name;
    return true;
}

void TagRas::Release() {
    HangUp();
    hang_up_requested_ = true;
}

void TagRas::HangUp() {
    connected_ = false;
}

}  // namespace zp
