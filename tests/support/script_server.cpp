/*
 * Plays a table of steps against a client on a loopback socket, on a thread that the constructor
 * starts. ReadMore appends what arrives to pending_, from which the steps cut lines or bytes, and
 * records it for the test. The thread alone uses pending_, the connection and the TLS objects
 * until it is joined, so these take no lock; deadline_, the records and the failures are shared
 * and need mutex_. The reading and accepting loops wait in short slices and read deadline_ anew,
 * which lets the destructor end them early.
 */
#include "script_server.h"

#include "test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zp::test {

using namespace std::chrono_literals;

ScriptStep Expect(std::string line) {
    return {ScriptStep::Kind::Expect, std::move(line), 0, {}};
}
ScriptStep Send(std::string bytes) {
    return {ScriptStep::Kind::Send, std::move(bytes), 0, {}};
}
// Joins the lines into a single Send step: {"250-a", "250 b"} becomes "250-a\r\n250 b\r\n".
ScriptStep SendLines(std::initializer_list<std::string> lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    return Send(std::move(bytes));
}
ScriptStep ExpectBytes(std::size_t count) {
    return {ScriptStep::Kind::ExpectBytes, {}, count, {}};
}
ScriptStep ExpectData() {
    return {ScriptStep::Kind::ExpectData, {}, 0, {}};
}
// The count field carries the milliseconds here and in Quiet, not a number of bytes.
ScriptStep Pause(int ms) {
    return {ScriptStep::Kind::Pause, {}, static_cast<std::size_t>(ms), {}};
}

ScriptStep Quiet(int ms) {
    return {ScriptStep::Kind::Quiet, {}, static_cast<std::size_t>(ms), {}};
}

ScriptStep Stall() {
    return {ScriptStep::Kind::Stall, {}, 0, {}};
}
ScriptStep Flood(std::string bytes) {
    return {ScriptStep::Kind::Flood, std::move(bytes), 0, {}};
}
ScriptStep Reset() {
    return {ScriptStep::Kind::Reset, {}, 0, {}};
}
ScriptStep Close() {
    return {ScriptStep::Kind::Close, {}, 0, {}};
}
ScriptStep NextConnection() {
    return {ScriptStep::Kind::NextConnection, {}, 0, {}};
}
// Only the two file paths are copied, so the files must still exist when the step runs.
ScriptStep StartTls(const TestCert& cert) {
    return {ScriptStep::Kind::StartTls, cert.CertFile, 0, cert.KeyFile};
}

namespace {

// Binding with port 0 lets the system choose a free port, and getsockname then reads the choice
// back into the same address. The caller owns the returned descriptor; on failure it is closed
// before the throw.
int ListenLoopback(std::uint16_t& port, bool listen_too) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listen_too && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A wait of at most 50 ms: 3 s left gives 50, 20 ms left gives 20, and a deadline already past
// gives 0. Callers loop and fetch deadline_ again after each slice, so a deadline moved forward by
// the destructor is noticed soon.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
}

}  // namespace

// The socket listens before the thread starts, so the port is known when the constructor returns,
// and a client that connects before Accept runs waits in the backlog. The thread starts last
// because Run uses the other members.
ScriptServer::ScriptServer(std::vector<ScriptStep> script, std::chrono::milliseconds bound)
    : script_(std::move(script)), deadline_(std::chrono::steady_clock::now() + bound) {
    listen_fd_ = ListenLoopback(port_, true);
    thread_ = std::thread([this] { Run(); });
}

// The order matters: the deadline is pulled in first so that the join does not last for the full
// bound, and the descriptor and TLS objects go only after the thread that uses them has ended.
ScriptServer::~ScriptServer() {
    {
        std::lock_guard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now();  // ends every wait of the thread
    }
    Wait();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

void ScriptServer::Wait() {
    // The joinable check lets a test call Wait and the destructor call it again; joining twice
    // would throw.
    if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the lock, as the thread may still be appending; the same holds for the
// three getters below.
std::string ScriptServer::Received() {
    std::lock_guard lock(mutex_);
    return received_;
}
std::string ScriptServer::ReceivedInClear() {
    std::lock_guard lock(mutex_);
    return clear_;
}
std::vector<std::string> ScriptServer::Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}
std::vector<std::string> ScriptServer::Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
}
// Takes no lock itself: Failures() does, and locking a std::mutex twice on one thread is
// undefined.
std::string ScriptServer::Report() {
    std::string out;
    for (const auto& f : Failures()) out += f + "\n";
    return out;
}

// Locks mutex_, so it must not be called while the caller holds it.
void ScriptServer::Fail(std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
}

// Loops until one read has brought bytes, then returns true; a caller that needs more calls again.
// Reaching the deadline is recorded as a failure here, but a close or error just returns false,
// since only the step knows whether the end was expected.
bool ScriptServer::ReadMore() {
    for (;;) {
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = deadline_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Fail("time bound reached");
            return false;
        }
        char buf[16384];
        ssize_t n = 0;
        if (ssl_) {
            // OpenSSL may already have taken bytes off the socket that it has not handed over;
            // poll would not report those, so the wait is skipped while some are pending.
            if (!SSL_has_pending(ssl_)) {
                pollfd p{conn_fd_, POLLIN, 0};
                if (::poll(&p, 1, MillisLeft(deadline)) <= 0) continue;
            }
            std::size_t got = 0;
            int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
            if (r != 1) {
                int e = SSL_get_error(ssl_, r);
                ERR_clear_error();
                // The socket is non-blocking under TLS, and a record may have arrived only in part
                // or carried no application data. That is no end of the connection, so wait again.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
            n = static_cast<ssize_t>(got);
        } else {
            pollfd p{conn_fd_, POLLIN, 0};
            if (::poll(&p, 1, MillisLeft(deadline)) <= 0) continue;
            n = ::recv(conn_fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
        // The clear record grows only while ssl_ is null, thus also on a new connection after
        // NextConnection.
        if (!ssl_) clear_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

void ScriptServer::Run() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that has gone must give EPIPE
    // on this thread, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // With no client before the deadline there is nothing to play; Accept has recorded the
    // failure.
    if (!Accept()) return;
    bool open = true;
    // A step that ends the dialogue clears open, which stops the loop before the next step; the
    // break statements leave only the switch or an inner loop.
    for (std::size_t i = 0; open && i < script_.size(); ++i) {
        const ScriptStep& step = script_[i];
        switch (step.kind) {
            case ScriptStep::Kind::Send:
                if (!SendAll(step.text)) {
                    Fail("step " + std::to_string(i) + ": send failed");
                    open = false;
                }
                break;
            case ScriptStep::Kind::Pause:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
                break;
            case ScriptStep::Kind::Quiet: {
                pollfd p{conn_fd_, POLLIN, 0};
                // Bytes left over from an earlier step count as sent too early, so pending_ is
                // checked before the socket. The failure is recorded but the dialogue goes on.
                if (!pending_.empty() || ::poll(&p, 1, static_cast<int>(step.count)) > 0)
                    Fail("step " + std::to_string(i) + ": the client sent before the reply");
                break;
            }
            case ScriptStep::Kind::NextConnection:
                ::close(conn_fd_);
                // Resetting ssl_ puts reading and sending back in the clear, and emptying pending_
                // keeps leftovers of the old connection from being taken for input on the new one.
                conn_fd_ = -1;
                SSL_free(ssl_);
                ssl_ = nullptr;
                pending_.clear();
                if (!Accept()) open = false;
                break;
            case ScriptStep::Kind::StartTls:
                // Bytes the client sent in the clear after its STARTTLS line are not TLS.
                if (!pending_.empty()) {
                    Fail("step " + std::to_string(i) + ": the client sent \"" + pending_ +
                         "\" before the TLS handshake");
                    open = false;
                    break;
                }
                open = AcceptTls(step, i);
                break;
            case ScriptStep::Kind::Expect: {
                std::size_t lf;
                // The inner break leaves just the while, with lf still npos, which tells the check
                // below that no full line came. Reading may bring several lines at once; the rest
                // stays in pending_ for later steps.
                while ((lf = pending_.find('\n')) == std::string::npos)
                    if (!ReadMore()) break;
                if (lf == std::string::npos) {
                    Fail("step " + std::to_string(i) + ": connection ended before the line \"" +
                         step.text + "\"");
                    open = false;
                    break;
                }
                // For "A\r\nB\r\n" lf is 2: the line is "A\r", three bytes are erased, the CR is
                // dropped, and "B\r\n" is left for the next step.
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                {
                    // Recorded before the comparison, so Lines() also shows the line that did not
                    // match.
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                if (line != step.text) {
                    Fail("step " + std::to_string(i) + ": expected \"" + step.text +
                         "\", client sent \"" + line + "\"");
                    open = false;
                }
                break;
            }
            case ScriptStep::Kind::ExpectBytes: {
                // Bytes beyond the count are kept for the next step; a connection that ends early
                // leaves pending_ short, which is what the check below detects.
                while (pending_.size() < step.count)
                    if (!ReadMore()) break;
                if (pending_.size() < step.count) {
                    Fail("step " + std::to_string(i) + ": got " + std::to_string(pending_.size()) +
                         " of " + std::to_string(step.count) + " bytes");
                    open = false;
                    break;
                }
                pending_.erase(0, step.count);
                break;
            }
            case ScriptStep::Kind::ExpectData: {
                std::size_t end;
                // rfind with position 0 tests whether pending_ starts with the text. An empty
                // message has its "." line right at the start, as the CR LF before it went with
                // the previous step. Otherwise "Hi\r\n.\r\nQUIT\r\n" gives end 2, and erasing 7
                // bytes leaves "QUIT\r\n".
                while ((end = pending_.find("\r\n.\r\n")) == std::string::npos &&
                       pending_.rfind(".\r\n", 0) != 0)
                    if (!ReadMore()) break;
                if (pending_.rfind(".\r\n", 0) == 0)
                    end = 0, pending_.erase(0, 3);
                else if (end != std::string::npos)
                    pending_.erase(0, end + 5);
                else {
                    Fail("step " + std::to_string(i) + ": data ended without the line \".\"");
                    open = false;
                }
                break;
            }
            case ScriptStep::Kind::Stall:
                // Keeps reading so that the client's bytes are still recorded. The client hanging
                // up ends this without a failure; the time bound records one.
                while (ReadMore()) {
                }
                open = false;
                break;
            case ScriptStep::Kind::Close:
                open = false;
                break;
            case ScriptStep::Kind::Flood: {
                // Repeats the text to a block of at least 64 KiB so that each send carries much.
                // The text must not be empty, or the block would never grow.
                std::string block;
                while (block.size() < 65536) block += step.text;
                for (;;) {
                    {
                        std::lock_guard lock(mutex_);
                        // Unlike in ReadMore, reaching the bound here records no failure.
                        if (std::chrono::steady_clock::now() >= deadline_) break;
                    }
                    pollfd p{conn_fd_, POLLOUT, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    // MSG_DONTWAIT keeps a full send buffer from blocking the thread: the call
                    // gives EAGAIN instead, and the loop gets back to its deadline check.
                    if (::send(conn_fd_, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
                            0 &&
                        errno != EAGAIN)
                        break;  // the client has gone
                }
                open = false;
                break;
            }
            // Only sets the option; the reset goes out with the close after the loop.
            case ScriptStep::Kind::Reset: {
                linger abort{1, 0};  // closing now sends RST (RFC 793 "ABORT")
                ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                open = false;
                break;
            }
        }
    }
    bool closed_by_step = !script_.empty() && (script_.back().kind == ScriptStep::Kind::Close ||
                                               script_.back().kind == ScriptStep::Kind::Reset);
    // The steps ran out with the connection still open: read on, so that anything more the client
    // sends is recorded. A client that never closes ends in a recorded time-bound failure.
    if (open && !closed_by_step)
        while (ReadMore()) {
        }
    ::close(conn_fd_);
    conn_fd_ = -1;
}

// Used for the first connection and again by NextConnection, which works because listen_fd_ stays
// open until the destructor. A failed accept4 simply leads to another round until the deadline.
bool ScriptServer::Accept() {
    for (;;) {
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = deadline_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            Fail("time bound reached before the client connected");
            return false;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) > 0) {
            conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn_fd_ >= 0) return true;
        }
    }
}

// A send may take only part of the bytes, so the loop goes on from the offset reached. Returns
// false without recording anything; Run adds the failure with the step's number.
bool ScriptServer::SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (ssl_) {
            std::size_t n = 0;
            int r = SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &n);
            if (r == 1) {
                sent += n;
                continue;
            }
            // Nothing was written, so sent is unchanged and the retry passes the same pointer and
            // length, as OpenSSL demands by default after such a result.
            int e = SSL_get_error(ssl_, r);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            {
                std::lock_guard lock(mutex_);
                if (std::chrono::steady_clock::now() >= deadline_) return false;
            }
            // TLS may need to read before it can write, so the wait follows what OpenSSL asked
            // for, not the direction of the call.
            pollfd p{conn_fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, 50);
            continue;
        }
        ssize_t n = ::send(conn_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ScriptServer::AcceptTls(const ScriptStep& step, std::size_t i) {
    // Always returns false, so that a failing path can record its reason and leave in one
    // statement.
    auto fail = [&](const std::string& what) {
        Fail("step " + std::to_string(i) + ": " + what);
        return false;
    };
    // Frees the context of an earlier StartTls step, if any; a null pointer is accepted.
    SSL_CTX_free(ctx_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, step.text.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, step.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        return fail("cannot load the TLS certificate");
    }
    // The socket turns non-blocking before the handshake: a client that stays silent would
    // otherwise hold SSL_accept inside a read, where the deadline is never looked at.
    ssl_ = SSL_new(ctx_);
    ::fcntl(conn_fd_, F_SETFL, ::fcntl(conn_fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl_, conn_fd_);
    for (;;) {
        int r = SSL_accept(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            SSL_free(ssl_);
            ssl_ = nullptr;  // the connection is plain again for the closing
            return fail("TLS handshake failed");
        }
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            deadline = deadline_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return fail("time bound reached");
        pollfd p{conn_fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, MillisLeft(deadline));
    }
}

// The port is given up again before returning, so it is refused only as long as nobody else binds
// it.
std::uint16_t UnusedPort() {
    std::uint16_t port = 0;
    int fd = ListenLoopback(port, false);  // bound, never listening: connections are refused
    ::close(fd);
    return port;
}

}  // namespace zp::test
