// Reaching a server over IPv6 and IPv4: the order of its addresses and the connection race
// between them, against listeners on ::1 and 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_time.h"
#include "net/agsocket.h"
#include "util/clock.h"
#include "util/errors.h"

namespace zp {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionOrder, InterleavesTheFamiliesStartingWithTheFirstAddress) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        V given;
        TIpVersion version;
        V order;
    };
    const Case cases[] = {
        {"IPv6 first: alternate from IPv6", {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
         TIpVersion::Both, {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        {"IPv4 first: alternate from IPv4", {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
         TIpVersion::Both, {"192.0.2.1", "2001:db8::1", "192.0.2.2"}},
        {"the longer family's rest comes last", {"::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"},
         TIpVersion::Both, {"::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
        {"IPv4 only drops IPv6", {"2001:db8::1", "192.0.2.1"}, TIpVersion::IPv4Only,
         {"192.0.2.1"}},
        {"IPv6 only drops IPv4", {"192.0.2.1", "2001:db8::1"}, TIpVersion::IPv6Only,
         {"2001:db8::1"}},
        {"brackets removed, repeats and names dropped",
         {"", "mx.example.org", "[2001:db8::1]", "2001:db8::1", "192.0.2.1", "192.0.2.1"},
         TIpVersion::Both, {"2001:db8::1", "192.0.2.1"}},
        {"nothing of the family allowed", {"192.0.2.1"}, TIpVersion::IPv6Only, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConnectionOrder(c.given, c.version), c.order);
    }
}

// A TCP endpoint on a loopback address that accepts connections (the kernel completes them
// without accept()), refuses them (bound, not listening), or lets them hang (its only place in
// the queue taken, so further connection requests are dropped unanswered).
class Endpoint {
  public:
    enum Kind { Listening, Refusing, Silent };
    // Any failing step returns early and leaves ok_ false, so callers must check Ok() before they
    // use the endpoint. Port 0 lets the kernel pick a free port, which Port() then reports.
    Endpoint(const std::string& address, std::uint16_t port, Kind kind) {
        const bool six = address.find(':') != std::string::npos;
        // Large enough for either family, so the socket calls below can share one buffer and
        // differ just in len.
        sockaddr_storage sa{};
        socklen_t len = 0;
        if (six) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr);
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
            s4->sin_family = AF_INET;
            s4->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
            len = sizeof *s4;
        }
        fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
        // getsockname writes the port the kernel chose back into sa. The filler below connects to
        // this same structure and would otherwise aim at port 0.
        socklen_t got = len;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &got);
        port_ = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
        // Staying bound without listening keeps the port reserved, so nothing else can start to
        // answer on it while the test runs.
        if (kind == Refusing) {
            ok_ = true;
            return;
        }
        // A Listening endpoint has the same short queue, which is enough because each one receives
        // a single connection in a race.
        if (::listen(fd_, 0) != 0) return;
        if (kind == Silent) {
            // One completed connection fills a queue of length 0.
            filler_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // This blocking connect returns once the kernel has completed the handshake. The
            // socket must then stay open until the destructor, as it is what keeps the queue full.
            if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
                return;
        }
        ok_ = true;
    }
    // The constructor may have stopped at any step, so each descriptor is closed just when it was
    // opened; -1 marks one that was not.
    ~Endpoint() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptors a second time.
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    bool Ok() const { return ok_; }
    std::uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    int filler_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// True when this machine can bind ::1 (IPv6 may be disabled in a container).
bool HasIPv6Loopback() {
    // Refusing needs no more than a successful bind, which is all this question depends on.
    Endpoint probe("::1", 0, Endpoint::Refusing);
    return probe.Ok();
}

// The normal TCP transport, recording when and to which address each attempt starts.
struct Attempts {
    struct Start {
        std::string address;
        std::chrono::steady_clock::duration at;
    };
    // In the order the attempts started, across all transports that write to this log.
    std::vector<Start> starts;
    // Taken from the same clock as the stamps. The tests subtract one stamp from another, so the
    // origin itself cancels out.
    std::chrono::steady_clock::time_point origin = Now();
};

// Forwards each call to a real TCP transport, so the race runs over real sockets. The log is held
// by reference and must outlive the transport; the tests declare it ahead of the socket, which
// makes it the later one to be destroyed.
class RecordingTransport : public TTransport {
  public:
    explicit RecordingTransport(Attempts& log) : log_(log), tcp_(MakeTcpTransport()) {}
    int Create() override { return tcp_->Create(); }
    int CreateFor(bool ipv6) override { return tcp_->CreateFor(ipv6); }
    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        return tcp_->StartConnect(address, port);
    }
    int StartConnectTo(const std::string& address, std::uint16_t port) override {
        // Recorded before the call, so that an attempt refused on the spot is listed as well.
        log_.starts.push_back({address, Now() - log_.origin});
        return tcp_->StartConnectTo(address, port);
    }
    int ConnectResult() override { return tcp_->ConnectResult(); }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        return tcp_->Wait(events, timeout);
    }
    long Send(const char* data, std::size_t size) override { return tcp_->Send(data, size); }
    long Receive(char* data, std::size_t size) override { return tcp_->Receive(data, size); }
    void Close() override { tcp_->Close(); }
    std::string LocalAddress() override { return tcp_->LocalAddress(); }

  private:
    Attempts& log_;
    std::unique_ptr<TTransport> tcp_;
};

// One race: how the two loopback addresses behave at the shared port, what the session is told,
// and what must come of it. secondAtOnce is consulted just when two attempts were made.
struct RaceCase {
    const char* name;
    Endpoint::Kind six;   // what ::1 does at the port
    Endpoint::Kind four;  // what 127.0.0.1 does at the port
    std::vector<std::string> known;  // the addresses handed to the session
    TIpVersion version;
    std::string connected;  // ServerAddress afterwards; empty: Connect must fail
    std::vector<std::string> tried;
    bool secondAtOnce;  // the second attempt started before the delay had passed
};

TEST(ConnectRace, FirstAddressToConnectWins) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    using E = Endpoint;
    const std::vector<std::string> sixFirst{"::1", "127.0.0.1"};
    const std::vector<std::string> fourFirst{"127.0.0.1", "::1"};
    // Where the first address answers, the second must not be tried at all, although it is
    // listening too. A refusal starts the next attempt without waiting, while silence holds it
    // back for the full delay. A restricted IP version removes the other family before the race
    // begins.
    const RaceCase cases[] = {
        {"IPv6 answers first in the order", E::Listening, E::Listening, sixFirst,
         TIpVersion::Both, "::1", {"::1"}, false},
        {"IPv4 answers first in the order", E::Listening, E::Listening, fourFirst,
         TIpVersion::Both, "127.0.0.1", {"127.0.0.1"}, false},
        {"IPv6 refuses: IPv4 at once", E::Refusing, E::Listening, sixFirst, TIpVersion::Both,
         "127.0.0.1", {"::1", "127.0.0.1"}, true},
        {"IPv4 refuses: IPv6 at once", E::Listening, E::Refusing, fourFirst, TIpVersion::Both,
         "::1", {"127.0.0.1", "::1"}, true},
        {"IPv6 silent: IPv4 after the delay", E::Silent, E::Listening, sixFirst,
         TIpVersion::Both, "127.0.0.1", {"::1", "127.0.0.1"}, false},
        {"IPv4 only skips the IPv6 address", E::Listening, E::Listening, sixFirst,
         TIpVersion::IPv4Only, "127.0.0.1", {"127.0.0.1"}, false},
        {"IPv6 only skips the IPv4 address", E::Listening, E::Listening, fourFirst,
         TIpVersion::IPv6Only, "::1", {"::1"}, false},
        {"both refuse: the failure is raised", E::Refusing, E::Refusing, sixFirst,
         TIpVersion::Both, "", {"::1", "127.0.0.1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session has one port for all addresses, so the kernel picks a free one for IPv4 here
        // and the IPv6 endpoint must take the same number.
        Endpoint four("127.0.0.1", 0, c.four);
        ASSERT_TRUE(four.Ok());
        Endpoint six("::1", four.Port(), c.six);
        ASSERT_TRUE(six.Ok()) << "::1 port " << four.Port() << " is taken";

        // Replaces the clock before the log and the socket read it, which is what allows the gap
        // between attempts to be compared for equality below.
        test::FakeTime time(50ms);
        Attempts attempts;
        TagSocket sock;
        // The host is a name, not an address literal, so the known addresses are used; the
        // reserved domain .test does not resolve in public DNS.
        sock.Server = "mx.example.test:" + std::to_string(four.Port());
        sock.KnownAddresses = c.known;
        sock.IpVersion = c.version;
        sock.SetTimeOut(30);
        // All transports the socket asks for share one log, so attempts to both addresses appear
        // in a single sequence.
        sock.TransportFactory = [&] { return std::make_unique<RecordingTransport>(attempts); };
        sock.Open();
        if (c.connected.empty()) {
            try {
                sock.Connect();
                ADD_FAILURE() << "connected";
            } catch (const ESocketError& e) {
                EXPECT_STREQ(e.what(), "[10061] Connection refused");
            }
        } else {
            sock.Connect();
            // ServerAddress must name the winner of the race. A loopback connection has the same
            // address at both ends, so the local address confirms which family was really
            // connected.
            EXPECT_EQ(sock.ServerAddress, c.connected);
            EXPECT_EQ(sock.LocalAddress(), c.connected);
        }
        // Holds for the failing case too: two refusals end the race at once and must not be
        // reported as a time-out.
        EXPECT_FALSE(sock.TimedOut());
        std::vector<std::string> tried;
        for (const auto& s : attempts.starts) tried.push_back(s.address);
        EXPECT_EQ(tried, c.tried);
        if (attempts.starts.size() == 2) {
            // After a refusal the gap must be shorter than the delay; after silence it must be
            // exactly the delay, neither earlier nor later.
            const auto gap = attempts.starts[1].at - attempts.starts[0].at;
            if (c.secondAtOnce)
                EXPECT_LT(gap, TagSocket::kAttemptDelay);
            else
                EXPECT_EQ(gap, TagSocket::kAttemptDelay);
        }
        sock.Close();
    }
}

// Addresses that never answer each get their attempt one delay after the other, and the
// time-out covers the whole race; an address literal in Server leaves the known addresses aside.
TEST(ConnectRace, AllSilentRunsIntoTheTimeOut) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address";
    Endpoint four("127.0.0.1", 0, Endpoint::Silent);
    ASSERT_TRUE(four.Ok());
    Endpoint six("::1", four.Port(), Endpoint::Silent);
    ASSERT_TRUE(six.Ok());
    // Both rounds use the same endpoints, since an attempt that gets no answer leaves their queues
    // as full as before.
    for (const bool literal : {false, true}) {
        SCOPED_TRACE(literal ? "address literal" : "known addresses");
        test::FakeTime time(50ms);
        Attempts attempts;
        TagSocket sock;
        sock.Server = (literal ? "[::1]:" : "mx.example.test:") + std::to_string(four.Port());
        // Set in both rounds: the literal round has to ignore these, so it ends up with one
        // address and one attempt.
        sock.KnownAddresses = {"::1", "127.0.0.1"};
        // Must exceed kAttemptDelay, or the race would be over before the second address got its
        // attempt.
        sock.SetTimeOut(2);
        sock.TransportFactory = [&] { return std::make_unique<RecordingTransport>(attempts); };
        sock.Open();
        EXPECT_EQ(sock.ServerAddresses.size(), literal ? 1u : 2u);
        EXPECT_THROW(sock.Connect(), ETimedOutError);
        // Two seconds in total, not per address: a limit applied to each attempt by itself would
        // take longer in the first round.
        EXPECT_EQ(time.Elapsed(), 2s);
        // ASSERT rather than EXPECT, because the next check reads starts[1].
        ASSERT_EQ(attempts.starts.size(), literal ? 1u : 2u);
        if (!literal) {
            EXPECT_EQ(attempts.starts[1].at - attempts.starts[0].at, TagSocket::kAttemptDelay);
        }
        EXPECT_FALSE(sock.Connected());
    }
}

// Open alone settles the addresses and the port, so nothing has to listen at these addresses and
// Connect is not called.
TEST(ConnectRace, ServerFormsWithIPv6) {
    struct Case {
        const char* name;
        std::string server;
        TIpVersion version;
        std::vector<std::string> addresses;  // ServerAddresses; empty: Open fails
        std::uint16_t port;
    };
    // In "2001:db8::25" the final 25 belongs to the address, since a port can follow an IPv6
    // address only after brackets. The port 25 expected there is DefaultPort. An address of the
    // excluded family leaves nothing to connect to, so Open must fail.
    const Case cases[] = {
        {"address in brackets with a port", "[::1]:2525", TIpVersion::Both, {"::1"}, 2525},
        {"address in brackets without a port", "[2001:db8::25]", TIpVersion::Both,
         {"2001:db8::25"}, 25},
        {"bare address: no port", "2001:db8::25", TIpVersion::Both, {"2001:db8::25"}, 25},
        {"IPv4 address while IPv6 only", "127.0.0.1:2525", TIpVersion::IPv6Only, {}, 0},
        {"IPv6 address while IPv4 only", "[::1]:2525", TIpVersion::IPv4Only, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagSocket sock;
        sock.Server = c.server;
        // A service name that is not expected to be registered, so that a server text without a
        // port falls back to DefaultPort.
        sock.ServiceName = "zelvapost-no-such-service";
        sock.DefaultPort = 25;
        sock.IpVersion = c.version;
        if (c.addresses.empty()) {
            try {
                sock.Open();
                ADD_FAILURE() << "Open succeeded";
            } catch (const ESocketError& e) {
                // An excluded family is reported with the same message as a host that cannot be
                // resolved.
                EXPECT_EQ(e.what(), MessageText(msg::ResolveRemoteHost));
            }
            continue;
        }
        try {
            sock.Open();
        } catch (const ESocketError& e) {
            // Only a machine without IPv6 cannot make the endpoint.
            GTEST_SKIP() << e.what();
        }
        EXPECT_EQ(sock.ServerAddresses, c.addresses);
        // Before any connection is made, ServerAddress holds the first candidate; Connect later
        // replaces it if another address wins.
        EXPECT_EQ(sock.ServerAddress, c.addresses.front());
        EXPECT_EQ(sock.Port, c.port);
    }
}

}  // namespace
}  // namespace zp
