// The DKIM signer held to the published examples: RFC 6376's canonicalization example (3.4.5)
// and RFC 8463's Appendix A (its Ed25519 and RSA signatures of one message, reproduced to the
// byte: both algorithms are deterministic). Keys are read, refused and made as the signer needs.
#include "mail/dkim.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dkim_verify.h"
#include "mail/mscoding.h"
#include "tempdir.h"

namespace zp {
namespace {

// RFC 8463 Appendix A.1: the example's keys.
const char* const kRfcRsaPem =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXQIBAAKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQi\n"
    "Y/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqM\n"
    "KrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB\n"
    "AoGAH0cxOhFZDgzXWhDhnAJDw5s4roOXN4OhjiXa8W7Y3rhX3FJqmJSPuC8N9vQm\n"
    "6SVbaLAE4SG5mLMueHlh4KXffEpuLEiNp9Ss3O4YfLiQpbRqE7Tm5SxKjvvQoZZe\n"
    "zHorimOaChRL2it47iuWxzxSiRMv4c+j70GiWdxXnxe4UoECQQDzJB/0U58W7RZy\n"
    "6enGVj2kWF732CoWFZWzi1FicudrBFoy63QwcowpoCazKtvZGMNlPWnC7x/6o8Gc\n"
    "uSe0ga2xAkEA8C7PipPm1/1fTRQvj1o/dDmZp243044ZNyxjg+/OPN0oWCbXIGxy\n"
    "WvmZbXriOWoSALJTjExEgraHEgnXssuk7QJBALl5ICsYMu6hMxO73gnfNayNgPxd\n"
    "WFV6Z7ULnKyV7HSVYF0hgYOHjeYe9gaMtiJYoo0zGN+L3AAtNP9huqkWlzECQE1a\n"
    "licIeVlo1e+qJ6Mgqr0Q7Aa7falZ448ccbSFYEPD6oFxiOl9Y9se9iYHZKKfIcst\n"
    "o7DUw1/hz2Ck4N5JrgUCQQCyKveNvjzkkd8HjYs0SwM0fPjK16//5qDZ2UiDGnOe\n"
    "uEzxBDAr518Z8VFbR41in3W4Y3yCDgQlLlcETrS+zYcL\n"
    "-----END RSA PRIVATE KEY-----\n";
// The Ed25519 secret "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=" as PKCS#8.
const char* const kRfcEd25519Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
// Appendix A.2: the public keys as published.
const char* const kRfcRsaPublic =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQiY/"
    "J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9PzoxZyVYLzB"
    "fO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB";
const char* const kRfcEd25519Public = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Appendix A.3: the example message.
const char* const kRfcHeader =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n";
const char* const kRfcBody =
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

struct RfcSignature {
    const char* name;
    const char* pem;
    const char* fieldWithoutB;  // the signature field as published, its b= value taken out
    const char* b;              // the published b= value, unfolded
};
const RfcSignature kRfcSignatures[] = {
    {"ed25519-sha256", kRfcEd25519Pem,
     "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;\r\n"
     " d=football.example.com; i=@football.example.com;\r\n"
     " q=dns/txt; s=brisbane; t=1528637909; h=from : to :\r\n"
     " subject : date : message-id : from : subject : date;\r\n"
     " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
     " b=",
     "/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11BusFa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw=="},
    {"rsa-sha256", kRfcRsaPem,
     "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
     " d=football.example.com; i=@football.example.com;\r\n"
     " q=dns/txt; s=test; t=1528637909; h=from : to : subject :\r\n"
     " date : message-id : from : subject : date;\r\n"
     " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
     " b=",
     "F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3DhCVlUrSjV4BwcVcOF6+FF3Zo9Rpo1tFOeS9"
     "mPYQTnGdaSGsgeefOsk2JzdA+L10TeYt9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8="},
};

std::string BodyHash(std::string_view body) {
    TSha256 sha;
    sha.Update(RelaxedBody(body));
    return EncodeBase64(sha.Final());
}

TEST(DkimRfc8463, BothSignaturesOfTheExampleAreReproducedToTheByte) {
    EXPECT_EQ(BodyHash(kRfcBody), "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=");
    const std::vector<std::string> fields = SplitHeaderFields(kRfcHeader);
    ASSERT_EQ(fields.size(), 5u);
    const std::vector<std::string> h = {"from",       "to",   "subject", "date",
                                        "message-id", "from", "subject", "date"};
    for (const auto& s : kRfcSignatures) {
        SCOPED_TRACE(s.name);
        TDkimKey key = TDkimKey::FromPem(s.pem);
        EXPECT_STREQ(key.Algorithm(), s.name);
        EXPECT_EQ(DkimSignatureValue(key, RelaxedSignedHeaders(fields, h), s.fieldWithoutB), s.b);
    }
}

TEST(DkimRfc8463, TheKeysGiveThePublishedPublicKeys) {
    TDkimKey rsa = TDkimKey::FromPem(kRfcRsaPem);
    TDkimKey ed = TDkimKey::FromPem(kRfcEd25519Pem);
    EXPECT_EQ(rsa.Type(), TDkimKeyType::Rsa);
    EXPECT_EQ(rsa.Bits(), 1024);
    EXPECT_EQ(rsa.PublicKeyData(), kRfcRsaPublic);
    EXPECT_EQ(ed.Type(), TDkimKeyType::Ed25519);
    EXPECT_EQ(ed.PublicKeyData(), kRfcEd25519Public);
    EXPECT_EQ(ed.DnsRecord(), std::string("v=DKIM1; k=ed25519; p=") + kRfcEd25519Public);
    EXPECT_EQ(rsa.DnsRecord(), std::string("v=DKIM1; k=rsa; p=") + kRfcRsaPublic);

    EXPECT_TRUE(rsa.MatchesPublicKey(kRfcRsaPublic));
    EXPECT_TRUE(ed.MatchesPublicKey(kRfcEd25519Public));
    EXPECT_FALSE(rsa.MatchesPublicKey(kRfcEd25519Public));
    EXPECT_FALSE(ed.MatchesPublicKey(kRfcRsaPublic));
    EXPECT_FALSE(rsa.MatchesPublicKey("not base64!"));
    // A record may carry the bare RSAPublicKey (PKCS#1) instead of SubjectPublicKeyInfo, and
    // whitespace in p=.
    std::string spki = DecodeBase64(kRfcRsaPublic);
    std::string pkcs1 = spki.substr(22);  // the BIT STRING's contents after its header
    EXPECT_TRUE(rsa.MatchesPublicKey(EncodeBase64(pkcs1)));
    std::string spaced = kRfcRsaPublic;
    spaced.insert(40, " \t ");
    EXPECT_TRUE(rsa.MatchesPublicKey(spaced));
}

// RFC 6376 3.4.5: the example's header fields and body, relaxed.
TEST(DkimCanonicalization, Rfc6376Example) {
    const std::string header = "A: X\r\nB : Y\t\r\n\tZ  \r\n";
    const std::vector<std::string> fields = SplitHeaderFields(header);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(RelaxedHeader(fields[0]), "a:X\r\n");
    EXPECT_EQ(RelaxedHeader(fields[1]), "b:Y Z\r\n");
    EXPECT_EQ(RelaxedBody(" C \r\nD \t E\r\n\r\n\r\n"), " C\r\nD E\r\n");
}

TEST(DkimCanonicalization, RelaxedBodyCasesHoldWhateverThePiecesTheBytesComeIn) {
    struct Case {
        const char* name;
        std::string in;
        bool stuffed;
        std::string want;
    };
    const Case cases[] = {
        {"empty body", "", false, ""},
        {"only empty lines", "\r\n\r\n\r\n", false, ""},
        {"empty lines inside stay", "a\r\n\r\n\r\nb\r\n\r\n", false, "a\r\n\r\n\r\nb\r\n"},
        {"last line without CR LF", "a\r\nb", false, "a\r\nb\r\n"},
        {"blank-only line is empty", "a\r\n \t \r\nb\r\n", false, "a\r\n\r\nb\r\n"},
        {"trailing spaces and tabs", "end   \r\nx\t\r\n", false, "end\r\nx\r\n"},
        {"runs inside and in front", "\t\ta  \t b\r\n", false, " a b\r\n"},
        {"bare LF is part of the line", "a\nb \r\n", false, "a\nb\r\n"},
        {"bare CR is part of the line", "a\r b\r\n", false, "a\r b\r\n"},
        {"stuffed dots come out", "..\r\n..x\r\n...\r\nok\r\n", true, ".\r\n.x\r\n..\r\nok\r\n"},
        {"unstuffed dots stay", "..x\r\n", false, "..x\r\n"},
        {"a lone stuffed dot line", "..\r\n", true, ".\r\n"},
        {"long clean run then space", "abc\r\ndef\r\nghi \r\n\r\n", false, "abc\r\ndef\r\nghi\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = [&](std::size_t piece) {
            std::string out;
            TRelaxedBody canon([&out](std::string_view b) { out += b; }, c.stuffed);
            for (std::size_t at = 0; at < c.in.size(); at += piece)
                canon.Feed(std::string_view(c.in).substr(at, piece));
            canon.Finish();
            return out;
        };
        EXPECT_EQ(feed(c.in.size() + 1), c.want);
        for (std::size_t piece = 1; piece < c.in.size(); ++piece) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(feed(piece), c.want);
        }
    }
}

TEST(DkimCanonicalization, HeaderFieldsAreSelectedBottomUpAndMissingOnesAddNothing) {
    const std::vector<std::string> fields =
        SplitHeaderFields("Received: one\r\nTO: first\r\nSubject:  S\r\nto :second\r\n\r\nbody");
    EXPECT_EQ(RelaxedSignedHeaders(fields, {"to", "to", "to", "cc", "subject"}),
              "to:second\r\nto:first\r\nsubject:S\r\n");
}

// A key in PEM made by OpenSSL directly, for the kinds the signer refuses or must read.
std::string Pem(EVP_PKEY* key, bool encrypted = false) {
    BIO* bio = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, encrypted ? EVP_aes_128_cbc() : nullptr,
                                            encrypted ? pass : nullptr, encrypted ? 6 : 0, nullptr,
                                            nullptr),
              1);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

TEST(DkimKey, UnusableKeysAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        std::string pem;
        const char* reason;
    };
    const Case cases[] = {
        {"not PEM", "hello", "no private key"},
        {"a certificate-like block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "no private key"},
        {"RSA of 512 bits", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512})),
         "512 bits"},
        {"an EC key", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
         "neither RSA nor Ed25519"},
        {"encrypted", Pem(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), true), "encrypted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TDkimKey::FromPem(c.pem);
            ADD_FAILURE() << "accepted";
        } catch (const EDkimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(DkimKey, FileErrorsNameTheFile) {
    test::TempDir dir;
    const std::string missing = (dir / "missing.pem").string();
    try {
        TDkimKey::FromFile(missing);
        ADD_FAILURE() << "accepted";
    } catch (const EDkimError& e) {
        EXPECT_NE(std::string(e.what()).find(missing + " cannot be read"), std::string::npos)
            << e.what();
    }
    const std::string junk = (dir / "junk.pem").string();
    test::WriteFile(junk, "junk");
    try {
        TDkimKey::FromFile(junk);
        ADD_FAILURE() << "accepted";
    } catch (const EDkimError& e) {
        EXPECT_NE(std::string(e.what()).find(junk + " cannot be used"), std::string::npos)
            << e.what();
    }
    const std::string good = (dir / "good.pem").string();
    test::WriteFile(good, kRfcRsaPem);
    EXPECT_EQ(TDkimKey::FromFile(good).PublicKeyData(), kRfcRsaPublic);
}

TEST(DkimKey, MadeKeysRoundTripThroughPkcs8) {
    for (TDkimKeyType type : {TDkimKeyType::Rsa, TDkimKeyType::Ed25519}) {
        TDkimKey key = TDkimKey::Generate(type);
        EXPECT_EQ(key.Type(), type);
        if (type == TDkimKeyType::Rsa) {
            EXPECT_EQ(key.Bits(), 2048);
        }
        const std::string pem = key.PrivatePem();
        EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem;
        TDkimKey again = TDkimKey::FromPem(pem);
        EXPECT_EQ(again.PublicKeyData(), key.PublicKeyData());
        EXPECT_TRUE(again.MatchesPublicKey(key.PublicKeyData()));
    }
    // The PKCS#1 form of the RFC key and its PKCS#8 form are the same key.
    TDkimKey rsa = TDkimKey::FromPem(kRfcRsaPem);
    EXPECT_EQ(TDkimKey::FromPem(rsa.PrivatePem()).PublicKeyData(), kRfcRsaPublic);
    EXPECT_THROW(TDkimKey::Generate(TDkimKeyType::Rsa, 512), EDkimError);
}

TEST(DkimSigning, DomainAndSelectorMustBeDnsNames) {
    TDkimSigning s;
    EXPECT_THROW(s.Check(), EDkimError);  // no key
    s.Key = TDkimKey::FromPem(kRfcEd25519Pem);
    s.Domain = "example.com";
    s.Selector = "sel.2026";
    EXPECT_NO_THROW(s.Check());
    for (const char* bad : {"", "a;b", "a b", "a..b", ".a", "a.", "x\r\ny"}) {
        SCOPED_TRACE(bad);
        s.Selector = bad;
        EXPECT_THROW(s.Check(), EDkimError);
        s.Selector = "sel";
        s.Domain = bad;
        EXPECT_THROW(s.Check(), EDkimError);
        s.Domain = "example.com";
    }
}

// The signer over a whole message: its field carries exactly the tags v a c d s t h bh b, with
// From signed once more than it occurs and a missing To/Cc signed as missing, and dkimpy
// verifies it. The message is fed in small pieces, in its DATA form.
TEST(DkimSigner, SignsAMessageThatDkimpyVerifies) {
    test::DnsRecords records;
    std::vector<std::string> delivered;
    const std::string message = std::string(kRfcHeader) + "Reply-To: joe@football.example.com\r\n" +
                                "\r\n" + kRfcBody + ".starts with a dot\r\nends in spaces   \r\n";
    std::string stuffed = message;
    for (std::size_t at = 0; (at = stuffed.find("\r\n.", at)) != std::string::npos; at += 4)
        stuffed.insert(at + 2, ".");
    int n = 0;
    for (const char* pem : {kRfcRsaPem, kRfcEd25519Pem}) {
        TDkimSigning signing;
        signing.Key = TDkimKey::FromPem(pem);
        signing.Domain = "football.example.com";
        signing.Selector = "sel" + std::to_string(n);
        signing.Clock = [] { return std::time_t{1528637909}; };
        TDkimSigner signer(signing);
        signer.Begin();
        for (std::size_t at = 0; at < stuffed.size(); at += 7)
            signer.Data(std::string_view(stuffed).substr(at, 7));
        const std::string field = signer.Finish();
        EXPECT_EQ(signer.SignedFields(),
                  (std::vector<std::string>{"from", "from", "to", "cc", "subject", "date",
                                            "message-id", "mime-version", "content-type",
                                            "content-transfer-encoding", "reply-to"}));
        EXPECT_TRUE(field.starts_with(std::string("DKIM-Signature: v=1; a=") +
                                      signing.Key.Algorithm() +
                                      "; c=relaxed/relaxed;\r\n d=football.example.com; s=sel" +
                                      std::to_string(n) + "; t=1528637909;\r\n h=from:from:to:cc:"))
            << field;
        EXPECT_EQ(field.find("l="), std::string::npos);
        for (std::size_t at = 0, end; at < field.size(); at = end + 2) {
            end = field.find("\r\n", at);
            if (end == std::string::npos) end = field.size();
            EXPECT_LE(end - at, 78u) << field;
        }
        delivered.push_back(field + "\r\n" + message);
        records.emplace_back(signing.Selector + "._domainkey.football.example.com",
                             signing.Key.DnsRecord());
        ++n;
    }
    std::string report;
    EXPECT_TRUE(test::DkimpyVerifies(delivered, records, report)) << report;
    // A changed byte of the body fails (the verifier is not one that passes everything).
    delivered[0].replace(delivered[0].find("hungry"), 6, "Hungry");
    EXPECT_FALSE(test::DkimpyVerifies({delivered[0]}, records, report)) << report;
}

}  // namespace
}  // namespace zp
