// The pipelined POP3 window against a loopback server that counts, as it writes each reply,
// how many commands of the flight are still waiting for theirs. A client that lets the window
// drain before it refills (or waits for a flush, or for QUIT's own round trip) shows up in
// these counts, not in any timing.
//
// The server holds each TOP or RETR reply until the client has the whole window in flight
// (as many commands as the window allows, or as are left), and the last one until QUIT has
// come too when QUIT is due with the flight. A client that never sends them would stall the
// server: after kHoldBound the server stops holding and goes on, so that the test ends and
// fails on the counts it recorded instead of hanging.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "check/mspop3.h"
#include "util/errors.h"

namespace zp {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr auto kHoldBound = std::chrono::seconds(3);
constexpr auto kWholeBound = std::chrono::seconds(30);

std::string TopOf(int n) {
    return "From: s" + std::to_string(n) + "@a.test\r\nSubject: message " + std::to_string(n) +
           "\r\n\r\nfirst line\r\n";
}
std::string MessageOf(int n) {
    return TopOf(n) + "body of message " + std::to_string(n) + "\r\n";
}

// One reply as the server wrote it.
struct Written {
    std::string command;
    int sameVerbWaiting = 0;  // commands of the same verb received and not yet answered,
                              // this one included
    bool quitReceived = false;
    int waiting = 0;  // all commands received and not yet answered, this one included
};

// A POP3 server of `count` messages (PIPELINING announced or not) on 127.0.0.1, one session.
class CountingServer {
  public:
    CountingServer(int count, bool pipelining, int window, bool quitWithFlight)
        : count_(count), pipelining_(pipelining), window_(window), quitAhead_(quitWithFlight) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~CountingServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    void Wait() {
        if (thread_.joinable()) thread_.join();
    }
    // After Wait.
    const std::vector<Written>& Replies() const { return written_; }
    const Lines& Commands() const { return received_; }
    // Commands still waiting for their replies when QUIT came (QUIT not counted); -1: no QUIT.
    int WaitingAtQuit() const { return waitingAtQuit_; }
    bool Held() const { return holdGaveUp_; }
    const std::string& Failure() const { return failure_; }

  private:
    // How many commands of the verb of received_[answered_] must be waiting before its reply
    // is written, and whether QUIT must have come.
    void Need(int& sameVerb, bool& quit) const {
        const std::string verb = VerbOf(received_[answered_]);
        sameVerb = 1;
        quit = false;
        if (verb != "TOP" && verb != "RETR") return;
        int before = 0;  // of this verb, answered in this session
        for (std::size_t i = 0; i < answered_; ++i)
            if (VerbOf(received_[i]) == verb) ++before;
        const int left = count_ - before;
        sameVerb = std::min(window_, left);
        quit = quitAhead_ && left == 1;
    }
    // Commands received and not answered yet: all, or those of `verb`.
    int Waiting(const std::string& verb) const {
        int n = 0;
        for (std::size_t i = answered_; i < received_.size(); ++i)
            if (verb.empty() || VerbOf(received_[i]) == verb) ++n;
        return n;
    }
    static std::string VerbOf(const std::string& command) {
        return command.substr(0, command.find(' '));
    }
    bool QuitReceived() const {
        return std::find(received_.begin() + static_cast<long>(answered_), received_.end(),
                         "QUIT") != received_.end();
    }
    std::string ReplyTo(const std::string& c) {
        auto number = [&] { return std::stoi(c.substr(c.find(' ') + 1)); };
        if (c == "USER ann" || c == "PASS s3cret") return "+OK\r\n";
        if (c == "CAPA")
            return std::string("+OK\r\nTOP\r\nUIDL\r\nUSER\r\n") +
                   (pipelining_ ? "PIPELINING\r\n" : "") + ".\r\n";
        if (c == "STAT")
            return "+OK " + std::to_string(count_) + " " + std::to_string(count_ * 80) + "\r\n";
        if (c == "UIDL" || c == "LIST") {
            std::string out = "+OK\r\n";
            for (int n = 1; n <= count_; ++n)
                out += std::to_string(n) + " " +
                       (c == "UIDL" ? "uid-" + std::to_string(n)
                                    : std::to_string(MessageOf(n).size())) +
                       "\r\n";
            return out + ".\r\n";
        }
        if (c.rfind("TOP ", 0) == 0) return "+OK\r\n" + TopOf(number()) + ".\r\n";
        if (c.rfind("RETR ", 0) == 0) return "+OK\r\n" + MessageOf(number()) + ".\r\n";
        if (c.rfind("DELE ", 0) == 0) return "+OK deleted\r\n";
        if (c == "QUIT") return "+OK bye\r\n";
        failure_ = "unexpected command: " + c;
        return "-ERR unknown\r\n";
    }
    void Run() {
        const auto end = Clock::now() + kWholeBound;
        int fd = -1;
        while (fd < 0 && !stop_ && Clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) {
            failure_ = "no connection";
            return;
        }
        WriteAll(fd, "+OK ready\r\n");
        std::string buffer;
        bool peerClosed = false, quitAnswered = false;
        Clock::time_point holdSince{};
        bool holding = false;
        while (!stop_ && Clock::now() < end && !quitAnswered) {
            // Everything the client has sent so far, without waiting.
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    peerClosed = true;
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            for (std::size_t eol; (eol = buffer.find("\r\n")) != std::string::npos;) {
                received_.push_back(buffer.substr(0, eol));
                buffer.erase(0, eol + 2);
                if (received_.back() == "QUIT")
                    waitingAtQuit_ = static_cast<int>(received_.size() - 1 - answered_);
            }
            if (answered_ < received_.size()) {
                int sameVerb = 0;
                bool quit = false;
                Need(sameVerb, quit);
                const std::string c = received_[answered_];
                const std::string verb = VerbOf(c);
                const bool ready = Waiting(verb) >= sameVerb && (!quit || QuitReceived());
                if (!ready && !holdGaveUp_) {
                    if (!holding) {
                        holding = true;
                        holdSince = Clock::now();
                    } else if (Clock::now() - holdSince > kHoldBound) {
                        holdGaveUp_ = true;  // stop holding; the counts tell what happened
                    }
                    if (!holdGaveUp_) {
                        if (peerClosed) break;
                        pollfd p{fd, POLLIN, 0};
                        ::poll(&p, 1, 20);
                        continue;
                    }
                }
                holding = false;
                Written w{c, verb == "TOP" || verb == "RETR" ? Waiting(verb) : 1, QuitReceived(),
                          Waiting("")};
                written_.push_back(w);
                const std::string reply = ReplyTo(c);
                ++answered_;
                if (!WriteAll(fd, reply)) break;
                if (c == "QUIT") quitAnswered = true;
                continue;
            }
            if (peerClosed) break;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        ::close(fd);
    }
    static bool WriteAll(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    const int count_;
    const bool pipelining_;
    const int window_;
    const bool quitAhead_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    Lines received_;
    std::size_t answered_ = 0;
    std::vector<Written> written_;
    int waitingAtQuit_ = -1;
    bool holdGaveUp_ = false;
    std::string failure_;
};

// The TOP or RETR replies of `written` with the number of their verb still waiting, in order.
std::vector<Written> Of(const std::vector<Written>& written, const std::string& verb) {
    std::vector<Written> out;
    for (const auto& w : written)
        if (w.command.rfind(verb + " ", 0) == 0) out.push_back(w);
    return out;
}

// The window stays full through a whole phase: reply k of `count` was written with
// min(window, count - k) commands of its kind waiting, and QUIT had come before the last one
// when it goes with the flight.
void ExpectFullWindow(const std::vector<Written>& replies, int count, int window,
                      bool quitWithFlight) {
    ASSERT_EQ(static_cast<int>(replies.size()), count);
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE("reply " + std::to_string(k + 1) + " (" + replies[k].command + ")");
        EXPECT_GE(replies[k].sameVerbWaiting, std::min(window, count - k));
        // Never more than the window.
        EXPECT_LE(replies[k].sameVerbWaiting, window);
    }
    EXPECT_EQ(replies.back().quitReceived, quitWithFlight);
}

// Without PIPELINING no command goes out before the reply to the one before.
void ExpectOneAtATime(const CountingServer& server, bool pipelining) {
    if (pipelining) return;
    for (const auto& w : server.Replies()) EXPECT_EQ(w.waiting, 1) << w.command;
}

struct WindowCase {
    const char* name;
    bool pipelining;
    int depth;
    int count;
};

const WindowCase kWindowCases[] = {
    {"PIPELINING, depth 8, 30 messages", true, 8, 30},
    {"PIPELINING, depth 64, 150 messages", true, 64, 150},
    {"PIPELINING, depth larger than the mailbox", true, 64, 10},
    {"no PIPELINING: one at a time", false, 8, 12},
};

void Configure(TmsRemotePOP& pop, const std::string& address, int depth) {
    pop.Server = address;
    pop.UserName = "ann";
    pop.Password = "s3cret";
    pop.SetTimeOut(20);
    pop.PipelineDepth = depth;
}

// The header phase: every TOP reply is written with the window full behind it, and QUIT
// comes with the last TOPs (with PIPELINING) instead of after their replies.
TEST(Pop3Window, HeaderPhaseKeepsTheWindowFull) {
    for (const auto& tc : kWindowCases) {
        SCOPED_TRACE(tc.name);
        const int window = tc.pipelining ? tc.depth : 1;
        CountingServer server(tc.count, tc.pipelining, window, tc.pipelining);
        TmsRemotePOP pop;
        Configure(pop, server.Address(), tc.depth);
        pop.UpdateInfo();
        server.Wait();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_FALSE(server.Held()) << "the server had to stop holding a reply";
        ASSERT_EQ(pop.RemoteInfo.Count(), tc.count);
        for (int i = 0; i < tc.count; ++i) {
            EXPECT_EQ(pop.RemoteInfo.Items(i).UIDL, "uid-" + std::to_string(i + 1));
            EXPECT_EQ(pop.RemoteInfo.Items(i).Headers,
                      (Lines{"From: s" + std::to_string(i + 1) + "@a.test",
                             "Subject: message " + std::to_string(i + 1)}));
        }
        ExpectFullWindow(Of(server.Replies(), "TOP"), tc.count, window, tc.pipelining);
        ExpectOneAtATime(server, tc.pipelining);
        EXPECT_FALSE(pop.Connected());
        EXPECT_EQ(pop.LastReply, "+OK bye");
    }
}

// The transfer of a copy (nothing deleted): the RETR window stays full to the end, and QUIT
// goes with the last RETRs. A retrieve-and-delete transfer keeps the RETR window full too, but
// sends QUIT only once every DELE has its reply, and a DELE only for a flushed message.
TEST(Pop3Window, TransferKeepsTheWindowFull) {
    for (const bool deleting : {false, true}) {
        for (const auto& tc : kWindowCases) {
            SCOPED_TRACE(std::string(tc.name) + (deleting ? ", retrieve and delete" : ", copy"));
            const int window = tc.pipelining ? tc.depth : 1;
            const bool quitWithFlight = tc.pipelining && !deleting;
            CountingServer server(tc.count, tc.pipelining, window, quitWithFlight);
            TmsRemotePOP pop;
            Configure(pop, server.Address(), tc.depth);
            for (int n = 1; n <= tc.count; ++n) {
                auto item = std::make_unique<TmsRemoteInfoItem>();
                item->UIDL = "uid-" + std::to_string(n);
                item->Size = static_cast<std::int32_t>(MessageOf(n).size());
                pop.RemoteInfo.Add(std::move(item));
                pop.MarkForRetrieve(n - 1);
                if (deleting) pop.MarkForDelete(n - 1);
            }
            std::vector<std::string> saved;
            std::size_t flushed = 0;  // messages made durable
            std::vector<std::string> order;
            pop.OnUserMessageSave = [&](TagSocket&, int, TMemoryStream& contents) {
                saved.push_back(contents.Data());
            };
            pop.OnFlushSaved = [&](TagSocket&) { flushed = saved.size(); };
            pop.OnDeleting = [&](TagSocket&, int i) {
                // Never a DELE before its message is durable.
                EXPECT_LT(static_cast<std::size_t>(i), flushed) << "DELE of message " << i + 1;
                order.push_back("DELE " + std::to_string(i + 1));
            };
            pop.TransferData();
            server.Wait();
            EXPECT_EQ(server.Failure(), "");
            EXPECT_FALSE(server.Held()) << "the server had to stop holding a reply";
            ASSERT_EQ(static_cast<int>(saved.size()), tc.count);
            for (int n = 1; n <= tc.count; ++n)
                EXPECT_EQ(saved[static_cast<std::size_t>(n - 1)], MessageOf(n) + ".\r\n");
            EXPECT_EQ(flushed, saved.size());
            ExpectFullWindow(Of(server.Replies(), "RETR"), tc.count, window, quitWithFlight);
            EXPECT_EQ(static_cast<int>(Of(server.Replies(), "DELE").size()),
                      deleting ? tc.count : 0);
            EXPECT_EQ(static_cast<int>(order.size()), deleting ? tc.count : 0);
            if (deleting) {
                EXPECT_EQ(server.WaitingAtQuit(), 0) << "QUIT before a DELE's reply";
            }
            ExpectOneAtATime(server, tc.pipelining);
            EXPECT_FALSE(pop.Connected());
            EXPECT_EQ(pop.LastReply, "+OK bye");
        }
    }
}

}  // namespace
}  // namespace zp
