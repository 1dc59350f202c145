#include "password_key.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zp {

namespace {

const SecretSchema* KeySchema() {
    static const SecretSchema schema = {
        "org.tarnwex.ZelvaPost.PasswordKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* kPurpose = "pop-password-key";

// The key from the secret service, storing a new one there when it has none. Nothing when no
// session bus is around or the service fails (then the key file is used).
std::optional<TPasswordKey> KeyFromSecretService() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return std::nullopt;
    GError* error = nullptr;
    gchar* text =
        secret_password_lookup_sync(KeySchema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    TPasswordKey key;
    if (text) {
        bool ok = PasswordKeyFromText(text, key);
        secret_password_free(text);
        if (ok) return key;
        return std::nullopt;
    }
    // First use of the service: carry over the key of an existing key file, so passwords
    // protected before the service ran stay readable.
    std::error_code ec;
    key = std::filesystem::exists(DefaultKeyFilePath(), ec)
              ? LoadOrCreateKeyFile(DefaultKeyFilePath())
              : NewPasswordKey();
    std::string stored = PasswordKeyToText(key);
    gboolean saved = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT,
                                                "ZelvaPost POP password key", stored.c_str(),
                                                nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) g_error_free(error);
    if (!saved) return std::nullopt;
    return key;
}

}  // namespace

TPasswordKey LoadPopPasswordKey() {
    if (auto key = KeyFromSecretService()) return *key;
    return LoadOrCreateKeyFile(DefaultKeyFilePath());
}

}  // namespace zp
