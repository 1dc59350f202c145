// Hostile and broken SMTP servers on loopback: a 4xx and a 5xx reply at every step, endless
// greetings and replies, servers that close or reset during the transaction. Each row states
// the exception's message; every Send ends with the connection closed, within its time-outs
// (virtual time, FakeTime), and reports the mail sent only when the server took it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_time.h"
#include "mail/msmsg.h"
#include "script_server.h"
#include "send/mssmtp.h"
#include "util/errors.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using test::Close;
using test::Expect;
using test::ExpectData;
using test::Flood;
using test::Reset;
using test::ScriptServer;
using test::ScriptStep;
using test::Send;
using Steps = std::vector<ScriptStep>;

constexpr int kTimeOut = 30;

const std::string kHelo = "client.example.test";

// The steps of a transaction, by name; a row replaces the server's part of one of them.
const char* const kSteps[] = {"greeting", "EHLO", "MAIL", "RCPT", "DATA", "end of data", "QUIT"};

struct Twist {
    std::string step;
    Steps reply;  // the server's answer instead of the normal one
    bool goesOn;  // the client goes on to QUIT after it (a refused step), else the script ends
};

Steps Dialogue(const Twist& t) {
    Steps s;
    auto step = [&](const std::string& name, Steps client, Steps normal) {
        s.insert(s.end(), client.begin(), client.end());
        if (name != t.step) {
            s.insert(s.end(), normal.begin(), normal.end());
            return true;
        }
        s.insert(s.end(), t.reply.begin(), t.reply.end());
        if (t.goesOn && name != "QUIT") {
            s.push_back(Expect("QUIT"));
            s.push_back(Send("221 bye\r\n"));
        }
        return false;
    };
    step("greeting", {}, {Send("220 mx.test ESMTP\r\n")}) &&
        step("EHLO", {Expect("EHLO " + kHelo)}, {Send("250 mx.test\r\n")}) &&
        step("MAIL", {Expect("MAIL FROM:<from@example.test>")}, {Send("250 ok\r\n")}) &&
        step("RCPT", {Expect("RCPT TO:<to@example.test>")}, {Send("250 ok\r\n")}) &&
        step("DATA", {Expect("DATA")}, {Send("354 go ahead\r\n")}) &&
        step("end of data", {ExpectData()}, {Send("250 queued\r\n")}) &&
        step("QUIT", {Expect("QUIT")}, {Send("221 bye\r\n")});
    return s;
}

struct Case {
    std::string name;
    Twist twist;
    std::string error;  // the exception's message
    int mailSent = 0;   // OnMailSent calls
    bool quit = false;  // the client's last line is QUIT
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const char* step : kSteps) {
        for (const char* reply : {"421 4.3.2 try later", "554 5.7.1 refused"}) {
            Twist t{step, {Send(std::string(reply) + "\r\n")}, true};
            if (std::string(step) == "EHLO")  // EHLO refused, then HELO with the same name
                t.reply = {Send(std::string(reply) + "\r\n"), Expect("HELO " + kHelo),
                           Send(std::string(reply) + "\r\n")};
            const bool quitFailed = std::string(step) == "QUIT";
            cases.push_back({std::string(reply).substr(0, 3) + " to " + step, t, reply,
                             quitFailed ? 1 : 0, true});
        }
    }
    const std::string timedOut = "Operation timed out";
    const std::string closed = "The server closed the connection";
    cases.push_back(
        {"greeting that never ends", {"greeting", {Flood("220-welcome\r\n")}, false}, timedOut});
    cases.push_back(
        {"greeting line without a line feed", {"greeting", {Flood("x")}, false}, timedOut});
    cases.push_back({"endless multi-line reply to MAIL",
                     {"MAIL", {Send("250-ok\r\n"), Flood("250-more\r\n")}, false},
                     timedOut});
    cases.push_back({"server closes after DATA", {"DATA", {Close()}, false}, closed});
    cases.push_back(
        {"server closes after the message data", {"end of data", {Close()}, false}, closed});
    cases.push_back({"connection reset after DATA",
                     {"DATA", {Send("354 go ahead\r\n"), Reset()}, false},
                     "[10054] Connection reset by peer"});
    return cases;
}

TEST(HostileSmtp, Servers) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        test::FakeTime time(1s);
        ScriptServer server(Dialogue(c.twist));
        TmsMessage message;
        message.Sender().SetAddress("from@example.test");
        message.Recipients().AddAddress("to@example.test", "");
        message.SetSubject("Hello");
        message.SetBody({"one line"});
        TmsSMTP smtp;
        smtp.Server = server.Address();
        smtp.SetTimeOut(kTimeOut);
        smtp.HeloName = kHelo;
        smtp.MailMessage = &message;
        smtp.EnvelopeRecipients = {"to@example.test"};
        int sent = 0;
        smtp.OnMailSent = [&](TagSocket&) { ++sent; };
        std::string error;
        try {
            smtp.Send();
        } catch (const Exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sent, c.mailSent);
        EXPECT_FALSE(smtp.Connected());
        EXPECT_LE(smtp.LastReply.size(), TagSocket::kMaxLineLength);
        EXPECT_LE(time.Elapsed(), std::chrono::seconds(3 * kTimeOut));
        server.Wait();
        const auto lines = server.Lines();
        if (c.quit) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "QUIT");
            EXPECT_TRUE(server.Ok()) << server.Report();
        }
    }
}

}  // namespace
}  // namespace zp
