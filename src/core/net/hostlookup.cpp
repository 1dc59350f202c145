#include "net/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/sockerrors.h"

namespace zp {

struct THostLookup::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    std::string address;
};

namespace {

int SystemLookup(const std::string& name, std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    errno = 0;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    int code = LookupErrorCode(rc, errno);
    address.clear();
    if (rc == 0) {
        code = LookupErrorCode(EAI_NONAME, 0);
        for (addrinfo* p = res; p; p = p->ai_next) {
            if (p->ai_family != AF_INET) continue;
            char buf[INET_ADDRSTRLEN];
            auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
                address = buf;
                code = 0;
                break;
            }
        }
        ::freeaddrinfo(res);
    }
    return code;
}

void Resolve(const std::shared_ptr<THostLookup::State>& state, std::string name,
             const TBlockingLookup& lookup) {
    std::string address;
    int code = 0;
    try {
        code = lookup ? lookup(name, address) : SystemLookup(name, address);
    } catch (...) {
        code = LookupErrorCode(EAI_FAIL, 0);
    }
    std::lock_guard lock(state->mutex);
    state->error = code;
    state->address = std::move(address);
    state->done = true;
    state->cv.notify_all();
}

}  // namespace

THostLookup::~THostLookup() {
    Abandon();
}

int THostLookup::Start(const std::string& name, TBlockingLookup lookup) {
    Abandon();
    std::string host = name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    auto state = std::make_shared<State>();
    try {
        std::thread(Resolve, state, std::move(host), std::move(lookup)).detach();
    } catch (const std::system_error& e) {
        return SocketErrorCode(e.code().value());
    }
    state_ = std::move(state);
    return 0;
}

bool THostLookup::Done() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

void THostLookup::WaitSlice(std::chrono::milliseconds slice) const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, slice, [this] { return state_->done; });
}

int THostLookup::Error() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

std::string THostLookup::Address() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->address;
}

void THostLookup::Abandon() {
    state_.reset();
}

bool IsDottedAddress(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace zp
