/*
 * Holds each lookup call until Release or a time limit, then answers with a preset address; the
 * calls and their HeldLookup share one mutex-guarded State.
 */
#include "held_lookup.h"

#include <condition_variable>
#include <mutex>

namespace zp::test {

struct HeldLookup::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string address;
    std::chrono::milliseconds bound;
    bool released = false;
    int entered = 0;
    int returned = 0;
};

HeldLookup::HeldLookup(std::string address, std::chrono::milliseconds bound)
    : state_(std::make_shared<State>()) {
    state_->address = std::move(address);
    state_->bound = bound;
}

HeldLookup::~HeldLookup() {
    Release();
}

TBlockingLookup HeldLookup::Function() const {
    // Capturing the shared_ptr by value keeps State alive for a call still waiting when the
    // HeldLookup is destroyed.
    return [state = state_](const std::string&, std::string& address) {
        std::unique_lock lock(state->mutex);
        ++state->entered;
        state->changed.notify_all();
        // A timeout answers just like a release; released is never reset, so later calls don't
        // wait.
        state->changed.wait_for(lock, state->bound, [&] { return state->released; });
        ++state->returned;
        address = state->address;
        return state->address.empty() ? 11001 : 0;  // none: "host not found"

    };
}

bool HeldLookup::WaitEntered() const {
    std::unique_lock lock(state_->mutex);
    // entered only grows, so an earlier call satisfies this at once; false means none came within
    // bound.
    return state_->changed.wait_for(lock, state_->bound, [&] { return state_->entered > 0; });
}

int HeldLookup::Returned() const {
    std::lock_guard lock(state_->mutex);
    return state_->returned;
}

void HeldLookup::Release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

}  // namespace zp::test
