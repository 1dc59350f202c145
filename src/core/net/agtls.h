// TLS over a session's transport (OpenSSL 3).
//
// TTlsTransport wraps the transport a session already has (the TCP socket, or a test's scripted
// peer) and is itself a TTransport: the session's waits, time-outs, Cancel, pump, progress and
// line reader run over it unchanged. Nothing here blocks: the TLS records go through a BIO whose
// reads and writes are the inner transport's non-blocking Receive and Send, and an operation that
// needs the other direction first (SSL_ERROR_WANT_READ while writing, WANT_WRITE while reading)
// makes Wait() wait for that direction of the inner transport.
//
// Certificates are checked against the system's CA store (or TTlsOptions::CAFile) and the host
// name (SSL_set1_host, or the address for a dotted IPv4 server). The handshake itself never
// stops on a certificate: the result is judged afterwards, so that the caller can show the
// certificate's SHA-256 fingerprint, accept a pinned one, or go on unauthenticated where its
// policy allows (opportunistic SMTP between exchangers).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/agsocket.h"

namespace zp {

// "AB:CD:..." from a pin as typed ("abcd...", "ab:cd:..."); empty when it is not 32 bytes of hex.
std::string NormalizeFingerprint(const std::string& pin);

class TTlsTransport : public TTransport {
  public:
    enum class Step { Done, Again, Failed };

    // Fails (Failed from the first Handshake, with the reason) when the context cannot be made.
    TTlsTransport(std::unique_ptr<TTransport> inner, const TTlsOptions& options);
    ~TTlsTransport() override;

    // One step of the client handshake. Again: call WaitHandshake, then Handshake again.
    // Failed: Error() says why (a protocol failure, or a certificate that does not verify
    // while Verify is set and it is not the pinned one).
    Step Handshake();
    // Waits at most `timeout` for what the handshake needs next from the inner transport.
    void WaitHandshake(std::chrono::milliseconds timeout);
    // The failure text of the last failed step ("" when none).
    const std::string& Error() const { return error_; }
    // True when the failure was the certificate, not the handshake.
    bool CertificateRefused() const { return cert_refused_; }
    const TTlsSession& Session() const { return session_; }

    int Create() override { return inner_->Create(); }
    int CreateFor(bool ipv6) override { return inner_->CreateFor(ipv6); }
    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        return inner_->StartConnect(address, port);
    }
    int StartConnectTo(const std::string& address, std::uint16_t port) override {
        return inner_->StartConnectTo(address, port);
    }
    int ConnectResult() override { return inner_->ConnectResult(); }
    std::string LocalAddress() override { return inner_->LocalAddress(); }
    int Wait(int events, std::chrono::milliseconds timeout) override;
    // Bytes sent, or -EAGAIN (try again with the same bytes), or -errno; -EPROTO for a TLS
    // failure (Error() then says which).
    long Send(const char* data, std::size_t size) override;
    // Bytes received, 0 when the peer has closed, -EAGAIN, -errno, or -EPROTO (see Send).
    long Receive(char* data, std::size_t size) override;
    // The records of Send go to the inner transport in writes of up to kWriteBatch bytes
    // rather than one write per record: a receiver then wakes once per batch, not per 16 KB.
    // What the inner transport did not take yet goes out here (and in the next Send or Wait).
    long Flush() override;
    static constexpr std::size_t kWriteBatch = 256 * 1024;
    // Sends a close_notify if it goes at once, then closes the inner transport.
    void Close() override;

  private:
    friend struct TlsBio;
    // The result of an SSL call as a transport result; sets the wanted direction of `want`.
    long Result(int ret, int& want);
    // Writes pending_ to the inner transport: 0 when all of it went, -EAGAIN, or -errno.
    long FlushPending();

    std::unique_ptr<TTransport> inner_;
    TTlsOptions options_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int inner_errno_ = 0;  // errno of the inner transport's last failed call
    int handshake_want_ = kReadable;
    int read_want_ = kReadable;   // what the last SSL_read waits for
    int write_want_ = kWritable;  // what the last SSL_write waits for
    bool read_starved_ = false;   // the last SSL_read found no whole record
    bool batching_ = false;       // inside Send's SSL_write: records collect in pending_
    std::string pending_;         // encrypted records not yet taken by the inner transport
    std::size_t pending_at_ = 0;  // the first byte of pending_ not yet taken
    std::string error_;
    bool cert_refused_ = false;
    TTlsSession session_;
};

}  // namespace zp
