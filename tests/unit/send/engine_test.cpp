/*
 * Drives a send job through complete runs with scripted roles and compares what they recorded with
 * expected lists. Run groups the recipient rows by domain, asks the resolver for exchangers and
 * hands the rows, bucket by bucket, to the deliverer, which calls back into the job's Handle
 * methods while its Send is under way. Rows that fail end in the unsent list, and rows a cancel
 * leaves over go back to the caller's lists as well. One parameterised test checks a table of
 * scenarios this way; the tests after it bring their own roles for cases the table cannot express.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "send/sendjob.h"
#include "util/errors.h"

namespace zp {
namespace {

using Rows = std::vector<std::string>;
using Entry = std::pair<TLogKind, std::string>;
using Counters = std::array<std::int64_t, 6>;  // RT, RP, RE, DT, DP, DE

// The two name server addresses serve as keys of the resolver's script and as part of its record;
// nothing is sent to them.
const std::string kNs1 = "192.0.2.1";
const std::string kNs2 = "192.0.2.2";
// HandleError puts the notice in front of the message, so a refusal shows up in log lines and
// reasons as the notice, a blank and the socket error.
const std::string kRefused =
    std::string(TSendJob::kErrorNotice) + " [10061] Connection refused";
const std::string kChanged = "The attachment /tmp/a.pdf changed while the message was sent";

// ---- scripted roles; each records every call ----

struct DnsAnswer {
    // The defaults describe a domain that was found, so a script sets just the fields in which its
    // answer differs.
    bool found = true;
    // Tells a silent server from one that answered no. Silence makes the job go on to the second
    // server, a plain no does not.
    bool noContact = false;
    // ResolveMX throws instead of returning; the job is expected to treat that like silence,
    // whatever the other fields say.
    bool raise = false;
    std::vector<std::string> mx{};  // empty and found: host fallback at `fallback`
    std::string fallback{};
    std::string reason{};    // not found: why
    bool temporary = false;  // not found, but may be found later
};

// The server gave no answer, which leaves the question open for the other server or another pass.
DnsAnswer Silent() {
    return {.found = false, .noContact = true};
}
// The server did answer, and the answer is no: noContact stays false, so the second server is not
// asked.
DnsAnswer NotFound() {
    return {.found = false};
}
// The answer counts as found through the default of that field; an empty list here would mean host
// fallback.
DnsAnswer Exchangers(std::vector<std::string> mx) {
    return {.mx = std::move(mx)};
}

// Plays the resolver from a script. ResolveMX picks one answer and keeps it, and the other methods
// read their results from that answer, so they are about the latest query and have to be called
// before the next one.
class ScriptedResolver : public TResolverRole {
  public:
    // Answers per (domain, server); the last answer of a list repeats. Unscripted
    // queries find one exchanger "mx1.<domain>.".
    std::map<std::pair<std::string, std::string>, std::deque<DnsAnswer>> script;
    std::function<void(int call)> during;  // runs inside ResolveMX, as a pumped wait would
    std::vector<std::string> asked;        // "domain @server"
    bool raiseNoContact = false;           // NoContact raises
    bool raiseResult = false;              // HostFallback, FallbackAddress, MXList raise

    bool ResolveMX(const std::string& domain, const std::string& server) override {
        asked.push_back(domain + " @" + server);
        // Runs after the query is recorded, so the number it gets starts at 1; with two servers,
        // call 3 is server 1 in the second pass.
        if (during) during(static_cast<int>(asked.size()));
        auto it = script.find({domain, server});
        if (it == script.end()) {
            current_ = Exchangers({"mx1." + domain + "."});
        } else {
            current_ = it->second.front();
            // The last answer stays in the list and serves all later queries. With Silent and then
            // Exchangers scripted, the first query is silent and those from the second on find the
            // exchangers.
            if (it->second.size() > 1) it->second.pop_front();
        }
        // The answer is already current at this point, so the readers below would return its
        // fields even after the throw.
        if (current_.raise) throw ESocketError("resolver failure");
        return current_.found;
    }
    bool NoContact() override {
        if (raiseNoContact) throw ESocketError("resolver state unreadable");
        return current_.noContact;
    }
    // Fallback needs both a found domain and an empty exchanger list; a domain not found has an
    // empty list too and must not count.
    bool HostFallback() override { return Result(current_.found && current_.mx.empty()); }
    std::string FallbackAddress() override { return Result(current_.fallback); }
    std::vector<std::string> MXList() override { return Result(current_.mx); }
    // This and the next reader do not pass through Result, so the reason stays readable when
    // raiseResult is set.
    std::string NotFoundReason() override { return current_.reason; }
    bool NotFoundTemporary() override { return current_.temporary; }

  private:
    template <typename T>
    T Result(T value) {
        // One switch makes the three readers of a found answer fail, as if ResolveMX had succeeded
        // but its result could not be fetched.
        if (raiseResult) throw ESocketError("resolver result unreadable");
        return value;
    }
    // The answer to the latest query; before the first one it holds the defaults.
    DnsAnswer current_;
};

// CancelLate: the cancel arrives while the last reply is already in; Send returns normally.
// FailAfterSent: the message was accepted, then the session fails (QUIT refused or reset).
// MessageFault: the message itself cannot be produced (an attachment changed) inside the data.
enum class Smtp {
    // Refuse fails before the job hears that sending began, so its log has no line with the
    // recipients; the other kinds get that far.
    Accept, Refuse, CancelInTransfer, CancelAfterSent, CancelLate, FailAfterSent, MessageFault
};

// Plays the SMTP client. Send records the session, then reports its progress to the job in the
// order a real session would: sending, refused addresses, mail sent. What goes wrong, and at which
// point, depends on the kind scripted for the server.
class ScriptedDeliverer : public TDelivererRole {
  public:
    explicit ScriptedDeliverer(TSendJob& job) : job_(job) {}

    std::map<std::string, Smtp> servers;  // unscripted servers accept
    std::set<std::string> rejects;        // addresses every server refuses at RCPT TO
    // The failure comes before Send, so such a server leaves no entry in the list of sessions.
    std::set<std::string> badServers;     // SetServer raises for these
    std::vector<std::string> sends;       // "server <- a,b,c" per Send
    int cancels = 0;
    // Set by Cancel, which the job is expected to call from within RequestCancel while a Send is
    // running. That is how Send, further up the same call stack, learns of the button.
    bool cancelled = false;

    void SetServer(const std::string& server) override {
        // Throws before the name is stored, so the server set earlier stays.
        if (badServers.count(server)) throw ESocketError("bad server");
        server_ = server;
    }
    void SetEnvelopeRecipients(const std::vector<std::string>& addresses) override {
        envelope_ = addresses;
    }
    void Send() override {
        std::string line = server_ + " <-";
        for (std::size_t i = 0; i < envelope_.size(); ++i) line += (i ? "," : " ") + envelope_[i];
        sends.push_back(line);
        // A cancel meant for an earlier session must not end this one.
        cancelled = false;
        // The lookup by count comes first because indexing the map would add an entry for an
        // unscripted server.
        const Smtp how = servers.count(server_) ? servers[server_] : Smtp::Accept;
        // Like the SMTP client: error notification first, then the exception.
        auto fail = [&](std::string msg) {
            // HandleError rewrites the text in place, so the original is kept to check what was
            // put in front of it.
            const std::string original = msg;
            job_.HandleError(msg);
            // The notice stands before the real error, never instead of it.
            EXPECT_EQ(msg, std::string(TSendJob::kErrorNotice) + " " + original);
            // Throws the rewritten text, which is why the reasons of failed rows carry the notice
            // too.
            throw ESocketError(msg);
        };
        if (how == Smtp::Refuse) fail("[10061] Connection refused");
        job_.HandleSending();
        // Thrown without a call of HandleError, so its reason has no notice in front and it adds
        // nothing to the errors counted there.
        if (how == Smtp::MessageFault)
            throw EDeliveryFailed(TFailClass::Rejected, kChanged, /*messageFault=*/true);
        for (const auto& address : envelope_) {
            if (!rejects.count(address)) continue;
            bool proceed = false;
            // The job answers through the last argument whether the session goes on with the other
            // recipients. It starts as false, so a job that leaves it alone ends the session with
            // the refusal.
            job_.HandleAddressRejected(address, "550 5.1.1 unknown user", proceed);
            if (!proceed) throw EServerError("550 5.1.1 unknown user");
        }
        if (how == Smtp::CancelInTransfer) {
            // The data has not been accepted yet, so after this failure the rows must count as not
            // sent.
            job_.RequestCancel();  // the Cancel button, pressed inside a wait
            if (cancelled) fail("Canceled");
        }
        // Cancel is called here as well, but the flag is not looked at: the mail is still reported
        // as sent and Send returns normally.
        if (how == Smtp::CancelLate) job_.RequestCancel();
        job_.HandleMailSent();
        if (how == Smtp::CancelAfterSent) {
            // The rows are already reported as delivered, so the failure that follows must not
            // bring them back.
            job_.RequestCancel();  // pressed while QUIT is under way
            if (cancelled) fail("Canceled");
        }
        // Fails after HandleMailSent; the job has to remember the acceptance and keep the message
        // from the next exchanger.
        if (how == Smtp::FailAfterSent) fail("[10054] Connection reset by peer");
    }
    void Cancel() override {
        ++cancels;
        cancelled = true;
    }

  private:
    TSendJob& job_;
    std::string server_;
    std::vector<std::string> envelope_;
};

// Keeps the log lines in order with their kind, so a test can compare the whole log of a run.
class RecordingLog : public TLogSink {
  public:
    std::vector<Entry> entries;
    bool raise = false;
    void AddLogEntry(TLogKind kind, const std::string& text) override {
        entries.emplace_back(kind, text);
        // Throws after storing the entry, so the log can be checked even in the test where every
        // entry fails.
        if (raise) throw std::runtime_error("log full");
    }
};

// Keeps the last value shown for a counter and the order of the text calls, and can throw from
// each method that the job calls.
class RecordingView : public TSendView {
  public:
    // Holds the latest values, not the history. Equal to the job's own counters at the end, they
    // show that no final change was missed.
    Counters shown{};
    std::vector<std::string> calls;  // mode, domain and recipient texts, progress clears
    int counterCalls = 0;
    int pumps = 0;
    bool raise = false;

    void ShowCounter(TSendCounter counter, std::int64_t value) override {
        // The counter's enum value is the index, so the enum must keep the order RT, RP, RE, DT,
        // DP, DE.
        shown[static_cast<std::size_t>(counter)] = value;
        ++counterCalls;
        Check();
    }
    void SetMode(const std::string& text) override { Record("mode " + text); }
    void SetDomain(const std::string& text) override { Record("domain " + text); }
    void SetRecipient(const std::string& text) override { Record("recipient " + text); }
    void ClearProgress() override { Record("clear progress"); }
    void ProcessMessages() override {
        ++pumps;
        Check();
    }

  private:
    void Record(std::string call) {
        calls.push_back(std::move(call));
        // The call is stored first and the exception comes after it, so a failing view still
        // leaves its record.
        Check();
    }
    void Check() {
        if (raise) throw std::runtime_error("view gone");
    }
};

// Answers the question whether to go on without a name server, from a queue the test fills
// beforehand.
class ScriptedPrompt : public TNoContactPrompt {
  public:
    std::deque<TNoContactAnswer> answers;
    int asked = 0;
    bool raise = false;
    TNoContactAnswer AskNoContact() override {
        // Counts before anything can throw, so a prompt that fails to show is counted too.
        ++asked;
        if (raise) throw std::runtime_error("no window");
        if (answers.empty()) ADD_FAILURE() << "unexpected prompt";
        // ADD_FAILURE records the failure but does not leave the function. Cancel then ends the
        // run, and front is not called on an empty queue, which would be undefined.
        if (answers.empty()) return TNoContactAnswer::Cancel;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// One job with its five scripted roles. The job is declared first because members are built in
// order of declaration and the deliverer takes a reference to it.
struct Roles {
    TSendJob job;
    ScriptedResolver resolver;
    ScriptedDeliverer deliverer{job};
    RecordingLog log;
    RecordingView view;
    ScriptedPrompt prompt;
    // The job gets pointers to the members, so the object has to stay where it was made and
    // outlive the run.
    Roles() { job.SetRoles({&resolver, &deliverer, &log, &view, &prompt}); }
    Counters JobCounters() const {
        Counters c{};
        // Reads the six counters by their number, in the order the expected arrays use.
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = job.Counter(static_cast<TSendCounter>(i));
        return c;
    }
};

// ---- helpers for expectations ----

std::vector<Entry> Cat(std::initializer_list<std::vector<Entry>> parts) {
    std::vector<Entry> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// An accepted session logs one line per recipient, in the order of its envelope; duplicate
// addresses give duplicate lines.
std::vector<Entry> Delivered(const Rows& addresses) {
    std::vector<Entry> out;
    for (const auto& a : addresses) out.emplace_back(lkMailSent, "Delivered to: " + a);
    return out;
}
// "Name|local@domain" rows numbered from `first`.
Rows Numbered(const std::string& domain, int count, int first = 1) {
    Rows rows;
    // The names carry their number: three rows from 3 are User 3, User 4 and User 5, which is what
    // is left of five after a first bucket of two.
    for (int i = first; i < first + count; ++i)
        rows.push_back("User " + std::to_string(i) + "|u" + std::to_string(i) + "@" + domain);
    return rows;
}
// Takes the address out of a row with the job's own function, so expectations built here rely on
// it; the RowParts test checks that function against plain literals.
Rows Addresses(const Rows& rows) {
    Rows out;
    for (const auto& r : rows) out.emplace_back(RowAddress(r));
    return out;
}
// Builds the same text as the deliverer's Send. The second argument holds bare addresses, not rows
// with names, so callers pass rows through Addresses first.
std::string Envelope(const std::string& server, const Rows& rows) {
    std::string line = server + " <-";
    for (std::size_t i = 0; i < rows.size(); ++i) line += (i ? "," : " ") + rows[i];
    return line;
}

// These two lists stand above the table because its initialisers read them, and objects with
// dynamic initialisation in one file are built in order of definition. With 99 to a bucket, 150
// rows make sessions of 99 and 51.
const Rows kBig = Numbered("big.example", 150);
const Rows kSame = Numbered("same.example", 6);

// ---- the scenario table ----

struct Scenario {
    // One run with its input and everything it should leave behind. Fields a row leaves out keep
    // empty or zero values, and these are compared as well: no `asked` means that no query may
    // happen.
    const char* name = "";
    Rows to{}, cc{}, bcc{};
    TSendParams params{};
    // The test calls this without a check, and an empty std::function would throw, so a row with
    // nothing to prepare names Nothing.
    std::function<void(Roles&)> setup{};
    std::vector<Entry> log{};
    Counters counters{};
    // Rows that failed and rows a cancel left over, expected in the order of the caller's lists
    // and not by domain.
    Rows unsent{};
    std::vector<std::pair<TFailClass, std::string>> why{};  // per unsent row, when given
    // What the caller's three lists hold afterwards. A completed run empties them, even of failed
    // rows; a cancelled one leaves the rows it did not get to in the list they came from.
    Rows toLeft{}, ccLeft{}, bccLeft{};
    // Completed says that the run reached its end, not that the mail went out: runs in which every
    // recipient failed are expected to return it too.
    TSendOutcome outcome = TSendOutcome::Completed;
    Rows sends{};  // deliverer Send calls
    Rows asked{};  // resolver calls
    int prompts = 0;
    int smtpCancels = 0;  // deliverer Cancel calls
};

// The retry number counts the passes after the first: 0 asks the servers in one pass, 2 in three.
// The bucket size is the largest number of recipients in one session.
TSendParams Params(int bucket = 99, int retry = 1, bool warn = true) {
    return {bucket, retry, warn, kNs1, kNs2};
}

void Nothing(Roles&) {}

// Counters stand in the order recipients total, processed, errors, then the same for domains. A
// domain error is expected for each failure passed to HandleError, one for a bucket whose domain
// was not found, and two for a bucket whose delivery failed. Two exchangers that both refuse one
// bucket thus give 2 + 2 = 4, while a refusal followed by a success gives 1. Processed recipients
// include a refused address if its session got the mail through.
const Scenario kScenarios[] = {
    {.name = "SharedDomainInMixedCaseIsOneSessionFirst",
     .to = {"Ann|ann@Example.COM", "Bob|bob@example.com"},
     .cc = {"Cy|cy@other.example"},
     .params = Params(),
     .setup = Nothing,
     .log = Cat({{{lkMXResolve, "Example.COM"},
                  {lkConnecting, "SMTP TO: mx1.Example.COM."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"ann@Example.COM", "bob@example.com"}),
                 {{lkMXResolve, "other.example"},
                  {lkConnecting, "SMTP TO: mx1.other.example."},
                  {lkSendingMail, "To: cy@other.example"}},
                 Delivered({"cy@other.example"})}),
     .counters = {3, 3, 0, 2, 2, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.Example.COM. <- ann@Example.COM,bob@example.com",
               "mx1.other.example. <- cy@other.example"},
     .asked = {"Example.COM @" + kNs1, "other.example @" + kNs1}},

    {.name = "DomainsInOrderOfFirstAppearanceBccOnlyLast",
     .to = {"A|a@one.example"},
     .cc = {"B|b@two.example", "C|c@one.example"},
     .bcc = {"D|d@three.example", "E|e@two.example"},
     .params = Params(),
     .setup = Nothing,
     .log = Cat({{{lkMXResolve, "one.example"},
                  {lkConnecting, "SMTP TO: mx1.one.example."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"a@one.example", "c@one.example"}),
                 {{lkMXResolve, "two.example"},
                  {lkConnecting, "SMTP TO: mx1.two.example."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"b@two.example", "e@two.example"}),
                 {{lkMXResolve, "three.example"},
                  {lkConnecting, "SMTP TO: mx1.three.example."},
                  {lkSendingMail, "To: d@three.example"}},
                 Delivered({"d@three.example"})}),
     .counters = {5, 5, 0, 3, 3, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.one.example. <- a@one.example,c@one.example",
               "mx1.two.example. <- b@two.example,e@two.example",
               "mx1.three.example. <- d@three.example"},
     .asked = {"one.example @" + kNs1, "two.example @" + kNs1, "three.example @" + kNs1}},

    {.name = "HundredFiftyRowsMakeSessionsOf99And51",
     .to = kBig,
     .params = Params(99),
     .setup = Nothing,
     .log = Cat({{{lkMXResolve, "big.example"},
                  {lkConnecting, "SMTP TO: mx1.big.example."},
                  {lkSendingMail, "To: 99 Total Recipients..."}},
                 Delivered(Addresses(Rows(kBig.begin(), kBig.begin() + 99))),
                 {{lkConnecting, "SMTP TO: mx1.big.example."},
                  {lkSendingMail, "To: 51 Total Recipients..."}},
                 Delivered(Addresses(Rows(kBig.begin() + 99, kBig.end())))}),
     .counters = {150, 150, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {Envelope("mx1.big.example.", Addresses(Rows(kBig.begin(), kBig.begin() + 99))),
               Envelope("mx1.big.example.", Addresses(Rows(kBig.begin() + 99, kBig.end())))},
     .asked = {"big.example @" + kNs1}},

    {.name = "BucketSizeCountsAcrossToAndCc",
     .to = Rows(kSame.begin(), kSame.begin() + 5),
     .cc = {kSame[5]},
     .params = Params(5),
     .setup = Nothing,
     .log = Cat(
         {{{lkMXResolve, "same.example"},
           {lkConnecting, "SMTP TO: mx1.same.example."},
           {lkSendingMail, "To: 5 Total Recipients..."}},
          Delivered(Addresses(Rows(kSame.begin(), kSame.begin() + 5))),
          {{lkConnecting, "SMTP TO: mx1.same.example."}, {lkSendingMail, "To: u6@same.example"}},
          Delivered({"u6@same.example"})}),
     .counters = {6, 6, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {Envelope("mx1.same.example.", Addresses(Rows(kSame.begin(), kSame.begin() + 5))),
               "mx1.same.example. <- u6@same.example"},
     .asked = {"same.example @" + kNs1}},

    {.name = "BucketSizeBelowOneCountsAsOne",
     .to = {"A|a@b.example", "B|b@b.example"},
     .params = Params(0),
     .setup = Nothing,
     .log = {{lkMXResolve, "b.example"},
             {lkConnecting, "SMTP TO: mx1.b.example."},
             {lkSendingMail, "To: a@b.example"},
             {lkMailSent, "Delivered to: a@b.example"},
             {lkConnecting, "SMTP TO: mx1.b.example."},
             {lkSendingMail, "To: b@b.example"},
             {lkMailSent, "Delivered to: b@b.example"}},
     .counters = {2, 2, 0, 1, 1, 0},
     .sends = {"mx1.b.example. <- a@b.example", "mx1.b.example. <- b@b.example"},
     .asked = {"b.example @" + kNs1}},

    {.name = "DuplicatesAreSentTwice",
     .to = {"X|x@dup.example"},
     .cc = {"X again|x@dup.example"},
     .params = Params(),
     .setup = Nothing,
     .log = Cat({{{lkMXResolve, "dup.example"},
                  {lkConnecting, "SMTP TO: mx1.dup.example."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"x@dup.example", "x@dup.example"})}),
     .counters = {2, 2, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.dup.example. <- x@dup.example,x@dup.example"},
     .asked = {"dup.example @" + kNs1}},

    {.name = "AddressWithoutAtOrBarHasEmptyDomain",
     .to = {"Nobody|nobody", "plain@ok.example", "Ok|ok@ok.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // Two rows end up here: nobody has no at sign, and the row without a bar has an empty
             // address. They share the empty domain and one bucket, hence two recipient errors but
             // one domain error.
             r.resolver.script[{"", kNs1}] = {NotFound()};
         },
     .log = {{lkMXResolve, ""},
             {lkMXError, "Cannot Resolve: "},
             {lkSendError, "Unable to send to: nobody (cannot resolve the domain)"},
             {lkSendError, "Unable to send to:  (cannot resolve the domain)"},
             {lkMXResolve, "ok.example"},
             {lkConnecting, "SMTP TO: mx1.ok.example."},
             {lkSendingMail, "To: ok@ok.example"},
             {lkMailSent, "Delivered to: ok@ok.example"}},
     .counters = {3, 1, 2, 2, 2, 1},
     .unsent = {"Nobody|nobody", "plain@ok.example"},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.ok.example. <- ok@ok.example"},
     .asked = {" @" + kNs1, "ok.example @" + kNs1}},

    {.name = "Server1AnswersWithoutExchangersServer2NotAsked",
     .to = {"A|a@nomx.example", "B|b@nomx.example"},
     .params = Params(1),
     .setup =
         [](Roles& r) {
             // An answer without exchangers settles the matter, so server 2 is not asked. With one
             // row to a bucket the two rows make two failed buckets and two domain errors, yet the
             // domain is looked up and reported once.
             r.resolver.script[{"nomx.example", kNs1}] = {NotFound()};
         },
     .log = {{lkMXResolve, "nomx.example"},
             {lkMXError, "Cannot Resolve: nomx.example"},
             {lkSendError, "Unable to send to: a@nomx.example (cannot resolve the domain)"},
             {lkSendError, "Unable to send to: b@nomx.example (cannot resolve the domain)"}},
     .counters = {2, 0, 2, 1, 1, 2},
     .unsent = {"A|a@nomx.example", "B|b@nomx.example"},
     .outcome = TSendOutcome::Completed,
     .asked = {"nomx.example @" + kNs1}},

    {.name = "Server1SilentServer2Answers",
     .to = {"A|a@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // Silence from server 1 alone is no error: the second server is asked within the same
             // pass, and the counters stay free of errors.
             r.resolver.script[{"two.example", kNs1}] = {Silent()};
             r.resolver.script[{"two.example", kNs2}] = {Exchangers({"mx.two.example."})};
         },
     .log = {{lkMXResolve, "two.example"},
             {lkConnecting, "SMTP TO: mx.two.example."},
             {lkSendingMail, "To: a@two.example"},
             {lkMailSent, "Delivered to: a@two.example"}},
     .counters = {1, 1, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx.two.example. <- a@two.example"},
     .asked = {"two.example @" + kNs1, "two.example @" + kNs2}},

    {.name = "Server1RaisesServer2Answers",
     .to = {"A|a@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // The exception counts as silence, although the answer's other fields keep their
             // defaults of found and in contact.
             r.resolver.script[{"two.example", kNs1}] = {{.raise = true}};
             r.resolver.script[{"two.example", kNs2}] = {Exchangers({"mx.two.example."})};
         },
     .log = {{lkMXResolve, "two.example"},
             {lkConnecting, "SMTP TO: mx.two.example."},
             {lkSendingMail, "To: a@two.example"},
             {lkMailSent, "Delivered to: a@two.example"}},
     .counters = {1, 1, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx.two.example. <- a@two.example"},
     .asked = {"two.example @" + kNs1, "two.example @" + kNs2}},

    {.name = "Retry1PromptSendAgainThenCancelReturnsRows",
     .to = {"A|a@dead.example", "B|b@live.example", "C|c@dead.example"},
     .cc = {"D|d@dead.example"},
     .params = Params(99, 1),
     .setup =
         [](Roles& r) {
             // Both servers stay silent for good. Retry 1 gives two passes over two servers, the
             // prompt appears, Send Again adds one more pass, and the prompt returns: six queries
             // and two prompts.
             r.resolver.script[{"dead.example", kNs1}] = {Silent()};
             r.resolver.script[{"dead.example", kNs2}] = {Silent()};
             // The final Cancel ends the whole run, so the row of live.example comes back too
             // although its domain was never looked up.
             r.prompt.answers = {TNoContactAnswer::SendAgain, TNoContactAnswer::Cancel};
         },
     .log = {{lkMXResolve, "dead.example"}, {lkMsg, "SEND CANCELED."}},
     .counters = {4, 0, 0, 2, 0, 0},
     .unsent = {"A|a@dead.example", "B|b@live.example", "C|c@dead.example", "D|d@dead.example"},
     .toLeft = {"A|a@dead.example", "B|b@live.example", "C|c@dead.example"},
     .ccLeft = {"D|d@dead.example"},
     .outcome = TSendOutcome::Cancelled,
     .asked = {"dead.example @" + kNs1, "dead.example @" + kNs2, "dead.example @" + kNs1,
               "dead.example @" + kNs2, "dead.example @" + kNs1, "dead.example @" + kNs2},
     .prompts = 2},

    {.name = "Retry0PromptsAfterFirstPassSendAgainSucceeds",
     .to = {"A|a@slow.example"},
     .params = Params(99, 0),
     .setup =
         [](Roles& r) {
             // With retry 0 the prompt appears after a single pass. Both servers are silent in it,
             // and in the pass after Send Again server 2 answers.
             r.resolver.script[{"slow.example", kNs1}] = {Silent(), Silent()};
             r.resolver.script[{"slow.example", kNs2}] = {Silent(), Exchangers({"mx.slow."})};
             r.prompt.answers = {TNoContactAnswer::SendAgain};
         },
     .log = {{lkMXResolve, "slow.example"},
             {lkConnecting, "SMTP TO: mx.slow."},
             {lkSendingMail, "To: a@slow.example"},
             {lkMailSent, "Delivered to: a@slow.example"}},
     .counters = {1, 1, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx.slow. <- a@slow.example"},
     .asked = {"slow.example @" + kNs1, "slow.example @" + kNs2, "slow.example @" + kNs1,
               "slow.example @" + kNs2},
     .prompts = 1},

    {.name = "Retry0PromptCancel",
     .to = {"A|a@dead.example"},
     .params = Params(99, 0),
     .setup =
         [](Roles& r) {
             r.resolver.script[{"dead.example", kNs1}] = {Silent()};
             // One server is silent and the other throws; together they still count as no contact,
             // so the prompt appears.
             r.resolver.script[{"dead.example", kNs2}] = {{.found = false, .raise = true}};
             r.prompt.answers = {TNoContactAnswer::Cancel};
         },
     .log = {{lkMXResolve, "dead.example"}, {lkMsg, "SEND CANCELED."}},
     .counters = {1, 0, 0, 1, 0, 0},
     .unsent = {"A|a@dead.example"},
     .toLeft = {"A|a@dead.example"},
     .outcome = TSendOutcome::Cancelled,
     .asked = {"dead.example @" + kNs1, "dead.example @" + kNs2},
     .prompts = 1},

    {.name = "NoServerAddressesFailPassesWithoutQueries",
     .to = {"A|a@any.example"},
     .params = {99, 2, true, "", ""},
     .setup = [](Roles& r) { r.prompt.answers = {TNoContactAnswer::Cancel}; },
     .log = {{lkMXResolve, "any.example"}, {lkMsg, "SEND CANCELED."}},
     .counters = {1, 0, 0, 1, 0, 0},
     .unsent = {"A|a@any.example"},
     .toLeft = {"A|a@any.example"},
     .outcome = TSendOutcome::Cancelled,
     .prompts = 1},

    {.name = "DnsWarnOffCancelEndsPassesBeforeTheNextPass",
     .to = {"A|a@dead.example"},
     .params = Params(99, 1, false),
     .setup =
         [](Roles& r) {
             // The warning is off, so no prompt is expected. Without the cancel the domain would
             // fail after its passes and the run would complete; the cancel turns that into a
             // cancelled run with the row given back.
             r.resolver.script[{"dead.example", kNs1}] = {Silent()};
             r.resolver.script[{"dead.example", kNs2}] = {Silent()};
             // Cancel pressed while server 1 is asked in the second pass: server 2
             // is still asked, then no third pass starts.
             r.resolver.during = [&r](int call) {
                 if (call == 3) r.job.RequestCancel();
             };
         },
     .log = {{lkMXResolve, "dead.example"}, {lkMsg, "SEND CANCELED."}},
     .counters = {1, 0, 0, 1, 0, 0},
     .unsent = {"A|a@dead.example"},
     .toLeft = {"A|a@dead.example"},
     .outcome = TSendOutcome::Cancelled,
     .asked = {"dead.example @" + kNs1, "dead.example @" + kNs2, "dead.example @" + kNs1,
               "dead.example @" + kNs2}},

    {.name = "FirstExchangerRefusesSecondAccepts",
     .to = {"A|a@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // The third exchanger must stay unused, because the second accepts.
             r.resolver.script[{"two.example", kNs1}] = {
                 Exchangers({"mx1.two.example.", "mx2.two.example.", "mx3.two.example."})};
             // Exchangers without an entry accept. The refusal costs one domain error and no
             // recipient error, since the row is delivered in the end.
             r.deliverer.servers["mx1.two.example."] = Smtp::Refuse;
         },
     .log = {{lkMXResolve, "two.example"},
             {lkConnecting, "SMTP TO: mx1.two.example."},
             {lkSendError, "Session failed: mx1.two.example. (" + kRefused + ")"},
             {lkConnecting, "SMTP TO: mx2.two.example."},
             {lkSendingMail, "To: a@two.example"},
             {lkMailSent, "Delivered to: a@two.example"}},
     .counters = {1, 1, 0, 1, 1, 1},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.two.example. <- a@two.example", "mx2.two.example. <- a@two.example"},
     .asked = {"two.example @" + kNs1}},

    // The message was accepted; a failure at QUIT must not send it again to the next exchanger.
    {.name = "SessionFailingAfterAcceptanceIsNotSentTwice",
     .to = {"A|a@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             r.resolver.script[{"two.example", kNs1}] = {
                 Exchangers({"mx1.two.example.", "mx2.two.example."})};
             // The mail is reported as sent before the session breaks. The failure adds a domain
             // error, but no failed session is logged and the row is not unsent.
             r.deliverer.servers["mx1.two.example."] = Smtp::FailAfterSent;
         },
     .log = {{lkMXResolve, "two.example"},
             {lkConnecting, "SMTP TO: mx1.two.example."},
             {lkSendingMail, "To: a@two.example"},
             {lkMailSent, "Delivered to: a@two.example"}},
     .counters = {1, 1, 0, 1, 1, 1},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.two.example. <- a@two.example"},
     .asked = {"two.example @" + kNs1}},

    {.name = "EveryExchangerFailsBucketBecomesUnsent",
     .to = {"A|a@down.example", "B|b@down.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // The bucket fails when its last exchanger has failed. Four domain errors result: one
             // for each of the two refusals and two for the bucket.
             r.resolver.script[{"down.example", kNs1}] = {Exchangers({"mx1.down.", "mx2.down."})};
             r.deliverer.servers["mx1.down."] = Smtp::Refuse;
             r.deliverer.servers["mx2.down."] = Smtp::Refuse;
         },
     .log = {{lkMXResolve, "down.example"},
             {lkConnecting, "SMTP TO: mx1.down."},
             {lkSendError, "Session failed: mx1.down. (" + kRefused + ")"},
             {lkConnecting, "SMTP TO: mx2.down."},
             {lkSendError, "Session failed: mx2.down. (" + kRefused + ")"},
             {lkSendError, "Could not send to Domain: down.example"},
             {lkSendError, "Unable to send to: a@down.example (" + kRefused + ")"},
             {lkSendError, "Unable to send to: b@down.example (" + kRefused + ")"}},
     .counters = {2, 0, 2, 1, 1, 4},
     .unsent = {"A|a@down.example", "B|b@down.example"},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.down. <- a@down.example,b@down.example",
               "mx2.down. <- a@down.example,b@down.example"},
     .asked = {"down.example @" + kNs1}},

    {.name = "MessageFaultTriesNoOtherExchanger",
     .to = {"A|a@two.example", "B|b@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // The second exchanger would accept, so its absence from the sessions shows that the
             // job did not try it: a message that cannot be produced fails at any server.
             r.resolver.script[{"two.example", kNs1}] = {
                 Exchangers({"mx1.two.example.", "mx2.two.example."})};
             // This failure skips HandleError, so the reason stands without the notice and the
             // domain errors are the bucket's two.
             r.deliverer.servers["mx1.two.example."] = Smtp::MessageFault;
         },
     .log = {{lkMXResolve, "two.example"},
             {lkConnecting, "SMTP TO: mx1.two.example."},
             {lkSendingMail, "To: 2 Total Recipients..."},
             {lkSendError, "Session failed: mx1.two.example. (" + kChanged + ")"},
             {lkSendError, "Could not send to Domain: two.example"},
             {lkSendError, "Unable to send to: a@two.example (" + kChanged + ")"},
             {lkSendError, "Unable to send to: b@two.example (" + kChanged + ")"}},
     .counters = {2, 0, 2, 1, 1, 2},
     .unsent = {"A|a@two.example", "B|b@two.example"},
     .why = {{TFailClass::Rejected, kChanged}, {TFailClass::Rejected, kChanged}},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.two.example. <- a@two.example,b@two.example"},
     .asked = {"two.example @" + kNs1}},

    // Only an answer that the domain has no address is permanent; a lookup that timed out
    // defers its rows with the time-out as the reason.
    {.name = "AddressLookupTimedOutDefersNoAddressRejects",
     .to = {"A|a@slow.example", "B|b@none.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // Both answers leave noContact false, so they are final for this run and server 2 is
             // not asked. The temporary flag makes the first row Deferred; without it the second
             // is Rejected. A given reason takes the place of the general text about the domain.
             r.resolver.script[{"slow.example", kNs1}] = {
                 {.found = false, .reason = "the address lookup timed out", .temporary = true}};
             r.resolver.script[{"none.example", kNs1}] = {
                 {.found = false, .reason = "no MX records and no address"}};
         },
     .log = {{lkMXResolve, "slow.example"},
             {lkMXError, "Cannot Resolve: slow.example (the address lookup timed out)"},
             {lkSendError, "Unable to send to: a@slow.example (the address lookup timed out)"},
             {lkMXResolve, "none.example"},
             {lkMXError, "Cannot Resolve: none.example (no MX records and no address)"},
             {lkSendError, "Unable to send to: b@none.example (no MX records and no address)"}},
     .counters = {2, 0, 2, 2, 2, 2},
     .unsent = {"A|a@slow.example", "B|b@none.example"},
     .why = {{TFailClass::Deferred, "the address lookup timed out"},
             {TFailClass::Rejected, "no MX records and no address"}},
     .outcome = TSendOutcome::Completed,
     .asked = {"slow.example @" + kNs1, "none.example @" + kNs1}},

    {.name = "HostFallbackSendsToTheDomain",
     .to = {"A|a@host.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // Found with an empty exchanger list means host fallback. The session is opened to
             // the domain name itself, and the address appears in the log line alone.
             r.resolver.script[{"host.example", kNs1}] = {{.fallback = "198.51.100.7"}};
         },
     .log = {{lkMXResolve, "host.example"},
             {lkConnecting, "SMTP TO: host.example (198.51.100.7)"},
             {lkSendingMail, "To: a@host.example"},
             {lkMailSent, "Delivered to: a@host.example"}},
     .counters = {1, 1, 0, 1, 1, 0},
     .outcome = TSendOutcome::Completed,
     .sends = {"host.example <- a@host.example"},
     .asked = {"host.example @" + kNs1}},

    {.name = "OneOfThreeRecipientsRejected",
     .to = {"A|a@three.example", "B|b@three.example", "C|c@three.example"},
     .params = Params(),
     .setup = [](Roles& r) { r.deliverer.rejects = {"b@three.example"}; },
     .log = Cat({{{lkMXResolve, "three.example"},
                  {lkConnecting, "SMTP TO: mx1.three.example."},
                  {lkSendingMail, "To: 3 Total Recipients..."},
                  {lkSendError, "Address Rejected: b@three.example (550 5.1.1 unknown user)"}},
                 Delivered({"a@three.example", "c@three.example"})}),
     .counters = {3, 3, 1, 1, 1, 0},
     .unsent = {"B|b@three.example"},
     .why = {{TFailClass::Rejected, "550 5.1.1 unknown user"}},
     .outcome = TSendOutcome::Completed,
     .sends = {"mx1.three.example. <- a@three.example,b@three.example,c@three.example"},
     .asked = {"three.example @" + kNs1}},

    {.name = "CancelDuringTransferAbortsAndReturnsTheBucket",
     .to = {"A|a@one.example", "B|b@two.example"},
     .cc = {"C|c@one.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // The second exchanger is there to show that a cancel, unlike a refusal, does not
             // lead to another attempt.
             r.resolver.script[{"one.example", kNs1}] = {Exchangers({"mx1.one.", "mx2.one."})};
             // The aborted session adds one domain error through HandleError but no failed session
             // line and no recipient errors. Its rows go back to the lists they came from, so C
             // returns to the copy list.
             r.deliverer.servers["mx1.one."] = Smtp::CancelInTransfer;
         },
     .log = {{lkMXResolve, "one.example"},
             {lkConnecting, "SMTP TO: mx1.one."},
             {lkSendingMail, "To: 2 Total Recipients..."},
             {lkMsg, "SEND CANCELED."}},
     .counters = {3, 0, 0, 2, 0, 1},
     .unsent = {"A|a@one.example", "B|b@two.example", "C|c@one.example"},
     .why = {{TFailClass::NotSent, "the send was cancelled before this recipient"}},
     .toLeft = {"A|a@one.example", "B|b@two.example"},
     .ccLeft = {"C|c@one.example"},
     .outcome = TSendOutcome::Cancelled,
     .sends = {"mx1.one. <- a@one.example,c@one.example"},
     .asked = {"one.example @" + kNs1},
     .smtpCancels = 1},

    {.name = "CancelAfterMailSentKeepsTheDeliveredRowsOut",
     .to = {"A|a@one.example", "B|b@two.example", "C|c@one.example"},
     .params = Params(),
     .setup = [](Roles& r) { r.deliverer.servers["mx1.one.example."] = Smtp::CancelAfterSent; },
     .log = Cat({{{lkMXResolve, "one.example"},
                  {lkConnecting, "SMTP TO: mx1.one.example."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"a@one.example", "c@one.example"}),
                 {{lkMsg, "SEND CANCELED."}}}),
     .counters = {3, 2, 0, 2, 1, 1},
     .unsent = {"B|b@two.example"},
     .toLeft = {"B|b@two.example"},
     .outcome = TSendOutcome::Cancelled,
     .sends = {"mx1.one.example. <- a@one.example,c@one.example"},
     .asked = {"one.example @" + kNs1},
     .smtpCancels = 1},

    {.name = "CancelWhileSendReturnsFailsTheDeliveryWithoutRetry",
     .to = {"A|a@one.example", "B|b@two.example"},
     .params = Params(),
     .setup =
         [](Roles& r) {
             // A second exchanger is offered so that a wrong retry after the late cancel would
             // show up as a second session.
             r.resolver.script[{"one.example", kNs1}] = {Exchangers({"mx1.one.", "mx2.one."})};
             // Send returns normally after reporting the mail as sent. The row stays delivered, no
             // domain error is counted, and the run ends before the next domain is looked up.
             r.deliverer.servers["mx1.one."] = Smtp::CancelLate;
         },
     .log = {{lkMXResolve, "one.example"},
             {lkConnecting, "SMTP TO: mx1.one."},
             {lkSendingMail, "To: a@one.example"},
             {lkMailSent, "Delivered to: a@one.example"},
             {lkMsg, "SEND CANCELED."}},
     .counters = {2, 1, 0, 2, 1, 0},
     .unsent = {"B|b@two.example"},
     .toLeft = {"B|b@two.example"},
     .outcome = TSendOutcome::Cancelled,
     .sends = {"mx1.one. <- a@one.example"},
     .asked = {"one.example @" + kNs1},
     .smtpCancels = 1},

    {.name = "CancelDuringLookupReturnsTheCollectedBucket",
     .to = {"A|a@one.example", "B|b@one.example"},
     .bcc = {"C|c@one.example", "D|d@two.example"},
     .params = Params(2),
     .setup = [](Roles& r) { r.resolver.during = [&r](int) { r.job.RequestCancel(); }; },
     .log = {{lkMXResolve, "one.example"}, {lkMsg, "SEND CANCELED."}},
     .counters = {4, 0, 0, 2, 0, 0},
     .unsent = {"A|a@one.example", "B|b@one.example", "C|c@one.example", "D|d@two.example"},
     .toLeft = {"A|a@one.example", "B|b@one.example"},
     .bccLeft = {"C|c@one.example", "D|d@two.example"},
     .outcome = TSendOutcome::Cancelled,
     .asked = {"one.example @" + kNs1}},

    {.name = "CancelAfterFirstSessionLeavesLaterBuckets",
     .to = Numbered("many.example", 5),
     .params = Params(2),
     .setup =
         [](Roles& r) {
             // Pressed during the first session, after the server accepted the data.
             r.deliverer.servers["mx1.many.example."] = Smtp::CancelAfterSent;
         },
     .log = Cat({{{lkMXResolve, "many.example"},
                  {lkConnecting, "SMTP TO: mx1.many.example."},
                  {lkSendingMail, "To: 2 Total Recipients..."}},
                 Delivered({"u1@many.example", "u2@many.example"}),
                 {{lkMsg, "SEND CANCELED."}}}),
     .counters = {5, 2, 0, 1, 0, 1},
     .unsent = {"User 3|u3@many.example", "User 4|u4@many.example", "User 5|u5@many.example"},
     .toLeft = Numbered("many.example", 3, 3),
     .outcome = TSendOutcome::Cancelled,
     .sends = {"mx1.many.example. <- u1@many.example,u2@many.example"},
     .asked = {"many.example @" + kNs1},
     .smtpCancels = 1},
};

// Makes each entry of the table a test of its own, so a failure names its scenario and the others
// still run.
class EngineScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineScenario, LogCountersUnsentAndLists) {
    const Scenario& s = GetParam();
    Roles r;
    // The scripts must be in place before Run starts; unscripted domains and servers succeed by
    // default.
    s.setup(r);
    // Run takes the lists by reference and removes rows from them, so it gets copies and the table
    // stays as it was for the comparison.
    Rows to = s.to, cc = s.cc, bcc = s.bcc;

    EXPECT_EQ(r.job.Run(to, cc, bcc, s.params), s.outcome);

    EXPECT_EQ(r.log.entries, s.log);
    EXPECT_EQ(r.JobCounters(), s.counters);
    EXPECT_EQ(r.view.shown, s.counters) << "the view saw every change";
    // The plain list and the details describe the same rows at the same places, so the sizes are
    // compared before the details are read by index.
    EXPECT_EQ(r.job.UnsentList(), s.unsent);
    // Stops the test on a difference, because the loop below would otherwise read past the end of
    // the details.
    ASSERT_EQ(r.job.UnsentDetails().size(), s.unsent.size());
    // Goes over the expected reasons, not the unsent rows: a scenario may list fewer, as the
    // cancelled transfer does with one reason for three rows.
    for (std::size_t i = 0; i < s.why.size(); ++i) {
        EXPECT_EQ(r.job.UnsentDetails()[i].Class, s.why[i].first) << i;
        EXPECT_EQ(r.job.UnsentDetails()[i].Reason, s.why[i].second) << i;
    }
    EXPECT_EQ(to, s.toLeft);
    EXPECT_EQ(cc, s.ccLeft);
    EXPECT_EQ(bcc, s.bccLeft);
    EXPECT_EQ(r.deliverer.sends, s.sends);
    EXPECT_EQ(r.resolver.asked, s.asked);
    EXPECT_EQ(r.prompt.asked, s.prompts);
    // The busy state must be cleared however the last Send ended, by a return or by an exception.
    EXPECT_FALSE(r.job.SmtpBusy());
    EXPECT_EQ(r.deliverer.cancels, s.smtpCancels);
}

// The scenario's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, EngineScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- focused tests ----

TEST(SendJob, ViewFollowsModeDomainRecipientAndProgress) {
    Roles r;
    r.resolver.script[{"bad.example", kNs1}] = {NotFound()};
    Rows to = {"A|a@ok.example", "B|b@ok.example", "C|c@bad.example", "D|d@bad.example"};
    Rows cc, bcc;
    // With a bucket size of 1 the four rows make four buckets, two for each domain.
    ASSERT_EQ(r.job.Run(to, cc, bcc, Params(1)), TSendOutcome::Completed);
    // Progress is cleared before and after each session, so two sessions to one domain show the
    // sending steps twice, while the domain and the lookup appear once.
    const Rows expected = {
        "domain ok.example",
        "mode RESOLVING: ok.example",
        "mode SENDING MAIL",
        "clear progress",
        "recipient a@ok.example",
        "clear progress",
        "mode SENDING MAIL",
        "clear progress",
        "recipient b@ok.example",
        "clear progress",
        "domain bad.example",
        "mode RESOLVING: bad.example",
        "mode RESOLVE ERROR: bad.example",  // once, though two buckets fail
    };
    EXPECT_EQ(r.view.calls, expected);
    // 6 zeros, the two totals, then per counter change: 2 sessions' processed rows, 2 failed
    // rows, 2 failed buckets, and each domain once processed.
    EXPECT_EQ(r.view.counterCalls, 8 + 2 + 2 + 2 + 2);

    // Runs the same job a second time, after a run that left unsent rows behind.
    Rows to2 = {"A|a@x.example", "B|b@x.example"};
    r.view.calls.clear();
    ASSERT_EQ(r.job.Run(to2, cc, bcc, Params()), TSendOutcome::Completed);
    // The fifth call is the recipient text, after the domain, the lookup, the sending mode and the
    // cleared progress. Two rows in one bucket show a total and not an address.
    EXPECT_EQ(r.view.calls[4], "recipient 2 TOTAL RECIPIENTS");
    EXPECT_TRUE(r.job.UnsentList().empty()) << "a new run empties the unsent list";
}

TEST(SendJob, RolesThatThrowNeverStopTheRun) {
    Roles r;
    // The log, the view and the prompt fail at every use, so an exception let through from one of
    // them would end the run early.
    r.log.raise = true;
    r.view.raise = true;
    r.prompt.raise = true;
    r.resolver.script[{"a.example", kNs1}] = {{.raise = true}};
    r.resolver.script[{"a.example", kNs2}] = {Exchangers({"mx1.a.", "mx2.a."})};
    // The first exchanger already fails in SetServer, without a session. The second must still get
    // its turn.
    r.deliverer.badServers = {"mx1.a."};
    r.resolver.script[{"dead.example", kNs1}] = {Silent()};
    r.resolver.script[{"dead.example", kNs2}] = {Silent()};
    Rows to = {"A|a@a.example", "D|d@dead.example"};
    Rows cc, bcc;

    // The prompt that cannot be shown counts as Cancel.
    EXPECT_EQ(r.job.Run(to, cc, bcc, Params(99, 0)), TSendOutcome::Cancelled);
    EXPECT_EQ(r.deliverer.sends, Rows{"mx2.a. <- a@a.example"});
    // The server that could not be set adds no domain error, since HandleError was not called. The
    // domain without contact is cancelled, so it counts as neither processed nor failed.
    EXPECT_EQ(r.JobCounters(), (Counters{2, 1, 0, 2, 1, 0}));
    // The delivered row is gone from the list; the one the cancel stopped is still there.
    EXPECT_EQ(to, Rows{"D|d@dead.example"});
    EXPECT_EQ(r.log.entries.back(), Entry(lkMsg, "SEND CANCELED."));
    EXPECT_EQ(r.prompt.asked, 1);
}

TEST(SendJob, UnreadableResolverState) {
    Rows cc, bcc;
    {  // NoContact raising: the query counts as no contact and as not found.
        Roles r;
        // ResolveMX itself reports a found exchanger here, because the domain has no script. The
        // state that cannot be read outweighs that result, so both servers are asked and no
        // session starts.
        r.resolver.raiseNoContact = true;
        r.prompt.answers = {TNoContactAnswer::Cancel};
        Rows to = {"A|a@a.example"};
        EXPECT_EQ(r.job.Run(to, cc, bcc, Params(99, 0)), TSendOutcome::Cancelled);
        EXPECT_EQ(r.resolver.asked, (Rows{"a.example @" + kNs1, "a.example @" + kNs2}));
        EXPECT_TRUE(r.deliverer.sends.empty());
        EXPECT_EQ(to, Rows{"A|a@a.example"});
    }
    {  // Exchangers that cannot be read: the delivery fails without a session.
        Roles r;
        // The query succeeds, but reading the fallback state or the exchangers throws. That is not
        // a lost contact, so no prompt appears and the run completes.
        r.resolver.raiseResult = true;
        Rows to = {"A|a@a.example"};
        EXPECT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
        EXPECT_TRUE(r.deliverer.sends.empty());
        EXPECT_EQ(r.log.entries,
                  (std::vector<Entry>{{lkMXResolve, "a.example"},
                                      {lkSendError, "Could not send to Domain: a.example"},
                                      {lkSendError, "Unable to send to: a@a.example"}}));
        // No session was opened, so the two domain errors come from the failed bucket alone. There
        // was no reason text either, and the log line ends without brackets.
        EXPECT_EQ(r.JobCounters(), (Counters{1, 0, 1, 1, 1, 2}));
        EXPECT_EQ(r.job.UnsentList(), Rows{"A|a@a.example"});
    }
}

TEST(SendJob, DnsWarnOffFailsTheDomainAfterItsPassesOrEndsAtACancel) {
    // No server configured: no query waits at all. The run must still end by itself.
    {
        Roles r;
        Rows to = {"A|a@x.example", "B|b@y.example"};
        Rows cc, bcc;
        // Both addresses are empty and retry is 2, so each domain goes through three passes in
        // which nobody is asked.
        EXPECT_EQ(r.job.Run(to, cc, bcc, {99, 2, false, "", ""}), TSendOutcome::Completed);
        EXPECT_EQ(r.view.pumps, 2 * 2);  // between the three passes of each domain
        EXPECT_TRUE(r.resolver.asked.empty());
        EXPECT_EQ(r.prompt.asked, 0);
        EXPECT_EQ(r.log.entries,
                  (std::vector<Entry>{
                      {lkMXResolve, "x.example"},
                      {lkMXError, "Cannot Resolve: x.example (no name server answered)"},
                      {lkSendError, "Unable to send to: a@x.example (no name server answered)"},
                      {lkMXResolve, "y.example"},
                      {lkMXError, "Cannot Resolve: y.example (no name server answered)"},
                      {lkSendError, "Unable to send to: b@y.example (no name server answered)"}}));
        EXPECT_EQ(r.job.UnsentList(), (Rows{"A|a@x.example", "B|b@y.example"}));
        for (const auto& row : r.job.UnsentDetails()) {
            // A missing answer says nothing about the domain itself, so the rows are deferred and
            // not rejected.
            EXPECT_EQ(row.Class, TFailClass::Deferred);
            EXPECT_EQ(row.Reason, "no name server answered");
        }
        EXPECT_EQ(r.JobCounters(), (Counters{2, 0, 2, 2, 2, 2}));
    }
    {  // A cancel through the event processing between passes.
        Roles r;
        int pumps = 0;
        // Replaces the event processing of the recording view. The base method is not called, so
        // the base's own pump count stays 0 and the test counts for itself.
        struct CancelOnPump : RecordingView {
            TSendJob* job = nullptr;
            int* count = nullptr;
            void ProcessMessages() override {
                // Adds to the counter the pointer refers to and cancels at the first call, as a
                // button pressed between two passes would.
                if (++*count == 1) job->RequestCancel();
            }
        } view;
        view.job = &r.job;
        view.count = &pumps;
        // Exchanges the view for this one and keeps the other roles; the pointers it uses must be
        // set before the run.
        r.job.SetRoles({&r.resolver, &r.deliverer, &r.log, &view, &r.prompt});
        Rows to = {"A|a@x.example"};
        Rows cc, bcc;
        // Retry 5 would allow six passes with five pumps between them. The single pump counted
        // below shows that the cancel ended them at once.
        EXPECT_EQ(r.job.Run(to, cc, bcc, {99, 5, false, "", ""}), TSendOutcome::Cancelled);
        EXPECT_EQ(pumps, 1);
        EXPECT_EQ(to, Rows{"A|a@x.example"});
        ASSERT_EQ(r.job.UnsentDetails().size(), 1u);
        // The row was not tried, so it is marked NotSent and not as a failure of its domain.
        EXPECT_EQ(r.job.UnsentDetails()[0].Class, TFailClass::NotSent);
    }
}

TEST(SendJob, EachFailedRowCountedAndListedOnceWithItsName) {
    // Both recipients refused, then DATA refused: the rows fail once each, with the
    // refusal (4xx deferred, 5xx rejected) as their reason.
    struct RefusingDeliverer : TDelivererRole {
        TSendJob* job = nullptr;
        std::vector<std::string> envelope;
        void SetServer(const std::string&) override {}
        void SetEnvelopeRecipients(const std::vector<std::string>& a) override { envelope = a; }
        void Send() override {
            job->HandleSending();
            // Whatever the job answers here is ignored: this deliverer refuses both addresses and
            // then fails at DATA.
            bool go = false;
            job->HandleAddressRejected(envelope[0], "550 5.1.1 no such user", go);
            job->HandleAddressRejected(envelope[1], "450 4.2.1 mailbox busy", go);
            // This closing failure covers the whole bucket. It must neither count the two rows
            // again nor replace the reasons they already have.
            throw EDeliveryFailed(TFailClass::Rejected, "554 no valid recipients (after DATA)");
        }
        void Cancel() override {}
    } deliverer;
    Roles r;
    deliverer.job = &r.job;
    // The deliverer in Roles is left out in favour of this one, which needed its pointer to the
    // job first.
    r.job.SetRoles({&r.resolver, &deliverer, &r.log, &r.view, &r.prompt});
    Rows to = {"Ann|ann@x.example", "Bob|bob@x.example"}, cc, bcc;
    EXPECT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
    // Two recipient errors and not four: the refusals are counted with the bucket's failure, once
    // per row. No recipient is processed, since no mail was reported as sent.
    EXPECT_EQ(r.JobCounters(), (Counters{2, 0, 2, 1, 1, 2}));
    EXPECT_EQ(r.job.UnsentList(), (Rows{"Ann|ann@x.example", "Bob|bob@x.example"}));
    ASSERT_EQ(r.job.UnsentDetails().size(), 2u);
    EXPECT_EQ(r.job.UnsentDetails()[0].Class, TFailClass::Rejected);
    EXPECT_EQ(r.job.UnsentDetails()[0].Reason, "550 5.1.1 no such user");
    EXPECT_EQ(r.job.UnsentDetails()[1].Class, TFailClass::Deferred);
    EXPECT_EQ(r.job.UnsentDetails()[1].Reason, "450 4.2.1 mailbox busy");
    EXPECT_EQ(r.log.entries.back(),
              Entry(lkSendError, "Unable to send to: bob@x.example (450 4.2.1 mailbox busy)"));
}

TEST(SendJob, UncertainDeliveryIsNotOfferedToTheNextExchanger) {
    struct SilentAfterData : TDelivererRole {
        // Records the server of each Send, so a second attempt would show as a second entry.
        std::vector<std::string> servers;
        std::string server;
        void SetServer(const std::string& s) override { server = s; }
        void SetEnvelopeRecipients(const std::vector<std::string>&) override {}
        void Send() override {
            servers.push_back(server);
            // Each session ends without an answer to the finished data, so the server may or may
            // not have taken the message.
            throw EDeliveryFailed(TFailClass::Uncertain,
                                  "no reply to the end of the data: Operation timed out");
        }
        void Cancel() override {}
    } deliverer;
    Roles r;
    r.resolver.script[{"x.example", kNs1}] = {Exchangers({"mx1.x.", "mx2.x."})};
    r.job.SetRoles({&r.resolver, &deliverer, &r.log, &r.view, &r.prompt});
    Rows to = {"A|a@x.example"}, cc, bcc;
    EXPECT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
    // Offering the message to the second exchanger could deliver it twice, so the uncertain rows
    // end there.
    EXPECT_EQ(deliverer.servers, Rows{"mx1.x."});
    ASSERT_EQ(r.job.UnsentDetails().size(), 1u);
    EXPECT_EQ(r.job.UnsentDetails()[0].Class, TFailClass::Uncertain);
    EXPECT_EQ(FailClassText(r.job.UnsentDetails()[0].Class), std::string("delivery uncertain"));
    const Entry uncertain{lkSendError,
                          "Delivery uncertain: x.example (no reply to the end of the data: "
                          "Operation timed out)"};
    // Looks for the line anywhere in the log; its place does not matter here.
    EXPECT_NE(std::find(r.log.entries.begin(), r.log.entries.end(), uncertain),
              r.log.entries.end());
}

// The next exchanger is offered as the alternate of each session; one that carried a
// session (it greeted first) has had its turn and is not tried again.
TEST(SendJob, AnAlternateThatCarriedTheSessionIsNotTriedAgain) {
    // Imitates a client that connects to two exchangers and keeps the one that greets first. It
    // notes which of them carried the session, and the job asks for that afterwards to choose the
    // exchanger that comes next.
    struct RacingDeliverer : TDelivererRole {
        std::set<std::string> winners;  // greet first when raced
        std::set<std::string> refusing;  // answer 451 to MAIL FROM
        std::vector<std::string> sessions;  // "server~alternate via used"
        std::string server, alternate;
        bool used = false;
        void SetServer(const std::string& s) override {
            server = s;
            // Forgets the alternate of the session before, so the job has to set the server first
            // and the alternate after it. With a single exchanger left, the alternate stays empty.
            alternate.clear();
        }
        void SetAlternate(const std::string& s) override { alternate = s; }
        bool AlternateUsed() const override { return used; }
        void SetEnvelopeRecipients(const std::vector<std::string>&) override {}
        void Send() override {
            // Set before anything can throw, because the job has to know who carried the session
            // above all when it failed.
            used = !alternate.empty() && winners.count(alternate) > 0;
            const std::string via = used ? alternate : server;
            sessions.push_back(server + "~" + alternate + " via " + via);
            // The refusal depends on the exchanger that carried the session, not on the one the
            // job named first.
            if (refusing.count(via))
                throw EDeliveryFailed(TFailClass::Deferred, "451 4.3.0 later (after MAIL FROM)");
        }
        void Cancel() override {}
    };
    struct Case {
        const char* name;
        Rows exchangers;
        std::set<std::string> winners, refusing;
        Rows sessions;
        bool delivered;
        std::string failedLine;  // a "Session failed" line the log must hold
    };
    // In the first case mx1 is named with mx2 as alternate, mx2 greets first and refuses, and the
    // next session starts at mx3, not at mx2. In the last case mx1 carries the session itself, so
    // mx2 has not had its turn and comes next, without an alternate. The failed line names the
    // exchanger that carried the session.
    const Case cases[] = {
        {"the alternate refuses: the exchanger after it is next",
         {"mx1.x.", "mx2.x.", "mx3.x.", "mx4.x."},
         {"mx2.x."},
         {"mx2.x."},
         {"mx1.x.~mx2.x. via mx2.x.", "mx3.x.~mx4.x. via mx3.x."},
         true,
         "Session failed: mx2.x. (451 4.3.0 later (after MAIL FROM))"},
        {"the last exchanger carried the failed session: none is left",
         {"mx1.x.", "mx2.x."},
         {"mx2.x."},
         {"mx2.x."},
         {"mx1.x.~mx2.x. via mx2.x."},
         false,
         "Session failed: mx2.x. (451 4.3.0 later (after MAIL FROM))"},
        {"the first greets: its alternate is tried in turn after its refusal",
         {"mx1.x.", "mx2.x."},
         {},
         {"mx1.x."},
         {"mx1.x.~mx2.x. via mx1.x.", "mx2.x.~ via mx2.x."},
         true,
         "Session failed: mx1.x. (451 4.3.0 later (after MAIL FROM))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new deliverer and new roles per case keep sessions and log lines apart.
        RacingDeliverer deliverer;
        deliverer.winners = c.winners;
        deliverer.refusing = c.refusing;
        Roles r;
        r.resolver.script[{"x.example", kNs1}] = {Exchangers(c.exchangers)};
        r.job.SetRoles({&r.resolver, &deliverer, &r.log, &r.view, &r.prompt});
        Rows to = {"A|a@x.example"}, cc, bcc;
        EXPECT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
        EXPECT_EQ(deliverer.sessions, c.sessions);
        // With a single recipient, delivered means the same as no unsent row.
        EXPECT_EQ(r.job.UnsentDetails().empty(), c.delivered);
        const Entry failed{lkSendError, c.failedLine};
        EXPECT_NE(std::find(r.log.entries.begin(), r.log.entries.end(), failed),
                  r.log.entries.end());
    }
}

TEST(SendJob, RowsWithLineBreaksNeverReachASession) {
    Roles r;
    // One row has the break in its address and one in its name. Both are kept back, and the row
    // between them must still go out.
    Rows to = {"A|a@x.example\r\nRCPT TO:<evil@y.example>", "B|b@x.example", "Eve\n|e@x.example"};
    Rows cc, bcc;
    EXPECT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
    EXPECT_EQ(r.deliverer.sends, Rows{"mx1.x.example. <- b@x.example"});
    EXPECT_EQ(r.job.UnsentList(),
              (Rows{"A|a@x.example\r\nRCPT TO:<evil@y.example>", "Eve\n|e@x.example"}));
    for (const auto& row : r.job.UnsentDetails()) EXPECT_EQ(row.Class, TFailClass::Rejected);
    EXPECT_EQ(r.JobCounters()[2], 2);  // RecipientsErrors
    // The break is written as visible characters, so the entry stays on one line of the log.
    EXPECT_EQ(r.log.entries[1],
              Entry(lkSendError, "Unable to send to: a@x.example\\r\\nRCPT TO:<evil@y.example> "
                                 "(the name or address holds a line break or NUL byte)"));
}

TEST(SendJob, RowParts) {
    // The address is what follows the first bar, and the domain what follows the first at sign:
    // A|b|c@d@e gives b|c@d@e and then d@e. Without a bar the address is empty, and without an at
    // sign the domain is.
    const struct {
        const char* row;
        const char* address;
        const char* domain;
    } cases[] = {
        {"Ann|ann@example.com", "ann@example.com", "example.com"},
        {"ann@example.com", "", ""},
        {"A|b|c@d@e", "b|c@d@e", "d@e"},
        {"|x@", "x@", ""},
        {"N|nobody", "nobody", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowAddress(c.row), c.address) << c.row;
        EXPECT_EQ(AddressDomain(RowAddress(c.row)), c.domain) << c.row;
    }
    const std::string long300(300, 'a');
    // A domain is cut after 300 characters, so the three letters at the end are lost.
    EXPECT_EQ(AddressDomain("u@" + long300 + "bcd"), long300);
    // 299 ASCII characters then "é" (2 bytes) and more: cut after the "é".
    const std::string mixed = std::string(299, 'a') + "\xC3\xA9" + "zz";
    // The limit counts characters, not bytes: 299 letters and the é are 300 characters in 301
    // bytes. A cut at 300 bytes would split the é.
    EXPECT_EQ(AddressDomain("u@" + mixed), std::string(299, 'a') + "\xC3\xA9");
}

TEST(SendJob, DomainsEqualAfterTheCutAreOneDomain) {
    Roles r;
    const std::string stem(300, 'd');
    // The two domains differ in character 301, which the cut removes, so both rows belong to one
    // domain and share one session.
    Rows to = {"A|a@" + stem + "X", "B|b@" + stem + "Y"};
    Rows cc, bcc;
    ASSERT_EQ(r.job.Run(to, cc, bcc, Params()), TSendOutcome::Completed);
    ASSERT_EQ(r.deliverer.sends.size(), 1u);
    EXPECT_EQ(r.job.DomainsTotal(), 1);
}

TEST(SendJob, MissingResolverOrDelivererIsAProgrammingError) {
    // A job to which SetRoles was never applied.
    TSendJob job;
    Rows to = {"A|a@x.example"}, cc, bcc;
    // The exception leaves Run before a row is touched, so the caller still has its list.
    EXPECT_THROW(job.Run(to, cc, bcc, Params()), std::logic_error);
    EXPECT_EQ(to.size(), 1u);
}

}  // namespace
}  // namespace zp
