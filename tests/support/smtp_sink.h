// A lenient SMTP server on loopback for tests that care about what a send delivers rather
// than about each line of the dialogue: it greets, answers 250 to every command (354 to DATA),
// refuses the recipients named in `rejected` with 550, and records each accepted message.
// Connections are served one after another on its own thread until the destructor stops it.
// `holdBeforeGreeting` keeps each session silent for that long first (a slow exchanger).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zp::test {

struct SinkMessage {
    std::string from;
    std::vector<std::string> recipients;
    std::string data;  // as received, up to the final "." line (dot-stuffing kept)
};

class SmtpSink {
  public:
    explicit SmtpSink(std::set<std::string> rejected = {},
                      std::chrono::milliseconds holdBeforeGreeting = std::chrono::milliseconds(0));
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    std::uint16_t Port() const { return port_; }
    std::vector<SinkMessage> Messages();
    int Sessions() const { return sessions_; }
    // Answers "450 4.7.1 greylisted" to the first RCPT TO of each of these addresses, and takes
    // them from then on (a greylisting exchanger).
    void DeferFirstRcpt(std::set<std::string> addresses);

  private:
    void Run();
    void Serve(int fd);

    std::set<std::string> rejected_;
    std::set<std::string> deferOnce_;  // guarded by mutex_
    std::chrono::milliseconds hold_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> sessions_{0};
    std::mutex mutex_;
    std::vector<SinkMessage> messages_;
    std::thread thread_;
};

}  // namespace zp::test
