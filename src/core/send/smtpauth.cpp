/*
 * Picks a login mechanism from the server's list and computes what the client sends for PLAIN and
 * SCRAM-SHA-256. A SCRAM object serves one exchange: the constructor fixes the nonce, ClientFirst
 * gives the opening message, and ClientFinal checks the server's reply and derives the proof.
 * ClientFinal also stores the signature the server must show, which VerifyServerFinal compares
 * afterwards, so the calls have to come in that order. Messages go in and out as plain SCRAM text,
 * without an outer Base64 layer.
 */
#include "send/smtpauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "mail/mscoding.h"

namespace zp {

namespace {

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Returns the 32 raw bytes of HMAC-SHA-256, not hex; the buffer has room for the largest digest
// OpenSSL knows.
std::string Hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string Sha256(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The attributes of a SCRAM message ("r=...,s=...,i=..."), in order.
std::vector<std::pair<char, std::string>> Attributes(std::string_view message) {
    std::vector<std::pair<char, std::string>> out;
    while (!message.empty()) {
        const auto comma = message.find(',');
        std::string_view part = message.substr(0, comma);
        // Just the second character has to be "=", so values may contain more of them:
        // "r=ab,s=QQ==" gives r with "ab" and s with "QQ==". An empty part between two commas is
        // refused.
        if (part.size() < 2 || part[1] != '=')
            throw EScramError("the server's SCRAM message is not valid");
        out.emplace_back(part[0], std::string(part.substr(2)));
        if (comma == std::string_view::npos) break;
        message.remove_prefix(comma + 1);
    }
    return out;
}

// The first match wins. A missing attribute and an empty one both give "", so callers treat them
// alike.
std::string Attribute(const std::vector<std::pair<char, std::string>>& attributes, char name) {
    for (const auto& [n, v] : attributes)
        if (n == name) return v;
    return {};
}

bool Base64Text(std::string_view text) {
    // Empty text is refused, which is how a missing salt or signature gets caught.
    if (text.empty() || text.size() % 4 != 0) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '='))
            return false;
    return true;
}

}  // namespace

const char* SaslMechanismName(TSaslMechanism mechanism) {
    switch (mechanism) {
        case TSaslMechanism::ScramSha256:
            return "SCRAM-SHA-256";
        case TSaslMechanism::Plain:
            return "PLAIN";
        case TSaslMechanism::Login:
            return "LOGIN";
        case TSaslMechanism::None:
            break;
    }
    return "";
}

TSaslMechanism ChooseSaslMechanism(std::string_view offered) {
    bool scram = false, plain = false, login = false;
    // The upper-case copy must outlive the loop, because rest and word are views into it.
    const std::string all = Upper(offered);
    std::string_view rest = all;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        // Whole words are compared, so "SCRAM-SHA-256-PLUS" does not count as SCRAM-SHA-256.
        // Doubled spaces give empty words, which match nothing.
        scram = scram || word == "SCRAM-SHA-256";
        plain = plain || word == "PLAIN";
        login = login || word == "LOGIN";
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // The order of these tests is the preference, whatever order the server used: "login plain"
    // gives Plain.
    if (scram) return TSaslMechanism::ScramSha256;
    if (plain) return TSaslMechanism::Plain;
    if (login) return TSaslMechanism::Login;
    return TSaslMechanism::None;
}

std::string SaslPlainResponse(std::string_view user, std::string_view password) {
    std::string out;
    // The NUL is added as a character; as a string literal it would add nothing. For "user" and
    // "pencil" the result has 1 + 4 + 1 + 6 = 12 bytes.
    out += '\0';
    out += user;
    out += '\0';
    out += password;
    return out;
}

std::string ScramEscapeName(std::string_view name) {
    std::string out;
    // A single pass, so the "=" of an inserted "=2C" is not escaped again: "a,b=c" becomes
    // "a=2Cb=3Dc". A bare comma would end the attribute early.
    for (char c : name) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

TScramSha256::TScramSha256(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    // 24 bytes divide evenly by 3, so the Base64 form has 32 characters and no padding. Its
    // alphabet has no comma, which a nonce must not contain.
    unsigned char random[24];
    if (RAND_bytes(random, sizeof random) != 1)
        throw EScramError("no random numbers for the SCRAM nonce");
    nonce_ = EncodeBase64(std::string_view(reinterpret_cast<char*>(random), sizeof random));
    clientFirstBare_ = "n=" + ScramEscapeName(user_) + ",r=" + nonce_;
}

TScramSha256::TScramSha256(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)), password_(std::move(password)), nonce_(std::move(nonce)) {
    clientFirstBare_ = "n=" + ScramEscapeName(user_) + ",r=" + nonce_;
}

std::string TScramSha256::ClientFirst() const {
    // The "n,," prefix is kept out of clientFirstBare_ because the signed text in ClientFinal
    // starts without it. Changing it means changing "biws" there too.
    return "n,," + clientFirstBare_;
}

std::string TScramSha256::ClientFinal(std::string_view serverFirst) {
    const auto attributes = Attributes(serverFirst);
    // Looked at first, so that a server error is reported as such and not as a bad nonce.
    if (const std::string error = Attribute(attributes, 'e'); !error.empty())
        throw EScramError("the server ended the SCRAM exchange: " + error);
    const std::string nonce = Attribute(attributes, 'r');
    const std::string salt64 = Attribute(attributes, 's');
    const std::string iterationsText = Attribute(attributes, 'i');
    // The server must add something of its own: for our "abc", the reply "abcXYZ" passes, while
    // "abc" alone or "abX" is refused.
    if (attributes.empty() || attributes[0].first != 'r' || nonce.size() <= nonce_.size() ||
        nonce.compare(0, nonce_.size(), nonce_) != 0)
        throw EScramError("the server's SCRAM nonce does not continue ours");
    if (nonce.find(',') != std::string::npos || !Base64Text(salt64))
        throw EScramError("the server's SCRAM salt is not valid");
    unsigned long iterations = 0;
    for (char c : iterationsText) {
        // The limit is tested before the multiplication, so the value stays below about 100
        // million and cannot overflow. A stray character resets it to 0, and empty text leaves it
        // at 0; both then fail the minimum below.
        if (c < '0' || c > '9' || iterations > kMaxIterations) {
            iterations = 0;
            break;
        }
        iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
    }
    // The upper bound also limits how much work a server can demand of the client, and keeps the
    // cast to int below in range. The quoted text is cut to 20 characters.
    if (iterations < kMinIterations || iterations > kMaxIterations)
        throw EScramError("the server's SCRAM iteration count (" + iterationsText.substr(0, 20) +
                          ") is outside " + std::to_string(kMinIterations) + ".." +
                          std::to_string(kMaxIterations));
    const std::string salt = DecodeBase64(salt64);

    // RFC 5802 section 3.
    unsigned char salted[SHA256_DIGEST_LENGTH];
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      sizeof salted, salted);
    const std::string saltedPassword(reinterpret_cast<char*>(salted), sizeof salted);
    OPENSSL_cleanse(salted, sizeof salted);
    const std::string clientKey = Hmac(saltedPassword, "Client Key");
    const std::string storedKey = Sha256(clientKey);
    const std::string withoutProof = "c=biws,r=" + nonce;  // "biws" = Base64 of "n,,"
    // The server's message goes in exactly as received, since both sides must compute their
    // signatures over the same bytes.
    const std::string authMessage =
        clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
    const std::string clientSignature = Hmac(storedKey, authMessage);
    std::string proof = clientKey;
    // Both strings are 32 bytes long. The server can compute the signature itself, XOR it out
    // again and check that the hash of the resulting key equals its stored key.
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= clientSignature[i];
    // Kept for VerifyServerFinal; an exception earlier in this function leaves the member as it
    // was.
    serverSignature_ = Hmac(Hmac(saltedPassword, "Server Key"), authMessage);
    return withoutProof + ",p=" + EncodeBase64(proof);
}

bool TScramSha256::VerifyServerFinal(std::string_view serverFinal) const {
    // Before ClientFinal has succeeded there is nothing to compare with, so the answer is false.
    if (serverSignature_.empty() || serverFinal.substr(0, 2) != "v=") return false;
    // Cuts off anything after a comma: in "v=abcd,x=1" the comma is at 6, so 4 characters are
    // taken. Without a comma the length is huge and substr stops at the end.
    const std::string_view value = serverFinal.substr(2, serverFinal.find(',') - 2);
    if (!Base64Text(value)) return false;
    const std::string signature = DecodeBase64(value);
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where they differ.
    return signature.size() == serverSignature_.size() &&
           CRYPTO_memcmp(signature.data(), serverSignature_.data(), signature.size()) == 0;
}

}  // namespace zp
