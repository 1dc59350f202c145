// A greylisted recipient end to end on loopback: the send defers it, the queue keeps the bytes
// the send encoded, and a retry pass through the send's own engine and SMTP client delivers
// exactly those bytes with the entry's envelope sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dns_responder.h"
#include "net/hostlookup.h"
#include "send/queuedeliver.h"
#include "send/queuerun.h"
#include "send/sendcommand.h"
#include "smtp_sink.h"
#include "tempdir.h"

namespace zp {
namespace {

using test::DnsQuery;
using test::DnsReply;
using test::DnsResponder;

// Every domain's exchanger is the sink on loopback; no lookup leaves the test.
void ToSink(TSendCommand& cmd, const test::SmtpSink& sink) {
    cmd.HostLookup = [](const std::string& name, std::string& address) {
        if (!IsDottedAddress(name)) return false;
        address = name;
        return true;
    };
    cmd.Smtp().ServiceName = "zp-test-sink";  // not in /etc/services: DefaultPort it is
    cmd.Smtp().DefaultPort = sink.Port();
    cmd.Smtp().SetTimeOut(10);
}

// What the sink took: a session whose recipients were all refused sends no message, though
// the sink notes the empty data of a pipelined DATA.
std::vector<test::SinkMessage> Taken(test::SmtpSink& sink) {
    std::vector<test::SinkMessage> taken;
    for (auto& m : sink.Messages())
        if (!m.recipients.empty()) taken.push_back(std::move(m));
    return taken;
}

bool FolderHolds(const std::filesystem::path& folder, const std::string& prefix) {
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(QueueRetrySend, AGreylistedRecipientIsQueuedAndLaterDeliveredByteForByte) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).MX(10, "127.0.0.1").Build();
    });
    test::SmtpSink sink;
    sink.DeferFirstRcpt({"g@grey.test"});
    test::TempDir dir;
    const std::filesystem::path folder = dir / "Queue";

    TSendSettings settings;
    settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
    settings.DnsPort = dns.Port();
    settings.DnsTimeOut = 5;
    settings.DnsWarn = false;
    settings.HeloName = "client.example.test";

    TSendRequest request;
    request.FromName = "Ann";
    request.FromAddress = "ann@zelva.test";
    request.Subject = "Greylisted";
    request.Body = ".a line that starts with a dot\nand another";

    // The send: fine.test takes the message, grey.test answers 450 to its recipient.
    TSendCommand cmd;
    ToSink(cmd, sink);
    TSendJob::TRows to{"Grey|g@grey.test", "ok@fine.test|ok@fine.test"}, cc, bcc;
    ASSERT_EQ(cmd.Execute(request, settings, to, cc, bcc), TSendCommandResult::Completed);
    ASSERT_EQ(cmd.Job().UnsentDetails().size(), 1u);
    EXPECT_EQ(cmd.Job().UnsentDetails()[0].Row, "Grey|g@grey.test");
    EXPECT_EQ(cmd.Job().UnsentDetails()[0].Class, TFailClass::Deferred);
    ASSERT_EQ(Taken(sink).size(), 1u);
    // The DATA form holds no line end before the final ".": the sink has it.
    const std::string sent = std::string(cmd.Encoded()->Bytes()) + "\r\n";
    EXPECT_EQ(Taken(sink)[0].data, sent);

    // The deferred row goes into the queue with the encoded bytes.
    std::string id;
    {
        TDeferredQueue queue(folder);
        queue.Load();
        id = QueueDeferred(queue, cmd.Encoded()->Bytes(), request.FromAddress,
                           cmd.Job().UnsentDetails());
        ASSERT_FALSE(id.empty());
    }

    // Another program reads the queue from disk and retries everything now.
    TDeferredQueue queue(folder);
    queue.Load();
    ASSERT_EQ(queue.RecipientCount(), 1u);
    EXPECT_EQ(queue.Find(id)->Recipients[0].Attempts, 1);
    EXPECT_NE(queue.Find(id)->Recipients[0].LastReason.find("450 4.7.1"), std::string::npos);
    TSmtpQueueDeliverer deliverer(folder, settings);
    ToSink(deliverer.Command(), sink);
    const TQueueRunResult run = RunQueue(queue, deliverer, /*all=*/true);
    EXPECT_EQ(run.Domains, 1u);
    EXPECT_EQ(run.Delivered, 1u);
    EXPECT_TRUE(run.Failed.empty());
    EXPECT_EQ(run.Deferred, 0u);

    // The retry sent the very bytes of the first attempt (same Date, same Message-ID) to the
    // greylisted recipient alone, from the entry's sender.
    const auto messages = Taken(sink);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].from, "ann@zelva.test");
    EXPECT_EQ(messages[1].recipients, std::vector<std::string>{"g@grey.test"});
    EXPECT_EQ(messages[1].data, sent);
    EXPECT_NE(sent.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(sent.find("Date: "), std::string::npos);

    // The entry has left the queue, on disk too.
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(FolderHolds(folder, id));
    TDeferredQueue again(folder);
    again.Load();
    EXPECT_TRUE(again.Empty());
}

// What a retry's engine run comes to becomes the queue's outcome: a refusal leaves the queue as
// failed, a recipient deferred again stays with its new reason and one more attempt, and a
// message whose file is gone stays deferred without any session.
TEST(QueueRetrySend, EachRowsOutcomeIsRecorded) {
    DnsResponder dns([](const DnsQuery& q) -> std::optional<std::string> {
        return DnsReply(q).MX(10, "127.0.0.1").Build();
    });
    test::SmtpSink sink({"no@mixed.test"});
    sink.DeferFirstRcpt({"later@mixed.test"});
    test::TempDir dir;
    const std::filesystem::path folder = dir / "Queue";
    TSendSettings settings;
    settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
    settings.DnsPort = dns.Port();
    settings.DnsTimeOut = 5;
    settings.DnsWarn = false;

    TDeferredQueue queue(folder);
    queue.Load();
    const std::string bytes = "Subject: stored\r\n\r\n..dot";
    const std::string id = queue.Add(bytes, "me@here.test",
                                     {{"Yes|yes@mixed.test", "451 first"},
                                      {"No|no@mixed.test", "451 first"},
                                      {"Later|later@mixed.test", "451 first"}});
    const std::string gone = queue.Add(bytes, "", {{"x@mixed.test|x@mixed.test", "451 first"}});
    std::filesystem::remove(folder / (gone + ".msg"));

    TSmtpQueueDeliverer deliverer(folder, settings);
    ToSink(deliverer.Command(), sink);
    const TQueueRunResult run = RunQueue(queue, deliverer, /*all=*/true);
    EXPECT_EQ(run.Delivered, 1u);
    EXPECT_EQ(run.Rejected, 1u);
    ASSERT_EQ(run.Failed.size(), 1u);
    EXPECT_EQ(run.Failed[0].Row, "No|no@mixed.test");
    EXPECT_NE(run.Failed[0].Reason.find("550"), std::string::npos);

    const TQueueEntry* entry = queue.Find(id);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->Recipients.size(), 1u);
    EXPECT_EQ(entry->Recipients[0].Row, "Later|later@mixed.test");
    EXPECT_EQ(entry->Recipients[0].Attempts, 2);
    EXPECT_NE(entry->Recipients[0].LastReason.find("450 4.7.1"), std::string::npos);
    const TQueueEntry* missing = queue.Find(gone);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->Recipients[0].Attempts, 2);

    const auto messages = Taken(sink);
    ASSERT_EQ(messages.size(), 1u);  // one session; nothing for the message without its file
    EXPECT_EQ(messages[0].from, "me@here.test");
    EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"yes@mixed.test"});
    EXPECT_EQ(messages[0].data, bytes + "\r\n");
}

}  // namespace
}  // namespace zp
