// SMTP AUTH (RFC 4954) towards a relay: the mechanism chosen from the server's list, the SCRAM
// exchange of RFC 7677's example, PLAIN, LOGIN, refusals, and the rules that keep the password
// off unencrypted or unverified connections and out of every text the session reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mscoding.h"
#include "script_server.h"
#include "scripted_peer.h"
#include "send/mssmtp.h"
#include "send/smtpauth.h"
#include "test_pki.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Close;
using test::Expect;
using test::ExpectData;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::SendLines;
using test::StartTls;
using test::TestPki;
using Steps = std::vector<ScriptStep>;

// The function-local static is built at the first call and then shared by the tests of this
// process, so the certificates the servers present and the CA file the client loads come from one
// object.
const TestPki& Pki() {
    static const TestPki pki;
    return pki;
}

// RFC 7677 section 3.
const char* const kUser = "user";
const char* const kPassword = "pencil";
// Handing this fixed nonce to the client makes the exchange repeatable. With a random one, neither
// the first message nor the proof could be compared with a constant.
const char* const kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The r= value is the client's 20 characters followed by the server's own part; s= is the salt in
// base64 and i= the iteration count.
const char* const kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// biws is base64 for "n,,", the header that opens the client's first message. The proof in p=
// depends on the password, salt, iteration count and both nonces, so changing any of these
// constants means computing p= and the server's v= again.
const char* const kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char* const kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// The view carries its length, so the NUL bytes inside a PLAIN response are encoded too instead of
// ending the text.
std::string B64(std::string_view text) {
    return EncodeBase64(text);
}

TEST(SmtpAuthMechanism, PreferenceFromTheServersList) {
    // The client's order decides, not the server's: "LOGIN PLAIN" gives Plain although LOGIN comes
    // first. Names match without regard to case but only as whole words, so neither
    // SCRAM-SHA-256-PLUS nor PLAINX counts as a mechanism known here.
    const struct {
        const char* offered;
        TSaslMechanism chosen;
    } cases[] = {
        {"LOGIN PLAIN SCRAM-SHA-256", TSaslMechanism::ScramSha256},
        {"scram-sha-256", TSaslMechanism::ScramSha256},
        {"LOGIN PLAIN", TSaslMechanism::Plain},
        {"CRAM-MD5 LOGIN", TSaslMechanism::Login},
        {"SCRAM-SHA-1 CRAM-MD5 XOAUTH2", TSaslMechanism::None},
        {"SCRAM-SHA-256-PLUS PLAINX", TSaslMechanism::None},
        {"", TSaslMechanism::None},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseSaslMechanism(c.offered), c.chosen) << c.offered;
}

TEST(SmtpAuthScram, Rfc7677Example) {
    TScramSha256 scram(kUser, kPassword, kClientNonce);
    EXPECT_EQ(scram.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    // This call has to come before VerifyServerFinal, because the signature expected from the
    // server covers the server's first message, which the object first sees here.
    EXPECT_EQ(scram.ClientFinal(kServerFirst), kClientFinal);
    EXPECT_TRUE(scram.VerifyServerFinal(kServerFinal));
    // Only the first character of the signature differs from the right one (7 for 6). The next
    // check covers a server that reports an error in place of a signature.
    EXPECT_FALSE(scram.VerifyServerFinal("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
    EXPECT_FALSE(scram.VerifyServerFinal("e=other-error"));

    // A random nonce is fresh each time and the name is escaped (RFC 5802 section 5.1).
    TScramSha256 a("a,b=c", "x"), b("a,b=c", "x");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It stops at r= because the nonce after it is random; the comma in the name becomes =2C
    // and the equals sign =3D.
    EXPECT_EQ(a.ClientFirst().rfind("n,,n=a=2Cb=3Dc,r=", 0), 0u) << a.ClientFirst();
    EXPECT_NE(a.ClientFirst(), b.ClientFirst());
}

TEST(SmtpAuthScram, BadServerFirstMessagesAreRefused) {
    // Each row breaks one rule. The second returns the client's nonce with nothing added, the
    // fourth has an iteration count too large for 32 bits, the fifth has a salt that is not
    // base64, and the last two lack the expected fields altogether.
    const char* bad[] = {
        "r=someoneElsesNonce123,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // not our nonce
        "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // no server part
        "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1",  // too few iterations
        "r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
        "r=rOprNGfwEbeRWgbNEkqOxyz,s=not base64!,i=4096",
        "e=unknown-user",
        "garbage",
    };
    for (const char* serverFirst : bad) {
        // A new object for each row keeps one refusal from influencing the next. ClientFirst is
        // not called, so the nonce check has to work from the constructor's value alone.
        TScramSha256 scram(kUser, kPassword, kClientNonce);
        try {
            scram.ClientFinal(serverFirst);
            ADD_FAILURE() << "accepted: " << serverFirst;
        } catch (const EScramError& e) {
            // Only EScramError counts as a refusal; another exception type would leave the test
            // body and fail it. The message must not quote the password either.
            EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
        }
    }
}

enum class Outcome { Sent, ServerError, AuthError, TlsError };

// One dialogue of the table. The steps start at the EHLO reply inside TLS because the part before
// it differs between implicit TLS and STARTTLS and is put in front by the test loop.
struct AuthCase {
    const char* name;
    Steps afterEhlo;  // from the server's EHLO reply (over TLS) to the end
    Outcome outcome;
    TSaslMechanism mechanism;  // logged in with (Sent only)
    const char* reason;        // the start of the failure text
};

// The sender and recipient must agree with those set in Session, since the script expects these
// exact commands. It follows a 235 reply, so it also shows that the mail goes out only after the
// login.
Steps Transaction() {
    return {Expect("MAIL FROM:<ann@alpha.test>"),
            Send("250 ok\r\n"),
            Expect("RCPT TO:<bob@beta.test>"),
            Send("250 ok\r\n"),
            Expect("DATA"),
            Send("354 go ahead\r\n"),
            ExpectData(),
            Send("250 queued\r\n"),
            Expect("QUIT"),
            Send("221 bye\r\n"),
            Close()};
}

// The ending for a session that fails at the login: a MAIL FROM here instead of QUIT would not fit
// the script.
Steps Quit() {
    return {Expect("QUIT"), Send("221 bye\r\n"), Close()};
}

// Appends the parts in order and copies their steps; an empty part adds nothing, which lets a
// caller leave out a step with Steps{}.
Steps Join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The argument can be any capability line, and STARTTLS is passed this way too. It goes in the
// middle because "250-" announces a further line, while "250 " with a space ends the reply.
Steps Ehlo(const std::string& auth) {
    return {Expect("EHLO client.example.test"),
            auth.empty() ? SendLines({"250-relay.test", "250 8BITMIME"})
                         : SendLines({"250-relay.test", "250-" + auth, "250 8BITMIME"})};
}

// The client holds a pointer to message and its callbacks capture this, so a Session must stay
// where it was constructed. With message declared before smtp, it is also destroyed after it.
struct Session {
    TmsMessage message;
    TmsSMTP smtp;
    std::vector<std::string> texts;  // everything the session reported
    explicit Session(const std::string& server) {
        message.Sender().SetAddress("ann@alpha.test");
        message.Recipients().AddAddress("bob@beta.test", "Bob");
        message.SetSubject("Relay");
        message.SetBody({"Hello Bob"});
        smtp.Server = server;
        smtp.SetTimeOut(10);
        smtp.HeloName = "client.example.test";
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.UserName = kUser;
        smtp.Password = kPassword;
        // Needed for the scripted SCRAM rows, whose expected client messages are computed from
        // this nonce.
        smtp.AuthNonce = kClientNonce;
        smtp.Tls.CAFile = Pki().CAFile();
        smtp.Tls.HostName = "localhost";
        // Both callbacks append to the same list in order of arrival, so the first entry is the
        // earliest report. OnError could change its text through the reference but leaves it as it
        // is.
        smtp.OnTlsStatus = [this](TagSocket&, const std::string& t) { texts.push_back(t); };
        smtp.OnError = [this](TagSocket&, std::string& t) { texts.push_back(t); };
    }
    // Runs Send; the failure's text joins the texts.
    Outcome Run() {
        // The failure text is added last, so after a failed run texts.back() is the exception's
        // message. An exception of another type is not caught here and fails the test.
        try {
            smtp.Send();
            return Outcome::Sent;
        } catch (const EServerError& e) {
            texts.push_back(e.what());
            return Outcome::ServerError;
        } catch (const EAuthError& e) {
            texts.push_back(e.what());
            return Outcome::AuthError;
        } catch (const ETlsError& e) {
            texts.push_back(e.what());
            return Outcome::TlsError;
        }
    }
    // Searches for kPassword, so it proves something only while the session still uses that
    // password; a test that sets another one has to search for it itself.
    void ExpectNoPassword() const {
        for (const auto& t : texts) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
    }
};

TEST(SmtpAuth, DialogueTable) {
    // The PLAIN response is NUL, name, NUL, password: 1 + 4 + 1 + 6 = 12 bytes. The explicit
    // length is required, as the literal would otherwise end at its leading NUL. In the first row
    // the server's signature arrives in a 334 reply, so the client must answer with an empty line
    // before 235 can follow.
    const AuthCase cases[] = {
        {"SCRAM-SHA-256, RFC 7677's example",
         Join({Ehlo("AUTH LOGIN PLAIN SCRAM-SHA-256"),
               {Expect("AUTH SCRAM-SHA-256 " + B64("n,,n=user,r=rOprNGfwEbeRWgbNEkqO")),
                Send("334 " + B64(kServerFirst) + "\r\n"), Expect(B64(kClientFinal)),
                Send("334 " + B64(kServerFinal) + "\r\n"), Expect(""),
                Send("235 2.7.0 Authentication successful\r\n")},
               Transaction()}),
         Outcome::Sent, TSaslMechanism::ScramSha256, ""},
        {"SCRAM with a wrong server signature: cancelled with *, nothing sent",
         Join({Ehlo("AUTH SCRAM-SHA-256"),
               {Expect("AUTH SCRAM-SHA-256 " + B64("n,,n=user,r=rOprNGfwEbeRWgbNEkqO")),
                Send("334 " + B64(kServerFirst) + "\r\n"), Expect(B64(kClientFinal)),
                Send("334 " + B64("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=") + "\r\n"),
                Expect("*"), Send("501 5.7.0 cancelled\r\n")},
               Quit()}),
         Outcome::AuthError, TSaslMechanism::None,
         "The login at the server failed: the server did not prove"},
        {"PLAIN when SCRAM is not offered",
         Join({Ehlo("AUTH LOGIN PLAIN"),
               {Expect("AUTH PLAIN " + B64(std::string("\0user\0pencil", 12))),
                Send("235 2.7.0 ok\r\n")},
               Transaction()}),
         Outcome::Sent, TSaslMechanism::Plain, ""},
        {"PLAIN offered in the old AUTH= form",
         Join({Ehlo("AUTH=LOGIN PLAIN"),
               {Expect("AUTH PLAIN " + B64(std::string("\0user\0pencil", 12))),
                Send("235 2.7.0 ok\r\n")},
               Transaction()}),
         Outcome::Sent, TSaslMechanism::Plain, ""},
        {"LOGIN as the last choice",
         Join({Ehlo("AUTH CRAM-MD5 LOGIN"),
               {Expect("AUTH LOGIN"), Send("334 VXNlcm5hbWU6\r\n"), Expect(B64("user")),
                Send("334 UGFzc3dvcmQ6\r\n"), Expect(B64("pencil")), Send("235 2.7.0 ok\r\n")},
               Transaction()}),
         Outcome::Sent, TSaslMechanism::Login, ""},
        {"a refused login ends with the server's reply, after QUIT",
         Join({Ehlo("AUTH PLAIN"),
               {Expect("AUTH PLAIN " + B64(std::string("\0user\0pencil", 12))),
                Send("535 5.7.8 Error: authentication failed\r\n")},
               Quit()}),
         Outcome::ServerError, TSaslMechanism::None, "535 5.7.8 Error: authentication failed"},
        {"no mechanism ZelvaPost uses: nothing is tried",
         Join({Ehlo("AUTH CRAM-MD5 XOAUTH2"), Quit()}), Outcome::AuthError, TSaslMechanism::None,
         "The server offers no login method that ZelvaPost uses over this connection"},
        {"no AUTH at all", Join({Ehlo(""), Quit()}), Outcome::AuthError, TSaslMechanism::None,
         "The server offers no login method"},
    };
    // The rows run once for each way of starting TLS, since the login must behave the same in
    // both.
    for (bool implicit : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (implicit ? " (TLS)" : " (STARTTLS)"));
            // Under implicit TLS the handshake comes before the greeting. Under STARTTLS the
            // greeting and a first EHLO go in the clear, and that EHLO reply offers no AUTH; the
            // client must send EHLO again after the handshake to learn the login methods.
            Steps script = implicit
                               ? Steps{StartTls(Pki().Good()), Send("220 relay.test ESMTP\r\n")}
                               : Join({{Send("220 relay.test ESMTP\r\n")},
                                       Ehlo("STARTTLS"),
                                       {Expect("STARTTLS"), Send("220 go ahead\r\n"),
                                        StartTls(Pki().Good())}});
            script = Join({script, c.afterEhlo});
            // The server has to exist before the session, which needs its port for the address.
            ScriptServer server(script);
            Session s("localhost:" + std::to_string(server.Port()));
            s.smtp.ImplicitTls = implicit;
            s.smtp.TlsPolicy = TSmtpTls::Required;
            const Outcome outcome = s.Run();
            EXPECT_EQ(outcome, c.outcome) << s.texts.back();
            if (outcome == Outcome::Sent) {
                EXPECT_EQ(s.smtp.AuthMechanism(), c.mechanism);
            }
            if (c.outcome != Outcome::Sent) {
                // Again a prefix test, so a row may give just the beginning of the message.
                EXPECT_EQ(s.texts.back().rfind(c.reason, 0), 0u) << s.texts.back();
                // The step still names AUTH although QUIT has been exchanged since, so the report
                // points at the command that failed.
                EXPECT_EQ(s.smtp.Step(), "AUTH");
            }
            // The server's verdict and the bytes it received are read after this wait, when the
            // dialogue is over.
            server.Wait();
            EXPECT_TRUE(server.Ok()) << server.Report();
            EXPECT_FALSE(s.smtp.Connected());
            // Nothing of the login went in the clear.
            EXPECT_EQ(server.ReceivedInClear().find("AUTH"), std::string::npos);
            s.ExpectNoPassword();
        }
    }
}

TEST(SmtpAuth, NeverOverAnUnverifiedOrUnencryptedConnection) {
    // Security None (or STARTTLS only when offered) with a user name: refused before any
    // connection is made.
    for (TSmtpTls policy : {TSmtpTls::Off, TSmtpTls::Opportunistic}) {
        // The peer takes the place of the network through the transport factory, so its session
        // count shows whether a connection was attempted. Zero means the refusal came first.
        test::ScriptedPeer peer("220 relay.test ESMTP\r\n");
        Session s("relay.test:25");
        s.smtp.TransportFactory = peer.Factory();
        s.smtp.TlsPolicy = policy;
        EXPECT_EQ(s.Run(), Outcome::AuthError);
        EXPECT_EQ(s.texts.back().rfind("The password is not sent over an unencrypted", 0), 0u);
        EXPECT_EQ(peer.Sessions(), 0);
        s.ExpectNoPassword();
    }

    // A certificate that does not verify (self-signed) ends the session before AUTH, under
    // STARTTLS and implicit TLS; its pin makes it trusted.
    for (bool implicit : {true, false}) {
        for (bool pinned : {false, true}) {
            SCOPED_TRACE(std::string(implicit ? "TLS" : "STARTTLS") + (pinned ? ", pinned" : ""));
            // Without a pin the script ends at the handshake, because the client is expected to go
            // no further.
            Steps script = implicit ? Steps{StartTls(Pki().SelfSigned())}
                                    : Join({{Send("220 relay.test ESMTP\r\n")},
                                            Ehlo("STARTTLS"),
                                            {Expect("STARTTLS"), Send("220 go ahead\r\n"),
                                             StartTls(Pki().SelfSigned())}});
            // With a pin the dialogue continues after the handshake. Only implicit TLS still needs
            // the greeting, as under STARTTLS it was sent before encryption began.
            if (pinned)
                script = Join({script,
                               implicit ? Steps{Send("220 relay.test ESMTP\r\n")} : Steps{},
                               Ehlo("AUTH PLAIN"),
                               {Expect("AUTH PLAIN " + B64(std::string("\0user\0pencil", 12))),
                                Send("235 ok\r\n")},
                               Transaction()});
            ScriptServer server(script);
            Session s("localhost:" + std::to_string(server.Port()));
            s.smtp.ImplicitTls = implicit;
            s.smtp.TlsPolicy = TSmtpTls::Required;
            if (pinned) {
                // Colons and case do not matter.
                std::string pin;
                // Rewrites the fingerprint in another notation, for example AB:CD as abcd, so the
                // match cannot depend on the exact spelling.
                for (char c : Pki().SelfSigned().Fingerprint)
                    if (c != ':') pin += static_cast<char>(std::tolower(c));
                s.smtp.Tls.Pin = pin;
            }
            const Outcome outcome = s.Run();
            EXPECT_EQ(outcome, pinned ? Outcome::Sent : Outcome::TlsError) << s.texts.back();
            if (!pinned) {
                EXPECT_NE(s.texts.back().find("is not trusted"), std::string::npos)
                    << s.texts.back();
            } else {
                // The first text reported is the TLS status, which must say that the trust came
                // from the pin.
                EXPECT_NE(s.texts.front().find("(certificate pinned: "), std::string::npos)
                    << s.texts.front();
            }
            server.Wait();
            // An unpinned session breaks off at the handshake, so the script's own result is
            // checked only for the pinned one.
            if (pinned) {
                EXPECT_TRUE(server.Ok()) << server.Report();
            }
            // Checks both directions: AUTH must have arrived when the certificate is pinned and
            // must be absent when it is not.
            EXPECT_EQ(server.Received().find("AUTH") != std::string::npos, pinned);
            s.ExpectNoPassword();
        }
    }
}

TEST(SmtpAuth, ARelayFailureReachesTheDeliveryAsAReasonWithoutThePassword) {
    const std::string password = "s3cr3t-Pa55";
    // The two rows differ in the reply class: 535 is permanent and becomes Rejected, 454 is
    // temporary and becomes Deferred. In both, the reason is the server's reply followed by the
    // step it answered.
    const struct {
        const char* name;
        Steps afterEhlo;
        TFailClass failClass;
        const char* reason;
    } cases[] = {
        {"wrong password",
         {Expect("AUTH PLAIN " + B64(std::string("\0user\0", 6) + password)),
          Send("535 5.7.8 Error: authentication failed\r\n"), Expect("QUIT"), Send("221 bye\r\n"),
          Close()},
         TFailClass::Rejected,
         "535 5.7.8 Error: authentication failed (after AUTH)"},
        {"try later",
         {Expect("AUTH PLAIN " + B64(std::string("\0user\0", 6) + password)),
          Send("454 4.7.0 Temporary authentication failure\r\n"), Expect("QUIT"),
          Send("221 bye\r\n"), Close()},
         TFailClass::Deferred,
         "454 4.7.0 Temporary authentication failure (after AUTH)"},
    };
    // Records the text of each event that carries one, so the search for the password below covers
    // logs and TLS status as well as errors.
    struct Events : TDeliveryEvents {
        std::vector<std::string> texts;
        void HandleSending() override {}
        void HandleAddressRejected(const std::string&, const std::string& r, bool&) override {
            texts.push_back(r);
        }
        void HandleMailSent() override {}
        void HandleError(std::string& m) override { texts.push_back(m); }
        void HandleTlsStatus(const std::string& t) override { texts.push_back(t); }
        void HandleLog(TLogKind, const std::string& t) override { texts.push_back(t); }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(Join({{StartTls(Pki().Good()), Send("220 relay.test ESMTP\r\n")},
                                  Ehlo("AUTH PLAIN"),
                                  c.afterEhlo}));
        Session s("localhost:" + std::to_string(server.Port()));
        s.smtp.ImplicitTls = true;
        s.smtp.Password = password;
        Events events;
        TSmtpDeliverer deliverer(s.smtp, events);
        deliverer.SetServer(s.smtp.Server);
        deliverer.SetEnvelopeRecipients({"bob@beta.test"});
        try {
            deliverer.Send();
            ADD_FAILURE() << "delivered";
        } catch (const EDeliveryFailed& e) {
            EXPECT_EQ(e.Class, c.failClass);
            EXPECT_EQ(std::string(e.what()), c.reason);
            // The exception's text joins the events so that the same search covers it.
            events.texts.push_back(e.what());
        }
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        // With an empty list the loop below would pass without having checked anything.
        ASSERT_FALSE(events.texts.empty());
        for (const auto& t : events.texts) EXPECT_EQ(t.find(password), std::string::npos) << t;
    }
}

}  // namespace
}  // namespace zp
