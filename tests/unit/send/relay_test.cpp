// The relay settings of a send account: their stored field, their rules, how they ride along in
// the account's row (next to fields of other features), and how they set up the SMTP client.
#include "send/relay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "check/PasswordProtect.h"
#include "recording_prompts.h"
#include "send/SendAccounts.h"
#include "send/mssmtp.h"
#include "tempdir.h"

namespace zp {
namespace {

TRelaySettings Relay(std::string host, std::uint16_t port, TRelaySecurity security,
                     std::string user = {}, std::string password = {}, std::string pin = {}) {
    TRelaySettings r;
    r.Enabled = true;
    r.Host = std::move(host);
    r.Port = port;
    r.Security = security;
    r.UserName = std::move(user);
    r.Password = std::move(password);
    r.Pin = std::move(pin);
    return r;
}

// 32 hex pairs joined by colons, 95 characters in all: the length of a SHA-256 digest, as the pin
// rule asks. The two literals join into one string.
const std::string kPin =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
    "AB:CD:EF:01:23:45:67:89";

TEST(RelayField, RoundTripsEveryValue) {
    TRelaySettings kept = Relay("smtp.example.org", 2525, TRelaySecurity::Tls, "joe", "ZP1:abc+/=");
    kept.Enabled = false;  // direct delivery chosen, the relay's settings kept
    // The third case puts ';', '|' and '%' into the user name. ';' parts the values inside the
    // field and '|' parts the fields of a row, so written bare they would cut the name short and
    // shift the password and pin behind it.
    const TRelaySettings cases[] = {
        Relay("smtp.example.org", 587, TRelaySecurity::StartTls, "joe@example.org", "ZP1:x", kPin),
        Relay("10.0.0.1", 25, TRelaySecurity::None),
        Relay("relay.test", 465, TRelaySecurity::Tls, "we;ird|na%me", "ZP1:q", "abcd"),
        kept,
    };
    for (const auto& r : cases) {
        const std::string field = FormatRelayField(r);
        SCOPED_TRACE(field);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(field.rfind("Relay=", 0), 0u);
        EXPECT_EQ(field.find('|'), std::string::npos);
        TRelaySettings back;
        ASSERT_TRUE(ParseRelayField(field, back));
        EXPECT_EQ(back, r);
    }
    // The exact text is fixed here because saved accounts depend on it: a changed order of the
    // values would still pass the round trip above but misread rows already on disk.
    EXPECT_EQ(FormatRelayField(cases[0]),
              "Relay=relay;smtp.example.org;587;starttls;joe@example.org;ZP1:x;" + kPin);

    // Fields that are not the relay's, and short or damaged ones.
    TRelaySettings r;
    EXPECT_FALSE(ParseRelayField("Dkim=selector;example.org", r));
    EXPECT_FALSE(ParseRelayField("TRUE", r));
    // Values missing after the host take their defaults: port 587 with StartTls.
    ASSERT_TRUE(ParseRelayField("Relay=relay;mx.test", r));
    EXPECT_EQ(r, Relay("mx.test", 587, TRelaySecurity::StartTls));
    // 99999 does not fit a 16-bit port, so the port falls back to the default of the security
    // named after it: 465 for tls, not 587.
    ASSERT_TRUE(ParseRelayField("Relay=relay;mx.test;99999;tls", r));
    EXPECT_EQ(r, Relay("mx.test", 465, TRelaySecurity::Tls));
}

TEST(RelayRules, WhatIsRefused) {
    // A user name over None is refused for a relay further down. Here it passes because the
    // settings are not enabled, so what is left in them does not count.
    TRelaySettings direct;
    direct.UserName = "left over";
    direct.Security = TRelaySecurity::None;
    // Each refused case breaks one rule only, so the expected problem does not depend on the order
    // in which CheckRelay tests them. The pin of 64 letters 'a' shows that colons and upper case
    // are optional, while the 4 digits of "abcd" are too short.
    const struct {
        const char* name;
        TRelaySettings relay;
        TRelayProblem problem;
    } cases[] = {
        {"direct delivery is always fine", direct, TRelayProblem::None},
        {"submission with a login", Relay("smtp.test", 587, TRelaySecurity::StartTls, "u", "ZP1:p"),
         TRelayProblem::None},
        {"a local relay without login", Relay("localhost", 25, TRelaySecurity::None),
         TRelayProblem::None},
        {"a user name over None", Relay("localhost", 25, TRelaySecurity::None, "u", "ZP1:p"),
         TRelayProblem::UserWithoutTls},
        {"no host", Relay("", 587, TRelaySecurity::StartTls), TRelayProblem::Host},
        {"a host with a blank", Relay("smtp test", 587, TRelaySecurity::StartTls),
         TRelayProblem::Host},
        {"port 0", Relay("smtp.test", 0, TRelaySecurity::StartTls), TRelayProblem::Port},
        {"a pin that is not SHA-256", Relay("smtp.test", 465, TRelaySecurity::Tls, "", "", "abcd"),
         TRelayProblem::Pin},
        {"a pin without colons, lower case",
         Relay("smtp.test", 465, TRelaySecurity::Tls, "", "", std::string(64, 'a')),
         TRelayProblem::None},
        {"a password without a user",
         Relay("smtp.test", 587, TRelaySecurity::StartTls, "", "ZP1:p"),
         TRelayProblem::PasswordWithoutUser},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckRelay(c.relay), c.problem) << c.name;
    EXPECT_NE(RelayProblemText(TRelayProblem::UserWithoutTls).find("never sent unencrypted"),
              std::string::npos);
}

TEST(RelayRules, HostAndPortFromOneText) {
    // 65536 is one past the largest 16-bit value and would wrap to 0 if it were simply cut down. A
    // colon promises a port, so "smtp.example.org:" is refused and does not fall back to a
    // default.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"smtp.example.org", true, "smtp.example.org", 587},
        {"smtp.example.org:2525", true, "smtp.example.org", 2525},
        {"127.0.0.1:25", true, "127.0.0.1", 25},
        {"smtp.example.org:", false, "", 0},
        {"smtp.example.org:0", false, "", 0},
        {"smtp.example.org:65536", false, "", 0},
        {":25", false, "", 0},
        {"a b:25", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        // The first case names no port and must come out with this 587.
        std::uint16_t port = 587;
        EXPECT_EQ(ParseRelayHost(c.text, host, port), c.ok) << c.text;
        // After a refusal host and port are not looked at, so callers should not count on their
        // values then.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    TRelaySecurity s = TRelaySecurity::None;
    // Upper case is accepted on reading, although FormatRelayField writes "starttls" in lower
    // case.
    EXPECT_TRUE(ParseRelaySecurity("STARTTLS", s));
    EXPECT_EQ(s, TRelaySecurity::StartTls);
    EXPECT_FALSE(ParseRelaySecurity("ssl", s));
    EXPECT_EQ(DefaultRelayPort(TRelaySecurity::StartTls), 587);
    EXPECT_EQ(DefaultRelayPort(TRelaySecurity::Tls), 465);
    EXPECT_EQ(DefaultRelayPort(TRelaySecurity::None), 25);
}

TEST(RelayRules, ConfiguresTheSmtpClient) {
    for (TRelaySecurity security :
         {TRelaySecurity::StartTls, TRelaySecurity::Tls, TRelaySecurity::None}) {
        TmsSMTP smtp;
        // Filled beforehand so that the empty value below proves that ConfigureRelay clears it: an
        // address kept from another server would not belong to the relay.
        smtp.KnownAddress = "192.0.2.1";
        // CheckRelay refuses a user name over None, so that round goes without one.
        const std::string user = security == TRelaySecurity::None ? "" : "joe";
        // The password to use is the last argument, in plain form. The client must get "secret"
        // and not the stored "ZP1:x" from the settings.
        ConfigureRelay(smtp, Relay("smtp.test", 1234, security, user, "ZP1:x", kPin), "secret");
        EXPECT_EQ(smtp.Server, "smtp.test:1234");
        EXPECT_EQ(smtp.KnownAddress, "");
        // StartTls and Tls differ only here: both require TLS and verify the server, and None does
        // neither.
        EXPECT_EQ(smtp.ImplicitTls, security == TRelaySecurity::Tls);
        EXPECT_EQ(smtp.TlsPolicy,
                  security == TRelaySecurity::None ? TSmtpTls::Off : TSmtpTls::Required);
        EXPECT_EQ(smtp.VerifyTls, security != TRelaySecurity::None);
        // The host name for TLS goes without the port, unlike Server, because it is the name that
        // a certificate is compared with.
        EXPECT_EQ(smtp.Tls.HostName, "smtp.test");
        EXPECT_EQ(smtp.Tls.Pin, kPin);
        EXPECT_EQ(smtp.UserName, user);
        EXPECT_EQ(smtp.Password, "secret");
    }
}

// GoogleTest builds a new fixture for each test, so accounts and key start afresh. Passwords
// protected with this key can be read back only with the same one.
struct RelayAccountsTest : ::testing::Test {
    TSendAccounts acc;
    test::RecordingPrompts p;
    TPasswordKey key = NewPasswordKey();
    TAccountInput Input(const std::string& name, TRelaySettings relay = {}) {
        return {name, name + " Doe", name + "@example.org", {}, std::move(relay)};
    }
};

TEST_F(RelayAccountsTest, RowsOfOlderFilesAreDirectAndOtherFieldsRideAlong) {
    test::TempDir dir;
    const auto path = dir.path() / "ZelvaAct.act";
    {
        // Binary mode keeps each \r\n as written, on Windows too.
        std::ofstream out(path, std::ios::binary);
        out << "Home|Joe|joe@home.example|TRUE\r\n"
               "Work|Joe at Work|joe@work.example|FALSE|Dkim=sel;work.example\r\n";
    }
    acc.LoadFromFile(path);
    EXPECT_EQ(acc.RelayAt(0), TRelaySettings{});
    EXPECT_EQ(acc.RelayAt(1), TRelaySettings{});

    // A relay for Work: its other field stays.
    const TRelaySettings relay = Relay("smtp.work.example", 587, TRelaySecurity::StartTls, "joe",
                                       ProtectPassword("pass word", key));
    TAccountIdentity inUse = acc.AccountAt(0);
    TAccountInput in = Input("Work", relay);
    // The arguments true and 1 stand for a change of row 1; a new account passes false and -1. The
    // check may rewrite its input, such as trimming the host, so Change must get this same object
    // afterwards.
    ASSERT_EQ(acc.CheckAccountInput(in, true, 1, p), TAccountField::None);
    // The lines below go by the row that Change returns, not by the 1 passed in.
    const int row = acc.Change(1, in, inUse);
    EXPECT_EQ(acc.RelayAt(row), relay);
    EXPECT_NE(acc.Rows()[row].find("|FALSE|Dkim=sel;work.example|Relay=relay;"), std::string::npos)
        << acc.Rows()[row];

    // The flag moves; both fields stay with their row.
    acc.SetDefaultAccount(row);
    // Fields count from 1: in name|display name|address|flag the flag is the fourth.
    EXPECT_EQ(acc.Field(row, 4), "TRUE");
    EXPECT_EQ(acc.RelayAt(row), relay);
    EXPECT_NE(acc.Rows()[row].find("Dkim=sel;work.example"), std::string::npos);
    // Home gets the flag back, which the saved line ending in TRUE below depends on.
    acc.SetDefaultAccount(0);
    EXPECT_EQ(acc.RelayAt(row), relay);

    // Saved and read again; the password is in the file only in its protected form.
    acc.SaveToFile(path);
    std::stringstream file;
    file << std::ifstream(path, std::ios::binary).rdbuf();
    EXPECT_EQ(file.str().find("pass word"), std::string::npos);
    // An account with direct delivery is written back without any relay field, so its row stays as
    // it was in the older file.
    EXPECT_NE(file.str().find("Home|Joe|joe@home.example|TRUE\r\n"), std::string::npos);
    TSendAccounts again;
    again.LoadFromFile(path);
    EXPECT_EQ(again.RelayAt(row), relay);
    EXPECT_EQ(RelayPassword(again.RelayAt(row), key), "pass word");
    // A wrong key gives an empty password, neither an exception nor garbled text.
    EXPECT_EQ(RelayPassword(again.RelayAt(row), NewPasswordKey()), "");  // another key

    // Back to plain direct delivery: the relay field goes, the other one stays.
    in.Relay = {};
    acc.Change(row, in, inUse);
    // The row is looked up by name again after the change. Default settings write no relay field
    // at all, not even an empty "Relay=".
    EXPECT_EQ(acc.Rows()[acc.FindAccount("Work")],
              "Work|Work Doe|Work@example.org|FALSE|Dkim=sel;work.example");
}

TEST_F(RelayAccountsTest, TheDialogRefusesALoginWithoutTls) {
    acc.AddAccountRow("Home", "Joe", "joe@home.example", "TRUE");
    // Each problem must lead to the dialog field that caused it. Trimming comes before the host
    // rule: two blanks become an empty host and are refused, while " smtp.test " becomes
    // "smtp.test" and passes.
    const struct {
        const char* name;
        TRelaySettings relay;
        TAccountField field;
    } cases[] = {
        {"user name with None",
         Relay("localhost", 25, TRelaySecurity::None, "joe", ProtectPassword("x", key)),
         TAccountField::RelayUser},
        {"no host", Relay("  ", 587, TRelaySecurity::StartTls), TAccountField::RelayHost},
        {"bad pin", Relay("smtp.test", 465, TRelaySecurity::Tls, "", "", "12:34"),
         TAccountField::RelayPin},
        {"fine, host trimmed", Relay(" smtp.test ", 587, TRelaySecurity::StartTls, "joe"),
         TAccountField::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the count below covers this case's messages only.
        p.Shown.clear();
        TAccountInput in = Input("New", c.relay);
        EXPECT_EQ(acc.CheckAccountInput(in, false, -1, p), c.field);
        if (c.field == TAccountField::None) {
            EXPECT_TRUE(p.Shown.empty());
            EXPECT_EQ(in.Relay.Host, "smtp.test");
            // AddNew gets the input that the check has already trimmed, so the stored relay must
            // equal it, host included.
            auto added = acc.AddNew(in, p);
            ASSERT_TRUE(added);
            EXPECT_EQ(acc.RelayAt(*added), in.Relay);
        } else {
            // ASSERT, not EXPECT, because the next line reads Shown[0], which must exist.
            ASSERT_EQ(p.Shown.size(), 1u);
            EXPECT_EQ(p.Shown[0].rfind("E:", 0), 0u);
        }
    }
    // The last case is the accepted one, so this also shows that AddNew added the account without
    // a message.
    EXPECT_EQ(p.Shown, std::vector<std::string>{});
}

}  // namespace
}  // namespace zp
