/*
 * Encrypts passwords for storage with libsodium's secretbox and keeps the key in a file of its
 * own. ProtectPassword writes a mark followed by the Base64 of nonce, authentication tag and
 * ciphertext, and UnprotectPassword takes the same layout apart with the same key. The key itself
 * travels as Base64 text between LoadOrCreateKeyFile and the disk. Functions that encrypt, decrypt
 * or generate a key call InitSodium first.
 */
#include "check/PasswordProtect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "settings/MiscProcs.h"
#include "util/atomic_file.h"

namespace zp {

namespace {

void InitSodium() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass; only
    // a negative result is a failure.
    if (sodium_init() < 0) throw EKeyError("The cryptography library cannot be initialised");
}

std::string ToBase64(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the terminating NUL, which is cut off here: 32 bytes need a buffer
    // of 45 and leave 44 characters.
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool FromBase64(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    // Empty text counts as a successful decoding to no bytes; both callers then reject it by its
    // size.
    if (text.empty()) return true;
    // Decoded data is never longer than its Base64 text, so this is large enough; the resize below
    // trims it to the real length.
    out.assign(text.size(), 0);
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    out.resize(len);
    return true;
}

}  // namespace

std::string ProtectPassword(std::string_view password, const TPasswordKey& key) {
    InitSodium();
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   password.size());
    unsigned char* nonce = box.data();
    // Every call needs a new nonce, since secretbox must not use one twice with the same key. It
    // is stored in front of the ciphertext because decryption needs it, and it makes equal
    // passwords give different texts.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          nonce, key.data());
    return kProtectedPasswordMark + ToBase64(box.data(), box.size());
}

bool IsProtectedPassword(std::string_view field) {
    return field.substr(0, std::strlen(kProtectedPasswordMark)) == kProtectedPasswordMark;
}

std::string UnprotectPassword(std::string_view field, const TPasswordKey& key) {
    // A field without the mark is returned unchanged, so passwords stored as plain text still
    // work.
    if (!IsProtectedPassword(field)) return std::string(field);
    InitSodium();
    std::vector<unsigned char> box;
    // The size must be checked before the subtraction below, which would wrap around for a shorter
    // box.
    if (!FromBase64(field.substr(std::strlen(kProtectedPasswordMark)), box) ||
        box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return {};
    std::size_t plainLen = box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    std::string plain(plainLen, '\0');
    // Opening verifies the tag first, so a wrong key or altered data gives an empty string instead
    // of garbage.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box.data() + crypto_secretbox_NONCEBYTES,
                                   box.size() - crypto_secretbox_NONCEBYTES, box.data(),
                                   key.data()) != 0)
        return {};
    return plain;
}

TPasswordKey NewPasswordKey() {
    InitSodium();
    TPasswordKey key;
    crypto_secretbox_keygen(key.data());
    return key;
}

std::string PasswordKeyToText(const TPasswordKey& key) {
    return ToBase64(key.data(), key.size());
}

bool PasswordKeyFromText(std::string_view text, TPasswordKey& key) {
    // Drops the newline that LoadOrCreateKeyFile appends, which strict Base64 decoding would
    // refuse.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    std::vector<unsigned char> bytes;
    // `key` is written only after both checks pass, so a failure leaves it unchanged.
    if (!FromBase64(text, bytes) || bytes.size() != key.size()) return false;
    std::memcpy(key.data(), bytes.data(), key.size());
    return true;
}

std::filesystem::path DefaultKeyFilePath() {
    return ConfigDir() / "ZelvaPost.key";
}

TPasswordKey LoadOrCreateKeyFile(const std::filesystem::path& path) {
    try {
        // Private: whoever can write the folder can swap the key.
        CreatePrivateDirectory(path.parent_path());
    } catch (const EFileError&) {
        // the open below reports it
    }
    // O_NOFOLLOW refuses a symbolic link as the key file. Only ENOENT leads to a new key; another
    // error must not, since passwords encrypted with the existing key would become unreadable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        TPasswordKey key = NewPasswordKey();
        std::string text = PasswordKeyToText(key) + "\n";
        // O_EXCL: never write a key through a file someone else placed there meanwhile.
        int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (wfd >= 0) {
            // The mode given to open is reduced by the umask, so fchmod sets exactly 0600. A short
            // write counts as a failure, and fsync gets the key to disk before it is used.
            bool ok = ::fchmod(wfd, 0600) == 0 &&
                      ::write(wfd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::fsync(wfd) == 0;
            // close stands first so that the descriptor is closed even when an earlier step
            // failed.
            ok = (::close(wfd) == 0) && ok;
            if (!ok) {
                ::unlink(path.c_str());
                throw EKeyError("Cannot write the key file " + path.string());
            }
            return key;
        }
        // EEXIST means the file appeared after the first open; its key is then read below, so that
        // both sides end up with the same one.
        if (errno != EEXIST)
            throw EKeyError("Cannot create the key file " + path.string() + ": " +
                            std::strerror(errno));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0)
        throw EKeyError("Cannot open the key file " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    // Takes away group and other access, so a file with mode 0644 goes back to 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    // Ample room: a 32-byte secretbox key is 44 Base64 characters and a newline.
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    TPasswordKey key;
    if (n <= 0 || !PasswordKeyFromText(std::string_view(buf, static_cast<std::size_t>(n)), key))
        throw EKeyError("The key file " + path.string() + " holds no valid key");
    return key;
}

}  // namespace zp
