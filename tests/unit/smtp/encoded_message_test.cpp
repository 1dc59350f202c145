// One encoding per send: TEncodedMessage gives the bytes the encoder writes, signed in the same
// pass, in memory or in a mapped unnamed file; every session of a send (1, several, the most
// allowed) hands the server those very bytes, and what arrives verifies with dkimpy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "dkim_verify.h"
#include "dns_responder.h"
#include "mail/dkim.h"
#include "mail/encodedmsg.h"
#include "mail/msencoder.h"
#include "net/hostlookup.h"
#include "send/sendcommand.h"
#include "smtp_sink.h"
#include "tempdir.h"
#include "util/atomic_file.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Key;
using test::Records;
using test::Signing;

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rnd());
    return bytes;
}

// A message with dot lines, trailing spaces and two attachments, one read from its file.
std::unique_ptr<TmsMessage> Message(const test::TempDir& dir, std::size_t attachmentSize) {
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetAddress("ann@alpha.test");
    m->Recipients().AddAddress("bob@beta.test", "Bob");
    m->SetSubject("Once, résumé");
    m->SetHeaders({"Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <once@alpha.test>"});
    m->SetBody({".starts with a dot", "ends in spaces   ", ".", ""});
    const std::string big = (dir / "big.bin").string();
    test::WriteFile(big, RandomBytes(attachmentSize, 11));
    m->Attachments().AddFileReference(big);
    const std::string text = (dir / "notes.txt").string();
    test::WriteFile(text, ".dot line\r\ntrailing  \r\n");
    m->Attachments().AddFile(text);
    return m;
}

std::string Fixed() {
    return "12345678";
}

// What the encoder writes on its own, through its counting pass and its writing pass.
std::string TwoPassEncoding(const TmsMessage& m, const TDkimSigning* signing) {
    TMemoryStream out;
    TmsMessageEncoder encoder(m);
    encoder.BoundarySource = Fixed;
    std::optional<TDkimSigner> signer;
    if (signing) encoder.Signer = &signer.emplace(*signing);
    encoder.Stream = &out;
    encoder.MeasureMessage();
    encoder.EncodeMessage();
    return out.Data();
}

bool FolderEmpty(const std::filesystem::path& folder) {
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

// The one pass gives the bytes (and signature) of the encoder's two passes, whether it keeps
// them in memory or in a mapped file; the file has no name in the folder; the BDAT form is the
// bytes without their dot-stuffing.
TEST(EncodedMessage, OnePassGivesTheEncodersBytesSignedInMemoryOrMapped) {
    test::TempDir dir;
    const std::filesystem::path spool = dir / "spool";
    std::filesystem::create_directory(spool);
    auto m = Message(dir, 100 * 1024);
    const TDkimSigning rsa = Signing(TDkimKeyType::Rsa), ed = Signing(TDkimKeyType::Ed25519);
    struct Case {
        const char* name;
        const TDkimSigning* signing;
        std::uint64_t threshold;
        bool mapped;
    } cases[] = {
        {"unsigned, memory", nullptr, TEncodedMessage::kMapThreshold, false},
        {"unsigned, mapped", nullptr, 1000, true},
        {"rsa, memory", &rsa, TEncodedMessage::kMapThreshold, false},
        {"rsa, mapped", &rsa, 0, true},
        {"ed25519, mapped from the start", &ed, 0, true},
        {"ed25519, spilled midway", &ed, 64 * 1024, true},
    };
    std::vector<std::string> signedOnes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEncodedMessage::TOptions options;
        options.Dkim = c.signing;
        options.MapThreshold = c.threshold;
        options.BoundarySource = Fixed;
        options.TempFolder = spool;
        auto encoded = TEncodedMessage::Encode(*m, options);
        EXPECT_EQ(encoded->Mapped(), c.mapped);
        EXPECT_TRUE(FolderEmpty(spool));
        const std::string expected = TwoPassEncoding(*m, c.signing);
        EXPECT_EQ(encoded->Size(), expected.size());
        EXPECT_TRUE(encoded->Bytes() == expected);
        EXPECT_TRUE(encoded->ChunkBytes() == UnstuffedChunk(expected));
        if (c.signing) {
            EXPECT_EQ(encoded->Bytes().rfind("DKIM-Signature: ", 0), 0u);
            EXPECT_NE(encoded->Bytes().find("bh=" + encoded->DkimBodyHash() + ";"),
                      std::string_view::npos);
            signedOnes.push_back(test::Unstuffed(std::string(encoded->Bytes())));
        } else {
            EXPECT_TRUE(encoded->DkimBodyHash().empty());
        }
    }
    std::string report;
    EXPECT_TRUE(test::DkimpyVerifies(signedOnes, Records(), report)) << report;
}

// A message above the threshold goes to a mapped file by default, and carries no BDAT form; a
// stored message file is mapped as it stands and outlives the file's name.
TEST(EncodedMessage, LargeMessagesAndStoredFilesAreMapped) {
    test::TempDir dir;
    auto m = Message(dir, TEncodedMessage::kMapThreshold + 512 * 1024);
    TEncodedMessage::TOptions options;
    options.BoundarySource = Fixed;
    auto large = TEncodedMessage::Encode(*m, options);
    EXPECT_TRUE(large->Mapped());
    EXPECT_GT(large->Size(), TEncodedMessage::kMapThreshold);
    EXPECT_TRUE(large->ChunkBytes().empty());
    EXPECT_TRUE(large->Bytes() == TwoPassEncoding(*m, nullptr));
    // The file behind the mapping holds the same bytes where it says (sendfile sends those).
    ASSERT_GE(large->FileHandle(), 0);
    std::string inFile(large->Size(), '\0');
    EXPECT_EQ(::pread(large->FileHandle(), inFile.data(), inFile.size(),
                      static_cast<off_t>(large->FileOffset())),
              static_cast<ssize_t>(inFile.size()));
    EXPECT_TRUE(inFile == large->Bytes());

    const std::filesystem::path stored = dir / "q1.msg";
    test::WriteFile(stored.string(), std::string(large->Bytes()));
    auto again = TEncodedMessage::FromFile(stored);
    std::filesystem::remove(stored);
    EXPECT_TRUE(again->Mapped());
    EXPECT_TRUE(again->Bytes() == large->Bytes());
    EXPECT_THROW(TEncodedMessage::FromFile(stored), EFileError);

    auto small = TEncodedMessage::FromBytes("Subject: x\r\n\r\n..dot\r\n");
    EXPECT_FALSE(small->Mapped());
    EXPECT_EQ(small->FileHandle(), -1);
    EXPECT_EQ(small->ChunkBytes(), "Subject: x\r\n\r\n.dot\r\n\r\n");
}

// An attachment that is not what it was when it was added fails the encoding as a fault of the
// message, and leaves no file behind.
TEST(EncodedMessage, AnAttachmentChangedBeforeItIsReadFailsTheMessage) {
    test::TempDir dir;
    const std::filesystem::path spool = dir / "spool";
    std::filesystem::create_directory(spool);
    for (const std::uint64_t threshold : {std::uint64_t{0}, TEncodedMessage::kMapThreshold}) {
        auto m = Message(dir, 300 * 1024);
        test::WriteFile((dir / "big.bin").string(), "short");
        TEncodedMessage::TOptions options;
        options.MapThreshold = threshold;
        options.TempFolder = spool;
        try {
            TEncodedMessage::Encode(*m, options);
            ADD_FAILURE() << "encoded";
        } catch (const EMessageError& e) {
            EXPECT_NE(std::string(e.what()).find("changed while the message was sent"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(FolderEmpty(spool));
    }
}

std::string Domain(int d) {
    return "d" + std::to_string(d) + ".test";
}

// The send command encodes once: at 1 session, several and the most allowed, every domain's
// session hands over the very same bytes (one Date, Message-ID, boundary and signature), only
// the envelope differs, and what arrived verifies with dkimpy. The attachment is large enough
// that it goes to the mapped file. The sink serves one session at a time, so the time-outs are
// long enough for a hundred sessions to wait their turn on a slow machine.
TEST(OneEncodingPerSend, EverySessionSendsTheSameSignedBytes) {
    test::TempDir dir;
    const std::string keyFile = (dir / "ed.pem").string();
    test::WriteFile(keyFile, Key(TDkimKeyType::Ed25519).PrivatePem());
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
    const std::string attachment = (dir / "report.bin").string();
    test::WriteFile(attachment, RandomBytes(100 * 1024, 5));
    test::DnsResponder dns([](const test::DnsQuery& q) -> std::optional<std::string> {
        return test::DnsReply(q).MX(10, "127.0.0.1").Build();
    });
    for (const int sessions : {1, 4, TSendJob::kMaxSessions}) {
        SCOPED_TRACE(std::to_string(sessions) + " sessions");
        const int domains = sessions == TSendJob::kMaxSessions ? sessions + 5 : 6;
        test::SmtpSink sink;
        TSendRequest request;
        request.FromAddress = "ann@alpha.test";
        request.Subject = "Once";
        request.Body = ".dot\r\nspaces  \r\nend";
        request.Attachments = {attachment};
        request.DkimKeyFile = keyFile;
        request.DkimSelector = "e2026";
        TSendSettings settings;
        settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
        settings.DnsPort = dns.Port();
        settings.DnsTimeOut = 60;
        settings.DnsWarn = false;
        settings.HeloName = "client.example.test";
        settings.Sessions = sessions;
        TSendCommand cmd;
        cmd.EncodeMapThreshold = 64 * 1024;
        cmd.EncodeFolder = dir.path();
        cmd.HostLookup = [](const std::string& name, std::string& address) {
            address = name;
            return IsDottedAddress(name);
        };
        cmd.Smtp().ServiceName = "zp-test-sink";
        cmd.Smtp().DefaultPort = sink.Port();
        cmd.Smtp().SetTimeOut(120);
        TSendJob::TRows to, cc, bcc;
        for (int d = 1; d <= domains; ++d) to.push_back("|x@" + Domain(d));
        bcc.push_back("|y@" + Domain(2));
        ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
        for (const auto& u : cmd.Job().UnsentDetails()) ADD_FAILURE() << u.Row << ": " << u.Reason;
        ASSERT_NE(cmd.Encoded(), nullptr);
        EXPECT_TRUE(cmd.Encoded()->Mapped());

        const std::string sent = std::string(cmd.Encoded()->Bytes()) + "\r\n";
        const std::vector<test::SinkMessage> got = sink.Messages();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(domains));
        std::set<std::string> envelopes;
        for (const auto& message : got) {
            EXPECT_TRUE(message.data == sent);
            std::string envelope;
            for (const auto& r : message.recipients) envelope += r + " ";
            envelopes.insert(envelope);
        }
        std::set<std::string> expected;
        for (int d = 1; d <= domains; ++d)
            expected.insert(d == 2 ? "x@d2.test y@d2.test " : "x@" + Domain(d) + " ");
        EXPECT_EQ(envelopes, expected);
        EXPECT_EQ(got.front().data.find("y@d2.test"), std::string::npos);  // Bcc never shown
        std::string report;
        EXPECT_TRUE(test::DkimpyVerifies({test::Unstuffed(got.front().data)}, Records(), report))
            << report;
    }
}

}  // namespace
}  // namespace zp
