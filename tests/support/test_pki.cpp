/*
 * Builds a test CA and four server certificates in memory with OpenSSL and writes them as PEM
 * files. The CA comes first because three of the others are signed with its key; the four share
 * one key of their own and differ in name, dates or signer. MakeCert fills in and signs a
 * certificate, and Save writes it beside its key and returns the paths with the fingerprint. A
 * failed Check throws out of the constructor, and the temporary folder then goes with the files
 * written so far.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zp::test {

namespace {

// These deleters free the OpenSSL objects on every way out of a scope, also when Check throws
// halfway.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the certificates from which "hash" and "keyid:always" are worked out: the
    // subject's own key for the first, the issuer's key identifier for the second.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `subject`'s key; self-signed when issuer is null. Days are from now.
Cert MakeCert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuerKey,
              bool ca, long notBeforeDays, long notAfterDays, long serial) {
    Cert cert(X509_new());
    X509* c = cert.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // The offset is in seconds from now, 86400 to a day, so -1 gives this time yesterday.
    X509_gmtime_adj(X509_getm_notBefore(c), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfterDays * 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ZelvaPost tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    // A self-signed certificate is its own issuer, so the extension context gets c in both places.
    X509* signer = issuer ? issuer : c;
    if (ca) {
        AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
        AddExtension(c, signer, NID_subject_alt_name, san);
    }
    // The CA needs this identifier as well: "keyid:always" copies it from the issuer into each
    // certificate the CA signs, and fails if there is none to copy.
    AddExtension(c, signer, NID_subject_key_identifier, "hash");
    if (issuer) AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, or 0 on failure.
    Check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string Fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    X509_digest(cert, EVP_sha256(), md, &size);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Each byte gives two hex digits, high half first: 0xAB gives "A" (10) and "B" (11). The 32
    // bytes of SHA-256 make 95 characters with the colons.
    for (unsigned i = 0; i < size; ++i) {
        if (i) out += ':';
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    Check(f != nullptr, "writing a file");
    // Callers pass either a certificate or a key, and a null cert selects the key, which is
    // written without a passphrase. The result is checked only after fclose, so a throw does not
    // leave the file open.
    bool ok = cert ? PEM_write_X509(f, cert) == 1
                   : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    Check(ok, "writing PEM");
}

TestCert Save(const std::filesystem::path& dir, const std::string& name, X509* cert,
              EVP_PKEY* key) {
    TestCert out{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(),
                 Fingerprint(cert)};
    WritePem(out.CertFile, cert, nullptr);
    WritePem(out.KeyFile, nullptr, key);
    return out;
}

}  // namespace

TestPki::TestPki() {
    const char* here = "DNS:localhost,IP:127.0.0.1";
    Key caKey = NewKey();
    // Valid from 30 days ago, so the CA's own period covers that of the expired certificate below,
    // which then fails on its own end date only.
    Cert ca =
        MakeCert(caKey.get(), "ZelvaPost test CA", nullptr, nullptr, nullptr, true, -30, 3650, 1);
    caFile_ = (dir_.path() / "ca.crt").string();
    WritePem(caFile_, ca.get(), nullptr);

    Key key = NewKey();
    Cert good = MakeCert(key.get(), "localhost", here, ca.get(), caKey.get(), false, -1, 365, 2);
    good_ = Save(dir_.path(), "good", good.get(), key.get());
    // Same CA, key and dates as the good one, so a refusal can only come from the name.
    Cert other = MakeCert(key.get(), "other.example.test", "DNS:other.example.test", ca.get(),
                          caKey.get(), false, -1, 365, 3);
    wrongName_ = Save(dir_.path(), "wrongname", other.get(), key.get());
    Cert expired = MakeCert(key.get(), "localhost", here, ca.get(), caKey.get(), false, -30, -1, 4);
    expired_ = Save(dir_.path(), "expired", expired.get(), key.get());
    // With no issuer and no issuer key, MakeCert names the certificate as its own issuer and signs
    // it with its own key.
    Cert self = MakeCert(key.get(), "localhost", here, nullptr, nullptr, false, -1, 365, 5);
    selfSigned_ = Save(dir_.path(), "selfsigned", self.get(), key.get());
}

}  // namespace zp::test
