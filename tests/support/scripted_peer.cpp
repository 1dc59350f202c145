/*
 * Stands in for a network connection: each transport from Factory() reads from and writes to the
 * one ScriptedPeer, which holds the reply bytes, the record of sent bytes and the virtual time.
 * Connecting or sending sets flight_, and the next readable wait or receive uses it up to release
 * one held chunk into bytes_. Clock and pump hooks are in place from the peer's constructor to its
 * destructor.
 */
#include "scripted_peer.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace zp::test {

// Keeps only its closed flag; the read position lives in the peer, so a later session reads on
// from there. The peer must outlive its transports.
class ScriptedTransport : public TTransport {
  public:
    explicit ScriptedTransport(ScriptedPeer& peer) : peer_(peer) {}

    int Create() override { return 0; }
    int StartConnect(std::uint32_t, std::uint16_t) override {
        ++peer_.sessions_;
        peer_.flight_ = true;  // a new connection gets its greeting
        return 0;
    }
    int ConnectResult() override { return 0; }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        // Writing is never held up, so a wait that includes kWritable returns at once and no
        // virtual time passes.
        int ready = events & kWritable;
        if (events & kReadable) peer_.Release();
        // Held chunks wait for the client's next command; only then does the end come.
        if ((events & kReadable) &&
            (peer_.Ready() > 0 ||
             (peer_.held_.empty() && peer_.atEnd_ != ScriptedPeer::AtEnd::Stall)))
            ready |= kReadable;
        // Nothing to do: the wait passes in virtual time (at least a millisecond, so that a
        // wait whose slice has shrunk to zero still reaches its deadline).
        if (ready == 0) peer_.elapsed_ += std::max(timeout, std::chrono::milliseconds(1));
        return ready;
    }
    long Send(const char* data, std::size_t size) override {
        if (closed_) return -EPIPE;
        peer_.sent_.append(data, size);
        if (size > 0) peer_.flight_ = true;
        return static_cast<long>(size);
    }
    long Receive(char* data, std::size_t size) override {
        peer_.Release();
        // Chunks still held mean the client has yet to send its next command, so this is "nothing
        // yet" and not the end of the script.
        if (peer_.Ready() == 0 && !peer_.held_.empty()) return -EAGAIN;
        if (peer_.Ready() == 0 && !peer_.repeat_.empty()) {
            // Endless: refill with the pattern.
            peer_.bytes_.clear();
            peer_.pos_ = 0;
            // Whole patterns are added: for a size of 10 and "abc" the buffer gets 12 bytes.
            while (peer_.bytes_.size() < std::min<std::size_t>(size, 65536))
                peer_.bytes_ += peer_.repeat_;
        }
        if (peer_.Ready() == 0) {
            switch (peer_.atEnd_) {
                case ScriptedPeer::AtEnd::Stall:
                    return -EAGAIN;
                case ScriptedPeer::AtEnd::Close:
                    return 0;
                case ScriptedPeer::AtEnd::Reset:
                    return -ECONNRESET;
            }
        }
        // With a size of 4096, a chunk of 3 and 10 bytes ready, 3 are handed out.
        std::size_t n = std::min({size, peer_.chunk_, peer_.Ready()});
        std::copy_n(peer_.bytes_.data() + peer_.pos_, n, data);
        peer_.pos_ += n;
        peer_.delivered_ += n;
        return static_cast<long>(n);
    }
    void Close() override { closed_ = true; }

  private:
    ScriptedPeer& peer_;
    bool closed_ = false;
};

// A chunk of 0 is raised to 1, since a receive of 0 bytes would look like a close. The hooks
// capture this peer, so peers whose lives overlap must end in reverse order for the right hooks to
// come back.
ScriptedPeer::ScriptedPeer(std::string serverBytes, std::size_t chunk, AtEnd atEnd,
                           std::chrono::milliseconds pumpStep)
    : bytes_(std::move(serverBytes)),
      chunk_(std::max<std::size_t>(chunk, 1)),
      atEnd_(atEnd),
      pumpStep_(pumpStep),
      start_(std::chrono::steady_clock::now()) {
    oldClock_ = SetClockHook([this] { return start_ + elapsed_; });
    oldPump_ = SetPumpHook([this] { elapsed_ += pumpStep_; });
}

ScriptedPeer::~ScriptedPeer() {
    SetClockHook(std::move(oldClock_));
    SetPumpHook(std::move(oldPump_));
}

std::size_t ScriptedPeer::Left() const {
    std::size_t n = Ready();
    for (const auto& chunk : held_) n += chunk.size();
    return n;
}

// Splitting "A|B" at '|' holds "A" and "B"; a separator at the very end adds an empty last chunk.
void ScriptedPeer::ReleasePerFlight(char separator) {
    std::string_view rest(bytes_);
    rest.remove_prefix(pos_);
    held_.clear();
    for (;;) {
        std::size_t at = rest.find(separator);
        held_.emplace_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    bytes_.clear();
    pos_ = 0;
    flight_ = sessions_ > 0;
}

// Several sends before a read count as one flight and release one chunk. Bytes already read are
// dropped first, so pos_ restarts at 0.
void ScriptedPeer::Release() {
    if (!flight_ || held_.empty()) return;
    bytes_.erase(0, pos_);
    pos_ = 0;
    bytes_ += held_.front();
    held_.pop_front();
    flight_ = false;
}

std::function<std::unique_ptr<TTransport>()> ScriptedPeer::Factory() {
    return [this] { return std::make_unique<ScriptedTransport>(*this); };
}

}  // namespace zp::test
