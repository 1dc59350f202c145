#include "net/agRasCmp.h"

#include <algorithm>

#include "net/agsocket.h"

namespace zp {

TagRas::~TagRas() {
    // SetRAS(nullptr) calls Detach, which edits users_: work on a copy.
    for (TagSocket* s : std::vector<TagSocket*>(users_)) s->SetRAS(nullptr);
}

bool TagRas::SetService(const std::string& name) {
    if (name.empty()) {
        service_.clear();
        return true;
    }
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

void TagRas::Attach(TagSocket* socket) {
    users_.push_back(socket);
}

void TagRas::Detach(TagSocket* socket) {
    users_.erase(std::remove(users_.begin(), users_.end(), socket), users_.end());
}

}  // namespace zp
