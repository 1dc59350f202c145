// TmsSMTP against a scripted loopback server: one table of dialogues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "fake_time.h"
#include "script_server.h"
#include "tempdir.h"
#include "mail/encodedmsg.h"
#include "mail/mscoding.h"
#include "send/mssmtp.h"
#include "send/sendjob.h"
#include "util/errors.h"

namespace zp {
namespace {

using test::Close;
using test::Expect;
using test::ExpectBytes;
using test::ExpectData;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using test::SendLines;
using Strings = std::vector<std::string>;

// Runs real client sessions over loopback against servers that follow a fixed list of steps, and
// checks what the client sent, which events it raised and which exception ended the send. Small
// builders return pieces of script (greeting, envelope, quit) that Join strings together. The
// table tests pair such a script with a setup function and hand each row to RunDialogue; other
// tests drive the client themselves where they need exact bytes, progress numbers, faked time or
// two servers racing to greet. Several scripts predict sizes by encoding a message of their own,
// so two encodings of equal content must have equal length.
const std::string kHelo = "client.example.test";

// Ann writes to bob@beta.test, copying cy@gamma.test and (blind) di@delta.test.
std::unique_ptr<TmsMessage> Message() {
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetName("Ann Lee");
    m->Sender().SetAddress("ann@alpha.test");
    m->Recipients().AddAddress("bob@beta.test", "Bob");
    m->CC().AddAddress("cy@gamma.test", "");
    m->BCC().AddAddress("di@delta.test", "");
    m->SetSubject("Dialogue");
    m->SetBody({"Hello Bob"});
    return m;
}

// The text returned already has its leading dots doubled, in the form DATA needs: a body line "."
// comes back as "..". A BDAT chunk needs them single, so for such a body this text is not the
// chunk.
std::string Encoded(TmsMessage& m) {
    TMemoryStream s;
    m.SaveToStream(s);
    return s.Data();
}

// A message whose encoded form has exactly `size` bytes: body lines of "x" added to fit.
std::unique_ptr<TmsMessage> MessageOfSize(std::size_t size) {
    // The size asked for must be no smaller than the message with an empty body, and must not be
    // exactly one byte above it, since the shortest line that can be added is a bare CR LF of two
    // bytes. A smaller size would wrap round in the unsigned subtraction below.
    auto m = Message();
    m->SetBody({});
    const std::size_t base = Encoded(*m).size();
    std::vector<std::string> body;
    // Each turn takes at most 202 bytes: 200 "x" and the CR LF. With 203 bytes left a full line
    // would leave 1, so the line shrinks to 201 (199 "x") and the last turn adds an empty line of
    // 2 bytes. With 404 left, two full lines fit exactly.
    for (std::size_t left = size - base; left > 0;) {
        std::size_t line = std::min<std::size_t>(left, 202);
        if (left - line == 1) --line;  // no one-byte remainder: a line needs its CR LF
        body.push_back(std::string(line - 2, 'x'));
        left -= line;
    }
    m->SetBody(body);
    // Guards the arithmetic above: the progress test compares byte counts exactly, so a change in
    // how the encoder ends lines or treats an empty body should show here first.
    EXPECT_EQ(Encoded(*m).size(), size);
    return m;
}

// The greeting and the EHLO exchange of a normal transaction.
std::vector<ScriptStep> Hello() {
    // Neither SIZE nor PIPELINING is offered, so MAIL FROM is expected without a size and the
    // commands go one at a time. A hyphen after the code marks a line with more to follow; the
    // line with a space ends the reply.
    return {Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
            SendLines({"250-mx.test", "250-8BITMIME", "250 ENHANCEDSTATUSCODES"})};
}

// The same server offering PIPELINING (RFC 2920).
std::vector<ScriptStep> HelloPipelining() {
    // CHUNKING is left out on purpose: the message has to go by DATA here, after the flight has
    // been answered with 354.
    return {Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
            SendLines({"250-mx.test", "250-8BITMIME", "250 PIPELINING"})};
}

// The pipelined envelope: the server takes MAIL FROM, the RCPT TO lines and DATA before it
// answers any of them (a client that waited for a reply in between would stall), then sends
// `replies` (MAIL FROM's, one per recipient, DATA's) in one write.
std::vector<ScriptStep> Flight(const Strings& rcpts, const Strings& replies) {
    // The list of replies must hold two more entries than the recipients. Three recipients need
    // five: one for MAIL FROM, three for RCPT TO and one for DATA. With fewer, the client would
    // wait for a reply that the script does not contain.
    std::vector<ScriptStep> s = {Expect("MAIL FROM:<ann@alpha.test>")};
    for (const auto& r : rcpts) s.push_back(Expect("RCPT TO:<" + r + ">"));
    s.push_back(Expect("DATA"));
    std::string all;
    for (const auto& r : replies) all += r + "\r\n";
    s.push_back(Send(all));
    return s;
}

// Fixed headers, so that the encoded message (and so the BDAT chunk) has a known size.
const TmsHeaders kFixedHeaders = {"Date: Tue, 15 Dec 2026 20:16:30 +0000",
                                  "Message-ID: <one@alpha.test>"};

// The BDAT chunk of Message() with kFixedHeaders: the encoded message (no line of it begins
// with ".") and the line end that DATA puts before the final ".".
std::size_t ChunkSize() {
    // Holds only for rows that set kFixedHeaders and leave the subject, the body and the lists of
    // Message() alone. A row that changes them needs its own size, or the BDAT line and the byte
    // count of the script no longer match.
    auto m = Message();
    m->SetHeaders(kFixedHeaders);
    return Encoded(*m).size() + 2;
}

// A server offering PIPELINING and CHUNKING (RFC 3030), as Postfix does.
std::vector<ScriptStep> HelloChunking() {
    // Both extensions are needed before the client may put the message in the envelope's flight.
    // The table also has a row with CHUNKING alone, where it must fall back to DATA.
    return {Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
            SendLines({"250-mx.test", "250-PIPELINING", "250 CHUNKING"})};
}

// The whole transaction in one flight: MAIL FROM, the RCPT TO lines, "BDAT <size> LAST" and
// the chunk, all taken before any reply; then `replies` (MAIL FROM's, one per recipient, the
// chunk's) in one write.
std::vector<ScriptStep> ChunkFlight(const Strings& rcpts, const Strings& replies) {
    // As in Flight, the replies number two more than the recipients, but the last one answers the
    // chunk instead of DATA. The chunk is taken by its byte count, because BDAT has no closing dot
    // to look for; one byte too many would swallow the start of QUIT.
    std::vector<ScriptStep> s = {Expect("MAIL FROM:<ann@alpha.test>")};
    for (const auto& r : rcpts) s.push_back(Expect("RCPT TO:<" + r + ">"));
    s.push_back(Expect("BDAT " + std::to_string(ChunkSize()) + " LAST"));
    s.push_back(ExpectBytes(ChunkSize()));
    std::string all;
    for (const auto& r : replies) all += r + "\r\n";
    s.push_back(Send(all));
    return s;
}

// Copies the steps in the order given. Calls mix builder results with literal lists in braces, so
// a row can write out just the exchange that differs from a normal session.
std::vector<ScriptStep> Join(std::initializer_list<std::vector<ScriptStep>> parts) {
    std::vector<ScriptStep> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// MAIL FROM accepted, the recipients answered with `replies` (one per address), DATA
// accepted, the data taken and the end of data answered `end`.
std::vector<ScriptStep> Transaction(const Strings& rcpts, const Strings& replies,
                                    const std::string& end = "250 queued") {
    // There must be a reply for each recipient, since the two lists are read by the same index.
    // The server reads one command and then answers it, so the script suits a client that waits as
    // well as one that pipelines: lines sent early stay in the connection until their step comes.
    std::vector<ScriptStep> s = {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n")};
    for (std::size_t i = 0; i < rcpts.size(); ++i) {
        s.push_back(Expect("RCPT TO:<" + rcpts[i] + ">"));
        s.push_back(Send(replies[i] + "\r\n"));
    }
    s.push_back(Expect("DATA"));
    s.push_back(Send("354 go ahead\r\n"));
    s.push_back(ExpectData());
    // This reply decides the fate of the message: the default 250 makes the send succeed, while a
    // text such as "552 too big" becomes the error of the session although the data was taken.
    s.push_back(Send(end + "\r\n"));
    return s;
}

// For sessions where the client waits for the answer to QUIT. Pipelined rows with a delivered
// message use Expect("QUIT") and Close() instead, because there the client leaves without reading
// a reply.
std::vector<ScriptStep> Quit(const std::string& reply = "221 bye") {
    return {Expect("QUIT"), Send(reply + "\r\n"), Close()};
}

// The values stand for the exception classes that RunDialogue catches. Server is a refusing reply
// (EServerError), Socket a fault of the connection or of its use, such as no message assigned
// (ESocketError), and Message a fault found in the message or its size (EMessageError).
enum class Fails { None, Server, Socket, Message };

// One row of a table. A null setup is allowed and leaves the defaults of RunDialogue in place, as
// in the row with a 554 greeting. The last member has an initializer so that rows can stop after
// the events; its texts are searched for in all the bytes received, message included, so they must
// not occur in the message by chance.
struct DialogueCase {
    const char* name;
    std::vector<ScriptStep> script;
    std::function<void(TmsSMTP&, TmsMessage&)> setup;
    Fails fails;
    std::string error;  // the exception's text
    Strings events;     // expected events, progress left out
    Strings never{};    // texts the client must not have sent
};

// The events of a delivered message. "progress" stands for a whole run of progress calls, which
// RunDialogue folds into one entry, and "closing" and "closed" follow "sent" because QUIT comes
// after the message.
const Strings kOk = {"open", "prepare", "sending", "progress", "sent", "closing", "closed"};
const Strings kAbc = {"a@beta.test", "b@beta.test", "c@beta.test"};

// Answers each refused recipient with "go on". Without such a handler the flag stays as the client
// passed it, and the first refusal ends the transaction.
void Proceed(TmsSMTP& smtp, TmsMessage&) {
    smtp.OnAddressRejected = [](TagSocket&, const std::string&, const std::string&, bool& go) {
        go = true;
    };
}

// The returned function holds its own copy of the list, because it is stored in a table row and
// runs long after the arguments of this call are gone.
std::function<void(TmsSMTP&, TmsMessage&)> Envelope(Strings rcpts, bool proceed = false) {
    return [rcpts, proceed](TmsSMTP& smtp, TmsMessage& m) {
        smtp.EnvelopeRecipients = rcpts;
        if (proceed) Proceed(smtp, m);
    };
}

void RunDialogue(const DialogueCase& c);

// Each script here ends in Quit(), also in the rows that fail: once the connection is made, a
// refusal, a fault of the message or a reply out of turn must still end with QUIT, and the
// server's script stays incomplete if it does not.
TEST(SmtpDialogue, Table) {
    const Strings& ok = kOk;
    auto proceed = Proceed;
    auto envelope = [](Strings rcpts) { return Envelope(std::move(rcpts)); };
    const Strings& abc = kAbc;

    // In the row with injected lines the first "250 ok" answers MAIL FROM and three more lines are
    // waiting when RCPT TO is due. Taken as replies, they would make a recipient and DATA look
    // accepted before either was sent. The two SIZE rows measure a separate Message(), which works
    // because equal content encodes to equal length; the limit of 100 bytes lies below that size,
    // so no MAIL FROM may follow.
    const DialogueCase cases[] = {
        {"accepted: envelope recipients only",
         Join({Hello(), Transaction(abc, {"250 ok", "250 ok", "250 ok"}), Quit()}), envelope(abc),
         Fails::None, "", ok},
        {"550 on one recipient with Proceed: the rest goes on",
         Join({Hello(), Transaction(abc, {"250 ok", "550 no such user", "250 ok"}), Quit()}),
         [&](TmsSMTP& smtp, TmsMessage& m) {
             // The two setups touch different members, the envelope list and the refusal handler,
             // so they can be combined in either order.
             envelope(abc)(smtp, m);
             proceed(smtp, m);
         },
         Fails::None,
         "",
         {"open", "prepare", "sending", "rejected b@beta.test|550 no such user", "progress", "sent",
          "closing", "closed"}},
        {"550 on one recipient, Proceed left false: fails, QUIT still sent",
         Join({Hello(),
               {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n"),
                Expect("RCPT TO:<a@beta.test>"), Send("250 ok\r\n"),
                Expect("RCPT TO:<b@beta.test>"), Send("550 no such user\r\n")},
               Quit()}),
         envelope(abc),
         Fails::Server,
         "550 no such user",
         {"open", "prepare", "sending", "rejected b@beta.test|550 no such user", "closing",
          "closed"}},
        {"every recipient refused with Proceed: DATA anyway, refused",
         Join({Hello(),
               {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n"),
                Expect("RCPT TO:<a@beta.test>"), Send("550 a\r\n"), Expect("RCPT TO:<b@beta.test>"),
                Send("450 b\r\n"), Expect("DATA"), Send("554 no valid recipients\r\n")},
               Quit()}),
         [&](TmsSMTP& smtp, TmsMessage& m) {
             // Both refusals, the permanent 550 and the temporary 450, go through the same
             // handler. As it says "go on" each time, DATA is sent with no recipient left, and the
             // server's 554 to DATA becomes the error rather than one of the earlier replies.
             envelope({"a@beta.test", "b@beta.test"})(smtp, m);
             proceed(smtp, m);
         },
         Fails::Server,
         "554 no valid recipients",
         {"open", "prepare", "sending", "rejected a@beta.test|550 a", "rejected b@beta.test|450 b",
          "closing", "closed"}},
        {"554 greeting: fails at once, QUIT still sent",
         Join({{Send("554 go away\r\n")}, Quit()}),
         nullptr,
         Fails::Server,
         "554 go away",
         {"open", "closing", "closed"}},
        {"EHLO refused: HELO with the same name, never a bare HELO",
         Join({{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo), Send("500 what\r\n"),
                Expect("HELO " + kHelo), Send("250 mx.test\r\n")},
               Transaction({"a@beta.test"}, {"250 ok"}),
               Quit()}),
         envelope({"a@beta.test"}), Fails::None, "", ok},
        {"EHLO and HELO refused: fails with HELO's reply",
         Join({{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo), Send("502 no\r\n"),
                Expect("HELO " + kHelo), Send("501 not fully qualified\r\n")},
               Quit()}),
         nullptr,
         Fails::Server,
         "501 not fully qualified",
         {"open", "closing", "closed"}},
        {"SIZE announced: MAIL FROM carries the message size",
         Join({{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo),
                SendLines({"250-mx.test", "250 SIZE 1000000"})},
               {Expect("MAIL FROM:<ann@alpha.test> SIZE=" + std::to_string(Encoded(*Message()).size())),
                Send("250 ok\r\n"), Expect("RCPT TO:<a@beta.test>"), Send("250 ok\r\n"),
                Expect("DATA"), Send("354 go\r\n"), ExpectData(), Send("250 queued\r\n")},
               Quit()}),
         envelope({"a@beta.test"}), Fails::None, "", ok},
        {"message above the announced SIZE: refused before MAIL FROM",
         Join({{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo),
                SendLines({"250-mx.test", "250 SIZE 100"})},
               Quit()}),
         envelope({"a@beta.test"}),
         Fails::Message,
         "The message (" + std::to_string(Encoded(*Message()).size()) +
             " bytes) is larger than the server's limit of 100 bytes",
         {"open", "prepare", "closing", "closed"}},
        {"multi-line reply ending in a bare code",
         Join({{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo),
                SendLines({"250-mx.test", "250-PIPELINING", "250"})},
               Transaction({"a@beta.test"}, {"250 ok"}),
               Quit()}),
         envelope({"a@beta.test"}), Fails::None, "", ok},
        {"reply sent ahead of the command: never taken as its reply",
         Join({Hello(),
               {Expect("MAIL FROM:<ann@alpha.test>"),
                SendLines({"250 ok", "250 injected", "250 injected", "354 go"})},
               Quit()}),
         envelope({"a@beta.test"}),
         Fails::Socket,
         "The server sent a reply before the command was sent",
         {"open", "prepare", "sending", "error The server sent a reply before the command was sent",
          "closing", "closed"}},
        {"multi-line greeting counts as one reply",
         Join({{SendLines({"220-mx.test welcome", "220-second line", "220 ready"}),
                Expect("EHLO " + kHelo), Send("250 mx.test\r\n")},
               Transaction({"a@beta.test"}, {"250 ok"}),
               Quit()}),
         envelope({"a@beta.test"}), Fails::None, "", ok},
        {"QUIT answered outside 2xx: closed all the same, fails",
         Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}), Quit("500 what")}),
         envelope({"a@beta.test"}), Fails::Server, "500 what", ok},
        {"MAIL FROM refused",
         Join({Hello(),
               {Expect("MAIL FROM:<ann@alpha.test>"), Send("553 sender refused\r\n")},
               Quit()}),
         envelope({"a@beta.test"}),
         Fails::Server,
         "553 sender refused",
         {"open", "prepare", "sending", "closing", "closed"}},
        {"end of data refused",
         Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}, "552 too big"), Quit()}),
         envelope({"a@beta.test"}),
         Fails::Server,
         "552 too big",
         {"open", "prepare", "sending", "progress", "closing", "closed"}},
        {"no message assigned: socket error path, QUIT still sent",
         Join({Hello(), Quit()}),
         [](TmsSMTP& smtp, TmsMessage&) { smtp.MailMessage = nullptr; },
         Fails::Socket,
         "MailMessage property must be assigned",
         {"open", "error MailMessage property must be assigned", "closing", "closed"}},
        {"no sender address",
         Join({Hello(), Quit()}),
         [](TmsSMTP&, TmsMessage& m) { m.Sender().SetAddress(""); },
         Fails::Message,
         "The address of sender is required",
         {"open", "closing", "closed"}},
        {"no recipient in the message's lists, even with an envelope",
         Join({Hello(), Quit()}),
         [](TmsSMTP& smtp, TmsMessage& m) {
             // The envelope is filled so that the failure can come only from the empty lists of
             // the message: the client checks both, and one does not stand in for the other.
             smtp.EnvelopeRecipients = {"a@beta.test"};
             m.Recipients().Clear();
             m.CC().Clear();
             m.BCC().Clear();
         },
         Fails::Message,
         "At least one Recipient, CC or BCC must be entered",
         {"open", "closing", "closed"}},
        {"server given as a host name and a port",
         Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}), Quit()}),
         [](TmsSMTP& smtp, TmsMessage&) {
             smtp.Server = "localhost" + smtp.Server.substr(smtp.Server.find(':'));
             smtp.EnvelopeRecipients = {"a@beta.test"};
         },
         Fails::None, "", ok},
    };

    for (const auto& c : cases) RunDialogue(c);
}

// With PIPELINING offered: the same per-recipient rules over one flight of commands.
TEST(SmtpDialogue, PipelinedTable) {
    // There is no "progress" entry: the refusal is met while the replies of the flight are read,
    // before a byte of the message has gone out.
    const Strings rejectedB = {"open", "prepare", "sending", "rejected b@beta.test|550 no such user",
                               "closing", "closed"};
    // After a 354 the server takes whatever follows as message text, so what the client may do
    // depends on who was accepted. If some recipients were and the caller did not say "go on", a
    // closing dot would deliver an empty message to them and QUIT would be read as text, so the
    // connection is just dropped. If nobody was accepted, a lone dot is harmless and gets the
    // session back to commands. If DATA was refused, RSET clears the transaction and QUIT follows.
    // In the last row the EHLO reply ends at "250 PIPELINING", which leaves "250 injected" waiting
    // too early.
    const DialogueCase cases[] = {
        {"accepted: one flight, QUIT without waiting for its reply",
         Join({HelloPipelining(),
               Flight(kAbc, {"250 ok", "250 ok", "250 ok", "250 ok", "354 go ahead"}),
               {ExpectData(), Send("250 queued\r\n"), Expect("QUIT"), Close()}}),
         Envelope(kAbc), Fails::None, "", kOk},
        {"one recipient refused with Proceed: the others get the message",
         Join({HelloPipelining(),
               Flight(kAbc, {"250 ok", "250 ok", "550 no such user", "250 ok", "354 go ahead"}),
               {ExpectData(), Send("250 queued\r\n"), Expect("QUIT"), Close()}}),
         Envelope(kAbc, true), Fails::None, "",
         {"open", "prepare", "sending", "rejected b@beta.test|550 no such user", "progress",
          "sent", "closing", "closed"}},
        {"refused without Proceed while DATA was taken: closed, no message, no QUIT",
         Join({HelloPipelining(),
               Flight(kAbc, {"250 ok", "250 ok", "550 no such user", "250 ok", "354 go ahead"})}),
         Envelope(kAbc), Fails::Server, "550 no such user", rejectedB, {"QUIT", "Subject:", "\r\n.\r\n"}},
        {"every recipient refused, DATA refused: RSET, then QUIT with its reply",
         Join({HelloPipelining(),
               Flight({"a@beta.test", "b@beta.test"},
                      {"250 ok", "550 a", "450 b", "554 no valid recipients"}),
               {Expect("RSET"), Send("250 reset\r\n")},
               Quit()}),
         Envelope({"a@beta.test", "b@beta.test"}, true), Fails::Server, "554 no valid recipients",
         {"open", "prepare", "sending", "rejected a@beta.test|550 a", "rejected b@beta.test|450 b",
          "closing", "closed"},
         {"Subject:"}},
        {"every recipient refused, DATA taken all the same: a lone dot, no message",
         Join({HelloPipelining(),
               Flight({"a@beta.test"}, {"250 ok", "550 a", "354 go ahead"}),
               {Expect("."), Send("554 no valid recipients\r\n")},
               Quit()}),
         Envelope({"a@beta.test"}, true), Fails::Server, "550 a",
         {"open", "prepare", "sending", "rejected a@beta.test|550 a", "closing", "closed"},
         {"Subject:"}},
        {"MAIL FROM refused: the other replies are read, no events, RSET and QUIT",
         Join({HelloPipelining(),
               Flight({"a@beta.test"}, {"553 sender refused", "503 need MAIL", "503 need RCPT"}),
               {Expect("RSET"), Send("250 reset\r\n")},
               Quit()}),
         Envelope({"a@beta.test"}, true), Fails::Server, "553 sender refused",
         {"open", "prepare", "sending", "closing", "closed"}},
        {"end of data refused: QUIT waits for its reply",
         Join({HelloPipelining(), Flight({"a@beta.test"}, {"250 ok", "250 ok", "354 go"}),
               {ExpectData(), Send("552 too big\r\n")},
               Quit()}),
         Envelope({"a@beta.test"}), Fails::Server, "552 too big",
         {"open", "prepare", "sending", "progress", "closing", "closed"}},
        {"reply sent ahead of the flight: never taken as its reply",
         Join({{Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
                SendLines({"250-mx.test", "250 PIPELINING", "250 injected"})},
               Quit()}),
         Envelope({"a@beta.test"}), Fails::Socket,
         "The server sent a reply before the command was sent",
         {"open", "prepare", "sending",
          "error The server sent a reply before the command was sent", "closing", "closed"},
         {"MAIL FROM"}},
    };
    for (const auto& c : cases) RunDialogue(c);
}

// With PIPELINING and CHUNKING offered and ChunkWithEnvelope set: the message goes in the
// envelope's flight; every reply is still read in order.
TEST(SmtpDialogue, ChunkedTable) {
    // Sets the refusal handler in every row that uses it, because the message is already on its
    // way when a refusal is read. The list is captured by value for the same reason as in
    // Envelope.
    auto chunked = [](Strings rcpts) {
        return [rcpts](TmsSMTP& smtp, TmsMessage& m) {
            smtp.ChunkWithEnvelope = true;
            // Must match the headers used by ChunkSize(): with a Date or Message-ID of another
            // length, the BDAT line would differ from the one in the script.
            m.SetHeaders(kFixedHeaders);
            smtp.EnvelopeRecipients = rcpts;
            Proceed(smtp, m);
        };
    };
    const Strings ab = {"a@beta.test", "b@beta.test"};
    // "progress" is present even when MAIL FROM was refused, since the chunk goes out in the
    // flight before the first reply is read.
    const Strings failed = {"open", "prepare", "sending", "progress", "closing", "closed"};
    // Refusals are reported after "progress" here, the reverse of the DATA tables, because the
    // replies come after the message. With both recipients refused, the error is the last of their
    // replies, "450 b", not the 554 to the chunk; that 554 must still be read, or it would be
    // taken for the answer to QUIT. The last two rows show that BDAT needs both extensions and the
    // caller's consent.
    const DialogueCase cases[] = {
        {"accepted: one flight with the message, QUIT without waiting for its reply",
         Join({HelloChunking(), ChunkFlight(kAbc, {"250 ok", "250 ok", "250 ok", "250 ok", "250 queued"}),
               {Expect("QUIT"), Close()}}),
         chunked(kAbc), Fails::None, "", kOk, {"DATA"}},
        {"one recipient refused: reported, the others get the message",
         Join({HelloChunking(),
               ChunkFlight(kAbc, {"250 ok", "250 ok", "550 no such user", "250 ok", "250 queued"}),
               {Expect("QUIT"), Close()}}),
         chunked(kAbc), Fails::None, "",
         {"open", "prepare", "sending", "progress", "rejected b@beta.test|550 no such user",
          "sent", "closing", "closed"}},
        {"every recipient refused: the chunk's refusal read, the last refusal is the error",
         Join({HelloChunking(), ChunkFlight(ab, {"250 ok", "550 a", "450 b", "554 no valid recipients"}),
               Quit()}),
         chunked(ab), Fails::Server, "450 b",
         {"open", "prepare", "sending", "progress", "rejected a@beta.test|550 a",
          "rejected b@beta.test|450 b", "closing", "closed"}},
        {"MAIL FROM refused: the other replies read without events, QUIT waits",
         Join({HelloChunking(), ChunkFlight({"a@beta.test"}, {"553 sender refused", "503 need MAIL", "503 no"}),
               Quit()}),
         chunked({"a@beta.test"}), Fails::Server, "553 sender refused", failed},
        {"chunk refused: its reply is the error",
         Join({HelloChunking(), ChunkFlight({"a@beta.test"}, {"250 ok", "250 ok", "552 too big"}),
               Quit()}),
         chunked({"a@beta.test"}), Fails::Server, "552 too big", failed},
        {"CHUNKING without PIPELINING: DATA, one command at a time",
         Join({{Send("220 mx.test ESMTP\r\n"), Expect("EHLO " + kHelo),
                SendLines({"250-mx.test", "250 CHUNKING"})},
               Transaction({"a@beta.test"}, {"250 ok"}), Quit()}),
         chunked({"a@beta.test"}), Fails::None, "", kOk, {"BDAT"}},
        {"both offered but not asked for: DATA in the flight",
         Join({HelloChunking(), Flight({"a@beta.test"}, {"250 ok", "250 ok", "354 go ahead"}),
               {ExpectData(), Send("250 queued\r\n"), Expect("QUIT"), Close()}}),
         Envelope({"a@beta.test"}), Fails::None, "", kOk, {"BDAT"}},
    };
    for (const auto& c : cases) RunDialogue(c);
}

// Runs one row from start to end: default settings first, then the row's setup, then the recording
// handler for refusals, then the send and the checks. The order matters, as setup may replace a
// default and the recorder has to wrap what setup left behind.
void RunDialogue(const DialogueCase& c) {
    {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        // The client gets a plain pointer to this message, so the unique_ptr has to outlive the
        // send. A row may also set that pointer to null, which does not touch the message itself.
        auto message = Message();
        TmsSMTP smtp;
        smtp.Server = server.Address();
        // Bounds the wait for a reply, so a script and a client that both wait for the other end
        // in a failed row and not in a hung test.
        smtp.SetTimeOut(10);
        smtp.HeloName = kHelo;
        smtp.MailMessage = message.get();
        Strings events;
        // Builds a handler that records a fixed word. The word is copied as a pointer to a
        // literal, which stays valid, while the list is taken by reference so that all the
        // handlers write to the same one in order.
        auto note = [&](const char* what) {
            return [&events, what](TagSocket&) { events.push_back(what); };
        };
        smtp.OnOpen = note("open");
        smtp.OnPrepare = note("prepare");
        smtp.OnSending = note("sending");
        smtp.OnMailSent = note("sent");
        smtp.OnClosing = note("closing");
        smtp.OnClosed = note("closed");
        smtp.OnError = [&](TagSocket&, std::string& text) { events.push_back("error " + text); };
        // How often progress is reported depends on the size of the message, so a run of calls
        // becomes one entry. For example, three calls between "sending" and "sent" add "progress"
        // once; a call after another event would add it again.
        smtp.OnProgress = [&](TagSocket&, int, std::int64_t) {
            if (events.empty() || events.back() != "progress") events.push_back("progress");
        };
        smtp.EnvelopeRecipients = {"a@beta.test"};  // rows that reach RCPT TO set their own
        // Runs after the defaults so that a row can override them, and before the refusal handler
        // is wrapped so that a handler set by Proceed is kept.
        if (c.setup) c.setup(smtp, *message);
        // A copy of the row's own handler, which may be empty. The recorder below replaces it on
        // the client and passes the call on, so that the refusal is noted and the row still
        // decides whether to go on.
        auto keep = smtp.OnAddressRejected;
        smtp.OnAddressRejected = [&](TagSocket& s, const std::string& a, const std::string& r,
                                     bool& go) {
            events.push_back("rejected " + a + "|" + r);
            // With no handler from the row, the flag is left untouched, which is how the rows
            // "Proceed left false" see the client's own default.
            if (keep) keep(s, a, r, go);
        };
        // Taken after setup, so it holds the row's own list. The check after the send shows that a
        // refused recipient is not removed from the caller's settings.
        const Strings envelopeBefore = smtp.EnvelopeRecipients;

        std::optional<std::string> error;
        Fails kind = Fails::None;
        // Just the three expected kinds are caught. Another exception leaves the function and is
        // reported by the test framework with its own text, rather than being counted as one of
        // these.
        try {
            smtp.Send();
        } catch (const EServerError& e) {
            kind = Fails::Server, error = e.what();
        } catch (const ESocketError& e) {
            kind = Fails::Socket, error = e.what();
        } catch (const EMessageError& e) {
            kind = Fails::Message, error = e.what();
        }
        EXPECT_EQ(kind, c.fails);
        // Where nothing was thrown the optional is empty and compares as "", the value that
        // successful rows give as their error.
        EXPECT_EQ(error.value_or(""), c.error);
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(smtp.Connected());
        EXPECT_EQ(smtp.EnvelopeRecipients, envelopeBefore);  // rejected entries stay
        // The server has to finish its script before its result and the bytes it received are
        // read, as the client may return from the send while the server still has steps to run.
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
        for (const auto& text : c.never)
            EXPECT_EQ(server.Received().find(text), std::string::npos) << text;
    }
}

TEST(SmtpDialogue, SendsTheEncodedMessageUnchangedThenTheEndOfData) {
    auto message = Message();
    // Two lines that start with a dot: "." alone would end the data too soon, and "..two" shows
    // that a dot is added to a line that already has some.
    message->SetBody({".", "..two", "end"});
    message->SetHeaders({"Date: Tue, 15 Dec 2026 20:16:30 +0000", "Message-ID: <one@alpha.test>"});
    const std::string encoded = Encoded(*message);
    ScriptServer server(Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}), Quit()}));
    TmsSMTP smtp;
    smtp.Server = server.Address();
    smtp.HeloName = kHelo;
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    smtp.Send();
    server.Wait();
    ASSERT_TRUE(server.Ok()) << server.Report();
    const std::string got = server.Received();
    // One search covers the whole tail of the session, so nothing can slip in between DATA, the
    // message, the closing dot and QUIT.
    EXPECT_NE(got.find("DATA\r\n" + encoded + "\r\n.\r\nQUIT\r\n"), std::string::npos) << got;
    // Shows that the dots were doubled by the encoder ("." to "..", "..two" to "...two"). Together
    // with the check above this means the client sends the text as it is and must not double them
    // again.
    EXPECT_NE(encoded.find("\r\n..\r\n...two\r\n"), std::string::npos);
}

TEST(SmtpDialogue, ChunkHoldsTheMessageWithoutByteStuffing) {
    auto message = Message();
    message->SetBody({".", "..two", "end"});
    message->SetHeaders(kFixedHeaders);
    const std::string encoded = Encoded(*message);
    const std::string stuffed = "\r\n..\r\n...two\r\n";
    // Stops the test if the encoder did not double the dots, since the replacement below uses the
    // position found by the same search and needs it to exist.
    ASSERT_NE(encoded.find(stuffed), std::string::npos);
    std::string chunk = encoded;
    // Takes back the added dots: the 14 bytes of the stuffed part become 12. BDAT states its
    // length, so a lone dot in the text ends nothing and the receiver would keep a doubled one.
    // The CR LF added next brings the chunk back to the length of the encoded text.
    chunk.replace(chunk.find(stuffed), stuffed.size(), "\r\n.\r\n..two\r\n");
    chunk += "\r\n";
    const std::string bdat = "BDAT " + std::to_string(chunk.size()) + " LAST";
    ScriptServer server(Join({HelloChunking(),
                              {Expect("MAIL FROM:<ann@alpha.test>"), Expect("RCPT TO:<a@beta.test>"),
                               Expect(bdat), ExpectBytes(chunk.size()),
                               Send("250 ok\r\n250 ok\r\n250 queued\r\n"), Expect("QUIT"), Close()}}));
    TmsSMTP smtp;
    smtp.Server = server.Address();
    smtp.HeloName = kHelo;
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    smtp.ChunkWithEnvelope = true;
    smtp.Send();
    EXPECT_TRUE(smtp.Chunked());
    // Must be true by the end of the send, although no DATA command was used: a chunk counts as
    // sent data too.
    EXPECT_TRUE(smtp.DataSent());
    server.Wait();
    ASSERT_TRUE(server.Ok()) << server.Report();
    const std::string got = server.Received();
    // QUIT directly after the chunk proves that the announced size was right and that no closing
    // dot was sent.
    EXPECT_NE(got.find(bdat + "\r\n" + chunk + "QUIT\r\n"), std::string::npos) << got;
}

TEST(SmtpDialogue, EmptyServerFailsBeforeAnyConnection) {
    TmsSMTP smtp;
    auto message = Message();
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    Strings errors;
    smtp.OnError = [&](TagSocket&, std::string& text) { errors.push_back(text); };
    // The inner catch checks the text and throws again, so that the outer macro can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                smtp.Send();
            } catch (const ESocketError& e) {
                EXPECT_STREQ(e.what(), "Server property is required");
                throw;
            }
        },
        ESocketError);
    // The error handler ran exactly once with the same text as the exception. A second report of
    // one fault would make this list longer.
    EXPECT_EQ(errors, Strings{"Server property is required"});
}

TEST(SmtpDialogue, RefusedConnectionIsOneErrorAndNoQuit) {
    TmsSMTP smtp;
    auto message = Message();
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    // Nothing listens on this port, so the connection attempt is refused at once and the test does
    // not depend on a timeout.
    smtp.Server = "127.0.0.1:" + std::to_string(test::UnusedPort());
    Strings events;
    smtp.OnError = [&](TagSocket&, std::string& text) { events.push_back("error " + text); };
    smtp.OnClosed = [&](TagSocket&) { events.push_back("closed"); };
    EXPECT_THROW(smtp.Send(), ESocketError);
    // "closed" comes without "closing" being asked for here; what matters is one error followed by
    // the end of the session. The expected text carries 10061, the Winsock number of a refused
    // connection, although the test itself uses POSIX sockets.
    EXPECT_EQ(events, (Strings{"error [10061] Connection refused", "closed"}));
    EXPECT_FALSE(smtp.Connected());
}

TEST(SmtpDialogue, ProgressPerChunkThenZero) {
    // The data goes out in pieces of 2047 bytes. For 3000 bytes the first report is 2047 * 100 /
    // 3000 = 68 after rounding down, then 100 at 3000. 4094 is exactly two pieces, and there the
    // final report of 100 comes twice. The closing pair of zeros tells a progress display to
    // reset.
    struct Case {
        std::size_t size;
        std::vector<std::pair<int, std::int64_t>> progress;
    } cases[] = {
        {3000, {{68, 2047}, {100, 3000}, {0, 0}}},
        {4094, {{50, 2047}, {100, 4094}, {100, 4094}, {0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto message = MessageOfSize(c.size);
        ScriptServer server(Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}), Quit()}));
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.HeloName = kHelo;
        smtp.MailMessage = message.get();
        smtp.EnvelopeRecipients = {"a@beta.test"};
        // Keeps each call, unlike RunDialogue, since the number of reports and their order are the
        // subject here.
        std::vector<std::pair<int, std::int64_t>> seen;
        smtp.OnProgress = [&](TagSocket&, int perc, std::int64_t sent) {
            seen.emplace_back(perc, sent);
        };
        smtp.Send();
        EXPECT_EQ(seen, c.progress);
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

TEST(SmtpDialogue, CancelDuringDataEndsTheSend) {
    // Large enough to need several pieces, so the cancel on the first progress call arrives while
    // most of the message is still unsent.
    auto message = MessageOfSize(10000);
    ScriptServer server(Join(
        {Hello(),
         {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n"), Expect("RCPT TO:<a@beta.test>"),
          Send("250 ok\r\n"), Expect("DATA"), Send("354 go ahead\r\n"), test::Stall()}}));
    TmsSMTP smtp;
    smtp.Server = server.Address();
    smtp.HeloName = kHelo;
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    bool sent = false;
    // Cancels from inside a callback of the running send, so the client has to notice it by itself
    // before the next piece or the next wait. The script stalls after 354, so no reply could end
    // the send instead.
    smtp.OnProgress = [&](TagSocket& s, int, std::int64_t) { s.Cancel(); };
    smtp.OnMailSent = [&](TagSocket&) { sent = true; };
    EXPECT_THROW(smtp.Send(), ECanceledError);
    // A canceled message must not be reported as sent, and the connection must be gone, because
    // the server is still in the middle of taking data.
    EXPECT_FALSE(sent);
    EXPECT_FALSE(smtp.Connected());
    server.Wait();
}

// The message is encoded once, before MAIL FROM: an attachment that changed since it was added
// (here shortened after its size was taken) fails the session as a fault of the message before
// any transaction begins, so the session ends politely, the error is the attachment's, and the
// deliverer calls it a fault of the message (no other exchanger is tried). A change after the
// encoding (when the envelope goes out) changes nothing: the bytes already made are sent whole.
TEST(SmtpDialogue, AnAttachmentIsReadOnceBeforeTheTransaction) {
    // Four runs: the two ways of sending the message, each with the file changed just before and
    // just after the encoding.
    for (const bool chunked : {false, true})
        for (const bool beforeEncoding : {true, false}) {
            SCOPED_TRACE(std::string(chunked ? "BDAT in the envelope's flight" : "DATA") +
                         (beforeEncoding ? ", changed before the encoding"
                                         : ", changed after the encoding"));
            test::TempDir dir;
            const std::string path = (dir / "report.bin").string();
            test::WriteFile(path, std::string(5000, 'r'));
            auto message = Message();
            // Fixes the length of the headers, so that the chunk size measured for the script
            // equals that of the message sent later.
            message->SetHeaders(kFixedHeaders);
            // Adds a reference to the file, not its content, which is what lets a later change of
            // the file matter. Its 5000 bytes are in place at this point.
            message->Attachments().AddFileReference(path);
            std::vector<ScriptStep> hello =
                chunked ? std::vector<ScriptStep>{Send("220 mx.test\r\n"), Expect("EHLO " + kHelo),
                                                  SendLines({"250-mx.test", "250-PIPELINING",
                                                             "250 CHUNKING"})}
                        : Hello();
            std::vector<ScriptStep> script = hello;
            // The failure comes before MAIL FROM, so the whole session is the greeting, EHLO and a
            // polite QUIT, with or without chunking.
            if (beforeEncoding) {
                for (auto& step : Quit()) script.push_back(step);
            } else if (chunked) {
                script.push_back(Expect("MAIL FROM:<ann@alpha.test>"));
                script.push_back(Expect("RCPT TO:<a@beta.test>"));
                // Boundaries differ between encodings, their length does not.
                const std::size_t chunk = TEncodedMessage::Encode(*message)->ChunkBytes().size();
                // The size was measured by encoding the message while the file still had its 5000
                // bytes. The handler that shortens it runs only during the send, so the script has
                // to be built first.
                script.push_back(Expect("BDAT " + std::to_string(chunk) + " LAST"));
                script.push_back(ExpectBytes(chunk));
                script.push_back(Send("250 ok\r\n250 ok\r\n250 queued\r\n"));
                script.push_back(Expect("QUIT"));
            } else {
                for (auto& step : Transaction({"a@beta.test"}, {"250 ok"})) script.push_back(step);
                for (auto& step : Quit()) script.push_back(step);
            }
            ScriptServer server(script, std::chrono::seconds(30));
            TmsSMTP smtp;
            TSendJob job;
            // The deliverer works on this client during Send(), so the client and the job are
            // declared before it and destroyed after it.
            TSmtpDeliverer deliverer(smtp, job);
            smtp.Server = server.Address();
            smtp.HeloName = kHelo;
            smtp.SetTimeOut(20);
            smtp.MailMessage = message.get();
            // The two events stand on either side of the encoding: OnPrepare fires before it and
            // OnSending after it. If the client raised them elsewhere, this test would no longer
            // separate the two cases.
            if (beforeEncoding)
                smtp.OnPrepare = [&](TagSocket&) { test::WriteFile(path, "short"); };
            else
                smtp.OnSending = [&](TagSocket&) { test::WriteFile(path, "short"); };
            deliverer.SetServer(server.Address());
            deliverer.SetEnvelopeRecipients({"a@beta.test"});
            if (beforeEncoding) {
                try {
                    deliverer.Send();
                    ADD_FAILURE() << "sent";
                } catch (const EDeliveryFailed& e) {
                    // Rejected and not Deferred: trying the same message again or at another
                    // server would not cure a fault of the message itself.
                    EXPECT_EQ(e.Class, TFailClass::Rejected);
                    EXPECT_TRUE(e.MessageFault);
                    EXPECT_NE(std::string(e.what()).find("changed while the message was sent"),
                              std::string::npos)
                        << e.what();
                }
                EXPECT_TRUE(smtp.MessageFailed());
                EXPECT_FALSE(smtp.DataSent());
            } else {
                EXPECT_NO_THROW(deliverer.Send());
                EXPECT_TRUE(smtp.DataSent());
            }
            EXPECT_FALSE(smtp.Connected());
            server.Wait();
            EXPECT_TRUE(server.Ok()) << server.Report();
            const std::string got = server.Received();
            if (beforeEncoding) {
                EXPECT_EQ(got.find("MAIL FROM"), std::string::npos) << got;
            } else {
                // The attachment as it was read: 5000 "r" bytes in Base64 (a binary file's encoding).
                EXPECT_NE(got.find(EncodeBase64(std::string(57, 'r'))), std::string::npos);
                // The full line searched for above comes from 57 bytes, which give 76 Base64
                // characters (57 / 3 * 4). The short text must be absent, as it would show that
                // the file was read a second time.
                EXPECT_EQ(got.find(EncodeBase64("short")), std::string::npos);
            }
        }
}

// The engine counts exchangers it could not connect to (a blocked port 25): the deliverer says
// whether the connection was made. A refused connection was not; a server that hung up or
// refused the session after the connection was.
TEST(SmtpDialogue, DelivererTellsWhetherTheConnectionWasMade) {
    std::string closedPort;
    {
        ScriptServer probe({});
        // The address is copied out before the server goes away at the end of the block, which
        // frees the port.
        closedPort = probe.Address();
    }  // nothing listens there any more
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;  // empty: the closed port
        bool noConnection;
    };
    const Case cases[] = {
        {"connection refused", {}, true},
        {"hung up at once", {Close()}, false},
        {"421 greeting", {Send("421 busy\r\n"), Close()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScriptServer> server;
        // An empty script means no server is made, and the client is sent to the closed port. The
        // optional keeps a server alive for the rest of the row when there is one.
        if (!c.script.empty()) server.emplace(c.script);
        auto message = Message();
        TmsSMTP smtp;
        TSendJob job;
        TSmtpDeliverer deliverer(smtp, job);
        smtp.HeloName = kHelo;
        smtp.SetTimeOut(20);
        smtp.MailMessage = message.get();
        deliverer.SetServer(server ? server->Address() : closedPort);
        deliverer.SetEnvelopeRecipients({"a@beta.test"});
        try {
            deliverer.Send();
            ADD_FAILURE() << "sent";
        } catch (const EDeliveryFailed& e) {
            // Both values are checked since they answer different questions: all three failures
            // may be tried again later, so the class is the same, and only the flag tells a port
            // that could not be reached from a server that answered badly.
            EXPECT_EQ(e.NoConnection, c.noConnection) << e.what();
            EXPECT_EQ(e.Class, TFailClass::Deferred) << e.what();
        }
        if (server) server->Wait();
    }
}

TEST(SmtpDialogue, GreetingNameIsFullyQualifiedOrAnAddressLiteral) {
    struct Case {
        const char* name;
        std::string heloName;  // the setting
        std::string hostName;  // what the system's resolver calls this host
        std::string greeting;  // the name in EHLO
    } cases[] = {
        {"setting wins", "relay.example.test", "host.example.test", "relay.example.test"},
        {"canonical host name", "", "host.example.test", "host.example.test"},
        {"short host name: address literal of the local end", "", "host", "[127.0.0.1]"},
        {"no host name: address literal", "", "", "[127.0.0.1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(Join({{Send("220 mx.test\r\n"), Expect("EHLO " + c.greeting),
                                   SendLines({"250-mx.test greets you", "250-8bitmime",
                                              "250-PIPELINING", "250 STARTTLS"})},
                                  Transaction({"a@beta.test"}, {"250 ok"}),
                                  Quit()}));
        auto message = Message();
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.HeloName = c.heloName;
        // Replaces the lookup of the system's host name, so the result does not depend on the
        // machine that runs the test.
        smtp.FindHostName = [&] { return c.hostName; };
        smtp.MailMessage = message.get();
        smtp.EnvelopeRecipients = {"a@beta.test"};
        Strings seen;
        // The extensions are asked for while the session is still open and after EHLO has been
        // read.
        smtp.OnMailSent = [&](TagSocket&) {
            for (const char* k : {"SIZE", "8BITMIME", "PIPELINING", "starttls", "AUTH"})
                if (smtp.HasExtension(k)) seen.push_back(k);
        };
        EXPECT_NO_THROW(smtp.Send());
        // The comparison of names ignores case both ways: the server wrote "8bitmime" and was
        // asked for "8BITMIME", and it wrote "STARTTLS" and was asked for "starttls". SIZE and
        // AUTH were not offered and must be missing.
        EXPECT_EQ(seen, (Strings{"8BITMIME", "PIPELINING", "starttls"}));
        EXPECT_TRUE(smtp.Extended());
        EXPECT_EQ(smtp.GreetingName(), c.greeting);
        server.Wait();
        EXPECT_TRUE(server.Ok()) << server.Report();
    }
}

TEST(SmtpDialogue, UnsendableLinesAndAnEmptyEnvelopeAreRefusedBeforeConnecting) {
    // Placed inside "RCPT TO:<...>", this text would close the address and go on with lines of its
    // own: a second recipient, DATA and an empty message. The client has to refuse the value as a
    // whole instead of sending it or cutting it short.
    const std::string injected = "x@beta.test>\r\nRCPT TO:<y@beta.test>\r\nDATA\r\n.\r\n";
    // The expected errors show line breaks and NUL as \r, \n and \0 in plain characters, so that
    // the message stays on one line. The row with a NUL gives the length 16 explicitly (14 for the
    // address, the NUL and "x"), because a string built from the literal alone would stop at the
    // NUL.
    struct Case {
        const char* name;
        std::function<void(TmsSMTP&, TmsMessage&)> setup;
        std::string error;
    } cases[] = {
        {"envelope address with CR LF",
         [&](TmsSMTP& s, TmsMessage&) { s.EnvelopeRecipients = {"a@beta.test", injected}; },
         "The recipient address holds a line break or NUL byte: "
         "\"x@beta.test>\\r\\nRCPT TO:<y@beta.test>\\r\\nDATA\\r\\n.\\r\\n\""},
        {"To address with a bare CR",
         [](TmsSMTP&, TmsMessage& m) { m.Recipients().AddAddress("b@beta.test\rDATA", ""); },
         "The recipient address holds a line break or NUL byte: \"b@beta.test\\rDATA\""},
        {"display name with LF",
         [](TmsSMTP&, TmsMessage& m) { m.CC().AddAddress("c@beta.test", "Cy\nBcc: x@y"); },
         "The recipient name holds a line break or NUL byte: \"Cy\\nBcc: x@y\""},
        {"sender address with NUL",
         [](TmsSMTP&, TmsMessage& m) { m.Sender().SetAddress(std::string("ann@alpha.test\0x", 16)); },
         "The sender address holds a line break or NUL byte: \"ann@alpha.test\\0x\""},
        {"no envelope recipients: the header addresses are never taken instead",
         [](TmsSMTP& s, TmsMessage&) { s.EnvelopeRecipients.clear(); },
         TmsSMTP::kNoEnvelopeRecipients},
        {"HELO name with CR LF",
         [](TmsSMTP& s, TmsMessage&) { s.HeloName = "me.test\r\nMAIL FROM:<x@y>"; },
         "The HELO name holds a line break or NUL byte: \"me.test\\r\\nMAIL FROM:<x@y>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = Message();
        TmsSMTP smtp;
        // Nothing listens here. If the client connected before checking its values, the send would
        // fail with a socket error, which the catch below does not take, and the row would fail.
        smtp.Server = "127.0.0.1:" + std::to_string(test::UnusedPort());
        smtp.MailMessage = message.get();
        c.setup(smtp, *message);
        bool opened = false;
        smtp.OnOpen = [&](TagSocket&) { opened = true; };
        std::string error;
        try {
            smtp.Send();
        } catch (const EMessageError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // Confirms the order from the other side: the refusal came before a connection was opened.
        EXPECT_FALSE(opened);
    }
}

TEST(SmtpDialogue, FinalDotWaitsTheDataTimeOutThenFailsAfterTheData) {
    // Time is faked so that the ten-minute wait for the final reply can be tested without spending
    // it.
    test::FakeTime time(std::chrono::seconds(20));
    auto message = Message();
    ScriptServer server(Join({Hello(),
                              {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n"),
                               Expect("RCPT TO:<a@beta.test>"), Send("250 ok\r\n"),
                               Expect("DATA"), Send("354 go\r\n"), ExpectData(), test::Stall()}}),
                         std::chrono::seconds(60));
    TmsSMTP smtp;
    smtp.Server = server.Address();
    smtp.HeloName = kHelo;
    smtp.SetTimeOut(120);
    smtp.MailMessage = message.get();
    smtp.EnvelopeRecipients = {"a@beta.test"};
    std::chrono::milliseconds dataAt{};
    // Overwritten on each progress call, so it ends up with the time of the last one, when the
    // data was out and the wait for the reply began.
    smtp.OnProgress = [&](TagSocket&, int, std::int64_t) { dataAt = time.Elapsed(); };
    EXPECT_THROW(smtp.Send(), ETimedOutError);
    EXPECT_TRUE(smtp.DataSent());
    // Names where the session stood when it gave up. With DataSent() true as well, a caller can
    // tell that the server may already have the message.
    EXPECT_EQ(smtp.Step(), "end of data");
    EXPECT_EQ(smtp.TimeOut(), 120);  // the long wait was for the final reply only
    // Ten minutes of (fake) time passed before giving up, not the two-minute command wait.
    EXPECT_GE(time.Elapsed() - dataAt, std::chrono::seconds(600));
    // The upper bound leaves room for the step of the fake clock, yet it is below 600 + 120
    // seconds, so the command wait cannot have been added to the long one.
    EXPECT_LT(time.Elapsed() - dataAt, std::chrono::seconds(700));
}

// The class decides what happens to the message: Rejected for a permanent refusal, Deferred where
// a later try may work, and Uncertain where the data was sent but never answered, so that sending
// again might deliver it twice.
TEST(SmtpDeliverer, FailuresCarryTheirClassAndReason) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;  // empty: nothing listens
        TFailClass failClass;
        std::string reason;
    };
    // The reason names the reply or the socket error and then the step in brackets: "after" a step
    // the server answered, "at" one that did not complete. The uncertain case has a text of its
    // own, as there is no reply to quote.
    const Case cases[] = {
        {"5xx greeting: rejected, with the reply and the step",
         Join({{Send("554 5.7.1 go away\r\n")}, Quit()}), TFailClass::Rejected,
         "554 5.7.1 go away (after greeting)"},
        {"4xx to MAIL FROM: deferred",
         Join({Hello(), {Expect("MAIL FROM:<ann@alpha.test>"), Send("451 4.3.0 try later\r\n")},
               Quit()}),
         TFailClass::Deferred, "451 4.3.0 try later (after MAIL FROM)"},
        {"refused connection: deferred, with the socket error",
         {},
         TFailClass::Deferred,
         std::string(TSendJob::kErrorNotice) + " [10061] Connection refused (at connect)"},
        {"no reply to the end of data: uncertain",
         Join({Hello(),
               {Expect("MAIL FROM:<ann@alpha.test>"), Send("250 ok\r\n"),
                Expect("RCPT TO:<a@beta.test>"), Send("250 ok\r\n"), Expect("DATA"),
                Send("354 go\r\n"), ExpectData(), test::Stall()}}),
         TFailClass::Uncertain, "no reply to the end of the data: Operation timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTime time(std::chrono::seconds(20));
        std::optional<ScriptServer> server;
        if (!c.script.empty()) server.emplace(c.script, std::chrono::seconds(60));
        auto message = Message();
        TmsSMTP smtp;
        TSendJob job;
        TSmtpDeliverer deliverer(smtp, job);
        smtp.SetTimeOut(120);
        // Set explicitly, so the last row does not rest on the default wait. It is longer than the
        // command timeout above because a server may need time to take in the whole message before
        // it answers.
        smtp.DataTimeOut = 600;
        smtp.HeloName = kHelo;
        smtp.MailMessage = message.get();
        deliverer.SetServer(server ? server->Address()
                                   : "127.0.0.1:" + std::to_string(test::UnusedPort()));
        deliverer.SetEnvelopeRecipients({"a@beta.test"});
        try {
            deliverer.Send();
            ADD_FAILURE() << "sent";
        } catch (const EDeliveryFailed& e) {
            EXPECT_EQ(e.Class, c.failClass);
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
}


// A loopback port that listens but never accepts: tells whether anyone connected.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays zero, which asks the system to pick a free one; getsockname below reads
        // back which it was. Parallel test runs therefore do not clash over a fixed number.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        // From here on the system completes connections by itself and queues them, so a client
        // sees a successful connect although accept is never called, and then waits for a greeting
        // that does not come.
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The object owns the socket, so it stays a local of the test and is not copied: a copy would
    // close the same descriptor twice.
    ~SilentListener() { ::close(fd_); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool ConnectionPending() const {
        // A listening socket becomes readable when a connection is waiting in its queue. The zero
        // timeout makes this a question and not a wait, and the connection stays queued, so asking
        // again gives the same answer.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The next exchanger raced against a server whose greeting is late: who carries the session,
// and what the other sees. The delay is made short (or long) so that no case waits on time.
TEST(SmtpGreetingRace, FirstToGreetCarriesTheSessionAndTheOtherIsClosed) {
    const auto delivered = [] {
        return Join({Hello(), Transaction({"a@beta.test"}, {"250 ok"}), Quit()});
    };
    // A row describes both servers and the outcome. An empty second script selects the silent
    // listener, which is used to prove that no second connection was made.
    struct Case {
        const char* name;
        std::vector<ScriptStep> first;
        std::vector<ScriptStep> second;  // empty: a port that listens and never accepts
        std::chrono::milliseconds delay;
        int carrier;  // which server has the message: 1, 2, or 0 for none
        std::string failure;  // the session's error when none has it
    };
    // The pauses fix the order of events. With the 554 after 100 ms and the second greeting after
    // 400 ms, the client has to keep waiting for the second server once the first has refused. In
    // the last row the second server refuses at once and the first after 100 ms, yet the first
    // server's 421 is reported. The 60-second delay in the first row is never waited out, since
    // the greeting ends the wait.
    const Case cases[] = {
        {"first greets within the delay: no second connection", delivered(), {},
         std::chrono::seconds(60), 1, ""},
        {"first never greets, second at once: the second carries it, the first is dropped",
         {test::Stall()}, delivered(), std::chrono::milliseconds(10), 2, ""},
        {"both late: the first to greet (the first server) wins, the second is dropped",
         Join({{test::Pause(300)}, delivered()}), {test::Stall()},
         std::chrono::milliseconds(10), 1, ""},
        {"first's late greeting is 554: the second carries it",
         {test::Pause(100), Send("554 5.7.1 go away\r\n"), test::Stall()},
         Join({{test::Pause(400)}, delivered()}), std::chrono::milliseconds(10), 2, ""},
        {"both refuse: the first server's refusal is the session's",
         {test::Pause(100), Send("421 4.3.2 busy\r\n"), test::Stall()},
         {Send("554 5.7.1 go away\r\n"), test::Stall()}, std::chrono::milliseconds(10), 0,
         "421 4.3.2 busy (after greeting)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer first(c.first);
        std::optional<ScriptServer> second;
        // Made for each row but used only when there is no second script; its address is then
        // given as the alternate.
        SilentListener silent;
        if (!c.second.empty()) second.emplace(c.second);
        auto message = Message();
        TmsSMTP smtp;
        TSendJob job;
        TSmtpDeliverer deliverer(smtp, job);
        smtp.HeloName = kHelo;
        smtp.SetTimeOut(20);
        smtp.MailMessage = message.get();
        // How long the first server may stay silent before the second is tried. It has to be set
        // before the send, which reads it when the race begins.
        smtp.GreetingRaceDelay = c.delay;
        deliverer.SetServer(first.Address());
        const std::string secondAddress = second ? second->Address() : silent.Address();
        deliverer.SetAlternate(secondAddress);
        deliverer.SetEnvelopeRecipients({"a@beta.test"});
        std::string failure;
        try {
            deliverer.Send();
        } catch (const EDeliveryFailed& e) {
            failure = e.what();
        }
        // The server that lost the race finishes its script once the client has dropped it, so
        // both are waited for before their results are read.
        first.Wait();
        if (second) second->Wait();
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(deliverer.AlternateUsed(), c.carrier == 2);
        // The client's own server setting follows the winner, so whoever reads it afterwards sees
        // the server that really took the message.
        if (c.carrier == 2) EXPECT_EQ(smtp.Server, secondAddress);
        // Each server either ran its whole dialogue or saw the client go without a word.
        EXPECT_TRUE(first.Ok()) << first.Report();
        // DATA is looked for as the mark of the server that got the message, because greeting,
        // EHLO and MAIL FROM alone would not prove it.
        const bool firstHas = first.Received().find("DATA") != std::string::npos;
        EXPECT_EQ(firstHas, c.carrier == 1);
        // The loser must have received nothing at all, not even QUIT or EHLO: the client speaks
        // only after it has chosen a server.
        if (c.carrier != 1) EXPECT_EQ(first.Received(), "");
        if (second) {
            EXPECT_TRUE(second->Ok()) << second->Report();
            const bool secondHas = second->Received().find("DATA") != std::string::npos;
            EXPECT_EQ(secondHas, c.carrier == 2);
            if (c.carrier != 2) EXPECT_EQ(second->Received(), "");
        } else {
            // The first server greeted in time, so no connection to the alternate may be waiting
            // in the queue.
            EXPECT_FALSE(silent.ConnectionPending());
        }
    }
}

// A stop while both servers keep silent ends the race and the send as a cancel.
TEST(SmtpGreetingRace, AStopDuringTheRaceEndsTheSend) {
    ScriptServer first({test::Stall()});
    SilentListener second;  // takes the connection (backlog) and never greets
    auto message = Message();
    TmsSMTP smtp;
    TSendJob job;
    TSmtpDeliverer deliverer(smtp, job);
    smtp.HeloName = kHelo;
    smtp.SetTimeOut(20);
    smtp.MailMessage = message.get();
    // Short, so that the second connection is made soon and the stop falls into the race and not
    // before it.
    smtp.GreetingRaceDelay = std::chrono::milliseconds(10);
    std::stop_source stop;
    deliverer.SetStopToken(stop.get_token());
    deliverer.SetServer(first.Address());
    deliverer.SetAlternate(second.Address());
    deliverer.SetEnvelopeRecipients({"a@beta.test"});
    // Stops once the rival's connection is there (bounded: at most about 10 s of polling).
    std::thread stopper([&] {
        // If the second connection never came, the loop would end after 1000 waits of 10 ms and
        // stop the send all the same. The test then fails at the check after the join instead of
        // hanging.
        for (int i = 0; i < 1000 && !second.ConnectionPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    EXPECT_THROW(deliverer.Send(), ECanceledError);
    // The thread uses locals of this test, so it has to end before they are destroyed; a thread
    // that is still joinable would also end the program in its destructor. The macro above catches
    // what the send throws, so this line is reached.
    stopper.join();
    EXPECT_TRUE(second.ConnectionPending());
    first.Wait();
    EXPECT_TRUE(first.Ok()) << first.Report();
    // A stop during the race leaves both servers without a word, since no session had been chosen
    // and there was none to end with QUIT.
    EXPECT_EQ(first.Received(), "");
    EXPECT_FALSE(deliverer.AlternateUsed());
}

// Without an alternate nothing is raced, however late the greeting.
TEST(SmtpGreetingRace, WithoutAnAlternateTheLateGreetingIsAwaited) {
    ScriptServer server(Join({{test::Pause(200)}, Hello(),
                              Transaction({"a@beta.test"}, {"250 ok"}), Quit()}));
    auto message = Message();
    TmsSMTP smtp;
    TSendJob job;
    TSmtpDeliverer deliverer(smtp, job);
    smtp.HeloName = kHelo;
    smtp.SetTimeOut(20);
    smtp.MailMessage = message.get();
    // With a delay of zero a race would begin at once if there were an alternate. The greeting
    // comes 200 ms late, so passing here means the missing alternate alone keeps the client
    // waiting.
    smtp.GreetingRaceDelay = std::chrono::milliseconds(0);
    deliverer.SetServer(server.Address());
    deliverer.SetEnvelopeRecipients({"a@beta.test"});
    EXPECT_NO_THROW(deliverer.Send());
    server.Wait();
    EXPECT_TRUE(server.Ok()) << server.Report();
    EXPECT_FALSE(deliverer.AlternateUsed());
}

}  // namespace
}  // namespace zp
