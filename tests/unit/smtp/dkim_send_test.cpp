// DKIM signing on the way out: the encoder's counting pass feeds the signer, the signature goes
// in front of the bytes it covers, and what a server receives (through DATA or BDAT, and from
// the whole send command) verifies with dkimpy. A key that cannot be used stops the send
// before any connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <random>

#include "dkim_verify.h"
#include "dns_responder.h"
#include "mail/dkim.h"
#include "mail/msencoder.h"
#include "script_server.h"
#include "send/mssmtp.h"
#include "send/sendcommand.h"
#include "smtp_sink.h"
#include "tempdir.h"

namespace zp {
namespace {

using test::Expect;
using test::ExpectBytes;
using test::Send;
using test::SendLines;

using test::Key;
using test::Records;
using test::Signing;

// A message with what signing must survive: a non-ASCII subject, body lines that begin with
// "." or end in spaces, empty lines at the end, and attachments (one large enough to span
// several of the encoder's output blocks, read from its file).
std::unique_ptr<TmsMessage> Hard(const test::TempDir& dir) {
    // The message refers to files in dir, so the caller's TempDir has to outlive it. Both tests
    // declare dir first, which makes it the last to be destroyed.
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetName("Ann Lee");
    m->Sender().SetAddress("ann@alpha.test");
    m->Recipients().AddAddress("bob@beta.test", "Bob");
    m->CC().AddAddress("cy@gamma.test", "");
    // This address must not turn up in the encoded text. The verification test searches for it.
    m->BCC().AddAddress("hidden@delta.test", "");
    m->SetSubject("Žluťoučký kůň, résumé");
    m->SetHeaders({"Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <fixed@alpha.test>",
                   "In-Reply-To: <earlier@beta.test>"});
    m->SetBody(
        {".starts with a dot", "..two dots", ".", "ends in spaces   ", "tab\tinside  x", "", ""});
    // The fixed seed gives the same attachment bytes in every run, so a failure can be repeated.
    std::mt19937 rnd(7);
    // 700 * 1024 is 716,800 bytes, enough to make the encoder's output cross block borders.
    std::string bytes(700 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(rnd());
    const std::string big = (dir / "big.bin").string();
    test::WriteFile(big, bytes);
    m->Attachments().AddFileReference(big);
    const std::string text = (dir / "notes.txt").string();
    test::WriteFile(text, ".dot line\r\ntrailing  \r\n");
    m->Attachments().AddFile(text);
    return m;
}

// Encodes m the way a sender does, measuring first and writing second, and returns the text. The
// measured size goes to the caller, who compares it with what was written. A null signer gives the
// plain message.
std::string Encode(const TmsMessage& m, TmsMessageSigner* signer, std::uint64_t* measured) {
    TMemoryStream out;
    TmsMessageEncoder encoder(m);
    // A fixed boundary makes separate encodings of one message comparable byte for byte.
    encoder.BoundarySource = [] { return std::string("12345678"); };
    encoder.Signer = signer;
    encoder.Stream = &out;
    *measured = encoder.MeasureMessage();
    // Has to follow the measuring pass on the same encoder: that pass feeds the signer, and the
    // signer's lines must be ready before the first byte is written.
    encoder.EncodeMessage();
    return out.Data();
}

// Notes what the encoder gives a signer.
struct RecordingSigner : TmsMessageSigner {
    int begins = 0, finishes = 0;
    std::string data;
    void Begin() override { ++begins; }
    void Data(std::string_view bytes) override { data += bytes; }
    std::string Finish() override {
        ++finishes;
        // A folded field without a final line end. The encoder has to add the CR LF that separates
        // it from the message.
        return "X-Seal: one\r\n two";
    }
};

TEST(DkimEncoder, TheCountingPassFeedsTheSignerOnceAndTheLinesGoFirst) {
    test::TempDir dir;
    auto m = Hard(dir);
    std::uint64_t plainSize = 0, sealedSize = 0;
    const std::string plain = Encode(*m, nullptr, &plainSize);
    RecordingSigner seal;
    const std::string sealed = Encode(*m, &seal, &sealedSize);
    EXPECT_EQ(plainSize, plain.size());
    // One pass through the signer, over exactly the bytes that follow its lines.
    EXPECT_EQ(seal.begins, 1);
    EXPECT_EQ(seal.finishes, 1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole message with its
    // large attachment.
    EXPECT_TRUE(seal.data == plain);
    EXPECT_TRUE(sealed == "X-Seal: one\r\n two\r\n" + plain);
    // The measured size has to include the signer's lines. Here they add 19 bytes: 11 and 4 for
    // the two lines, and 2 for each of the two line ends.
    EXPECT_EQ(sealedSize, sealed.size());
}

TEST(DkimEncoder, SignedMessagesOfBothKeyTypesVerify) {
    test::TempDir dir;
    auto m = Hard(dir);
    std::vector<std::string> delivered;
    for (TDkimKeyType type : {TDkimKeyType::Rsa, TDkimKeyType::Ed25519}) {
        const TDkimSigning signing = Signing(type);
        TDkimSigner signer(signing);
        std::uint64_t size = 0;
        const std::string sent = Encode(*m, &signer, &size);
        // Holds only if the signature's own length is counted too, although it is known only once
        // the counting pass has gone over the message.
        EXPECT_EQ(size, sent.size());
        EXPECT_TRUE(sent.starts_with("DKIM-Signature: v=1; a=")) << sent.substr(0, 200);
        // Bcc is neither written nor signed; In-Reply-To is signed.
        EXPECT_EQ(sent.find("hidden@delta.test"), std::string::npos);
        const auto& h = signer.SignedFields();
        EXPECT_EQ(std::count(h.begin(), h.end(), "bcc"), 0);
        EXPECT_EQ(std::count(h.begin(), h.end(), "in-reply-to"), 1);
        // Listing From once more than it occurs signs the absence of a second one, so adding
        // another From later breaks the signature.
        EXPECT_EQ(std::count(h.begin(), h.end(), "from"), 2);
        // The encoder's output has leading dots doubled for DATA, and the signer is fed that same
        // output. A receiver verifies the text with the doubling undone, so the signer must hash
        // it in that form as well.
        delivered.push_back(test::Unstuffed(sent));
    }
    std::string report;
    // Both messages are checked in one call after the loop, so Records() has to supply the public
    // keys of both key types.
    EXPECT_TRUE(test::DkimpyVerifies(delivered, Records(), report)) << report;
}

// Through the SMTP client: the message as the DATA path and as the BDAT chunk carry it.
TEST(DkimSmtp, WhatTheServerReceivesVerifiesThroughDataAndThroughBdat) {
    std::vector<std::string> delivered;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "BDAT" : "DATA");
        auto m = std::make_unique<TmsMessage>();
        m->Sender().SetAddress("ann@alpha.test");
        m->Recipients().AddAddress("bob@beta.test", "");
        m->SetSubject("Über");
        // Date and Message-ID are fixed so that the encoding made here and the one made inside the
        // client carry the same bytes.
        m->SetHeaders({"Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <fixed@alpha.test>"});
        m->SetBody({".", "..x", "spaces   ", "end"});
        // Ed25519 gives the same signature for the same input, which lets the expected bytes be
        // computed beforehand and compared exactly.
        const TDkimSigning signing = Signing(TDkimKeyType::Ed25519);  // deterministic
        // The bytes that must go out, made beforehand by an encoder of their own.
        TDkimSigner expectSigner(signing);
        std::uint64_t size = 0;
        const std::string expect = Encode(*m, &expectSigner, &size);
        // BDAT announces an exact byte count, so the text goes out without doubled dots and the
        // count is taken after undoing them. The encoder's output lacks the last line end, which
        // is added here.
        const std::string chunk = test::Unstuffed(expect) + "\r\n";

        std::vector<test::ScriptStep> steps;
        if (chunked) {
            // The server offers PIPELINING and CHUNKING and then stays silent until the whole
            // chunk has arrived. MAIL, RCPT and BDAT get their three replies in one go, so a
            // client that waited for a reply after MAIL would never get to the chunk.
            steps = {Send("220 mx.test ESMTP\r\n"),
                     Expect("EHLO client.example.test"),
                     SendLines({"250-mx.test", "250-PIPELINING", "250 CHUNKING"}),
                     Expect("MAIL FROM:<ann@alpha.test>"),
                     Expect("RCPT TO:<bob@beta.test>"),
                     Expect("BDAT " + std::to_string(chunk.size()) + " LAST"),
                     ExpectBytes(chunk.size()),
                     Send("250 ok\r\n250 ok\r\n250 queued\r\n"),
                     Expect("QUIT"),
                     test::Close()};
        } else {
            // Without any extension on offer, each command is answered before the next one is
            // expected, and the message has to go through DATA.
            steps = {Send("220 mx.test ESMTP\r\n"),
                     Expect("EHLO client.example.test"),
                     Send("250 mx.test\r\n"),
                     Expect("MAIL FROM:<ann@alpha.test>"),
                     Send("250 ok\r\n"),
                     Expect("RCPT TO:<bob@beta.test>"),
                     Send("250 ok\r\n"),
                     Expect("DATA"),
                     Send("354 go\r\n"),
                     test::ExpectData(),
                     Send("250 ok\r\n"),
                     Expect("QUIT"),
                     Send("221 bye\r\n"),
                     test::Close()};
        }
        test::ScriptServer server(steps);
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.HeloName = "client.example.test";
        smtp.MailMessage = m.get();
        smtp.EnvelopeRecipients = {"bob@beta.test"};
        smtp.ChunkWithEnvelope = chunked;
        // The client gets only the signing settings and makes its own signature. expectSigner has
        // no part in the sending.
        smtp.Dkim = &signing;
        smtp.Send();
        EXPECT_EQ(smtp.Chunked(), chunked);
        // The script has to run to its end before its result and the received bytes are read.
        server.Wait();
        ASSERT_TRUE(server.Ok()) << server.Report();
        const std::string got = server.Received();
        std::string message;
        if (chunked) {
            const std::size_t at = got.find("LAST\r\n");
            ASSERT_NE(at, std::string::npos);
            // LAST and its line end take 6 bytes, so the chunk starts at at + 6 and runs for its
            // announced size.
            message = got.substr(at + 6, chunk.size());
            EXPECT_EQ(message, chunk);
        } else {
            const std::size_t at = got.find("DATA\r\n");
            // The first match is the real end of the data: the body line that is a single dot
            // travels as two dots and cannot match.
            const std::size_t end = got.find("\r\n.\r\n", at);
            ASSERT_NE(end, std::string::npos);
            // Starts after the 6 bytes of the DATA line. end + 2 keeps the CR LF that closes the
            // last message line and drops the final dot line.
            message = got.substr(at + 6, end + 2 - (at + 6));
            EXPECT_EQ(message, expect + "\r\n");
            // The comparison above needs the bytes as they travelled, the verifier needs them with
            // the dots restored, so the order matters.
            message = test::Unstuffed(message);
        }
        delivered.push_back(message);
    }
    std::string report;
    EXPECT_TRUE(test::DkimpyVerifies(delivered, Records(), report)) << report;
}

// Keeps the text of the log entries and drops their kind. Has looks for a part anywhere in an
// entry, so the tests do not depend on the full wording.
struct LogLines : TLogSink {
    std::vector<std::string> lines;
    void AddLogEntry(TLogKind, const std::string& text) override { lines.push_back(text); }
    bool Has(std::string_view part) const {
        return std::any_of(lines.begin(), lines.end(), [part](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }
};

// The whole send command: the key from its file, the domain from the sender's address, both
// key types; the message the sink took verifies.
TEST(DkimSendCommand, SignsWithTheKeyFileAndWarnsWhenOthersCanReadIt) {
    test::TempDir dir;
    // Every query gets the same MX answer, a dotted address as mail host, so the recipient's
    // domain need not exist.
    test::DnsResponder dns([](const test::DnsQuery& q) -> std::optional<std::string> {
        return test::DnsReply(q).MX(10, "127.0.0.1").Build();
    });
    test::SmtpSink sink;
    std::vector<std::string> delivered;
    for (TDkimKeyType type : {TDkimKeyType::Rsa, TDkimKeyType::Ed25519}) {
        // The RSA round writes its key file with mode 0644 and the Ed25519 round with 0600, so one
        // loop covers both the case with the warning and the one without.
        const bool shared = type == TDkimKeyType::Rsa;
        const std::string keyFile = (dir / (shared ? "rsa.pem" : "ed.pem")).string();
        test::WriteFile(keyFile, Key(type).PrivatePem());
        ::chmod(keyFile.c_str(), shared ? 0644 : 0600);

        TSendRequest request;
        request.FromAddress = "ann@alpha.test";
        request.Subject = "Signed";
        // A leading dot, trailing spaces and a missing last line end: details that the signature
        // has to survive on the way to the sink.
        request.Body = ".dot\r\nspaces  \r\nend";
        request.Attachments = {keyFile};  // any file will do
        request.DkimKeyFile = keyFile;
        request.DkimSelector = Signing(type).Selector;
        TSendSettings settings;
        settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
        settings.DnsPort = dns.Port();
        settings.DnsTimeOut = 5;
        settings.DnsWarn = false;
        settings.HeloName = "client.example.test";
        TSendCommand cmd;
        LogLines log;
        cmd.Log = &log;
        // Accepts dotted addresses and hands them back unchanged. Any other name fails, so the
        // test does no real host lookup.
        cmd.HostLookup = [](const std::string& name, std::string& address) {
            address = name;
            return IsDottedAddress(name);
        };
        cmd.Smtp().ServiceName = "zp-test-sink";
        cmd.Smtp().DefaultPort = sink.Port();
        cmd.Smtp().SetTimeOut(10);
        // Rows hold a name and an address separated by a bar. They are named variables because
        // Execute works on the caller's lists.
        TSendJob::TRows to{"Bob|bob@beta.test"}, cc, bcc;
        ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
        EXPECT_TRUE(cmd.Job().UnsentList().empty());
        ASSERT_NE(cmd.Signing(), nullptr);
        // The request leaves DkimDomain unset, so this domain can only come from the sender's
        // address.
        EXPECT_EQ(cmd.Signing()->Domain, "alpha.test");
        EXPECT_TRUE(log.Has(std::string("Signing with DKIM (") + Key(type).Algorithm() +
                            ", d=alpha.test, s=" + request.DkimSelector + ")"));
        // An equality rather than a plain check: the warning must appear for the 0644 file and
        // must be missing for the 0600 one.
        EXPECT_EQ(log.Has("can be read by other users"), shared);
    }
    for (const auto& m : sink.Messages()) delivered.push_back(test::Unstuffed(m.data));
    // An ASSERT, since verifying an incomplete list could pass without one of the two key types.
    ASSERT_EQ(delivered.size(), 2u);
    std::string report;
    EXPECT_TRUE(test::DkimpyVerifies(delivered, Records(), report)) << report;
}

TEST(DkimSendCommand, AKeyThatCannotBeUsedStopsTheSendBeforeAnyConnection) {
    test::TempDir dir;
    const std::string junk = (dir / "junk.pem").string();
    test::WriteFile(junk, "not a key");
    const std::string good = (dir / "good.pem").string();
    test::WriteFile(good, Key(TDkimKeyType::Ed25519).PrivatePem());
    struct Case {
        const char* name;
        std::string file, selector, domain, reason;
    };
    // Each row breaks one thing and names a part of the error text expected for it. The last two
    // use a good key, so only the selector or the domain can be the cause.
    const Case cases[] = {
        {"missing file", (dir / "none.pem").string(), "s", "", "cannot be read"},
        {"not a key", junk, "s", "", "cannot be used"},
        {"no selector", good, "", "", "without a selector"},
        {"bad domain", good, "s", "alpha test", "not a domain name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the responder that counts into it by reference, so it is still alive
        // whenever the responder runs.
        int queries = 0;
        test::DnsResponder dns([&queries](const test::DnsQuery& q) -> std::optional<std::string> {
            ++queries;
            return test::DnsReply(q).MX(10, "127.0.0.1").Build();
        });
        test::SmtpSink sink;
        TSendRequest request;
        request.FromAddress = "ann@alpha.test";
        request.Subject = "x";
        request.Body = "x";
        request.DkimKeyFile = c.file;
        request.DkimSelector = c.selector;
        request.DkimDomain = c.domain;
        TSendSettings settings;
        settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
        settings.DnsPort = dns.Port();
        TSendCommand cmd;
        bool looked = false;
        // Would accept any name, so a send that got this far would go on and be noticed through
        // the flag.
        cmd.HostLookup = [&looked](const std::string& name, std::string& address) {
            looked = true;
            address = name;
            return true;
        };
        cmd.Smtp().ServiceName = "zp-test-sink";
        cmd.Smtp().DefaultPort = sink.Port();
        TSendJob::TRows to{"bob@beta.test|bob@beta.test"}, cc, bcc;
        // Returning normally is a failure. Only EDkimError is caught, so another kind of exception
        // also fails the test.
        try {
            cmd.Execute(request, settings, to, cc, bcc);
            ADD_FAILURE() << "sent";
        } catch (const EDkimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // These checks cover the steps towards a delivery in turn: no host lookup, no DNS query
        // and no session at the sink.
        EXPECT_FALSE(looked);
        EXPECT_EQ(queries, 0);
        EXPECT_EQ(sink.Sessions(), 0);
        EXPECT_EQ(to.size(), 1u);  // nothing consumed
    }
}

}  // namespace
}  // namespace zp
