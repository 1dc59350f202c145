// An in-process server for a TagSocket, plugged in through TagSocket::TransportFactory: the
// server's side is a fixed byte string, handed out in chunks of a chosen size whatever the
// client asks; what the client sends is recorded. No socket and no thread are involved, so
// protocol clients can be driven by fuzzed replies at full speed.
//
//   zp::test::ScriptedPeer peer("+OK ready\r\n+OK\r\n", 3);
//   pop.TransportFactory = peer.Factory();     // every Open gets a session on `peer`
//   pop.Server = "127.0.0.1:110";              // not dialled: no lookup, no connection
//   ... drive the client ...
//   peer.Sent();                               // "USER ...\r\nPASS ...\r\n..."
//
// When the bytes run out the peer does what `AtEnd` says: stall (say nothing more), close the
// connection, or reset it (ECONNRESET). While a peer lives it installs a virtual clock (restored
// by the destructor): time moves only when the client waits on a stalled peer, by exactly the
// wait asked for, and by `pumpStep` at every Pump(). A time-out thus costs no real time. With
// AtEnd::Close give a pumpStep (a second or so): the session's wait on a closed peer sleeps
// in real 50 ms slices until the clock has moved past its deadline.
//
// Several Opens (one session after another) read on from where the last one stopped.
//
// A server answers each command, never ahead of it. ReleasePerFlight(separator) makes the peer
// do so: the bytes are split at `separator` into reply chunks; the first is handed out when a
// connection opens, each next one when the client reads after it has sent something. Bytes the
// client has not asked for thus only come where a chunk holds more than one reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "net/agsocket.h"
#include "util/clock.h"
#include "util/pump.h"

namespace zp::test {

class ScriptedPeer {
  public:
    enum class AtEnd { Stall, Close, Reset };

    explicit ScriptedPeer(std::string serverBytes, std::size_t chunk = 4096,
                          AtEnd atEnd = AtEnd::Stall,
                          std::chrono::milliseconds pumpStep = std::chrono::milliseconds(0));
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // After the bytes, send `pattern` over and over without end (an endless reply or message).
    void RepeatAtEnd(std::string pattern) { repeat_ = std::move(pattern); }
    // One chunk of the bytes (split at `separator`, which is dropped) per connection and per
    // flight of the client's bytes; see above. Call before the client connects.
    void ReleasePerFlight(char separator);

    // A factory for TagSocket::TransportFactory; the transports it makes share this peer.
    std::function<std::unique_ptr<TTransport>()> Factory();

    // Everything the client sent, over all sessions.
    const std::string& Sent() const { return sent_; }
    // Sessions opened so far.
    int Sessions() const { return sessions_; }
    // Server bytes not handed out yet (without an endless repetition).
    std::size_t Left() const;
    // Server bytes handed out so far.
    std::size_t Delivered() const { return delivered_; }
    // Virtual time passed since construction.
    std::chrono::milliseconds Elapsed() const { return elapsed_; }

  private:
    friend class ScriptedTransport;
    // Bytes released and not read yet.
    std::size_t Ready() const { return bytes_.size() - pos_; }
    // Releases the next held chunk when the client has opened or sent since the last one.
    void Release();
    std::string bytes_;
    std::size_t pos_ = 0;
    std::deque<std::string> held_;  // chunks not released yet (ReleasePerFlight)
    bool flight_ = false;           // the client has connected or sent since the last release
    std::string repeat_;
    std::size_t delivered_ = 0;
    std::size_t chunk_;
    AtEnd atEnd_;
    std::chrono::milliseconds pumpStep_;
    std::string sent_;
    int sessions_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::milliseconds elapsed_{0};
    ClockHook oldClock_;
    PumpHook oldPump_;
};

}  // namespace zp::test
