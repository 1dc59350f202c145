// The session's reply reading against hostile peers (in-process, virtual time): endless and
// oversized replies end with the session's time-out or a capped line, never with a hang or
// unbounded memory.
#include <gtest/gtest.h>

#include <string>

#include "net/agsocket.h"
#include "scripted_peer.h"
#include "util/errors.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;

struct Case {
    const char* name;
    std::string bytes;      // what the server sends first
    std::string repeat;     // then sends without end (empty: then stalls)
    bool timesOut;          // ReadReply ends with ETimedOutError
    int code = 0;           // else: the reply code
    std::string last = {};  // and LastReply
    std::string next = {};  // and the reply after it
};

TEST(HostileSession, Replies) {
    const std::string mega(1 << 20, 'x');
    const Case cases[] = {
        {"greeting line that never ends", "220 ", "x", true},
        {"endless multi-line reply", "220-hello\r\n", "220-more\r\n", true},
        {"endless multi-line reply of other codes", "250-a\r\n", "251 x\r\n", true},
        {"1 MB line without a line feed, then silence", "220 " + mega, "", true},
        {"1 MB line is cut and the session stays in step", "220 " + mega + "\r\n250 next\r\n", "",
         false, 220, ("220 " + mega).substr(0, TagSocket::kMaxLineLength), "250 next"},
        {"multi-line reply ending normally", "220-a\r\n220-b\r\n220 c\r\n250 d\r\n", "", false, 220,
         "220 c", "250 d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.bytes, 4096, ScriptedPeer::AtEnd::Stall, 1ms);
        if (!c.repeat.empty()) peer.RepeatAtEnd(c.repeat);
        TagSocket s;
        s.TransportFactory = peer.Factory();
        s.Server = "127.0.0.1:25";
        s.SetTimeOut(30);
        std::string errors;
        s.OnError = [&](TagSocket&, std::string& m) { errors += m; };
        s.Open();
        s.Connect();
        if (c.timesOut) {
            try {
                s.ReadReply();
                ADD_FAILURE() << "no time-out";
            } catch (const ETimedOutError& e) {
                EXPECT_STREQ(e.what(), "Operation timed out");
            }
            EXPECT_EQ(errors, "Operation timed out");
            EXPECT_FALSE(s.Connected());  // a time-out closes the session
        } else {
            EXPECT_EQ(s.ReadReply(), c.code);
            EXPECT_EQ(s.LastReply, c.last);
            s.ReadReply();
            EXPECT_EQ(s.LastReply, c.next);
        }
        EXPECT_LE(s.LastReply.size(), TagSocket::kMaxLineLength);
        // Bounded time: within two time-outs of virtual time.
        EXPECT_LE(peer.Elapsed(), 61s);
    }
}

}  // namespace
}  // namespace zp
