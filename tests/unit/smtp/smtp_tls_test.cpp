// STARTTLS of the SMTP client (RFC 3207) under each policy, against scripted loopback servers
// that offer it, do not, refuse it, fail the handshake or inject bytes before it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "script_server.h"
#include "send/mssmtp.h"
#include "test_pki.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Close;
using test::Expect;
using test::ExpectBytes;
using test::ExpectData;
using test::NextConnection;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::SendLines;
using test::StartTls;
using test::TestPki;
using Steps = std::vector<ScriptStep>;
using Strings = std::vector<std::string>;

// The test certificates are built on the first call and then shared, so the server's certificate
// and the CA file given to the client come from the same PKI.
const TestPki& Pki() {
    static const TestPki pki;
    return pki;
}

// Used both for the EHLO line that the script expects and for the client's HeloName, so the two
// cannot drift apart.
const std::string kHelo = "client.example.test";

// Copies the step lists one after another in the order given. Parts such as `upgrade` are left
// intact, so several cases can reuse them.
Steps Join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The greeting and EHLO, announcing STARTTLS or not.
Steps Hello(bool offer) {
    return {Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
            offer ? SendLines({"250-mx.test", "250-PIPELINING", "250 STARTTLS"})
                  : SendLines({"250-mx.test", "250 8BITMIME"})};
}

// EHLO again over TLS: no STARTTLS now, nor PIPELINING (what was learnt before TLS is forgotten).
Steps HelloAgain() {
    return {Expect("EHLO " + kHelo), SendLines({"250-mx.test", "250 8BITMIME"})};
}

Steps Transaction() {
    return {Expect("MAIL FROM:<ann@alpha.test>"),
            Send("250 ok\r\n"),
            Expect("RCPT TO:<bob@beta.test>"),
            Send("250 ok\r\n"),
            Expect("DATA"),
            Send("354 go ahead\r\n"),
            ExpectData(),
            Send("250 queued\r\n")};
}

// A script that ends with these steps also checks that the client says QUIT before the server
// closes, even when no mail was sent.
Steps Quit() {
    return {Expect("QUIT"), Send("221 bye\r\n"), Close()};
}

// The cases fill this struct by position, so a new or moved field means changing each of them.
struct Case {
    const char* name;
    TSmtpTls policy;
    Steps script;
    // False means that Send() is expected to throw ETlsError.
    bool delivered;
    Strings status;   // OnTlsStatus texts, each the start of the text reported
    bool secureData;  // MAIL FROM went over TLS
};

// Each case plays its own script against a fresh client, then compares four things: the outcome of
// Send(), the status texts, the script's own result, and whether MAIL FROM was seen in the clear.
TEST(SmtpStartTls, PolicyTable) {
    const auto& good = Pki().Good();
    const auto opp = TSmtpTls::Opportunistic, req = TSmtpTls::Required, off = TSmtpTls::Off;
    const Steps upgrade = {Expect("STARTTLS"), Send("220 ready to start TLS\r\n"), StartTls(good)};
    // The server answers STARTTLS, then sends something that is not TLS.
    const Steps broken = {Expect("STARTTLS"), Send("220 go ahead\r\n"), ExpectBytes(5),
                          Send("220 not TLS at all\r\n")};
    // After a failed handshake the connection cannot be reused, hence NextConnection() and a new
    // greeting; STARTTLS is offered again there, and the script expects the client to pass it
    // over. In the injection case the extra 250 lines travel in the same send as the 220. If the
    // client kept them, it would take them for the reply to its second EHLO, which the script
    // expects only under TLS.
    const Case cases[] = {
        {"offered: upgrade, EHLO again, mail over TLS",
         opp,
         Join({Hello(true), upgrade, HelloAgain(), Transaction(), Quit()}),
         true,
         {"TLS TLSv1."},
         true},
        {"offered, required",
         req,
         Join({Hello(true), upgrade, HelloAgain(), Transaction(), Quit()}),
         true,
         {"TLS TLSv1."},
         true},
        {"not offered: in the clear",
         opp,
         Join({Hello(false), Transaction(), Quit()}),
         true,
         {"no TLS: not offered"},
         false},
        {"not offered, required: QUIT, no mail",
         req,
         Join({Hello(false), Quit()}),
         false,
         {"no TLS: the server does not offer STARTTLS, and SMTP TLS is required"},
         false},
        {"refused with 454: in the clear on the same connection",
         opp,
         Join({Hello(true),
               {Expect("STARTTLS"), Send("454 TLS not available\r\n")},
               Transaction(),
               Quit()}),
         true,
         {"no TLS: STARTTLS refused (454 TLS not available)"},
         false},
        {"refused with 454, required",
         req,
         Join({Hello(true), {Expect("STARTTLS"), Send("454 TLS not available\r\n")}, Quit()}),
         false,
         {"no TLS: STARTTLS refused (454 TLS not available), and SMTP TLS is required"},
         false},
        {"handshake fails: once more in the clear",
         opp,
         Join({Hello(true), broken, {NextConnection()}, Hello(true), Transaction(), Quit()}),
         true,
         {"no TLS: TLS handshake failed", "no TLS: in the clear after the failed TLS handshake"},
         false},
        {"handshake fails, required: no second try",
         req,
         Join({Hello(true), broken}),
         false,
         {"no TLS: TLS handshake failed"},
         false},
        {"bytes injected after the STARTTLS reply are dropped",
         opp,
         Join({Hello(true),
               {Expect("STARTTLS"), Send("220 go ahead\r\n250-INJECTED\r\n250 AUTH PLAIN\r\n"),
                StartTls(good)},
               HelloAgain(),
               Transaction(),
               Quit()}),
         true,
         {"TLS TLSv1."},
         true},
        {"off: STARTTLS offered but not used",
         off,
         Join({Hello(true), Transaction(), Quit()}),
         true,
         {"no TLS"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        TmsMessage message;
        message.Sender().SetAddress("ann@alpha.test");
        message.Recipients().AddAddress("bob@beta.test", "Bob");
        message.SetSubject("TLS");
        message.SetBody({"Hello Bob"});
        TmsSMTP smtp;
        // The port is known only once the server exists, so the server is made first.
        smtp.Server = "localhost:" + std::to_string(server.Port());
        smtp.SetTimeOut(10);
        smtp.HeloName = kHelo;
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.TlsPolicy = c.policy;
        // The cases with mail over TLS expect the status to say "(certificate verified)", which
        // needs the CA of the test PKI.
        smtp.Tls.CAFile = Pki().CAFile();
        Strings status;
        // Texts are kept in order of arrival: the failed handshake under the opportunistic policy
        // reports two, first the failure and then the retry in the clear.
        smtp.OnTlsStatus = [&](TagSocket&, const std::string& text) { status.push_back(text); };
        bool delivered = true;
        std::string error;
        try {
            smtp.Send();
        } catch (const ETlsError& e) {
            delivered = false;
            error = e.what();
        } catch (const Exception& e) {
            // A wrong kind of exception must fail here. In a case that expects no delivery, the
            // comparison of `delivered` below would still pass.
            ADD_FAILURE() << "not a TLS failure: " << e.what();
            delivered = false;
        }
        EXPECT_EQ(delivered, c.delivered) << error;
        // An assertion, because the code below indexes both lists by the same count. When it
        // fails, the whole test ends and the remaining cases do not run.
        ASSERT_EQ(status.size(), c.status.size()) << (status.empty() ? "" : status[0]);
        // rfind with position 0 can match only at the start, so it gives 0 for a prefix and npos
        // otherwise. "TLS TLSv1." thus accepts TLSv1.2 as well as TLSv1.3.
        for (std::size_t i = 0; i < status.size(); ++i)
            EXPECT_EQ(status[i].rfind(c.status[i], 0), 0u) << status[i];
        // The exception's text is cut to start at its first "TLS", and that remainder must appear
        // in the last status reported, so differing words in front do not matter.
        if (!c.delivered && !status.empty()) {
            // The log tells the reason of the failure.
            EXPECT_NE(status.back().find(error.substr(error.find("TLS"))), std::string::npos);
        }
        // The results below are read only after the server has finished its script.
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        const std::string clear = server.ReceivedInClear();
        // MAIL FROM must be in the clear text exactly when mail was delivered without TLS. A
        // refusal under the required policy gives false here, so a sender address leaked before
        // the failure is caught.
        EXPECT_EQ(clear.find("MAIL FROM") != std::string::npos, c.delivered && !c.secureData)
            << clear;
        // Send() must leave no open connection, whether it returned or threw.
        EXPECT_FALSE(smtp.Connected());
        if (c.secureData) {
            EXPECT_EQ(status[0].find("(certificate verified)") != std::string::npos, true);
            EXPECT_FALSE(smtp.HasExtension("PIPELINING"));  // keywords of the second EHLO only
        }
    }
}

// The TCP transport, with the local address the case gives.
class LocalAddressAs : public TTransport {
  public:
    // Wraps a real TCP transport, so the connection to the loopback server works as usual while
    // the reported address is made up.
    explicit LocalAddressAs(std::string local) : local_(std::move(local)), tcp_(MakeTcpTransport()) {}
    // The calls are forwarded one by one. A virtual function added to TTransport with a default
    // body would not reach tcp_ until it is forwarded here too.
    int Create() override { return tcp_->Create(); }
    int CreateFor(bool ipv6) override { return tcp_->CreateFor(ipv6); }
    int StartConnect(std::uint32_t address, std::uint16_t port) override {
        return tcp_->StartConnect(address, port);
    }
    int StartConnectTo(const std::string& address, std::uint16_t port) override {
        return tcp_->StartConnectTo(address, port);
    }
    int ConnectResult() override { return tcp_->ConnectResult(); }
    int Wait(int events, std::chrono::milliseconds timeout) override {
        return tcp_->Wait(events, timeout);
    }
    long Send(const char* data, std::size_t size) override { return tcp_->Send(data, size); }
    long Receive(char* data, std::size_t size) override { return tcp_->Receive(data, size); }
    void Close() override { tcp_->Close(); }
    // The one answer that is replaced. The socket itself stays bound to its real address.
    std::string LocalAddress() override { return local_; }

  private:
    std::string local_;
    std::unique_ptr<TTransport> tcp_;
};

// The EHLO argument is built from the transport's local address when no host name is found. For
// "::1" the tag and the address join as "IPv6:" + "::1", so the three colons in the expected text
// are right.
TEST(SmtpGreeting, WithoutAHostNameTheLocalAddressIsTheLiteral) {
    // RFC 5321 4.1.3: an IPv6 address literal carries the tag "IPv6:".
    const struct {
        const char* local;
        const char* ehlo;
    } cases[] = {
        {"192.0.2.5", "EHLO [192.0.2.5]"},
        {"2001:db8::5", "EHLO [IPv6:2001:db8::5]"},
        {"::1", "EHLO [IPv6:::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        ScriptServer server(Join({{Send("220 mx.test ESMTP\r\n"), Expect(c.ehlo),
                                   SendLines({"250 mx.test"})},
                                  Transaction(),
                                  Quit()}));
        TmsMessage message;
        message.Sender().SetAddress("ann@alpha.test");
        message.Recipients().AddAddress("bob@beta.test", "Bob");
        message.SetBody({"Hello"});
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.SetTimeOut(10);
        // An empty name makes the client fall back to the local address; HeloName is left unset
        // for the same reason.
        smtp.FindHostName = [] { return std::string(); };
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.TlsPolicy = TSmtpTls::Off;
        const std::string local = c.local;
        // The string is captured by value, and each call hands the client a new transport that it
        // owns.
        smtp.TransportFactory = [local] { return std::make_unique<LocalAddressAs>(local); };
        EXPECT_NO_THROW(smtp.Send());
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

// Runs under both policies, since Required asks for encryption and not for a verified certificate.
// The script holds a single connection, so a retry in the clear would not fit it.
TEST(SmtpStartTls, AnUnverifiableCertificateIsUsedAndLogged) {
    // Between exchangers TLS encrypts without authenticating: a self-signed certificate is used.
    for (TSmtpTls policy : {TSmtpTls::Opportunistic, TSmtpTls::Required}) {
        // No host name: both greetings name the local address, found under TLS as well.
        ScriptServer server(Join(
            {{Send("220 mx.test ESMTP\r\n"), Expect("EHLO [127.0.0.1]"),
              SendLines({"250-mx.test", "250 STARTTLS"}), Expect("STARTTLS"), Send("220 go\r\n"),
              StartTls(Pki().SelfSigned()), Expect("EHLO [127.0.0.1]"), SendLines({"250 mx.test"})},
             Transaction(),
             Quit()}));
        TmsMessage message;
        message.Sender().SetAddress("ann@alpha.test");
        message.Recipients().AddAddress("bob@beta.test", "Bob");
        message.SetBody({"Hello"});
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.SetTimeOut(10);
        smtp.FindHostName = [] { return std::string(); };
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.TlsPolicy = policy;
        // The CA is given, but the self-signed certificate was not issued by it, so verification
        // has a definite reason to fail and to report.
        smtp.Tls.CAFile = Pki().CAFile();
        Strings status;
        smtp.OnTlsStatus = [&](TagSocket&, const std::string& text) { status.push_back(text); };
        EXPECT_NO_THROW(smtp.Send());
        // Exactly one text: the upgrade itself, with no later fallback. It is an assertion because
        // status[0] is read next.
        ASSERT_EQ(status.size(), 1u);
        EXPECT_NE(status[0].find("(certificate not verified: self-signed certificate)"),
                  std::string::npos)
            << status[0];
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

}  // namespace
}  // namespace zp
