// Protection of stored POP passwords: authenticated encryption (XSalsa20-Poly1305, libsodium's
// crypto_secretbox) under a per-user 32-byte key, written as "ZP1:" followed by the standard
// Base64 of nonce and ciphertext. A field without the "ZP1:" mark is a plain password from an
// older file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace zp {

using TPasswordKey = std::array<std::uint8_t, 32>;

inline constexpr const char* kProtectedPasswordMark = "ZP1:";

// A key cannot be read or created.
class EKeyError : public Exception {
  public:
    using Exception::Exception;
};

// The protected text of `password` (a fresh random nonce every time).
std::string ProtectPassword(std::string_view password, const TPasswordKey& key);
// True when `field` carries the protected mark.
bool IsProtectedPassword(std::string_view field);
// The password of a stored field: a protected field is decrypted; a field that does not
// decrypt under `key` (other key, damaged) gives the empty password, so it is asked for at the
// check; an unmarked field is the plain password itself.
std::string UnprotectPassword(std::string_view field, const TPasswordKey& key);

// A new random key.
TPasswordKey NewPasswordKey();
// Key text as stored in the key file and the secret service (Base64 of the 32 bytes), and back.
std::string PasswordKeyToText(const TPasswordKey& key);
bool PasswordKeyFromText(std::string_view text, TPasswordKey& key);

// The key file used where no secret service runs: ConfigDir() / "ZelvaPost.key".
std::filesystem::path DefaultKeyFilePath();
// Reads the key from `path`, creating the file with a new key (mode 0600, only the user may
// read it) when it is missing. An existing file readable by others is set back to 0600.
// Throws EKeyError when the file cannot be created or holds no valid key.
TPasswordKey LoadOrCreateKeyFile(const std::filesystem::path& path);

}  // namespace zp
