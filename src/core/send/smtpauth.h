// SMTP authentication (RFC 4954): the choice of a SASL mechanism from the server's list and the
// client side of each mechanism ZelvaPost speaks, without the session.
//
//   SCRAM-SHA-256 (RFC 7677, RFC 5802): the password never crosses the wire, and the server
//                  proves that it knows it too;
//   PLAIN (RFC 4616) and LOGIN: the password itself, inside the TLS session.
//
// Preference: SCRAM-SHA-256, else PLAIN, else LOGIN. The session (TmsSMTP) never offers any of
// them over an unencrypted connection.
//
//   TScramSha256 scram("user", "pencil");         // or with a fixed nonce in tests
//   std::string first = scram.ClientFirst();       // "n,,n=user,r=..."
//   std::string final = scram.ClientFinal(serverFirst);   // throws EScramError on a bad reply
//   bool ok = scram.VerifyServerFinal(serverFinal);        // "v=..." matches
//
// No text made here ever holds the password, except the PLAIN and LOGIN responses that carry it
// by design; error texts never quote a client message.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace zp {

// The mechanisms, in order of preference; None when the server offers none of them.
enum class TSaslMechanism { None, ScramSha256, Plain, Login };

// The mechanism's name as sent after "AUTH " ("SCRAM-SHA-256", "PLAIN", "LOGIN"; "" for None).
const char* SaslMechanismName(TSaslMechanism mechanism);

// The preferred mechanism among the parameters of the EHLO keyword AUTH
// ("LOGIN PLAIN SCRAM-SHA-256", any case, any order).
TSaslMechanism ChooseSaslMechanism(std::string_view offered);

// The PLAIN response (RFC 4616 section 2): an empty authorization identity, NUL, the user name,
// NUL, the password; not yet Base64.
std::string SaslPlainResponse(std::string_view user, std::string_view password);

// The login cannot be made for a reason other than the server's refusal: no mechanism offered
// that ZelvaPost uses, no TLS, a server that does not prove it knows the password.
class EAuthError : public Exception {
  public:
    using Exception::Exception;
};

// A SCRAM exchange the server broke off or answered with something that is not SCRAM (the text
// says what; it never holds the password).
class EScramError : public EAuthError {
  public:
    using EAuthError::EAuthError;
};

// The client side of one SCRAM-SHA-256 exchange without channel binding ("n,,": the TLS session
// underneath is already authenticated by its certificate check).
class TScramSha256 {
  public:
    // A fresh random nonce (24 bytes from the system's generator, Base64).
    TScramSha256(std::string user, std::string password);
    // A given nonce (printable ASCII without ","), for the RFC's example.
    TScramSha256(std::string user, std::string password, std::string nonce);

    // client-first-message (RFC 5802 section 7).
    std::string ClientFirst() const;
    // client-final-message for the server-first-message: the nonce must begin with ours, the
    // salt must be Base64 and the iteration count at least 4096 (RFC 7677 section 4) and at
    // most 10 000 000. Throws EScramError otherwise (or on a server "e=" error).
    std::string ClientFinal(std::string_view serverFirst);
    // True when the server-final-message carries the server signature expected ("v=...").
    bool VerifyServerFinal(std::string_view serverFinal) const;

    static constexpr unsigned kMinIterations = 4096;
    static constexpr unsigned kMaxIterations = 10'000'000;

  private:
    std::string user_, password_, nonce_;
    std::string clientFirstBare_;
    std::string serverSignature_;  // expected, raw bytes; empty until ClientFinal
};

// A user name as it stands in SCRAM (RFC 5802 section 5.1: "," as "=2C" and "=" as "=3D").
std::string ScramEscapeName(std::string_view name);

}  // namespace zp
