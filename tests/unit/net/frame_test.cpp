// The session frame, the dial-up stub, the temporary file stream and the error numbers.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <filesystem>

#include "net/agRasCmp.h"
#include "net/msmb.h"
#include "net/sockerrors.h"
#include "script_server.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Close;
using test::Expect;
using test::ScriptServer;
using test::Send;
using test::SendLines;

// A minimal line protocol on the frame: greeting on login, QUIT on logout.
class LineClient : public TmsMailBase {
  public:
    // Holds the hooks in the order the frame ran them; comparing the whole vector exposes a
    // repeated login as well as a missing logout.
    std::vector<std::string> calls;

  protected:
    // Records itself before doing anything that can throw, so a failed login would still leave its
    // entry.
    void Login() override {
        calls.push_back("login");
        Connect();
        if (ReadReply() != 220) throw EServerError(LastReply);
    }
    // Throws on any answer but 221, which lets a test check that the frame closes the socket even
    // when this hook fails.
    void Logout() override {
        calls.push_back("logout");
        SendLine("QUIT");
        if (ReadReply() != 221) throw EServerError(LastReply);
    }
};

TEST(MailBase, OpenAndCloseSession) {
    struct Case {
        const char* name;
        std::string quit_reply;  // the server's answer to QUIT
        bool logout_fails;
    };
    const Case cases[] = {
        {"polite end", "221 bye\r\n", false},
        {"logout fails, socket still closed", "500 no\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script runs in step with the client: the greeting feeds Login, QUIT is what Logout
        // sends, and the scripted answer decides whether Logout throws.
        ScriptServer server({Send("220 hi\r\n"), Expect("QUIT"), Send(c.quit_reply), Close()});
        LineClient client;
        client.Server = server.Address();
        client.OpenSession();
        client.OpenSession();  // already open: no second login
        EXPECT_TRUE(client.Connected());
        // With "500 no" the exception from Logout passes through CloseSession to the caller, yet
        // the socket must be closed afterwards just as in the polite case.
        if (c.logout_fails)
            EXPECT_THROW(client.CloseSession(), EServerError);
        else
            client.CloseSession();
        EXPECT_FALSE(client.Connected());
        client.CloseSession();  // nothing open: no logout
        EXPECT_EQ(client.calls, (std::vector<std::string>{"login", "logout"}));
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

TEST(Ras, DoesNothingAroundASession) {
    ScriptServer server({Close()});
    TagSocket sock;
    TagRas ras;
    EXPECT_FALSE(ras.SetService("Office"));  // no dial-up entries on this system
    EXPECT_EQ(ras.Service(), "");
    ras.EnsureConnected();  // nothing to dial
    sock.Server = server.Address();
    sock.Open();
    sock.Close();
    // Opening and closing a socket must not set the flag; the Release call below does.
    EXPECT_FALSE(ras.HangUpRequested());
    ras.Release();
    EXPECT_TRUE(ras.HangUpRequested());
    EXPECT_FALSE(ras.Connected());
}

TEST(TempFileStream, MsPrefixReadWriteAndRemoval) {
    // Declared outside the inner block so that the path can still be checked after the stream's
    // destructor has run.
    std::string path;
    {
        TTempFileStream f;
        path = f.Path();
        EXPECT_EQ(std::filesystem::path(path).parent_path(),
                  std::filesystem::temp_directory_path());
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("ms", 0), 0u);
        EXPECT_EQ(f.Size(), 0);
        f.Write("hello");
        // Write leaves the position behind the text, so ReadRest needs the rewind to return
        // "hello".
        f.SetPosition(0);
        EXPECT_EQ(f.ReadRest(), "hello");
        EXPECT_TRUE(std::filesystem::exists(path));
        // Made while the first stream is still alive, so the two files exist together and need
        // different names.
        TTempFileStream other;
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SocketErrors, NumbersAndTexts) {
    struct Case {
        int code;
        const char* text;
    };
    // EPERM has no entry of its own and comes through as its plain number, 1. The second argument
    // of LookupErrorCode counts for EAI_SYSTEM, where ECONNREFUSED becomes 10061.
    const Case cases[] = {
        {SocketErrorCode(ECONNREFUSED), "[10061] Connection refused"},
        {SocketErrorCode(ETIMEDOUT), "[10060] Connection timed out"},
        {SocketErrorCode(ECONNRESET), "[10054] Connection reset by peer"},
        {SocketErrorCode(ENETUNREACH), "[10051] Network is unreachable"},
        {SocketErrorCode(EHOSTUNREACH), "[10065] No Route to Host"},
        {SocketErrorCode(EADDRINUSE), "[10048] Address already in use"},
        {SocketErrorCode(EPERM), "Error #1"},
        {LookupErrorCode(EAI_NONAME, 0), "[11001] Host not found"},
        {LookupErrorCode(EAI_AGAIN, 0), "[11002] Non-Authoritative Host not found"},
        {LookupErrorCode(EAI_FAIL, 0), "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
        {LookupErrorCode(EAI_NODATA, 0), "[11004] Valid name, no data record of requested type"},
        {LookupErrorCode(EAI_SYSTEM, ECONNREFUSED), "[10061] Connection refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageText(c.code), c.text);
}

}  // namespace
}  // namespace zp
