// "Create DKIM Key" and "Check Sender Domain" of the accounts window, without the window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/util/atomic_file.h"
#include "dns_responder.h"
#include "recording_prompts.h"
#include "send/rules/AccountsRules.h"
#include "tempdir.h"

namespace zp::gui {
namespace {

TEST(AccountsDkim, CreateKeyWritesAPrivateFileAndTheAccountSignsWithIt) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    const auto made = store.CreateDkimKey(0, TDkimKeyType::Ed25519, dir / "DKIM");
    EXPECT_EQ(made.RecordName, "zelvapost._domainkey.example.test");
    EXPECT_EQ(made.KeyFile, (dir / "DKIM" / "zelvapost._domainkey.example.test.pem").string());
    struct stat st {};
    ASSERT_EQ(::stat(made.KeyFile.c_str(), &st), 0);
    // The mask 0777 drops the file type bits of st_mode and leaves the permissions. The key must
    // be open to its owner alone, and so must the folder, which a new TempDir does not yet hold.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "DKIM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const TDkimKey key = TDkimKey::FromFile(made.KeyFile);
    // The record text is derived again from the key on disk, so the value handed back for
    // publishing and the saved key must belong together.
    EXPECT_EQ(made.RecordValue, key.DnsRecord());
    // The account (and the account in use) signs with it, and the file says so at once.
    const TAccountDkim want{made.KeyFile, "zelvapost", ""};
    EXPECT_EQ(store.Accounts.AccountAt(0).Dkim, want);
    EXPECT_EQ(store.InUse.Dkim, want);
    // A second store sees only what reached the file, and the test never calls Save itself. The
    // other name and address given to Load would show if the row had not been read.
    TSendAccountsStore again(dir / "ZelvaAct.act");
    again.Load("x", "x@x.test");
    EXPECT_EQ(again.Accounts.AccountAt(0).Dkim, want);
    // A second key of the same name never replaces the first.
    EXPECT_THROW(store.CreateDkimKey(0, TDkimKeyType::Rsa, dir / "DKIM"), EDkimError);
    // The key type is not part of the file name, so the Rsa key would land on the Ed25519 key's
    // path. Equal public data shows the first key survived the throw.
    EXPECT_EQ(TDkimKey::FromFile(made.KeyFile).PublicKeyData(), key.PublicKeyData());
}

TEST(AccountsDkim, CreateKeyKeepsTheAccountsSelectorAndDomain) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    // The braces fill key file, selector and domain in that order. The key file is empty, so only
    // the other two can shape the record name.
    store.Accounts.SetAccountDkim(0, {"", "s2026", "mail.example.test"});
    const auto made = store.CreateDkimKey(0, TDkimKeyType::Rsa, dir / "keys");
    EXPECT_EQ(made.RecordName, "s2026._domainkey.mail.example.test");
    EXPECT_TRUE(made.RecordValue.starts_with("v=DKIM1; k=rsa; p=")) << made.RecordValue;
    EXPECT_EQ(TDkimKey::FromFile(made.KeyFile).Bits(), 2048);
    EXPECT_EQ(store.Accounts.AccountAt(0).Dkim.Domain, "mail.example.test");
    // The store holds row 0 alone, so row 3 has to throw.
    EXPECT_THROW(store.CreateDkimKey(3, TDkimKeyType::Rsa, dir / "keys"), EDkimError);
}

TEST(AccountsDkim, DomainCheckOfAnAccount) {
    test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@example.test");
    const auto made = store.CreateDkimKey(0, TDkimKeyType::Ed25519, dir / "DKIM");
    // Names without a value, such as _dmarc.example.test, get response code 3, no such name, which
    // leads to the DMARC warning below. The lambda holds made by reference, so made must outlive
    // the responder.
    test::DnsResponder dns([&made](const test::DnsQuery& q) -> std::optional<std::string> {
        std::string value;
        if (q.name == made.RecordName) value = made.RecordValue;
        if (q.name == "example.test") value = "v=spf1 -all";
        if (value.empty()) return test::DnsReply(q).RCode(3).Build();
        // Type 16 is TXT, whose data is a length byte followed by the text: "v=spf1 -all" goes out
        // as byte 11 and 11 characters. One byte reaches 255 at most, enough for an Ed25519 record
        // but not for a 2048-bit RSA one.
        return test::DnsReply(q)
            .Record(16, std::string(1, static_cast<char>(value.size())) + value)
            .Build();
    });
    const TDomainCheckRequest request =
        DomainCheckRequest(store.Accounts, 0, "127.0.0.1", dns.Port(), 5);
    EXPECT_EQ(request.Domain, "example.test");
    EXPECT_EQ(request.Selector, "zelvapost");
    EXPECT_EQ(request.KeyFile, made.KeyFile);
    const std::string text = RunDomainCheck(request);
    EXPECT_NE(text.find("DKIM record found at zelvapost._domainkey.example.test (k=ed25519) and "
                        "it matches the key."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SPF record found at example.test"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: No DMARC record at _dmarc.example.test."), std::string::npos)
        << text;

    // Only the server is cleared in the copy, so the changed text comes from that alone.
    TDomainCheckRequest noServer = request;
    noServer.NameServer.clear();
    EXPECT_NE(RunDomainCheck(noServer).find("cannot be found"), std::string::npos);
}

}  // namespace
}  // namespace zp::gui
