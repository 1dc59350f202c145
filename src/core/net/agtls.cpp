#include "net/agtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "net/hostlookup.h"

namespace zp {

namespace {

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One client context per trust store, made once: loading the system's CA bundle for every
// session would cost more than the handshake.
SSL_CTX* ClientContext(const std::string& caFile, std::string& error) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<SSL_CTX, CtxFree>> contexts;
    std::lock_guard lock(mutex);
    auto& slot = contexts[caFile];
    if (slot) return slot.get();
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = "TLS is not available";
        return nullptr;
    }
    // TLS 1.2 and 1.3 only (RFC 8996 retires the older ones).
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The mail protocols end their data with their own terminator and their session with
    // QUIT, so a close without close_notify cannot cut anything short unnoticed; many POP3
    // and SMTP servers close that way.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Writes may take part of the bytes (the session's send loop goes on from there), and a
    // retried write may come from another buffer holding the same bytes.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate is judged after the handshake (see TTlsTransport::Handshake).
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                            : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    if (ok != 1) {
        error = "Cannot read the trusted certificates" + (caFile.empty() ? "" : " in " + caFile);
        ERR_clear_error();
        return nullptr;
    }
    slot = std::move(ctx);
    return slot.get();
}

std::string Hex(const unsigned char* bytes, unsigned size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        if (i) out += ':';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The first queued OpenSSL error as text (the queue is emptied).
std::string SslErrorText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return {};
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "error " + std::to_string(e);
}

}  // namespace

std::string NormalizeFingerprint(const std::string& pin) {
    std::string hex;
    for (char c : pin) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (hex.size() != 64) return {};
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out.append(hex, i, 2);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The BIO over the inner transport

struct TlsBio {
    static TTlsTransport* Owner(BIO* b) { return static_cast<TTlsTransport*>(BIO_get_data(b)); }

    static int Write(BIO* b, const char* data, int size) {
        BIO_clear_retry_flags(b);
        TTlsTransport* t = Owner(b);
        if (t->batching_) {
            // Collect records; a full batch goes out first, and one the inner transport
            // cannot take yet makes SSL_write stop here (it keeps this record and retries).
            if (t->pending_.size() - t->pending_at_ >= TTlsTransport::kWriteBatch) {
                long r = t->FlushPending();
                if (r != 0 && r != -EAGAIN) {
                    t->inner_errno_ = static_cast<int>(-r);
                    return -1;
                }
                if (t->pending_.size() - t->pending_at_ >= TTlsTransport::kWriteBatch) {
                    BIO_set_retry_write(b);
                    return -1;
                }
            }
            t->pending_.append(data, static_cast<std::size_t>(size));
            return size;
        }
        long n = t->inner_->Send(data, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == -EAGAIN || n == 0) {
            BIO_set_retry_write(b);
            return -1;
        }
        t->inner_errno_ = static_cast<int>(-n);
        return -1;
    }

    static int Read(BIO* b, char* data, int size) {
        BIO_clear_retry_flags(b);
        TTlsTransport* t = Owner(b);
        long n = t->inner_->Receive(data, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return 0;  // the peer closed
        if (n == -EAGAIN) {
            BIO_set_retry_read(b);
            return -1;
        }
        t->inner_errno_ = static_cast<int>(-n);
        return -1;
    }

    static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

    static int Create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }

    static const BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zp session");
            BIO_meth_set_write(m, Write);
            BIO_meth_set_read(m, Read);
            BIO_meth_set_ctrl(m, Ctrl);
            BIO_meth_set_create(m, Create);
            return m;
        }();
        return method;
    }
};

struct TTlsTransport::Impl {
    SSL* ssl = nullptr;
    ~Impl() { SSL_free(ssl); }  // frees the BIO too
};

TTlsTransport::TTlsTransport(std::unique_ptr<TTransport> inner, const TTlsOptions& options)
    : inner_(std::move(inner)), options_(options), impl_(std::make_unique<Impl>()) {
    SSL_CTX* ctx = ClientContext(options_.CAFile, error_);
    if (!ctx) return;
    SSL* ssl = SSL_new(ctx);
    BIO* bio = ssl ? BIO_new(TlsBio::Method()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        error_ = "TLS is not available";
        return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    impl_->ssl = ssl;
    SSL_set_connect_state(ssl);
    // Whole blocks from the socket rather than a record header and then its body.
    SSL_set_read_ahead(ssl, 1);
    // An exchanger's name from an MX record is absolute ("mx1.example.org."); certificates and
    // the server name indication carry names without the final dot (RFC 6066 section 3).
    std::string host = options_.HostName;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (IsDottedAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else if (!host.empty()) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
        // RFC 6125 6.4.3: a wildcard stands for one whole label.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
}

TTlsTransport::~TTlsTransport() {
    Close();
}

long TTlsTransport::Result(int ret, int& want) {
    int err = SSL_get_error(impl_->ssl, ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            want = kReadable;
            return -EAGAIN;
        case SSL_ERROR_WANT_WRITE:
            want = kWritable;
            return -EAGAIN;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return 0;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (inner_errno_) return -inner_errno_;
            return 0;  // end of the connection
        default:
            error_ = SslErrorText();
            if (error_.empty()) error_ = "TLS failure";
            return -EPROTO;
    }
}

TTlsTransport::Step TTlsTransport::Handshake() {
    if (!impl_->ssl) return Step::Failed;
    ERR_clear_error();
    inner_errno_ = 0;
    int ret = SSL_do_handshake(impl_->ssl);
    if (ret != 1) {
        long r = Result(ret, handshake_want_);
        if (r == -EAGAIN) return Step::Again;
        if (r == 0)
            error_ = "the server closed the connection";
        else if (r != -EPROTO)
            error_ = std::strerror(static_cast<int>(-r));
        error_ = "TLS handshake failed: " + error_;
        return Step::Failed;
    }
    SSL* ssl = impl_->ssl;
    session_.Version = SSL_get_version(ssl);
    session_.Cipher = SSL_get_cipher_name(ssl);
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        if (X509_digest(cert, EVP_sha256(), md, &size) == 1) session_.Fingerprint = Hex(md, size);
    }
    long verify = SSL_get_verify_result(ssl);
    if (!cert)
        session_.VerifyError = "no certificate";
    else if (verify != X509_V_OK)
        session_.VerifyError = X509_verify_cert_error_string(verify);
    const std::string pin = NormalizeFingerprint(options_.Pin);
    session_.Pinned = !pin.empty() && pin == session_.Fingerprint;
    if (options_.Verify && !session_.VerifyError.empty() && !session_.Pinned) {
        cert_refused_ = true;
        error_ = "The certificate of " +
                 (options_.HostName.empty() ? std::string("the server") : options_.HostName) +
                 " is not trusted: " + session_.VerifyError;
        if (!session_.Fingerprint.empty())
            error_ += " (SHA-256 fingerprint " + session_.Fingerprint + ")";
        return Step::Failed;
    }
    return Step::Done;
}

void TTlsTransport::WaitHandshake(std::chrono::milliseconds timeout) {
    inner_->Wait(handshake_want_, timeout);
}

long TTlsTransport::FlushPending() {
    while (pending_at_ < pending_.size()) {
        long n = inner_->Send(pending_.data() + pending_at_, pending_.size() - pending_at_);
        if (n > 0) {
            pending_at_ += static_cast<std::size_t>(n);
        } else if (n == 0 || n == -EAGAIN) {
            write_want_ = kWritable;
            return -EAGAIN;
        } else {
            return n;
        }
    }
    pending_.clear();
    pending_at_ = 0;
    return 0;
}

long TTlsTransport::Flush() {
    if (!impl_->ssl) return pending_.empty() ? 0 : -ENOTCONN;
    return FlushPending();
}

int TTlsTransport::Wait(int events, std::chrono::milliseconds timeout) {
    if (!impl_->ssl) return inner_->Wait(events, timeout);
    // Records kept back go out first; a read never waits on a reply to bytes not yet sent.
    if (pending_at_ < pending_.size()) {
        if (FlushPending() == -EAGAIN) {
            int ready = inner_->Wait(kWritable | ((events & kReadable) ? read_want_ : 0), timeout);
            if (ready & kWritable) FlushPending();
            int out = 0;
            if ((events & kReadable) && (ready & read_want_) && read_want_ != kWritable)
                out |= kReadable;
            if ((events & kWritable) && (ready & kWritable)) out |= kWritable;
            return out;
        }
    }
    // Decrypted bytes, or a whole record read ahead, are there without the socket.
    if ((events & kReadable) && !read_starved_ && SSL_has_pending(impl_->ssl)) return kReadable;
    int inner = 0;
    if (events & kReadable) inner |= read_want_;
    if (events & kWritable) inner |= write_want_;
    int ready = inner_->Wait(inner, timeout);
    int out = 0;
    if ((events & kReadable) && (ready & read_want_)) out |= kReadable;
    if ((events & kWritable) && (ready & write_want_)) out |= kWritable;
    return out;
}

long TTlsTransport::Send(const char* data, std::size_t size) {
    if (!impl_->ssl) return -ENOTCONN;
    if (size == 0) return 0;
    ERR_clear_error();
    inner_errno_ = 0;
    // Records kept back from the last call go first, so the stream stays in order.
    if (long f = FlushPending(); f != 0) return f;
    // SSL_write takes one record at a time (partial writes are on); go on while the batch
    // has room, so the records go out together.
    std::size_t total = 0;
    int ret = 1;
    batching_ = true;
    while (total < size) {
        std::size_t written = 0;
        ret = SSL_write_ex(impl_->ssl, data + total, size - total, &written);
        if (ret != 1) break;
        total += written;
    }
    batching_ = false;
    if (total > 0) {
        // A record that could not go yet is OpenSSL's to retry: the next call starts with the
        // same bytes (data + total).
        ERR_clear_error();
        write_want_ = kWritable;
        // Whatever the inner transport does not take now waits for Flush or the next Send.
        long f = FlushPending();
        if (f != 0 && f != -EAGAIN) return f;
        return static_cast<long>(total);
    }
    long r = Result(ret, write_want_);
    return r == 0 ? -EPIPE : r;
}

long TTlsTransport::Receive(char* data, std::size_t size) {
    if (!impl_->ssl) return -ENOTCONN;
    ERR_clear_error();
    inner_errno_ = 0;
    std::size_t got = 0;
    int ret = SSL_read_ex(impl_->ssl, data, size, &got);
    if (ret == 1) {
        read_want_ = kReadable;
        read_starved_ = false;
        return static_cast<long>(got);
    }
    long r = Result(ret, read_want_);
    read_starved_ = r == -EAGAIN;
    return r;
}

void TTlsTransport::Close() {
    if (impl_ && impl_->ssl) {
        // One try, without waiting: the connection ends either way.
        FlushPending();
        if (SSL_is_init_finished(impl_->ssl)) SSL_shutdown(impl_->ssl);
        ERR_clear_error();
        SSL_free(impl_->ssl);
        impl_->ssl = nullptr;
    }
    if (inner_) inner_->Close();
}

}  // namespace zp
