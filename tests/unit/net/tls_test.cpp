// TLS in the socket session, against a loopback TLS peer with throwaway certificates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "net/agsocket.h"
#include "net/agtls.h"
#include "script_server.h"
#include "test_pki.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {
namespace {

using test::Expect;
using test::Pause;
using test::ScriptStep;
using test::ExpectBytes;
using test::ScriptServer;
using test::Send;
using test::Stall;
using test::StartTls;
using test::TestCert;
using test::TestPki;

// Built on first use and then shared by the tests below. The case tables keep references to its
// certificates, which works because the static object lives until the program ends.
const TestPki& Pki() {
    static const TestPki pki;
    return pki;
}

// A session connected to `server` under `host` ("127.0.0.1" or "localhost").
struct Session {
    // The host name matters beyond the connection: it is also the name the certificate is checked
    // against, unless the options give another one.
    Session(ScriptServer& server, const std::string& host = "127.0.0.1", int timeout = 10) {
        sock.Server = host + ":" + std::to_string(server.Port());
        sock.SetTimeOut(timeout);
        sock.OnError = [this](TagSocket&, std::string& m) { errors.push_back(m); };
        sock.Open();
        sock.Connect();
    }
    // Adds the test CA and leaves the other options at their defaults, under which a certificate
    // that doesn't verify is refused.
    TTlsOptions Options() const {
        TTlsOptions o;
        o.CAFile = Pki().CAFile();
        return o;
    }
    TagSocket sock;
    std::vector<std::string> errors;
};

TEST(SessionTls, LinesDataAndStreamsTravelOverTls) {
    // Long enough to need many reads, with a reply behind it in the same server write, so that
    // decrypted bytes past the terminator have to be kept for the next ReadLine.
    const std::string message = std::string(300000, 'm') + "\r\n.\r\n";
    const std::size_t upload = 2047 * 600 + 11;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // The steps follow the client's calls below one by one; a change in the order on one side
        // needs the same change on the other.
        ScriptServer server({StartTls(Pki().Good()), Send("+OK secure\r\n"), Expect("HELLO"),
                             Send("+OK\r\n" + message + "+OK after\r\n"), ExpectBytes(upload),
                             Send("+OK got it\r\n"), Stall()});
        Session s(server, host);
        s.sock.StartTLS(s.Options());
        EXPECT_TRUE(s.sock.TLSActive());
        EXPECT_EQ(s.sock.TLS().Fingerprint, Pki().Good().Fingerprint);
        EXPECT_EQ(s.sock.TLS().VerifyError, "");
        // A prefix test that accepts any TLS 1.x, because the version agreed on depends on the
        // library's settings.
        EXPECT_EQ(s.sock.TLS().Version.rfind("TLSv1.", 0), 0u) << s.sock.TLS().Version;
        EXPECT_FALSE(s.sock.TLS().Cipher.empty());

        std::string line;
        s.sock.ReadLine(line);
        EXPECT_EQ(line, "+OK secure");
        s.sock.SendLine("HELLO");
        s.sock.ReadLine(line);
        EXPECT_EQ(line, "+OK");
        TMemoryStream data;
        std::int64_t lastProgress = -1;
        s.sock.OnProgress = [&](TagSocket&, int, std::int64_t n) { lastProgress = n; };
        s.sock.ReceiveData(data, 0);
        EXPECT_EQ(data.Data(), message);
        // The first event reports 0, so a value above it proves that progress went on past the
        // first block.
        EXPECT_GT(lastProgress, 0);
        s.sock.ReadLine(line);
        EXPECT_EQ(line, "+OK after");

        // From a file (no sendfile under TLS) and progress to the end.
        TTempFileStream file;
        file.Write(std::string(upload, 'u'));
        std::vector<std::int64_t> progress;
        // Replaces the handler used for receiving, so that the list holds the events of the upload
        // alone.
        s.sock.OnProgress = [&](TagSocket&, int, std::int64_t n) { progress.push_back(n); };
        s.sock.SendStream(file);
        ASSERT_GE(progress.size(), 2u);
        // The last event is the closing one with 0, so the full size is in the one before it.
        EXPECT_EQ(progress[progress.size() - 2], static_cast<std::int64_t>(upload));
        s.sock.ReadLine(line);
        EXPECT_EQ(line, "+OK got it");
        s.sock.Close();
        EXPECT_FALSE(s.sock.TLSActive());
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        EXPECT_TRUE(s.errors.empty());
    }
}

// One row for a certificate that fails the check; the reason is the part of the verification error
// that must appear in the message.
struct CertCase {
    const char* name;
    const TestCert& cert;
    const char* host;
    std::string reason;  // in the refusal
};

TEST(SessionTls, CertificatesThatDoNotVerifyAreRefusedWithTheirFingerprintUnlessPinned) {
    // The same certificate serves the first two rows, because a name and an IP address are
    // compared separately and give different errors.
    const CertCase cases[] = {
        {"wrong host name", Pki().WrongName(), "localhost", "hostname mismatch"},
        {"wrong address", Pki().WrongName(), "127.0.0.1", "IP address mismatch"},
        {"expired", Pki().Expired(), "localhost", "certificate has expired"},
        {"unknown CA", Pki().SelfSigned(), "localhost", "self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ScriptServer server({StartTls(c.cert), Send("+OK secret\r\n"), Stall()});
            Session s(server, c.host);
            try {
                s.sock.StartTLS(s.Options());
                ADD_FAILURE() << "accepted";
            } catch (const ETlsError& e) {
                // Separates a refused certificate from a handshake that failed for other reasons.
                EXPECT_TRUE(e.CertificateRefused());
                const std::string text = e.what();
                EXPECT_NE(text.find(c.reason), std::string::npos) << text;
                EXPECT_NE(text.find("SHA-256 fingerprint " + c.cert.Fingerprint), std::string::npos)
                    << text;
                EXPECT_NE(text.find(c.host), std::string::npos) << text;
                ASSERT_EQ(s.errors.size(), 1u);
                EXPECT_EQ(s.errors[0], text);
            }
            EXPECT_FALSE(s.sock.Connected());
            // The details of the peer's certificate stay readable after the refusal has closed the
            // socket.
            EXPECT_EQ(s.sock.TLS().Fingerprint, c.cert.Fingerprint);
        }
        // The same certificate pinned (hex without colons, any case) is taken.
        for (bool pin : {true, false}) {
            ScriptServer server({StartTls(c.cert), Send("+OK secret\r\n"), Stall()});
            Session s(server, c.host);
            TTlsOptions o = s.Options();
            if (pin) {
                // Turns the printed form into another spelling of the same bytes, such as "AB:CD"
                // into "abcd".
                for (char ch : c.cert.Fingerprint)
                    if (ch != ':') o.Pin += static_cast<char>(std::tolower(ch));
            } else {
                o.Verify = false;  // opportunistic: encrypted, not authenticated
            }
            s.sock.StartTLS(o);
            EXPECT_EQ(s.sock.TLS().Pinned, pin);
            // Accepting the certificate doesn't hide the problem: with a pin and with Verify off,
            // the reason is still recorded.
            EXPECT_NE(s.sock.TLS().VerifyError.find(c.reason), std::string::npos);
            std::string line;
            s.sock.ReadLine(line);
            EXPECT_EQ(line, "+OK secret");
        }
    }
}

TEST(SessionTls, AWrongPinDoesNotHelpAndAGoodCertificateNeedsNoPin) {
    std::string wrong = Pki().Good().Fingerprint;
    // Changes one hex digit to a different one, so the pin stays well formed but can't match.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    {
        ScriptServer server({StartTls(Pki().SelfSigned()), Stall()});
        Session s(server, "localhost");
        TTlsOptions o = s.Options();
        o.Pin = wrong;
        EXPECT_THROW(s.sock.StartTLS(o), ETlsError);
    }
    {
        ScriptServer server({StartTls(Pki().Good()), Send("+OK\r\n"), Stall()});
        Session s(server, "localhost");
        TTlsOptions o = s.Options();
        o.Pin = wrong;
        s.sock.StartTLS(o);
        // The certificate verified by itself, so the wrong pin is no obstacle and Pinned stays
        // false.
        EXPECT_FALSE(s.sock.TLS().Pinned);
        EXPECT_EQ(s.sock.TLS().VerifyError, "");
    }
}

TEST(SessionTls, AnAbsoluteNameAsInMxRecordsMatchesTheCertificate) {
    // Exchangers come from MX records as "mx1.example.org."; the certificate names them without
    // the final dot.
    for (const char* name : {"localhost.", "other.example.test."}) {
        SCOPED_TRACE(name);
        ScriptServer server({StartTls(Pki().Good()), Send("+OK\r\n"), Stall()});
        Session s(server, "localhost");
        TTlsOptions o = s.Options();
        // Overrides the name used for the check; the connection itself still goes to localhost.
        o.HostName = name;
        // With Verify off a mismatch is recorded in VerifyError and not thrown, so both names can
        // go through the same lines.
        o.Verify = false;
        s.sock.StartTLS(o);
        EXPECT_EQ(s.sock.TLS().VerifyError,
                  name[0] == 'l' ? "" : "hostname mismatch");  // and a wrong name still fails
    }
}

// A pin is brought to one form, upper-case pairs with colons, before it is compared. Anything that
// isn't exactly 32 bytes of hex gives an empty string.
TEST(SessionTls, PinsAreReadWithOrWithoutColonsInAnyCase) {
    const std::string fp = Pki().Good().Fingerprint;  // "AB:CD:..."
    std::string bare, lower;
    for (char c : fp) {
        if (c != ':') bare += c;
        lower += static_cast<char>(std::tolower(c));
    }
    EXPECT_EQ(NormalizeFingerprint(fp), fp);
    EXPECT_EQ(NormalizeFingerprint(bare), fp);
    EXPECT_EQ(NormalizeFingerprint(lower), fp);
    EXPECT_EQ(NormalizeFingerprint(bare.substr(2)), "");        // 31 bytes
    EXPECT_EQ(NormalizeFingerprint(bare + "00"), "");           // 33 bytes
    EXPECT_EQ(NormalizeFingerprint("G" + bare.substr(1)), "");  // not hex
    EXPECT_EQ(NormalizeFingerprint(""), "");
}

TEST(SessionTls, AServerThatDoesNotSpeakTlsFailsTheHandshake) {
    // Reads five bytes of the client's handshake, the length of a TLS record header, before
    // answering in plain text.
    ScriptServer server({ExpectBytes(5), Send("220 plain text only\r\n"), Stall()});
    Session s(server);
    try {
        s.sock.StartTLS(s.Options());
        ADD_FAILURE() << "accepted";
    } catch (const ETlsError& e) {
        // No certificate was ever seen, so this must not look like a refusal that a pin could
        // settle.
        EXPECT_FALSE(e.CertificateRefused());
        EXPECT_EQ(std::string(e.what()).rfind("TLS handshake failed: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(s.sock.Connected());
}

TEST(SessionTls, BytesReceivedBeforeTheHandshakeAreDropped) {
    // The reply to STARTTLS and an injected line in one write: only what comes over TLS counts.
    ScriptServer server({Send("+OK begin TLS\r\n+OK injected\r\n"), StartTls(Pki().Good()),
                         Send("+OK from the server\r\n"), Stall()});
    Session s(server);
    std::string line;
    s.sock.ReadLine(line);
    ASSERT_EQ(line, "+OK begin TLS");
    // Let the injected line arrive before the handshake starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Has to empty the receive buffer first; a kept line would be returned by the next ReadLine as
    // if it had come over TLS.
    s.sock.StartTLS(s.Options());
    s.sock.ReadLine(line);
    EXPECT_EQ(line, "+OK from the server");
}

TEST(SessionTls, GeneratedDataArrivesWholeAndInOrderInTheClearAndOverTls) {
    // Uneven writes, larger than a send batch and than the socket buffers, to a server that
    // starts reading late: partial writes, kept-back TLS records and batch edges all occur.
    const std::size_t pieces[] = {1, 4095, 262144, std::size_t{5} << 20, 77, 3 << 20};
    std::string expect;
    std::uint32_t x = 99;
    for (std::size_t n : pieces)
        for (std::size_t i = 0; i < n; ++i) {
            // A fixed generator, so each run sends the same bytes. The product wraps modulo 2 to
            // the 32nd, and the top byte is used because the low bits of such a generator repeat
            // after short periods.
            x = x * 1664525u + 1013904223u;
            expect += static_cast<char>(x >> 24);
        }
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        std::vector<ScriptStep> script;
        if (tls) script.push_back(StartTls(Pki().Good()));
        // The server sleeps before it reads, so the client fills the socket buffers and has to
        // wait for room.
        for (auto step : {Pause(300), ExpectBytes(expect.size()), Send("+OK\r\n"), Stall()})
            script.push_back(step);
        ScriptServer server(script);
        Session s(server);
        if (tls) s.sock.StartTLS(s.Options());
        std::vector<std::int64_t> progress;
        s.sock.OnProgress = [&](TagSocket&, int, std::int64_t n) { progress.push_back(n); };
        // The total is announced up front, and the producer writes exactly that many bytes, in
        // pieces that ignore the chunk borders of the sender.
        s.sock.SendGenerated(static_cast<std::int64_t>(expect.size()), [&](TStream& out) {
            std::size_t at = 0;
            for (std::size_t n : pieces) {
                out.Write(expect.data() + at, n);
                at += n;
            }
        });
        std::string line;
        s.sock.ReadLine(line);
        EXPECT_EQ(line, "+OK");
        ASSERT_GE(progress.size(), 2u);
        // Leaves out the last event, which goes back to 0 and would break the order.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
        EXPECT_EQ(progress[progress.size() - 2], static_cast<std::int64_t>(expect.size()));
        EXPECT_EQ(progress.back(), 0);
        s.sock.Close();
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        // Compares inside EXPECT_TRUE so that a failure prints the received size and not megabytes
        // of data.
        EXPECT_TRUE(server.Received() == expect) << server.Received().size();
    }
    // Cancel from the producer's side ends the send between writes.
    ScriptServer server({StartTls(Pki().Good()), Stall()});
    Session s(server);
    s.sock.StartTLS(s.Options());
    int writes = 0;
    // Announces 1048576 bytes, four writes of 262144.
    EXPECT_THROW(s.sock.SendGenerated(1 << 20,
                                      [&](TStream& out) {
                                          for (; writes < 4; ++writes) {
                                              if (writes == 2) s.sock.Cancel();
                                              out.Write(expect.data(), 1 << 18);
                                          }
                                      }),
                 ECanceledError);
    // The cancel comes before the third write, and that write throws, so the counter isn't raised
    // past 2.
    EXPECT_EQ(writes, 2);
}

TEST(SessionTls, TheHandshakeWaitEndsByTimeOutAndByCancel) {
    {
        // Accepts the connection but never answers, so StartTLS is left waiting for the server's
        // part of the handshake.
        ScriptServer server({Stall()});
        Session s(server, "127.0.0.1", 1);
        EXPECT_THROW(s.sock.StartTLS(s.Options()), ETimedOutError);
        EXPECT_TRUE(s.sock.TimedOut());
        EXPECT_FALSE(s.sock.Connected());
    }
    {
        ScriptServer server({Stall()});
        Session s(server);
        int pumps = 0;
        // The hook captures locals of this block, so the old one must be put back before they go
        // away. EXPECT_THROW continues after a failure, so the line that restores it is reached.
        auto old = SetPumpHook([&] {
            if (++pumps == 3) s.sock.Cancel();
        });
        EXPECT_THROW(s.sock.StartTLS(s.Options()), ECanceledError);
        SetPumpHook(old);
        EXPECT_FALSE(s.sock.Connected());
    }
}

}  // namespace
}  // namespace zp
