// The relay part of the account dialog without the dialog: what is enabled, how the port follows
// the security, what Save stores (the password protected, kept when none is typed, never shown),
// and the refusal of a login without TLS through the store that writes the file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/check/PasswordProtect.h"
#include "recording_prompts.h"
#include "send/rules/AccountsRules.h"
#include "send/rules/RelayRules.h"
#include "tempdir.h"

using namespace zp;
using namespace zp::gui;

namespace {

TRelaySettings Stored() {
    TRelaySettings r;
    r.Enabled = true;
    r.Host = "smtp.example.org";
    r.Port = 587;
    r.UserName = "joe";
    r.Password = "ZP1:old";
    return r;
}

std::string Mark(const std::string& password) {
    return "protected(" + password + ")";
}

}  // namespace

TEST(RelayEditRules, OpensWithTheStoredSettingsAndNoPassword) {
    TRelayEditRules rules(Stored());
    const TRelayEdit e = rules.Initial();
    EXPECT_TRUE(e.Relay);
    EXPECT_EQ(e.Host, "smtp.example.org");
    EXPECT_EQ(e.UserName, "joe");
    EXPECT_EQ(e.NewPassword, "");
    EXPECT_TRUE(rules.HasStoredPassword());
    EXPECT_TRUE(TRelayEditRules::DetailsEnabled(e));
    EXPECT_FALSE(TRelayEditRules::DetailsEnabled(TRelayEditRules().Initial()));  // direct
    EXPECT_FALSE(TRelayEditRules().HasStoredPassword());
}

TEST(RelayEditRules, ThePortFollowsTheSecurityOnlyFromItsDefault) {
    using S = TRelaySecurity;
    const struct {
        int port;
        S from, to;
        int after;
    } cases[] = {
        {587, S::StartTls, S::Tls, 465},
        {465, S::Tls, S::None, 25},
        {25, S::None, S::StartTls, 587},
        {2525, S::StartTls, S::Tls, 2525},  // a port of the user's own stays
        {465, S::StartTls, S::None, 465},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TRelayEditRules::PortAfterSecurityChange(c.port, c.from, c.to), c.after)
            << c.port;
}

TEST(RelayEditRules, SaveProtectsATypedPasswordAndKeepsTheStoredOne) {
    TRelayEditRules rules(Stored());
    TRelayEdit e = rules.Initial();
    EXPECT_EQ(rules.Result(e, Mark).Password, "ZP1:old");  // nothing typed: kept
    e.NewPassword = "n3w";
    EXPECT_EQ(rules.Result(e, Mark).Password, "protected(n3w)");
    e.UserName.clear();  // no login: no password either
    EXPECT_EQ(rules.Result(e, Mark).Password, "");
    // Direct delivery with no relay details left: nothing stored at all.
    TRelayEdit direct;
    EXPECT_EQ(rules.Result(direct, Mark), TRelaySettings{});
    // Direct delivery chosen again: the relay's details stay for later.
    TRelayEdit off = rules.Initial();
    off.Relay = false;
    TRelaySettings kept = Stored();
    kept.Enabled = false;
    EXPECT_EQ(rules.Result(off, Mark), kept);
}

TEST(RelayEditRules, SaveRefusesALoginWithoutTlsAndStoresOnlyTheProtectedPassword) {
    zp::test::TempDir dir;
    TSendAccountsStore store(dir / "ZelvaAct.act");
    store.Load("Me", "me@x.test");
    zp::test::RecordingPrompts prompts;
    const TPasswordKey key = NewPasswordKey();
    auto protect = [&key](const std::string& p) { return ProtectPassword(p, key); };

    TRelayEditRules rules;
    TRelayEdit e;
    e.Relay = true;
    e.Host = "localhost";
    e.Security = TRelaySecurity::None;
    e.Port = 25;
    e.UserName = "joe";
    e.NewPassword = "Sup3r-secret";
    TAccountInput in{"Relay", "Joe", "joe@x.test", {}, rules.Result(e, protect)};
    EXPECT_EQ(store.Accounts.CheckAccountInput(in, false, -1, prompts), TAccountField::RelayUser);
    ASSERT_EQ(prompts.Shown.size(), 1u);
    EXPECT_NE(prompts.Shown[0].find("never sent unencrypted"), std::string::npos);

    e.Security = TRelaySecurity::StartTls;
    e.Port = TRelayEditRules::PortAfterSecurityChange(e.Port, TRelaySecurity::None, e.Security);
    in.Relay = rules.Result(e, protect);
    ASSERT_EQ(store.Accounts.CheckAccountInput(in, false, -1, prompts), TAccountField::None);
    auto row = store.AddNew(in, prompts);
    ASSERT_TRUE(row);
    std::stringstream file;
    file << std::ifstream(store.File(), std::ios::binary).rdbuf();
    EXPECT_NE(file.str().find("Relay=relay;localhost;587;starttls;joe;ZP1:"), std::string::npos)
        << file.str();
    EXPECT_EQ(file.str().find("Sup3r-secret"), std::string::npos);
    EXPECT_EQ(RelayPassword(store.Accounts.RelayAt(*row), key), "Sup3r-secret");
}
