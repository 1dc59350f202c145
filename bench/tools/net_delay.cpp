// net_delay: holds every packet of an NFQUEUE queue for a fixed time before letting it go, a
// userspace stand-in for `tc qdisc ... netem delay` on kernels built without netem.
//
//   ip netns exec NS net_delay --queue 7 --delay-ms 25 &     (prints "ready" when bound)
//   ip netns exec NS iptables -I OUTPUT -o lo -j NFQUEUE --queue-num 7
//
// On the loopback interface every packet passes OUTPUT once, so a delay of D ms there adds
// 2*D ms to every round trip (TCP handshake, each request and its reply, DNS over UDP).
// Packets leave in the order they came, each exactly D ms after the program saw it; the queue's
// order is the kernel's, so the one FIFO keeps every flow in order.
// Without its listener the queue drops packets (no bypass): a dead delayer stalls the
// benchmark instead of silently measuring without the delay.
// The C library's socket headers first: the netfilter headers then leave out what they define.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

struct THeld {
    int64_t due_ns;
    uint32_t id;
};

std::deque<THeld> g_held;
int64_t g_delay_ns = 0;
uint64_t g_packets = 0;
uint64_t g_overruns = 0;
volatile sig_atomic_t g_stop = 0;

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void*)
{
    const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
    if (ph != nullptr) {
        g_held.push_back({NowNs() + g_delay_ns, ntohl(ph->packet_id)});
        ++g_packets;
    }
    return 0;
}

void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "net_delay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    int queue = 0;
    double delay_ms = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--queue")
            queue = std::atoi(argv[i + 1]);
        else if (opt == "--delay-ms")
            delay_ms = std::atof(argv[i + 1]);
    }
    if (delay_ms < 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: net_delay --queue N --delay-ms MS\n");
        return 2;
    }
    g_delay_ns = int64_t(delay_ms * 1e6);

    nfq_handle* h = nfq_open();
    if (h == nullptr) Die("nfq_open");
    nfq_unbind_pf(h, AF_INET);  // harmless on current kernels, needed on old ones
    if (nfq_bind_pf(h, AF_INET) < 0) Die("nfq_bind_pf");
    nfq_q_handle* qh = nfq_create_queue(h, uint16_t(queue), &OnPacket, nullptr);
    if (qh == nullptr) Die("nfq_create_queue");
    // Only the packet's id is needed, never its bytes.
    if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) Die("nfq_set_mode");
    nfq_set_queue_maxlen(qh, 1 << 16);
    const int fd = nfq_fd(h);
    nfnl_rcvbufsiz(nfq_nfnlh(h), 16 << 20);

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::printf("ready\n");
    std::fflush(stdout);

    alignas(8) static char buf[1 << 16];
    while (!g_stop) {
        int64_t now = NowNs();
        while (!g_held.empty() && g_held.front().due_ns <= now) {
            nfq_set_verdict(qh, g_held.front().id, NF_ACCEPT, 0, nullptr);
            g_held.pop_front();
        }
        timespec wait{};
        if (!g_held.empty()) {
            const int64_t left = g_held.front().due_ns - now;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ppoll(&p, 1, g_held.empty() ? nullptr : &wait, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            Die("poll");
        }
        if (n == 0) continue;
        for (;;) {
            const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                if (errno == ENOBUFS) {  // the kernel dropped queue messages: say so at the end
                    ++g_overruns;
                    continue;
                }
                Die("recv");
            }
            nfq_handle_packet(h, buf, int(got));
        }
    }
    // Whatever is still held goes out now rather than being lost with the queue.
    for (const THeld& held : g_held) nfq_set_verdict(qh, held.id, NF_ACCEPT, 0, nullptr);
    nfq_destroy_queue(qh);
    nfq_close(h);
    std::fprintf(stderr, "net_delay: %llu packets held %.1f ms each, %llu receive overruns\n",
                 static_cast<unsigned long long>(g_packets), delay_ms,
                 static_cast<unsigned long long>(g_overruns));
    return 0;
}
