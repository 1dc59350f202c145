// Throwaway certificates for TLS tests, made at test time with OpenSSL (EC P-256, SHA-256) in a
// temporary folder that goes with the object. Nothing here is ever trusted outside a test.
//
//   zp::test::TestPki pki;                        // a CA and the certificates below
//   options.CAFile = pki.CAFile();                // trust the test CA only
//   StartTls(pki.Good())                          // a ScriptServer step (script_server.h)
#pragma once

#include <filesystem>
#include <string>

#include "tempdir.h"

namespace zp::test {

// A certificate and its private key, as PEM files, and its SHA-256 fingerprint "AB:CD:...".
struct TestCert {
    std::string CertFile, KeyFile, Fingerprint;
};

class TestPki {
  public:
    TestPki();
    const std::string& CAFile() const { return caFile_; }
    // Issued by the CA for "localhost" and 127.0.0.1, valid now.
    const TestCert& Good() const { return good_; }
    // Issued by the CA for "other.example.test" only.
    const TestCert& WrongName() const { return wrongName_; }
    // Issued by the CA for "localhost" and 127.0.0.1, expired yesterday.
    const TestCert& Expired() const { return expired_; }
    // Self-signed for "localhost" and 127.0.0.1 (no CA the client knows).
    const TestCert& SelfSigned() const { return selfSigned_; }

  private:
    TempDir dir_;
    std::string caFile_;
    TestCert good_, wrongName_, expired_, selfSigned_;
};

}  // namespace zp::test
