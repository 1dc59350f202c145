/*
 * Looks up host names on a detached thread and puts server addresses into the order for connection
 * attempts. Start gives Resolve a share in a fresh State; Resolve works without the lock, then
 * publishes error, addresses and the done flag together under the mutex. The query methods take
 * the same mutex, and their answers mean something only once Done() is true. The address tests and
 * ConnectionOrder keep no state and work apart from the lookup.
 */
#include "net/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/sockerrors.h"

namespace zp {

// The mutex guards these fields but not the state_ pointer, so Start, Abandon and the queries on
// one object belong to one thread.
struct THostLookup::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    std::vector<std::string> addresses;
};

namespace {

// The system's resolver: every address of `name` of the families `version` allows, in its
// order (RFC 6724), each once.
int SystemLookup(const std::string& name, TIpVersion version, std::vector<std::string>& addresses) {
    addrinfo hints{};
    hints.ai_family = version == TIpVersion::IPv4Only   ? AF_INET
                      : version == TIpVersion::IPv6Only ? AF_INET6
                                                        : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Cleared so that an EAI_SYSTEM result is not mapped from a stale errno.
    errno = 0;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    int code = LookupErrorCode(rc, errno);
    addresses.clear();
    if (rc == 0) {
        for (addrinfo* p = res; p; p = p->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            const char* text = nullptr;
            if (p->ai_family == AF_INET)
                text = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr,
                                   buf, sizeof buf);
            else if (p->ai_family == AF_INET6)
                text = ::inet_ntop(AF_INET6,
                                   &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf,
                                   sizeof buf);
            // The same address can come back in several entries; only its first place in the order
            // is kept.
            if (text && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.emplace_back(text);
        }
        ::freeaddrinfo(res);
        // A successful call that yields no usable address is reported as host not found, so code 0
        // implies a non-empty list.
        code = addresses.empty() ? LookupErrorCode(EAI_NONAME, 0) : 0;
    }
    return code;
}

// The reference binds to the shared_ptr copy held by the thread itself, which keeps State alive
// after the THostLookup has gone.
void Resolve(const std::shared_ptr<THostLookup::State>& state, std::string name,
             const TBlockingLookup& lookup, TIpVersion version) {
    std::vector<std::string> addresses;
    int code = 0;
    try {
        if (lookup) {
            std::string address;
            code = lookup(name, address);
            if (!address.empty()) addresses.push_back(std::move(address));
        } else {
            code = SystemLookup(name, version, addresses);
        }
    } catch (...) {
        // An exception leaving a thread function would end the process, so it becomes a lookup
        // error, and done is still set for the waiting caller.
        code = LookupErrorCode(EAI_FAIL, 0);
    }
    // A replaced lookup may fill in an address and still fail; an error never comes with
    // addresses.
    if (code != 0) addresses.clear();
    std::lock_guard lock(state->mutex);
    state->error = code;
    state->addresses = std::move(addresses);
    state->done = true;
    state->cv.notify_all();
}

}  // namespace

THostLookup::~THostLookup() {
    Abandon();
}

int THostLookup::Start(const std::string& name, TBlockingLookup lookup, TIpVersion version) {
    Abandon();
    std::string host = name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    auto state = std::make_shared<State>();
    try {
        // If no thread can be created, state_ stays null after the Abandon above, so Pending() is
        // false and only the return value carries the error.
        std::thread(Resolve, state, std::move(host), std::move(lookup), version).detach();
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
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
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
    return state_->addresses.empty() ? std::string() : state_->addresses.front();
}

std::vector<std::string> THostLookup::Addresses() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    return state_->addresses;
}

void THostLookup::Abandon() {
    state_.reset();
}

bool IsDottedAddress(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

namespace {

// `text` without enclosing brackets.
std::string Unbracketed(const std::string& text) {
    // The size test leaves "[]" as it is, since nothing would remain between the brackets.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

bool IsIPv6Address(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, Unbracketed(text).c_str(), &a) == 1;
}

std::vector<std::string> ConnectionOrder(const std::vector<std::string>& addresses,
                                         TIpVersion version) {
    std::vector<std::string> v4, v6;
    bool sixFirst = false;
    for (const std::string& given : addresses) {
        const std::string a = Unbracketed(given);
        const bool six = IsIPv6Address(a);
        if (!six && !IsDottedAddress(a)) continue;
        // The condition picks the setting that excludes this address's own family; Both excludes
        // neither.
        if (six ? version == TIpVersion::IPv4Only : version == TIpVersion::IPv6Only) continue;
        std::vector<std::string>& family = six ? v6 : v4;
        if (std::find(family.begin(), family.end(), a) != family.end()) continue;
        // Both lists are empty only before the first accepted address, so skipped entries do not
        // decide which family leads.
        if (v4.empty() && v6.empty()) sixFirst = six;
        family.push_back(a);
    }
    // RFC 8305 section 4: alternate the families, the first address's family first.
    const std::vector<std::string>& first = sixFirst ? v6 : v4;
    const std::vector<std::string>& second = sixFirst ? v4 : v6;
    std::vector<std::string> order;
    // Runs to the longer list, so leftovers of one family follow at the end: IPv6 a, b, c and IPv4
    // x with IPv6 leading give a, x, b, c.
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < second.size()) order.push_back(second[i]);
    }
    return order;
}

}  // namespace zp
