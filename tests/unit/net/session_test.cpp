// TagSocket against scripted loopback servers.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "fake_time.h"
#include "net/agsocket.h"
#include "script_server.h"
#include "util/errors.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using test::Close;
using test::Expect;
using test::ExpectBytes;
using test::ScriptServer;
using test::Send;
using test::SendLines;
using test::Stall;

// A session opened and connected to `server`, with every OnError message recorded.
struct Session {
    // The error handler is set before Open and Connect so that their failures are recorded too. An
    // exception from either leaves the constructor, so a test that gets a Session has a connected
    // socket.
    explicit Session(ScriptServer& server, int timeout = 10) {
        sock.Server = server.Address();
        sock.SetTimeOut(timeout);
        // The handler captures this, so a Session has to stay where it was built. It copies the
        // message and leaves the original alone, so the exception text is unchanged.
        sock.OnError = [this](TagSocket&, std::string& m) { errors.push_back(m); };
        sock.ResetState();
        sock.Open();
        sock.Connect();
    }
    TagSocket sock;
    std::vector<std::string> errors;
};

// One row for the reply reader; the marker line sent behind the reply shows whether too much or
// too little was consumed.
struct ReplyCase {
    const char* name;
    std::string sent;        // what the server sends, followed by "NEXT\r\n"
    int code;                // ReadReply's result
    std::string last_reply;  // LastReply afterwards
};

// A reply goes on while its lines have a hyphen after the code, and ends at a line with the first
// code and no hyphen. In "250-a", "251 b", "250 end" the middle line has no hyphen but another
// code, so reading continues to "250 end". "25-0 odd" has its hyphen too early and counts as one
// line without a code.
TEST(SessionReplies, ReadReplyThenNextLineIsUntouched) {
    const ReplyCase cases[] = {
        {"single line", "220 ready\r\n", 220, "220 ready"},
        {"multi-line", "250-mx.example.test\r\n250-SIZE 10\r\n250 HELP\r\n", 250, "250 HELP"},
        {"bare LF ends lines like CR LF", "250-first\n250 last\n", 250, "250 last"},
        {"other codes inside a multi-line reply", "250-a\r\n251 b\r\n250 end\r\n", 250, "250 end"},
        {"CR inside a line is kept", "220 a\rb\r\n", 220, "220 a\rb"},
        {"text without a code", "+OK hello\r\n", -1, "+OK hello"},
        {"hyphen not at position 4 is one line", "25-0 odd\r\n", -1, "25-0 odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server({Send(c.sent + "NEXT\r\n"), Stall()});
        Session s(server);
        EXPECT_EQ(s.sock.ReadReply(), c.code);
        EXPECT_EQ(s.sock.LastReply, c.last_reply);
        std::string line;
        // "NEXT" has no numeric code, hence -1. Getting exactly this line proves that ReadReply
        // stopped at the end of the reply.
        EXPECT_EQ(s.sock.ReadLine(line), -1);
        EXPECT_EQ(line, "NEXT");
    }
}

// A line cut off by the end of the connection is dropped, not returned in part: the caller gets an
// empty line and -1 even though "220" had arrived.
TEST(SessionReplies, PeerClosingBeforeLineFeedGivesEmptyLine) {
    ScriptServer server({Send("220 no line end"), Close()});
    Session s(server);
    // Filled beforehand so that the check below fails if ReadLine leaves its argument untouched.
    std::string line = "old";
    EXPECT_EQ(s.sock.ReadLine(line), -1);
    EXPECT_EQ(line, "");
    EXPECT_EQ(s.sock.ReadLine(line), -1);  // and again, without waiting
    EXPECT_TRUE(s.errors.empty());
}

// The server sends a line of 3004 characters. ReadLine keeps the first kMaxLineLength and has to
// discard the rest up to the line feed; otherwise the next call would return the leftover x's
// instead of "250 after".
TEST(SessionReplies, OverlongLineIsCutAndTheSessionStaysInStep) {
    std::string longline(3000, 'x');
    ScriptServer server({Send("250 " + longline + "\r\n250 after\r\n"), Stall()});
    Session s(server);
    std::string line;
    EXPECT_EQ(s.sock.ReadLine(line), 250);
    EXPECT_EQ(line.size(), TagSocket::kMaxLineLength);
    EXPECT_EQ(line, ("250 " + longline).substr(0, TagSocket::kMaxLineLength));
    EXPECT_EQ(s.sock.ReadLine(line), 250);
    EXPECT_EQ(line, "250 after");
}

// One row for reading a message body; the chunks set where one server write ends and the next
// begins.
struct DataCase {
    const char* name;
    std::vector<std::string> chunks;  // sent one write each
    std::string data;                 // what ReceiveData appends
    std::string after;                // the next line read afterwards
};

// The terminator is a line holding a single dot, and it is stored along with the data. Doubled
// dots stay as received, so "..dot" is not shortened here. In the split case the five bytes CR LF
// dot CR LF come from three writes, so the search has to carry over from one block to the next.
// The empty message has no data line before the dot.
TEST(SessionData, ReceiveDataStopsAtTheTerminatorAndLeavesTheRest) {
    const DataCase cases[] = {
        {"message in one write with the next reply behind it",
         {"+OK\r\nline 1\r\n..dot\r\n.\r\n+OK next\r\n"},
         "line 1\r\n..dot\r\n.\r\n",
         "+OK next"},
        {"terminator split over writes",
         {"+OK\r\nabc\r", "\n.", "\r\n+OK next\r\n"},
         "abc\r\n.\r\n",
         "+OK next"},
        {"empty message is the terminating line alone",
         {"+OK\r\n.\r\n+OK next\r\n"},
         ".\r\n",
         "+OK next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::ScriptStep> steps;
        for (const auto& chunk : c.chunks) steps.push_back(Send(chunk));
        steps.push_back(Stall());
        ScriptServer server(steps);
        Session s(server);
        std::string line;
        // This read may already pull bytes of the message into the socket's buffer; ReceiveData
        // has to start with those.
        EXPECT_EQ(s.sock.ReadLine(line), -1);
        EXPECT_EQ(line, "+OK");
        TMemoryStream data;
        s.sock.ReceiveData(data, 0);
        EXPECT_EQ(data.Data(), c.data);
        // The stream is left at its end, so a caller who wants to read the message must set the
        // position back first.
        EXPECT_EQ(data.Position(), data.Size());
        // Bytes that arrived behind the terminator must still be there for the next reply.
        s.sock.ReadLine(line);
        EXPECT_EQ(line, c.after);
    }
}

TEST(SessionData, ReceiveDataProgress) {
    // 40005 bytes: 40000 letters and the five of the terminator.
    const std::string body = std::string(40000, 'a') + "\r\n.\r\n";
    // 0 and -1 both stand for an unknown size and give -1 as percentage; the last value is the
    // true size.
    for (std::int64_t expected :
         {std::int64_t{0}, std::int64_t{-1}, static_cast<std::int64_t>(body.size())}) {
        SCOPED_TRACE(expected);
        // Two writes make several blocks likely, but how the bytes are grouped on arrival is up to
        // TCP. The checks below therefore hold for any grouping and don't expect a fixed number of
        // events.
        ScriptServer server({Send(body.substr(0, 20000)), Send(body.substr(20000)), Stall()});
        Session s(server);
        std::vector<std::pair<int, std::int64_t>> progress;
        s.sock.OnProgress = [&](TagSocket&, int perc, std::int64_t n) {
            progress.emplace_back(perc, n);
        };
        TMemoryStream data;
        s.sock.ReceiveData(data, expected);
        EXPECT_EQ(data.Data(), body);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().second, 0);  // the size before the first block is added
        for (std::size_t i = 0; i < progress.size(); ++i) {
            auto [perc, n] = progress[i];
            if (i > 0) {
                EXPECT_GT(n, progress[i - 1].second);
            }
            // Each event carries the size before its block is added, so the full size is never
            // reported here.
            EXPECT_LT(n, static_cast<std::int64_t>(body.size()));
            // With a known size the percentage is rounded: 20000 of 40005 bytes would give 50.
            if (expected < 1)
                EXPECT_EQ(perc, -1);
            else
                EXPECT_EQ(perc, static_cast<int>(std::llround(n * 100.0 / expected)));
        }
    }
}

// The progress SendStream must report for `size` bytes: one event per whole 2047-byte chunk,
// one for the last, shorter (possibly empty) chunk, then (0, 0).
std::vector<std::pair<int, std::int64_t>> ChunkProgress(std::int64_t size) {
    std::vector<std::pair<int, std::int64_t>> out;
    auto add = [&](std::int64_t n) {
        // An empty stream counts as 100 percent, which also avoids dividing by zero.
        out.emplace_back(size > 0 ? static_cast<int>(std::llround(n * 100.0 / size)) : 100, n);
    };
    std::int64_t n = 0;
    // For 4094 the loop adds 2047 and 4094, then stops because 4094 + 2047 exceeds the size. The
    // add after the loop reports 4094 a second time, for the empty last chunk.
    for (; n + 2047 <= size; n += 2047) add(n + 2047);
    add(size);
    out.emplace_back(0, 0);
    return out;
}

TEST(SessionData, SendStreamInChunksOf2047) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<int, std::int64_t>> progress;  // empty: ChunkProgress(size)
    };
    // The small sizes have their events written out, so they don't depend on ChunkProgress: 2047
    // of 3000 bytes is 68.2, reported as 68. The two large sizes leave the list empty and use the
    // helper.
    const Case cases[] = {
        {3000, {{68, 2047}, {100, 3000}, {0, 0}}},
        // A multiple of the chunk size ends with an empty chunk, which is the last.
        {4094, {{50, 2047}, {100, 4094}, {100, 4094}, {0, 0}}},
        {0, {{100, 0}, {0, 0}}},
        // Larger than the socket takes at once, and than the blocks read from other streams.
        {2047 * 1024 + 5, {}},
        {2047 * 1024, {}},
    };
    // A file stream goes from the file to the socket directly; other streams through a buffer.
    for (bool fromFile : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + (fromFile ? " from a file" : " from memory"));
            ScriptServer server({ExpectBytes(c.size), Close()});
            Session s(server);
            std::vector<std::pair<int, std::int64_t>> progress;
            s.sock.OnProgress = [&](TagSocket&, int perc, std::int64_t n) {
                progress.emplace_back(perc, n);
            };
            std::string content;
            // The letters repeat every 26 bytes, and i / 3000 shifts them by one every 3000 bytes.
            // Neighbouring 2047-byte chunks therefore differ, and a lost, doubled or swapped one
            // shows up in the comparison with what the server received.
            for (std::size_t i = 0; i < c.size; ++i)
                content.push_back(static_cast<char>('a' + (i * 7 + i / 3000) % 26));
            TTempFileStream file;
            TMemoryStream memory;
            // The cast gives both branches of the conditional the same type, TStream&; without it
            // the two stream classes have no common type.
            TStream& stream = fromFile ? static_cast<TStream&>(file) : memory;
            stream.Write(content);
            // The position is still at the end after Write, and the whole content must arrive all
            // the same, so SendStream starts from the beginning by itself.
            s.sock.SendStream(stream);
            EXPECT_EQ(progress, c.progress.empty() ? ChunkProgress(c.size) : c.progress);
            // Waits for the server before its result and received bytes are looked at, since it
            // works alongside the client.
            server.Wait();
            EXPECT_TRUE(server.Ok()) << server.Report();
            EXPECT_EQ(server.Received(), content);
        }
    }
}

// The empty string is sent as a bare CR LF, so the server sees two line ends in a row after the
// first command.
TEST(SessionData, SendLineAddsCrLf) {
    ScriptServer server({Expect("HELO client"), Expect(""), Close()});
    Session s(server);
    s.sock.SendLine("HELO client");
    s.sock.SendLine("");
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_EQ(server.Received(), "HELO client\r\n\r\n");
}

TEST(SessionFailures, RefusedPortIsReportedAtOnce) {
    test::FakeTime time(1s);  // a wait for the time-out would end in ETimedOutError
    TagSocket sock;
    sock.Server = "127.0.0.1:" + std::to_string(test::UnusedPort());
    sock.SetTimeOut(60);
    std::string reported;
    sock.OnError = [&](TagSocket&, std::string& m) { reported = m; };
    sock.Open();
    try {
        sock.Connect();
        FAIL() << "connected to a closed port";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "[10061] Connection refused");
    }
    EXPECT_EQ(reported, "[10061] Connection refused");
    EXPECT_FALSE(sock.TimedOut());
}

// OnError gets the message by reference and runs before the exception is built, so what the
// handler writes into it is what the caller catches. SendLine on a socket that was never opened is
// the simplest way to raise an error.
TEST(SessionFailures, OnErrorMayChangeTheSocketErrorText) {
    TagSocket sock;
    sock.OnError = [](TagSocket&, std::string& m) { m = "changed: " + m; };
    try {
        sock.SendLine("x");
        FAIL();
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "changed: You have to connect to the server first");
    }
}

TEST(SessionFailures, TimeOutOfOneSecondClosesTheSession) {
    ScriptServer server({Send("220 hi\r\n"), Stall()});
    Session s(server, 1);
    std::string line;
    EXPECT_EQ(s.sock.ReadLine(line), 220);
    // Set up after the greeting has been read, so that the simulated clock covers just the wait on
    // the silent server.
    test::FakeTime time(250ms);
    // The inner try checks the text and throws again, so that the outer macro can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                s.sock.ReadLine(line);
            } catch (const ETimedOutError& e) {
                EXPECT_STREQ(e.what(), "Operation timed out");
                throw;
            }
        },
        ETimedOutError);
    EXPECT_EQ(time.Elapsed(), 1s);  // whole seconds: four pumps of a quarter second
    EXPECT_FALSE(s.sock.Connected());
    EXPECT_EQ(s.errors, std::vector<std::string>{"Operation timed out"});
    // The flag outlives the closed socket, so a caller can ask for the reason afterwards;
    // ResetState clears it.
    EXPECT_TRUE(s.sock.TimedOut());
    s.sock.ResetState();
    EXPECT_FALSE(s.sock.TimedOut());
}

TEST(SessionFailures, CancelFromInsideThePump) {
    ScriptServer server({Send("220 hi\r\n"), Stall()});
    Session s(server);
    std::string line;
    s.sock.ReadLine(line);
    int cancels = 0;
    s.sock.OnCancel = [&](TagSocket&) { ++cancels; };
    test::FakeTime time(10ms);
    // Cancels on the session's own thread while ReadLine is waiting. Three pumps of 10 ms are far
    // below the ten-second time-out, so the wait can't end in ETimedOutError first.
    time.OnPump = [&] {
        if (time.Pumps() == 3) s.sock.Cancel();
    };
    EXPECT_THROW(s.sock.ReadLine(line), ECanceledError);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(s.sock.Connected());
    EXPECT_EQ(s.errors, std::vector<std::string>{"Operation has been canceled"});
    EXPECT_THROW(s.sock.Connect(), ECanceledError);  // stays canceled until ResetState
}

// A stop asked for from another thread, through RequestCancel or the owner's stop token, ends
// a wait on a silent server as Cancel() does, on the session's own thread.
TEST(SessionFailures, StopFromAnotherThread) {
    for (const bool ownToken : {false, true}) {
        SCOPED_TRACE(ownToken ? "the owner's stop token" : "RequestCancel");
        ScriptServer server({Send("220 hi\r\n"), Stall()});
        // The time-out of 600 seconds keeps it from ending the wait before the stop request does.
        Session s(server, 600);
        std::string line;
        s.sock.ReadLine(line);
        std::stop_source owner;
        s.sock.SetStopToken(owner.get_token());
        int cancels = 0;
        // Holds the other thread back until this one is about to read; the 20 ms pause after that
        // gives ReadLine time to start waiting. It is atomic because both threads use it.
        std::atomic<bool> waiting{false};
        s.sock.OnCancel = [&](TagSocket&) { ++cancels; };
        s.sock.OnProgress = nullptr;
        std::thread other([&] {
            while (!waiting) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            if (ownToken)
                owner.request_stop();
            else
                s.sock.RequestCancel();
        });
        waiting = true;
        EXPECT_THROW(s.sock.ReadLine(line), ECanceledError);
        // The thread uses locals of this block by reference, so it must end before they do.
        // EXPECT_THROW doesn't leave the function when it fails, so the join is reached in that
        // case too.
        other.join();
        EXPECT_EQ(cancels, 1);
        EXPECT_TRUE(s.sock.Canceled);
        EXPECT_FALSE(s.sock.Connected());
        EXPECT_EQ(s.errors, std::vector<std::string>{"Operation has been canceled"});
        // A request made before Open is cleared there; the owner's token stays the owner's.
        if (!ownToken) {
            s.sock.ResetState();
            s.sock.Open();
            EXPECT_FALSE(s.sock.StopRequested());
            s.sock.Close();
        }
    }
}

TEST(SessionOpen, ServerForms) {
    ScriptServer probe({Close()});  // only its port is used below
    const std::uint16_t port = probe.Port();
    // One row for the forms of the Server property; a port of 0 marks a row in which Open must
    // throw.
    struct Case {
        const char* name;
        std::string server;
        std::string service;
        std::uint16_t default_port;
        std::uint16_t port;  // expected Port, 0 when Open must fail
        std::string error;   // expected message when Open fails
    };
    const std::string p = std::to_string(port);
    // A port number too large for 16 bits wraps: with a probe port of 40000 the text is 105536,
    // which gives 40000 again. Text that is no number leads to ServiceName, and an unknown service
    // leads to DefaultPort. Without a service name Open fails, even though a default port is set.
    const Case cases[] = {
        {"address and port", "127.0.0.1:" + p, "", 0, port, ""},
        {"host name and port", "localhost:" + p, "", 0, port, ""},
        {"host name with a final dot", "localhost.:" + p, "", 0, port, ""},
        {"port taken modulo 65536", "127.0.0.1:" + std::to_string(port + 65536), "", 0, port, ""},
        {"text after the colon: unknown service, default port", "127.0.0.1:abc",
         "zelvapost-no-such-service", port, port, ""},
        {"no port: unknown service, default port", "127.0.0.1", "zelvapost-no-such-service", port,
         port, ""},
        {"text after the colon without a service name", "127.0.0.1:abc", "", port, 0,
         "Service name is required"},
        {"empty server", "", "smtp", 25, 0, "Server property is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TagSocket sock;
        sock.Server = c.server;
        sock.ServiceName = c.service;
        sock.DefaultPort = c.default_port;
        if (c.port == 0) {
            try {
                sock.Open();
                ADD_FAILURE() << "Open succeeded";
            } catch (const ESocketError& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            EXPECT_FALSE(sock.Connected());
            continue;
        }
        sock.Open();
        // True after Open alone: Connected tells that the socket is open, and Connect has not been
        // called here.
        EXPECT_TRUE(sock.Connected());
        // The host names must resolve to the same IPv4 address as the literal form.
        EXPECT_EQ(sock.ServerAddress, "127.0.0.1");
        EXPECT_EQ(sock.Port, c.port);
        EXPECT_FALSE(sock.LocalHostName.empty());
        sock.Close();
        EXPECT_FALSE(sock.Connected());
    }
}

TEST(SessionOpen, UnknownHostRaisesTheLookupError) {
    TagSocket sock;
    sock.Server = ":25";  // an empty host name: the lookup fails without asking anyone
    try {
        sock.Open();
        ADD_FAILURE() << "Open succeeded";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), "[11001] Host not found");
    }
    EXPECT_FALSE(sock.Connected());
}

TEST(SessionOpen, EventsInOrder) {
    ScriptServer server({Close()});
    std::vector<std::string> events;
    TagSocket sock;
    sock.Server = server.Address();
    sock.OnOpen = [&](TagSocket&) { events.push_back("open"); };
    // The handlers look at the state as well as the order: OnClosing runs while the socket is
    // still open, OnClosed once it isn't. A question mark in the list means that an event came at
    // the wrong moment.
    sock.OnClosing = [&](TagSocket& s) { events.push_back(s.Connected() ? "closing" : "?"); };
    sock.OnClosed = [&](TagSocket& s) { events.push_back(s.Connected() ? "?" : "closed"); };
    sock.Open();
    sock.Connect();
    sock.Close();
    sock.Close();  // nothing left to close
    EXPECT_EQ(events, (std::vector<std::string>{"open", "closing", "closed"}));
}

}  // namespace
}  // namespace zp
