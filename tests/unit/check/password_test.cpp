/*
 * Checks how a password is turned into protected text and back, and how the key for that is kept
 * in a file. Text protected under a key must come back under the same key, while another key or
 * damaged text gives an empty string, not an exception. The key file test runs inside a
 * test::DataHome and expects the first load to create the file and later loads to return the same
 * key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "check/PasswordProtect.h"
#include "data_home.h"
#include "tempdir.h"

namespace zp {
namespace {

TEST(PasswordProtect, ProtectedFormNeverHoldsTheClearText) {
    TPasswordKey key = NewPasswordKey();
    for (const std::string& pw :
         std::vector<std::string>{"secret", "", "with space and ñ", std::string(254, 'x')}) {
        std::string p = ProtectPassword(pw, key);
        EXPECT_TRUE(IsProtectedPassword(p));
        EXPECT_EQ(p.rfind("ZP1:", 0), 0u);
        // An empty string is found at position 0 of any text, so the search below can't be made
        // for the empty password.
        if (!pw.empty()) {
            EXPECT_EQ(p.find(pw), std::string::npos);
        }
        EXPECT_EQ(UnprotectPassword(p, key), pw);
        EXPECT_NE(ProtectPassword(pw, key), p);  // fresh nonce every time
    }
}

TEST(PasswordProtect, PlainFieldsAndForeignFields) {
    TPasswordKey key = NewPasswordKey(), other = NewPasswordKey();
    EXPECT_EQ(UnprotectPassword("hunter2", key), "hunter2");
    EXPECT_EQ(UnprotectPassword("", key), "");
    std::string p = ProtectPassword("secret", key);
    EXPECT_EQ(UnprotectPassword(p, other), "");  // wrong key: asked for at the check
    std::string tampered = p;
    // Switching between 'A' and 'B' changes the character whatever it was, and keeps it within the
    // Base64 alphabet.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(UnprotectPassword(tampered, key), "");
    EXPECT_EQ(UnprotectPassword("ZP1:not base64!", key), "");
    EXPECT_EQ(UnprotectPassword("ZP1:", key), "");
}

TEST(PasswordProtect, KeyFileIsCreatedReadableOnlyByTheUser) {
    test::DataHome home;
    auto path = DefaultKeyFilePath();
    EXPECT_EQ(path, home.Config() / "Tarnwex" / "ZelvaPost.key");
    TPasswordKey k1 = LoadOrCreateKeyFile(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadOrCreateKeyFile(path), k1);  // the same key on the next start

    // Loading must narrow a widened mode back to 0600 without replacing the key.
    chmod(path.c_str(), 0644);
    EXPECT_EQ(LoadOrCreateKeyFile(path), k1);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    test::WriteFile(path, "too short");
    EXPECT_THROW(LoadOrCreateKeyFile(path), EKeyError);
}

TEST(PasswordProtect, KeyTextRoundTrip) {
    TPasswordKey k = NewPasswordKey(), back{};
    ASSERT_TRUE(PasswordKeyFromText(PasswordKeyToText(k) + "\n", back));
    EXPECT_EQ(back, k);
    EXPECT_FALSE(PasswordKeyFromText("AAAA", back));
}

}  // namespace
}  // namespace zp
