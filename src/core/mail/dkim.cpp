/*
 * Builds the DKIM-Signature field of a message and loads, makes, stores and uses the keys that
 * sign it. TDkimSigner::Data gathers bytes until the empty line after the header, then passes the
 * rest to a TRelaxedBody whose sink feeds a SHA-256 hash, so the body is hashed as it arrives.
 * Finish closes that hash, splits the kept header block into fields, writes the signature field up
 * to an empty b= and has DkimSignatureValue hash and sign the result. One signer can serve several
 * messages in turn if Begin comes before the next one. Failures to read a key, accept settings or
 * sign are thrown as EDkimError.
 */
#include "mail/dkim.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "mail/mscoding.h"

namespace zp {

namespace {

// The key is held as void so that the header needs no OpenSSL types. The pointer is borrowed: the
// shared_ptr still owns it.
EVP_PKEY* Pkey(const std::shared_ptr<void>& key) {
    return static_cast<EVP_PKEY*>(key.get());
}

// The reason OpenSSL gave for the last failure, or `fallback`.
std::string OpenSslReason(const char* fallback) {
    // ERR_get_error takes the oldest entry off the queue, so the loop both finds the newest one
    // and leaves the queue empty.
    unsigned long code = ERR_get_error();
    unsigned long last = code;
    while (code != 0) {
        last = code;
        code = ERR_get_error();
    }
    if (last == 0) return fallback;
    // A code without a registered text gives null here.
    const char* reason = ERR_reason_error_string(last);
    return reason ? reason : fallback;
}

// Takes over the key. Because the shared_ptr exists before the TDkimKey constructor runs, a key
// which that constructor refuses is still freed.
std::shared_ptr<void> Own(EVP_PKEY* key) {
    return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// No key of ours is encrypted: refuse to ask for a passphrase.
extern "C" int NoPassphrase(char*, int, int, void*) {
    // Without a callback OpenSSL would prompt on the terminal and could block the program.
    return 0;
}

bool Wsp(char c) {
    return c == ' ' || c == '\t';
}

// ASCII only, so the result does not depend on the locale as tolower's does.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lower-case name is the key under which fields are counted and looked up, so "Subject :" and
// "subject:" fall together.
std::string LowerName(std::string_view field) {
    std::size_t colon = field.find(':');
    // Without a colon, find gives npos and the whole field is taken as the name.
    std::string_view name = field.substr(0, colon);
    while (!name.empty() && Wsp(name.back())) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) c = Lower(c);
    return out;
}

// A DNS name of labels of 1 to 63 letters, digits and hyphens joined by dots.
bool PlainDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // Refuses a leading dot and two dots in a row, as in "a..b".
            if (label == 0) return false;
            label = 0;
            continue;
        }
        // The domain and selector are put into the signature field as they stand, so this set also
        // keeps semicolons, blanks and line breaks out of its tags.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-'))
            return false;
        if (++label > 63) return false;
    }
    // A name that ends with a dot, such as "example.com.", leaves an empty label and is refused.
    return label > 0;
}

}  // namespace

// ---- keys ----------------------------------------------------------------------------------

TDkimKey::TDkimKey(std::shared_ptr<void> key) : key_(std::move(key)) {
    EVP_PKEY* k = Pkey(key_);
    const int id = EVP_PKEY_get_base_id(k);
    if (id == EVP_PKEY_RSA) {
        type_ = TDkimKeyType::Rsa;
    } else if (id == EVP_PKEY_ED25519) {
        type_ = TDkimKeyType::Ed25519;
    } else {
        throw EDkimError("the key is neither RSA nor Ed25519");
    }
    // An Ed25519 key has one fixed size, so the minimum applies to RSA alone.
    bits_ = EVP_PKEY_get_bits(k);
    if (type_ == TDkimKeyType::Rsa && bits_ < kMinRsaBits)
        throw EDkimError("the RSA key has " + std::to_string(bits_) +
                         " bits; DKIM needs at least " + std::to_string(kMinRsaBits));
}

TDkimKey TDkimKey::FromPem(std::string_view pem) {
    // The word stands in both encrypted forms: the PKCS#8 header line and the Proc-Type line of
    // the older format.
    if (pem.find("ENCRYPTED") != std::string_view::npos)
        throw EDkimError("the key is encrypted with a passphrase; give it unencrypted");
    // Entries left by earlier calls on this thread would otherwise be reported as the reason for a
    // failure here.
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw EDkimError("out of memory");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
    // The BIO reads from the caller's memory and is freed before the throw below, so neither path
    // leaks it.
    BIO_free(bio);
    if (!key)
        throw EDkimError("no private key in PEM form could be read (" +
                         OpenSslReason("unreadable") + ")");
    return TDkimKey(Own(key));
}

void TDkimKey::SaveNewFile(const std::string& path) const {
    // The text is made before the file, so a missing or unwritable key throws without leaving an
    // empty file behind.
    const std::string pem = PrivatePem();
    // O_EXCL joins the test for an existing file and its creation in one step, and mode 0600
    // applies from the first moment, so the key is at no time open to other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EDkimError("The DKIM key " + path + " cannot be made: " + std::strerror(errno) +
                         (errno == EEXIST ? " (a key file is never replaced)" : ""));
    bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask
    // write may take fewer bytes than offered, so each round goes on from what was accepted. An
    // interrupted call is repeated without moving on.
    for (std::size_t at = 0; ok && at < pem.size();) {
        const ssize_t n = ::write(fd, pem.data() + at, pem.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    // Kept now because close and unlink may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    // The file removed is the one made above: with O_EXCL, an existing file has already led to the
    // throw.
    if (!ok) {
        ::unlink(path.c_str());
        throw EDkimError("The DKIM key " + path + " cannot be written: " + std::strerror(err));
    }
}

TDkimKey TDkimKey::FromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EDkimError("The DKIM key " + path + " cannot be read: " + std::strerror(errno));
    std::string pem;
    char buf[4096];
    // The last read comes up short and fails, but gcount still tells how much arrived: 5000 bytes
    // come as 4096 and then 904.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        pem.append(buf, static_cast<std::size_t>(in.gcount()));
        // The limit of 1 MiB is tested after each block, so an endless source such as a device is
        // given up early. It also keeps the size within the int that FromPem passes on.
        if (pem.size() > (1 << 20)) throw EDkimError("The DKIM key " + path + " is not a key file");
    }
    try {
        return FromPem(pem);
    } catch (const EDkimError& e) {
        throw EDkimError("The DKIM key " + path + " cannot be used: " + e.what());
    }
}

TDkimKey TDkimKey::Generate(TDkimKeyType type, int rsaBits) {
    // The constructor would refuse a short key too, but only after the work of generating it. For
    // Ed25519 rsaBits is ignored.
    if (type == TDkimKeyType::Rsa && rsaBits < kMinRsaBits)
        throw EDkimError("an RSA key for DKIM needs at least " + std::to_string(kMinRsaBits) +
                         " bits");
    ERR_clear_error();
    EVP_PKEY* key = type == TDkimKeyType::Rsa
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits))
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) throw EDkimError("the key could not be made (" + OpenSslReason("keygen") + ")");
    return TDkimKey(Own(key));
}

const char* TDkimKey::Algorithm() const {
    // Does not look at Valid(): an object without a key answers "rsa-sha256", as type_ starts out
    // as Rsa.
    return type_ == TDkimKeyType::Rsa ? "rsa-sha256" : "ed25519-sha256";
}

std::string TDkimKey::PrivatePem() const {
    if (!Valid()) throw EDkimError("no key");
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) throw EDkimError("out of memory");
    std::string out;
    // The null cipher means the key is written unencrypted, the form FromPem accepts.
    if (PEM_write_bio_PKCS8PrivateKey(bio, Pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) ==
        1) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text must be copied before BIO_free.
        long size = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    // A failed write leaves out empty, so the error is raised here, after the BIO is freed.
    if (out.empty()) throw EDkimError("the key could not be written");
    return out;
}

std::string TDkimKey::PublicKeyData() const {
    if (!Valid()) throw EDkimError("no key");
    std::string raw;
    if (type_ == TDkimKeyType::Ed25519) {
        // Goes in as the room available and comes back as the length written.
        std::size_t size = 32;
        raw.resize(size);
        if (EVP_PKEY_get_raw_public_key(Pkey(key_), reinterpret_cast<unsigned char*>(raw.data()),
                                        &size) != 1)
            throw EDkimError("the public key could not be read");
        raw.resize(size);
    } else {
        unsigned char* der = nullptr;
        // With a null pointer i2d_PUBKEY allocates the buffer itself, and it has to be released
        // with OPENSSL_free.
        const int size = i2d_PUBKEY(Pkey(key_), &der);
        if (size <= 0) throw EDkimError("the public key could not be read");
        raw.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
    }
    return EncodeBase64(raw);
}

std::string TDkimKey::DnsRecord() const {
    // k= names the key type without the hash, unlike Algorithm(). Without a key, PublicKeyData
    // throws.
    return std::string("v=DKIM1; k=") + (type_ == TDkimKeyType::Rsa ? "rsa" : "ed25519") +
           "; p=" + PublicKeyData();
}

bool TDkimKey::MatchesPublicKey(std::string_view base64) const {
    if (!Valid()) return false;
    // Blanks and line breaks are dropped first, so a value copied in folded lines still compares
    // equal.
    std::string clean;
    for (char c : base64)
        if (!Wsp(c) && c != '\r' && c != '\n') clean += c;
    std::string raw;
    try {
        raw = DecodeBase64(clean);
    } catch (const Exception&) {
        return false;
    }
    // An empty p= marks a revoked key in DKIM; a value that decodes to nothing matches no key.
    if (raw.empty()) return false;
    // Encoding the decoded bytes again puts both sides into the same Base64 form before they are
    // compared.
    if (type_ == TDkimKeyType::Ed25519) return EncodeBase64(raw) == PublicKeyData();
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    EVP_PKEY* other = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw.size()));
    if (!other) {
        // The d2i functions take the pointer by address and can move it, so the second attempt, as
        // a bare RSAPublicKey, sets it to the start again.
        p = reinterpret_cast<const unsigned char*>(raw.data());
        other = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(raw.size()));
    }
    // Trying two formats can leave errors queued even when the second one succeeds.
    ERR_clear_error();
    if (!other) return false;
    // EVP_PKEY_eq answers with negative numbers for keys of different types or an unsupported
    // comparison, so the result is compared with 1 and not used as a truth value.
    const bool same = EVP_PKEY_eq(Pkey(key_), other) == 1;
    EVP_PKEY_free(other);
    return same;
}

// Both branches call OpenSSL twice: once with a null buffer to learn the room needed, then to
// sign. An error skips the remaining steps, and the context is freed before the throw.
std::string TDkimKey::SignHash(std::string_view sha256) const {
    if (!Valid()) throw EDkimError("no key");
    ERR_clear_error();
    const auto* digest = reinterpret_cast<const unsigned char*>(sha256.data());
    std::string sig;
    std::size_t size = 0;
    bool ok = false;
    if (type_ == TDkimKeyType::Rsa) {
        // RSASSA-PKCS1-v1_5 over the DigestInfo of the SHA-256 hash (RFC 6376 3.3.1).
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Pkey(key_), nullptr);
        // Naming the digest makes OpenSSL wrap the hash in its DigestInfo; otherwise the bare
        // bytes would be padded and verifiers would reject the signature.
        ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
             EVP_PKEY_sign(ctx, nullptr, &size, digest, sha256.size()) == 1;
        if (ok) {
            sig.resize(size);
            ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, digest,
                               sha256.size()) == 1;
        }
        EVP_PKEY_CTX_free(ctx);
    } else {
        // PureEdDSA over the 32 hash bytes (RFC 8463 3).
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument must be null because Ed25519 does its own hashing, and it signs in
        // one call, without separate updates.
        ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, Pkey(key_)) == 1 &&
             EVP_DigestSign(ctx, nullptr, &size, digest, sha256.size()) == 1;
        if (ok) {
            sig.resize(size);
            ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, digest,
                                sha256.size()) == 1;
        }
        EVP_MD_CTX_free(ctx);
    }
    if (!ok) throw EDkimError("signing failed (" + OpenSslReason("sign") + ")");
    // The first call may report an upper bound, so the string is cut to the length really written.
    sig.resize(size);
    return sig;
}

// ---- SHA-256 -------------------------------------------------------------------------------

TSha256::TSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw EDkimError("SHA-256 is not available");
}

TSha256::~TSha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void TSha256::Update(std::string_view bytes) {
    // An empty view may carry a null pointer, and leaving it out does not change the hash.
    if (!bytes.empty())
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string TSha256::Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, out, &size);
    // Begin relies on this restart when it calls Final just to discard what an earlier message
    // left.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), size);
}

// ---- canonicalization ----------------------------------------------------------------------

std::string RelaxedHeader(std::string_view field) {
    // RFC 6376 3.4.2: lower-case name; unfold; runs of WSP to one SP; no WSP at the end of the
    // value nor around the colon.
    const std::size_t colon = field.find(':');
    std::string out = LowerName(field);
    out += ':';
    if (colon != std::string_view::npos) {
        // A blank is written only once a further character follows, and not before the first one.
        // "Subject :  Hi\r\n\t there " becomes "subject:Hi there" and CR LF.
        bool space = false, started = false;
        for (char c : field.substr(colon + 1)) {
            if (c == '\r' || c == '\n') continue;
            if (Wsp(c)) {
                space = true;
                continue;
            }
            if (space && started) out += ' ';
            space = false;
            started = true;
            out += c;
        }
    }
    out += "\r\n";
    return out;
}

// Expects a line that is not empty, for that is what proves the blank lines held back lie inside
// the body.
void TRelaxedBody::Emit(std::string_view bytes) {
    if (blankLines_ > 0) {
        // Empty lines inside the body stay; only those at its end are dropped.
        std::string blanks;
        blanks.reserve(blankLines_ * 2);
        // Counts down to zero, so the held lines go out once.
        for (; blankLines_ > 0; --blankLines_) blanks += "\r\n";
        out_(blanks);
    }
    out_(bytes);
}

void TRelaxedBody::Line(std::string_view content) {
    // The stuffed dot goes first, because what remains decides whether the line is blank: ".."
    // stands for ".".
    if (dotStuffed_ && !content.empty() && content.front() == '.') content.remove_prefix(1);
    // RFC 6376 3.4.4: runs of WSP become one SP, WSP at the end of the line goes.
    scratch_.clear();
    // A blank is held until a character follows it, so those at the end vanish while those at the
    // start leave one: "  a \t b  " gives " a b".
    bool space = false;
    for (char c : content) {
        if (Wsp(c)) {
            space = true;
            continue;
        }
        if (space) scratch_ += ' ';
        space = false;
        scratch_ += c;
    }
    // A line of nothing but WSP counts as empty too. It is held back until a later line shows that
    // the body goes on.
    if (scratch_.empty()) {
        ++blankLines_;
        return;
    }
    scratch_ += "\r\n";
    Emit(scratch_);
}

// Pieces may be cut anywhere, even between CR and LF. A line ends at CR LF alone; a bare LF stays
// part of its line. After this call partial_ holds the unfinished rest.
void TRelaxedBody::Feed(std::string_view data) {
    while (!partial_.empty() && !data.empty()) {
        // Complete the line begun in an earlier piece.
        const void* nl = std::memchr(data.data(), '\n', data.size());
        const std::size_t take =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1
               : data.size();
        partial_.append(data.substr(0, take));
        data.remove_prefix(take);
        // With "ab\r" kept and "\ncd" arriving, the first round takes one byte and completes "ab";
        // "cd" is left for the code below.
        if (nl && partial_.size() >= 2 && partial_[partial_.size() - 2] == '\r') {
            std::string line;
            line.swap(partial_);
            Line(std::string_view(line).substr(0, line.size() - 2));
        }
    }
    if (data.empty()) return;

    // Whole lines: a run of lines that canonicalization leaves as they stand (not empty, no
    // WSP, no stuffed dot) goes out in one piece; Base64 content is made of nothing else.
    const char* base = data.data();
    const std::size_t size = data.size();
    auto next = [&](char c, std::size_t from) {
        const void* p = std::memchr(base + from, c, size - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : size;
    };
    // Both positions are remembered across lines and searched again only after being passed, so
    // text with few blanks is not scanned anew for each line.
    std::size_t nextSpace = next(' ', 0), nextTab = next('\t', 0);
    // run is where the bytes not yet sent begin, pos where the current line begins.
    std::size_t run = 0, pos = 0;
    for (;;) {
        std::size_t lf = next('\n', pos);
        while (lf < size && (lf == pos || base[lf - 1] != '\r')) lf = next('\n', lf + 1);
        if (lf == size) break;
        const std::size_t end = lf - 1;  // the CR
        if (nextSpace < pos) nextSpace = next(' ', pos);
        if (nextTab < pos) nextTab = next('\t', pos);
        // Lines held back must go out first, so while blankLines_ is not zero the next line takes
        // the slower way through Line and Emit.
        const bool asItStands = end > pos && nextSpace >= end && nextTab >= end &&
                                !(dotStuffed_ && base[pos] == '.') && blankLines_ == 0;
        if (!asItStands) {
            // The waiting run goes out before the changed line, or the hash would see them out of
            // order. In "ab\r\nc d\r\nef\r\n" the space at 5 stops the run: bytes 0 to 3 go out,
            // then "c d" through Line, then run restarts at 9.
            if (run < pos) out_(data.substr(run, pos - run));
            Line(data.substr(pos, end - pos));
            run = lf + 1;
        }
        pos = lf + 1;
    }
    if (run < pos) out_(data.substr(run, pos - run));
    // The copy is needed because the caller's bytes may be gone by the next call.
    partial_.assign(data.substr(pos));
}

void TRelaxedBody::Finish() {
    if (!partial_.empty()) {
        // A last line without its CR LF gets one (unless nothing but WSP is left of it).
        std::string line;
        line.swap(partial_);
        Line(line);
    }
    // Setting the count to zero is what drops the empty lines at the end of the body.
    blankLines_ = 0;
}

std::string RelaxedBody(std::string_view body) {
    std::string out;
    TRelaxedBody canon([&out](std::string_view b) { out += b; });
    canon.Feed(body);
    canon.Finish();
    return out;
}

// Continuation lines keep their CR LF and blanks here; RelaxedHeader unfolds them later.
std::vector<std::string> SplitHeaderFields(std::string_view block) {
    std::vector<std::string> fields;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        if (line.empty()) break;  // the end of the header block
        // A line that begins with a blank but has no field before it starts a field of its own.
        if (Wsp(line.front()) && !fields.empty()) {
            fields.back() += "\r\n";
            fields.back() += line;
        } else {
            fields.emplace_back(line);
        }
    }
    return fields;
}

// The result follows the order of names, not that of the message, since a verifier hashes the
// fields in the order of h=.
std::string RelaxedSignedHeaders(const std::vector<std::string>& fields,
                                 const std::vector<std::string>& names) {
    // RFC 6376 5.4.2: a name listed again selects the next field of that name from the bottom.
    std::map<std::string, std::vector<std::size_t>> byName;
    for (std::size_t i = 0; i < fields.size(); ++i) byName[LowerName(fields[i])].push_back(i);
    std::map<std::string, std::size_t> used;
    std::string out;
    for (const auto& name : names) {
        std::string key = name;
        for (char& c : key) c = Lower(c);
        auto it = byName.find(key);
        std::size_t& n = used[key];
        // A name without a field left adds nothing to the hash but still stands in h=, so a field
        // of that name added later breaks the signature.
        if (it == byName.end() || n >= it->second.size()) continue;
        // With "from" at indexes 0 and 4, the first "from" in names takes 4, the second 0 and a
        // third nothing.
        out += RelaxedHeader(fields[it->second[it->second.size() - 1 - n]]);
        ++n;
    }
    return out;
}

std::string DkimSignatureValue(const TDkimKey& key, std::string_view signedHeaders,
                               std::string_view fieldWithoutB) {
    // RFC 6376 3.7: the signed fields, then the signature field with b= empty and no final
    // CR LF.
    std::string own = RelaxedHeader(fieldWithoutB);
    // RelaxedHeader ends its result with CR LF, so there are two characters to cut.
    own.resize(own.size() - 2);
    TSha256 hash;
    hash.Update(signedHeaders);
    hash.Update(own);
    return EncodeBase64(key.SignHash(hash.Final()));
}

std::string DkimKeyFileWarning(const std::string& path) {
    struct stat st {};
    // Mode 0640 has the group's read bit set and gives the warning; 0600 has neither bit and gives
    // none.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
    return "Warning: the DKIM key " + path +
           " can be read by other users of this computer, who could sign mail as you; "
           "make it readable by you alone (chmod 600)";
}

// ---- the signer ----------------------------------------------------------------------------

void TDkimSigning::Check() const {
    if (!Key.Valid()) throw EDkimError("no DKIM key was given");
    if (!PlainDnsName(Domain))
        throw EDkimError("the DKIM signing domain \"" + Domain + "\" is not a domain name");
    if (!PlainDnsName(Selector))
        throw EDkimError("the DKIM selector \"" + Selector + "\" is not a DNS name");
}

TDkimSigner::TDkimSigner(const TDkimSigning& signing, bool dotStuffed)
    : signing_(signing),
      dotStuffed_(dotStuffed),
      body_([this](std::string_view b) { bodyHash256_.Update(b); }, dotStuffed) {
    // Bad settings are refused before a message byte is taken. signing_ is a reference, so changes
    // made to the settings afterwards are not checked here.
    signing_.Check();
}

// Puts back the state a new signer has, so a message broken off before Finish leaves no trace in
// the next.
void TDkimSigner::Begin() {
    inBody_ = false;
    header_.clear();
    bodyHash256_.Final();  // starts over
    // A fresh canonicalizer also drops a partial line and blank lines held back. Its sink captures
    // this, which ties it to the signer's address.
    body_ = TRelaxedBody([this](std::string_view b) { bodyHash256_.Update(b); }, dotStuffed_);
    bodyHash_.clear();
    signedFields_.clear();
}

void TDkimSigner::Data(std::string_view bytes) {
    if (inBody_) {
        body_.Feed(bytes);
        return;
    }
    // The empty line may be split between calls, with up to three of its four bytes already
    // stored. If 10 bytes end in "\r\n\r" and "\n" arrives, the search from 7 finds it.
    const std::size_t from = header_.size() < 3 ? 0 : header_.size() - 3;
    header_.append(bytes);
    std::size_t end;
    std::size_t bodyAt;
    // A message without header fields begins with the empty line itself, which the search for two
    // line ends in a row would miss.
    if (header_.starts_with("\r\n")) {
        end = 0;
        bodyAt = 2;
    } else if ((end = header_.find("\r\n\r\n", from)) != std::string::npos) {
        end += 2;  // the last field keeps its line end
        bodyAt = end + 2;
    } else {
        return;
    }
    inBody_ = true;
    // What follows the empty line in this piece is already body and must be fed before the resize
    // cuts it off.
    body_.Feed(std::string_view(header_).substr(bodyAt));
    header_.resize(end);
}

std::string TDkimSigner::Finish() {
    // Has to come before Final, since a last line without CR LF reaches the hash only now.
    body_.Finish();
    bodyHash_ = EncodeBase64(bodyHash256_.Final());

    std::string block = header_;
    if (dotStuffed_) {
        // Header lines never should begin with ".", but read them as the body's are.
        std::string plain;
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Only a dot at the start of a line is dropped, so "..X" becomes ".X".
            const bool lineStart = i == 0 || block[i - 1] == '\n';
            if (!(lineStart && block[i] == '.')) plain += block[i];
        }
        block.swap(plain);
    }
    const std::vector<std::string> fields = SplitHeaderFields(block);
    std::map<std::string, int> count;
    // Looking up a name that does not occur gives 0, which the lines below rely on.
    for (const auto& f : fields) ++count[LowerName(f)];
    signedFields_.clear();
    auto sign = [this](const char* name, int times) {
        for (int i = 0; i < times; ++i) signedFields_.emplace_back(name);
    };
    sign("from", count["from"] + 1);  // one more than there are: no From can be added
    for (const char* name : {"to", "cc", "subject", "date", "message-id", "mime-version",
                             "content-type", "content-transfer-encoding"})
        sign(name, std::max(count[name], 1));
    for (const char* name : {"reply-to", "in-reply-to", "references"}) sign(name, count[name]);

    const std::time_t now = signing_.Clock ? signing_.Clock() : std::time(nullptr);
    std::string field = std::string("DKIM-Signature: v=1; a=") + signing_.Key.Algorithm() +
                        "; c=relaxed/relaxed;\r\n d=" + signing_.Domain +
                        "; s=" + signing_.Selector +
                        "; t=" + std::to_string(static_cast<long long>(now)) + ";\r\n h=";
    // The names folded before a name where the line would pass 76 characters.
    std::size_t lineStart = field.rfind('\n') + 1;
    for (std::size_t i = 0; i < signedFields_.size(); ++i) {
        const std::string& name = signedFields_[i];
        if (i > 0) {
            field += ':';
            // The extra 1 is for the colon or semicolon after the name. With one From and no reply
            // fields the line is 69 long after "content-type:"; "content-transfer-encoding" would
            // make it 95, so it starts a new line.
            if (field.size() - lineStart + name.size() + 1 > 76) {
                field += "\r\n ";
                // Points at the leading space, so that it counts towards the 76 as well.
                lineStart = field.size() - 1;
            }
        }
        field += name;
    }
    field += ";\r\n bh=" + bodyHash_ + ";\r\n b=";
    // The field must be final up to "b=" here, its folds included, because they are part of what
    // is hashed.
    const std::string b =
        DkimSignatureValue(signing_.Key, RelaxedSignedHeaders(fields, signedFields_), field);
    // The value folded into lines of at most 76 characters.
    constexpr std::size_t kFirst = 73, kRest = 75;
    // The first piece follows " b=" and the others one space, so full lines are 3 + 73 or 1 + 75
    // long. A value of 88 characters splits into 73 and 15. Folding after signing does no harm, as
    // a verifier empties b= before hashing.
    field += b.substr(0, kFirst);
    for (std::size_t at = kFirst; at < b.size(); at += kRest)
        field += "\r\n " + b.substr(at, kRest);
    return field;
}

}  // namespace zp
