// DKIM signing (RFC 6376) with rsa-sha256 and ed25519-sha256 (RFC 8463), through OpenSSL 3's
// EVP interface.
//
// A signature is made in three steps anyone can check against the RFC:
//   1. the body, canonicalized "relaxed" (RFC 6376 3.4.4), is hashed with SHA-256 (bh=);
//   2. the signed header fields, canonicalized "relaxed" (3.4.2), are hashed in the order h=
//      names them, followed by the DKIM-Signature field itself with an empty b= and no final
//      line end (3.7);
//   3. that hash is signed: RSASSA-PKCS1-v1_5 over SHA-256 for RSA, PureEdDSA over the 32
//      hash bytes for Ed25519 (RFC 8463 3).
//
// TDkimSigner does this for one message as the encoder writes it (msencoder.h): the bytes pass
// through it once, in the encoder's counting pass, and Finish() gives the DKIM-Signature field
// the encoder then writes in front of the message. The signature carries the tags v a c d s t h
// bh b, never l=. Signed fields: From twice (the second names a From that does not exist, so
// none can be added), To, Cc, Subject, Date, Message-ID, MIME-Version, Content-Type and
// Content-Transfer-Encoding (each as often as it occurs, at least once: one that is missing is
// signed as missing), and Reply-To, In-Reply-To and References when present. Bcc is never
// signed (the encoder never writes it).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/msencoder.h"
#include "util/errors.h"

namespace zp {

// A key that cannot be read or used, or signing settings that cannot be signed with.
class EDkimError : public Exception {
  public:
    using Exception::Exception;
};

enum class TDkimKeyType { Rsa, Ed25519 };

// A private DKIM key. Copies share the key; signing with one key from several threads at once
// is safe.
class TDkimKey {
  public:
    static constexpr int kMinRsaBits = 1024;
    static constexpr int kDefaultRsaBits = 2048;

    // No key (Valid() is false) until one is assigned.
    TDkimKey() = default;
    bool Valid() const { return key_ != nullptr; }

    // A key from PEM text: RSA as PKCS#1 ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY") of at
    // least kMinRsaBits, Ed25519 as PKCS#8. Encrypted keys are refused. EDkimError says why.
    static TDkimKey FromPem(std::string_view pem);
    // The key in a file; EDkimError names the file and the reason.
    static TDkimKey FromFile(const std::string& path);
    // A new key.
    static TDkimKey Generate(TDkimKeyType type, int rsaBits = kDefaultRsaBits);

    TDkimKeyType Type() const { return type_; }
    int Bits() const { return bits_; }
    // "rsa-sha256" or "ed25519-sha256".
    const char* Algorithm() const;
    // The private key as PKCS#8 PEM.
    std::string PrivatePem() const;
    // Writes the private key (PEM) to a new file of mode 0600, synced; an existing file is never
    // replaced, and a file that could not be written whole is removed. EDkimError names the file
    // and the reason.
    void SaveNewFile(const std::string& path) const;
    // The p= value of the key's DNS record: Base64 of the SubjectPublicKeyInfo (RSA) or of the
    // 32 raw public key bytes (Ed25519, RFC 8463 4).
    std::string PublicKeyData() const;
    // The TXT value to publish: "v=DKIM1; k=rsa; p=..." or "v=DKIM1; k=ed25519; p=...".
    std::string DnsRecord() const;
    // Whether a p= value (Base64; RSA as SubjectPublicKeyInfo or bare RSAPublicKey) is this
    // key's public half.
    bool MatchesPublicKey(std::string_view base64) const;
    // Signs a SHA-256 hash (32 bytes) as the key's DKIM algorithm does; the raw signature.
    std::string SignHash(std::string_view sha256) const;

  private:
    std::shared_ptr<void> key_;  // EVP_PKEY
    TDkimKeyType type_ = TDkimKeyType::Rsa;
    int bits_ = 0;
    explicit TDkimKey(std::shared_ptr<void> key);
};

// SHA-256 of bytes fed in pieces.
class TSha256 {
  public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;
    void Update(std::string_view bytes);
    // The 32-byte hash; the object starts over afterwards.
    std::string Final();

  private:
    void* ctx_;  // EVP_MD_CTX
};

// The relaxed canonical form of one header field (RFC 6376 3.4.2): `field` is the field as it
// stands in the message, its continuation lines included, without its final CR LF. Gives
// "name:value" and CR LF.
std::string RelaxedHeader(std::string_view field);

// The relaxed body canonicalization (RFC 6376 3.4.4) of bytes fed in pieces; the canonical
// bytes go to `out` in runs. With DotStuffed the input is the DATA form of the body (a line
// that begins with "." has one more "." in front, RFC 5321 4.5.2) and is read as the message
// it stands for.
class TRelaxedBody {
  public:
    using TSink = std::function<void(std::string_view)>;
    explicit TRelaxedBody(TSink out, bool dotStuffed = false)
        : out_(std::move(out)), dotStuffed_(dotStuffed) {}
    void Feed(std::string_view bytes);
    // Ends the body: empty lines at its end are dropped; a last line without CR LF gets one.
    void Finish();

  private:
    void Line(std::string_view content);  // one line without its CR LF
    void Emit(std::string_view bytes);
    TSink out_;
    bool dotStuffed_;
    std::string partial_;         // a line not yet ended
    std::size_t blankLines_ = 0;  // empty lines held back (dropped at the end of the body)
    std::string scratch_;
};
// The whole relaxed canonical body of `body`.
std::string RelaxedBody(std::string_view body);

// What signing needs: the key, the signing domain (d=) and the selector (s=).
struct TDkimSigning {
    TDkimKey Key;
    std::string Domain;
    std::string Selector;
    // The signing time (t=); time(nullptr) unless set.
    std::function<std::time_t()> Clock;

    // Refuses (EDkimError) a domain or selector that is not a DNS name of letters, digits,
    // hyphens and dots (a selector may hold dots too, RFC 6376 3.1).
    void Check() const;
};

// The signature of one message, fed as the encoder writes it (TmsMessageSigner).
class TDkimSigner : public TmsMessageSigner {
  public:
    // `signing` must outlive the signer. With `dotStuffed` the bytes are in their DATA form.
    explicit TDkimSigner(const TDkimSigning& signing, bool dotStuffed = true);

    void Begin() override;
    void Data(std::string_view bytes) override;
    // The DKIM-Signature field, folded (lines joined by CR LF, no final CR LF).
    std::string Finish() override;

    // After Finish: the Base64 body hash and the h= names in order.
    const std::string& BodyHash() const { return bodyHash_; }
    const std::vector<std::string>& SignedFields() const { return signedFields_; }

  private:
    void Body(std::string_view bytes);
    const TDkimSigning& signing_;
    bool dotStuffed_;
    bool inBody_ = false;
    std::string header_;  // the header block, until its empty line
    TSha256 bodyHash256_;
    std::string bodyRun_;  // canonical body bytes not yet hashed
    TRelaxedBody body_;
    std::string bodyHash_;
    std::vector<std::string> signedFields_;
};

// A warning for a key file that users other than its owner can read ("" when only the owner
// can, or the file's mode cannot be read).
std::string DkimKeyFileWarning(const std::string& path);

// The header fields of a header block (CR LF lines), each with its continuation lines and
// without its final CR LF.
std::vector<std::string> SplitHeaderFields(std::string_view block);

// The fields of `fields` that h= `names` select, bottom up for repeated names (RFC 6376
// 5.4.2), each relaxed; a name with no (further) field selects nothing.
std::string RelaxedSignedHeaders(const std::vector<std::string>& fields,
                                 const std::vector<std::string>& names);

// The b= value of a DKIM-Signature field: `fieldWithoutB` is the whole field, ending in "b="
// (with an empty value), `signedHeaders` what RelaxedSignedHeaders gave. Base64.
std::string DkimSignatureValue(const TDkimKey& key, std::string_view signedHeaders,
                               std::string_view fieldWithoutB);

}  // namespace zp
