// The POP3 client's STLS and POP3S sessions against scripted loopback TLS servers: the password
// goes only over a verified TLS session, whatever the server or the path does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/mspop3.h"
#include "script_server.h"
#include "test_pki.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Close;
using test::Expect;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::Stall;
using test::StartTls;
using test::TestPki;
using Steps = std::vector<ScriptStep>;

const TestPki& Pki() {
    static const TestPki pki;
    return pki;
}

Steps operator+(Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// USER, PASS, CAPA (refused), STAT of an empty mailbox, QUIT.
Steps Login() {
    return {Expect("USER ann"), Send("+OK\r\n"),     Expect("PASS s3cret"), Send("+OK in\r\n"),
            Expect("CAPA"),     Send("-ERR\r\n"),    Expect("STAT"),        Send("+OK 0 0\r\n"),
            Expect("QUIT"),     Send("+OK bye\r\n")};
}

enum class Outcome { LoggedIn, TlsError, CertificateError, ServerError };

struct Case {
    const char* name;
    TPopSecurity security;
    Steps script;
    Outcome outcome;
    std::string text;  // in the error's message
};

TEST(Pop3Tls, SecurityDialogues) {
    const auto& good = Pki().Good();
    const Case cases[] = {
        {"STLS offered", TPopSecurity::StartTls,
         Steps{Send("+OK ready\r\n"), Expect("STLS"), Send("+OK begin\r\n"), StartTls(good)} +
             Login(),
         Outcome::LoggedIn, ""},
        {"POP3S: TLS before the greeting", TPopSecurity::Tls,
         Steps{StartTls(good), Send("+OK ready\r\n")} + Login(), Outcome::LoggedIn, ""},
        {"STLS refused: no USER in the clear",
         TPopSecurity::StartTls,
         {Send("+OK ready\r\n"), Expect("STLS"), Send("-ERR unknown command\r\n"), Stall()},
         Outcome::TlsError,
         "The server refused STLS (-ERR unknown command)"},
        {"STLS answered by a server that then does not speak TLS",
         TPopSecurity::StartTls,
         {Send("+OK ready\r\n"), Expect("STLS"), Send("+OK begin\r\n"), test::ExpectBytes(5),
          Send("+OK this is not TLS\r\n"), Stall()},
         Outcome::TlsError,
         "TLS handshake failed"},
        // Written with the reply, the injected line is read before the handshake starts; were it
        // kept, it would be taken for the reply to USER.
        {"STLS reply with an injected line behind it", TPopSecurity::StartTls,
         Steps{Send("+OK ready\r\n"), Expect("STLS"), Send("+OK begin\r\n-ERR injected\r\n"),
               StartTls(good)} +
             Login(),
         Outcome::LoggedIn, ""},
        {"certificate of another host",
         TPopSecurity::StartTls,
         {Send("+OK ready\r\n"), Expect("STLS"), Send("+OK begin\r\n"), StartTls(Pki().WrongName()),
          Stall()},
         Outcome::CertificateError,
         "SHA-256 fingerprint " + Pki().WrongName().Fingerprint},
        {"POP3S with an expired certificate",
         TPopSecurity::Tls,
         {StartTls(Pki().Expired()), Send("+OK ready\r\n"), Stall()},
         Outcome::CertificateError,
         "certificate has expired (SHA-256 fingerprint " + Pki().Expired().Fingerprint},
        {"greeting refused before STLS",
         TPopSecurity::StartTls,
         {Send("-ERR go away\r\n"), Close()},
         Outcome::ServerError,
         "-ERR go away"},
        {"plain session as before", TPopSecurity::None, Steps{Send("+OK ready\r\n")} + Login(),
         Outcome::LoggedIn, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        TmsRemotePOP pop;
        pop.Server = "localhost:" + std::to_string(server.Port());
        pop.UserName = "ann";
        pop.Password = "s3cret";
        pop.Security = c.security;
        pop.Tls.CAFile = Pki().CAFile();
        pop.Tls.Verify = false;  // ignored: a POP3 session always verifies
        pop.SetTimeOut(10);
        std::string error;
        Outcome got = Outcome::LoggedIn;
        try {
            pop.UpdateInfo();
        } catch (const ETlsError& e) {
            got = e.CertificateRefused() ? Outcome::CertificateError : Outcome::TlsError;
            error = e.what();
        } catch (const EServerError& e) {
            got = Outcome::ServerError;
            error = e.what();
            pop.Close();
        }
        EXPECT_EQ(got, c.outcome) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        server.Wait();
        if (c.outcome == Outcome::LoggedIn) {
            EXPECT_TRUE(server.Ok()) << server.Report();
            EXPECT_EQ(pop.TLS().Fingerprint,
                      c.security == TPopSecurity::None ? "" : good.Fingerprint);
        }
        // Never a user name or password on the wire in the clear, unless asked for.
        if (c.security != TPopSecurity::None) {
            const std::string clear = server.ReceivedInClear();
            EXPECT_EQ(clear.find("USER"), std::string::npos) << clear;
            EXPECT_EQ(clear.find("s3cret"), std::string::npos) << clear;
        }
        EXPECT_FALSE(pop.Connected());
    }
}

TEST(Pop3Tls, APinnedSelfSignedServerIsCheckedAndTheRefusalShowsThePin) {
    const auto& self = Pki().SelfSigned();
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned);
        ScriptServer server(Steps{StartTls(self), Send("+OK ready\r\n")} + Login());
        TmsRemotePOP pop;
        pop.Server = "127.0.0.1:" + std::to_string(server.Port());
        pop.UserName = "ann";
        pop.Password = "s3cret";
        pop.Security = TPopSecurity::Tls;
        pop.Tls.CAFile = Pki().CAFile();
        if (pinned) pop.Tls.Pin = self.Fingerprint;
        pop.SetTimeOut(10);
        if (pinned) {
            pop.UpdateInfo();
            EXPECT_TRUE(pop.TLS().Pinned);
            server.Wait();
            EXPECT_TRUE(server.Ok()) << server.Report();
        } else {
            try {
                pop.UpdateInfo();
                ADD_FAILURE() << "accepted";
            } catch (const ETlsError& e) {
                EXPECT_NE(std::string(e.what()).find(self.Fingerprint), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace zp
