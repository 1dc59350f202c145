/*
 * Runs a small SMTP server for tests: the constructor binds a loopback port chosen by the system
 * and starts one thread, which accepts clients in turn and answers each until it quits, hangs up
 * or the sink stops. The test's thread and the server thread share the recorded messages and the
 * deferral set under one mutex, and the stop flag and session count as atomics. Waits are cut into
 * short slices so that the destructor's join returns soon.
 */
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zp::test {
namespace {

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The address between "<" and ">".
std::string Angle(const std::string& line) {
    const auto open = line.find('<');
    const auto close = line.find('>', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

SmtpSink::SmtpSink(std::set<std::string> rejected, std::chrono::milliseconds holdBeforeGreeting)
    : rejected_(std::move(rejected)), hold_(holdBeforeGreeting) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so bind picks a free one and getsockname below writes the real number
    // back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        // One session is served at a time: the others wait in the accept queue, which must
        // hold every session a send opens at once, or a client may wait for a greeting that
        // never comes.
        ::listen(listenFd_, SOMAXCONN) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("SmtpSink: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and port_ is set, because Run uses the socket at once.
    thread_ = std::thread([this] { Run(); });
}

SmtpSink::~SmtpSink() {
    // Run leaves its loop only on this flag, so it must be set before the join. The socket is
    // closed after the join, when the thread no longer polls it.
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::vector<SinkMessage> SmtpSink::Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void SmtpSink::DeferFirstRcpt(std::set<std::string> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    deferOnce_ = std::move(addresses);
}

void SmtpSink::Run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // A timeout or an error leads back to the test of stop_, so an idle sink notices a stop
        // within about 50 ms.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++sessions_;
        Serve(fd);
        ::close(fd);
    }
}

void SmtpSink::Serve(int fd) {
    // Bytes beyond the current line wait here, so several commands that arrive in one recv are
    // still handed out one by one.
    std::string pending;
    // Reads one line (without its CR LF); false when the client went away or the sink stops.
    const auto readLine = [&](std::string& line) {
        for (;;) {
            const auto lf = pending.find('\n');
            if (lf != std::string::npos) {
                line = pending.substr(0, lf);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                pending.erase(0, lf + 1);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (stop_) return false;
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            const long n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };
    const auto say = [fd](const std::string& text) {
        const std::string bytes = text + "\r\n";
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<long>(bytes.size());
    };
    const auto until = std::chrono::steady_clock::now() + hold_;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop_ || !say("220 sink.test ESMTP")) return;
    SinkMessage message;
    std::string line;
    while (readLine(line)) {
        const std::string verb = Upper(line.substr(0, 4));
        if (verb == "MAIL") {
            // Clears the recipients and text of an earlier message on the same connection.
            message = {};
            message.from = Angle(line);
            say("250 ok");
        } else if (verb == "RCPT") {
            const std::string to = Angle(line);
            bool deferNow = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // erase both tells whether the address was waiting and removes it, so its next
                // RCPT is no longer deferred.
                deferNow = deferOnce_.erase(to) > 0;
            }
            if (rejected_.count(to)) {
                say("550 5.1.1 user unknown");
            } else if (deferNow) {
                say("450 4.7.1 greylisted, try again later");
            } else {
                message.recipients.push_back(to);
                say("250 ok");
            }
        } else if (verb == "DATA") {
            say("354 go ahead");
            std::string data;
            while (readLine(line) && line != ".") data += line + "\r\n";
            message.data = data;
            {
                // Recorded before the reply goes out, so a client that has read "250 queued" finds
                // its message in Messages().
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(message);
            }
            say("250 queued");
        } else if (verb == "QUIT") {
            say("221 bye");
            return;
        } else {
            say("250 sink.test");
        }
    }
}

}  // namespace zp::test
