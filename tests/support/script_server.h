// A scripted TCP peer on loopback for protocol client tests.
//
// The server listens on 127.0.0.1 at an ephemeral port, accepts one connection and plays a
// dialogue table on its own thread, step by step:
//
//   zp::test::ScriptServer server({
//       Send("220 mx.example.test ESMTP\r\n"),    // server speaks first
//       Expect("HELO client.example.test"),       // the client must send this line
//       SendLines({"250-mx.example.test", "250 SIZE"}),
//       ExpectBytes(3000),                        // raw bytes, e.g. a SendStream
//       ExpectData(),                             // up to and including CR LF "." CR LF
//       Stall(),                                  // say nothing until the client hangs up
//       Close(),                                  // close the connection now
//       Reset(),                                  // or abort it (the client sees a reset)
//       StartTls(pki.Good()),                     // TLS server handshake (test_pki.h); the
//                                                 // steps after it run over TLS
//   });
//   client.Server = server.Address();            // "127.0.0.1:<port>"
//   ... drive the client ...
//   server.Wait();                                // dialogue over (or the time bound hit)
//   EXPECT_TRUE(server.Ok()) << server.Report();  // every Expect matched, no time-out
//
// Expect compares one line the client sent, its CR LF (or bare LF) removed. A mismatch is
// recorded and ends the dialogue (the connection is closed). When the steps run out without a
// Close step, the server keeps reading (recording) until the client closes. Everything is
// bounded: the whole dialogue, including the wait for the client's connection, ends after
// `bound` (the failure "time bound reached" is recorded), and the destructor stops and joins
// the thread in any case.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace zp::test {

struct ScriptStep {
    enum class Kind {
        Expect,
        Send,
        ExpectBytes,
        ExpectData,
        Stall,
        Close,
        Reset,
        Flood,
        StartTls,
        NextConnection,
        Pause,
        Quiet
    };
    Kind kind;
    std::string text;       // Expect: the line; Send: the bytes; StartTls: certificate file
    std::size_t count = 0;  // ExpectBytes: how many
    std::string key;        // StartTls: private key file
};

// The client must send this line next.
ScriptStep Expect(std::string line);
// The server sends these bytes as they stand.
ScriptStep Send(std::string bytes);
// The server sends each line followed by CR LF (in one write).
ScriptStep SendLines(std::initializer_list<std::string> lines);
// The server reads exactly `count` bytes (recorded in Received()).
ScriptStep ExpectBytes(std::size_t count);
// The server reads up to and including the line "." (CR LF "." CR LF, RFC 5321 4.5.2).
ScriptStep ExpectData();
// The server sends nothing more and waits until the client closes (or the bound).
ScriptStep Stall();
// The server closes the connection.
ScriptStep Close();
// The server aborts the connection: the client gets a reset (ECONNRESET), not an orderly close.
ScriptStep Reset();
// The server sends `bytes` over and over until the client closes the connection (or the
// bound); an endless reply or message.
ScriptStep Flood(std::string bytes);
// The server waits `ms` milliseconds before its next step (a reply that arrives in pieces).
ScriptStep Pause(int ms);
// The client must send nothing for `ms` milliseconds (in the clear): a client that waits for
// the reply to its last command before it sends the next one.
ScriptStep Quiet(int ms);

class ScriptServer {
  public:
    explicit ScriptServer(std::vector<ScriptStep> script,
                          std::chrono::milliseconds bound = std::chrono::seconds(20));
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Waits until the dialogue has ended (then the results below are final).
    void Wait();
    // Everything the client sent, as raw bytes (decrypted after a StartTls step).
    std::string Received();
    // What the client sent before a StartTls step, or everything without one.
    std::string ReceivedInClear();
    // The lines read by Expect steps, as sent (line ends removed).
    std::vector<std::string> Lines();
    // What went wrong (mismatches, time bound); empty when all went to plan.
    std::vector<std::string> Failures();
    bool Ok() { return Failures().empty(); }
    // Failures joined for a test message.
    std::string Report();

  private:
    void Run();
    // Reads more bytes from the client into pending_; false on close, error or time bound.
    bool ReadMore();
    void Fail(std::string what);
    // Accepts the one connection (or the next); false at the time bound.
    bool Accept();
    // The TLS server handshake of step `i`; false when it failed.
    bool AcceptTls(const ScriptStep& step, std::size_t i);
    // Sends all bytes (over TLS once it is on); false when the client has gone.
    bool SendAll(const std::string& bytes);

    std::vector<ScriptStep> script_;
    std::chrono::steady_clock::time_point deadline_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string pending_;  // received, not yet consumed by a step
    std::mutex mutex_;
    std::string received_;
    std::string clear_;
    std::vector<std::string> lines_;
    std::vector<std::string> failures_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::thread thread_;
};

struct TestCert;
// The server takes the client's TLS handshake with this certificate; the steps after it (Send,
// Expect, ExpectBytes, ExpectData, Stall) run over TLS. A failed handshake is a failure.
ScriptStep StartTls(const TestCert& cert);

// The server closes this connection and accepts the client's next one (a client that tries
// again); the steps after it belong to the new connection, in the clear.
ScriptStep NextConnection();

// A loopback port on which nothing listens (a connection there is refused).
std::uint16_t UnusedPort();

}  // namespace zp::test
