// The delivery engine with several sessions at once: each domain on its own thread with its
// own scripted resolver and deliverer, whose answers take real time (and pump while they wait,
// as a socket wait does). Every run of the table is made at 1 and at 4 sessions; the outcome
// must be the same: counters, the unsent list with its order, classes and reasons, the rows
// left in the lists, the sessions made and each domain's log. Runs at 4 also look the waiting
// domains up ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "send/sendjob.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::string>;
using Entry = std::pair<TLogKind, std::string>;

const std::string kNs1 = "192.0.2.1";
const std::string kNs2 = "192.0.2.2";

struct Answer {
    bool found = true;
    bool noContact = false;
    std::vector<std::string> mx{};  // empty and found: host fallback
};
Answer Silent() {
    return {.found = false, .noContact = true};
}
Answer NotFound() {
    return {.found = false};
}

// The scripted network of one run, shared by every session (each call under the lock).
struct Net {
    std::mutex lock;
    // Answers per "domain @server"; the last one repeats. Unscripted: "mx1.<domain>.".
    std::map<std::string, std::deque<Answer>> dns;
    std::set<std::string> refusing;  // exchangers that refuse the connection
    // Exchangers no connection reaches (port 25 dropped or refused on the way). Once
    // `holdUnreachable` is set they fail only after some session has begun sending.
    std::set<std::string> unreachable;
    bool holdUnreachable = false;
    int sending = 0;                // sessions that reached the envelope
    std::set<std::string> rejects;  // addresses every exchanger refuses at RCPT TO
    std::chrono::milliseconds lookupTime = 2ms, sessionTime = 4ms;
    // Each Send waits until this many sessions are in Send at once (or 10 s pass).
    int rendezvous = 0;
    // Each Send, once under way, waits for the cancel (or 10 s, then holdMissed).
    bool holdSends = false;
    bool holdMissed = false;
    // The calling thread's pump presses Cancel once this many sessions are in Send at once.
    int cancelWhenInSend = 0;
    bool rendezvousMissed = false;

    std::multiset<std::string> sends;  // "server <- a,b"
    std::map<std::string, int> queries;  // "domain @server": queries made, live or ahead
    int live = 0, ahead = 0, adopted = 0;
    // Lookups ahead wait until cancelled (at most 30 s, then aheadTimedOut); the sessions' own
    // queries are answered once two of them are under way (at most 10 s), whatever the load.
    bool aheadBlocks = false;
    int aheadRunning = 0;
    int aheadCancelled = 0;
    bool aheadTimedOut = false;
    // The lookup ahead of this domain is held until `finished` reaches 4 (and 100 ms more).
    std::string aheadHeld;
    int finished = 0;  // Sends that ended with the message taken
    int cancels = 0;
    int inSend = 0, peak = 0;

    Answer Lookup(const std::string& key, const std::string& domain, bool isAhead) {
        std::lock_guard<std::mutex> g(lock);
        ++queries[key];
        ++(isAhead ? ahead : live);
        auto it = dns.find(key);
        if (it == dns.end()) return {.mx = {"mx1." + domain + "."}};
        Answer a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return a;
    }
};

// Waits `time` in 1 ms slices, pumping like a socket wait; false when cancelled meanwhile.
bool Wait(std::chrono::milliseconds time, const std::atomic<bool>& cancelled) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        Pump();
        if (cancelled) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Session : public TSessionRoles, public TResolverRole, public TDelivererRole {
  public:
    Session(Net& net, TDeliveryEvents& events) : net_(net), events_(events) {}

    TResolverRole& Resolver() override { return *this; }
    TDelivererRole& Deliverer() override { return *this; }
    // The session's Cancel (several sessions) and the deliverer's (a single session) alike.
    void Cancel() override { cancelled_ = true; }

    bool ResolveMX(const std::string& domain, const std::string& server) override {
        for (const auto bound = std::chrono::steady_clock::now() + 10s;
             net_.aheadBlocks && std::chrono::steady_clock::now() < bound;) {
            {
                std::lock_guard<std::mutex> g(net_.lock);
                if (net_.aheadRunning >= 2) break;
            }
            if (!Wait(1ms, cancelled_)) break;
        }
        if (!Wait(net_.lookupTime, cancelled_)) {
            answer_ = Silent();
            return false;
        }
        answer_ = net_.Lookup(domain + " @" + server, domain, false);
        return answer_.found;
    }
    bool Adopt(const TMXAnswer& a) override {
        answer_ = {.found = a.Found, .noContact = a.NoContact, .mx = a.MXList};
        std::lock_guard<std::mutex> g(net_.lock);
        ++net_.adopted;
        return true;
    }
    bool NoContact() override { return answer_.noContact; }
    bool HostFallback() override { return answer_.found && answer_.mx.empty(); }
    std::string FallbackAddress() override { return "192.0.2.80"; }
    std::vector<std::string> MXList() override { return answer_.mx; }

    void SetServer(const std::string& server) override { server_ = server; }
    void SetEnvelopeRecipients(const std::vector<std::string>& a) override { envelope_ = a; }
    void Send() override {
        std::string line = server_ + " <-";
        for (std::size_t i = 0; i < envelope_.size(); ++i) line += (i ? "," : " ") + envelope_[i];
        bool refuse = false;
        std::set<std::string> rejects;
        {
            std::lock_guard<std::mutex> g(net_.lock);
            net_.sends.insert(line);
            refuse = net_.refusing.count(server_) > 0;
            rejects = net_.rejects;
            net_.peak = std::max(net_.peak, ++net_.inSend);
        }
        struct Leave {
            Net& net;
            ~Leave() {
                std::lock_guard<std::mutex> g(net.lock);
                --net.inSend;
            }
        } leave{net_};
        auto fail = [&](std::string text) {
            events_.HandleError(text);
            throw ESocketError(text);
        };
        if (net_.rendezvous > 0) {
            const auto bound = std::chrono::steady_clock::now() + 10s;
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(net_.lock);
                    if (net_.peak >= net_.rendezvous) break;
                    if (std::chrono::steady_clock::now() > bound) {
                        net_.rendezvousMissed = true;
                        break;
                    }
                }
                if (!Wait(1ms, cancelled_)) fail("Canceled");
            }
        }
        for (const auto bound = std::chrono::steady_clock::now() + 10s; net_.holdSends;) {
            if (std::chrono::steady_clock::now() > bound) {
                std::lock_guard<std::mutex> g(net_.lock);
                net_.holdMissed = true;
                break;
            }
            if (!Wait(1ms, cancelled_)) fail("Canceled");
        }
        bool unreachable = false;
        {
            std::lock_guard<std::mutex> g(net_.lock);
            unreachable = net_.unreachable.count(server_) > 0;
        }
        for (const auto bound = std::chrono::steady_clock::now() + 10s;
             unreachable && net_.holdUnreachable && std::chrono::steady_clock::now() < bound;) {
            {
                std::lock_guard<std::mutex> g(net_.lock);
                if (net_.sending > 0) break;
            }
            if (!Wait(1ms, cancelled_)) fail("Canceled");
        }
        if (!Wait(net_.sessionTime, cancelled_)) fail("Canceled");
        if (unreachable)
            throw EDeliveryFailed(TFailClass::Deferred, "Connection timed out (at connect)", false,
                                  true);
        if (refuse) fail("[10061] Connection refused");
        events_.HandleSending();
        {
            std::lock_guard<std::mutex> g(net_.lock);
            ++net_.sending;
        }
        for (const auto& address : envelope_) {
            if (!rejects.count(address)) continue;
            bool proceed = false;
            events_.HandleAddressRejected(address, "550 5.1.1 unknown user", proceed);
        }
        if (!Wait(net_.sessionTime, cancelled_)) fail("Canceled");
        events_.HandleMailSent();
        std::lock_guard<std::mutex> g(net_.lock);
        ++net_.finished;
    }

  private:
    Net& net_;
    TDeliveryEvents& events_;
    std::atomic<bool> cancelled_{false};
    Answer answer_;
    std::string server_;
    std::vector<std::string> envelope_;
};

// Looks domains up ahead over the same scripted network.
class Ahead : public TLookaheadResolver {
  public:
    explicit Ahead(Net& net) : net_(net) {}
    TMXAnswer LookUp(const std::string& domain, const std::string& server) override {
        if (net_.aheadBlocks) {
            {
                std::lock_guard<std::mutex> g(net_.lock);
                ++net_.aheadRunning;
            }
            const bool cancelled = !Wait(30s, cancelled_);
            std::lock_guard<std::mutex> g(net_.lock);
            if (cancelled)
                ++net_.aheadCancelled;
            else
                net_.aheadTimedOut = true;
            return {};
        }
        if (domain == net_.aheadHeld) {
            const auto bound = std::chrono::steady_clock::now() + 10s;
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(net_.lock);
                    if (net_.finished >= 4) break;
                }
                if (std::chrono::steady_clock::now() > bound) break;
                if (!Wait(1ms, cancelled_)) return {};
            }
            if (!Wait(100ms, cancelled_)) return {};
        }
        if (!Wait(net_.lookupTime, cancelled_)) return {};
        const Answer a = net_.Lookup(domain + " @" + server, domain, true);
        TMXAnswer t;
        t.Found = a.found;
        t.NoContact = a.noContact;
        t.HostFallback = a.found && a.mx.empty();
        t.MXList = a.mx;
        return t;
    }
    void Cancel() override { cancelled_ = true; }

  private:
    Net& net_;
    std::atomic<bool> cancelled_{false};
};

class Recorder : public TLogSink, public TSendView, public TNoContactPrompt {
  public:
    std::vector<Entry> log;
    std::array<std::int64_t, 6> shown{};
    std::deque<TNoContactAnswer> answers;
    int prompts = 0;
    std::thread::id thread = std::this_thread::get_id();
    bool otherThread = false;

    void AddLogEntry(TLogKind kind, const std::string& text) override {
        Here();
        log.emplace_back(kind, text);
    }
    void ShowCounter(TSendCounter c, std::int64_t v) override {
        Here();
        shown[static_cast<std::size_t>(c)] = v;
    }
    void SetMode(const std::string&) override { Here(); }
    void SetDomain(const std::string&) override { Here(); }
    void SetRecipient(const std::string&) override { Here(); }
    void ClearProgress() override { Here(); }
    void ProcessMessages() override { Here(); }
    TNoContactAnswer AskNoContact() override {
        Here();
        ++prompts;
        if (answers.empty()) ADD_FAILURE() << "unexpected prompt";
        if (answers.empty()) return TNoContactAnswer::Cancel;
        auto a = answers.front();
        answers.pop_front();
        return a;
    }

  private:
    void Here() {
        if (std::this_thread::get_id() != thread) otherThread = true;
    }
};

struct Lists {
    Rows to, cc, bcc;
};

struct Outcome {
    TSendOutcome outcome = TSendOutcome::Completed;
    std::vector<std::int64_t> counters;
    Rows unsent;
    std::vector<std::string> details;  // "class|reason" per unsent row
    Lists left;
    std::multiset<std::string> sends;
    std::map<std::string, int> queries;
    int live = 0, ahead = 0, adopted = 0;
    std::map<std::string, std::vector<Entry>> logByDomain;
    std::vector<Entry> log;
    int prompts = 0;
    int peak = 0;  // most sessions in Send at once
    bool rendezvousMissed = false;
};

// Runs `lists` over a fresh Net made by `script`, with `sessions` sessions. At 1 session the
// job uses one Session as its own resolver and deliverer, as the send command does.
Outcome RunWith(int sessions, const Lists& lists, TSendParams params,
                const std::function<void(Net&, Recorder&)>& script) {
    Net net;
    Recorder rec;
    script(net, rec);
    TSendJob job;
    Session single(net, job);
    job.SetRoles({&single, &single, &rec, &rec, &rec});
    job.SetSessionFactory([&net](TDeliveryEvents& events) -> std::unique_ptr<TSessionRoles> {
        return std::make_unique<Session>(net, events);
    });
    job.SetLookaheadFactory([&net] { return std::make_unique<Ahead>(net); });
    params.Sessions = sessions;
    Outcome o;
    o.left = lists;
    const PumpHook old = SetPumpHook([&net, &job] {
        if (net.cancelWhenInSend == 0) return;
        std::lock_guard<std::mutex> g(net.lock);
        if (net.inSend >= net.cancelWhenInSend) job.RequestCancel();
    });
    o.outcome = job.Run(o.left.to, o.left.cc, o.left.bcc, params);
    SetPumpHook(old);
    EXPECT_FALSE(net.holdMissed) << "a held session saw no cancel";
    EXPECT_EQ(net.inSend, 0) << "every session has ended when Run returns";
    for (int i = 0; i < 6; ++i) o.counters.push_back(job.Counter(static_cast<TSendCounter>(i)));
    EXPECT_EQ(std::vector<std::int64_t>(rec.shown.begin(), rec.shown.end()), o.counters)
        << "the view saw every change";
    EXPECT_FALSE(rec.otherThread) << "log, view and prompt are used on the calling thread only";
    o.unsent = job.UnsentList();
    for (const auto& d : job.UnsentDetails())
        o.details.push_back(std::string(FailClassText(d.Class)) + "|" + d.Reason);
    o.sends = net.sends;
    o.queries = net.queries;
    o.live = net.live;
    o.ahead = net.ahead;
    o.adopted = net.adopted;
    o.peak = net.peak;
    o.rendezvousMissed = net.rendezvousMissed;
    o.log = rec.log;
    o.prompts = rec.prompts;
    // Each domain's entries, in order; at several sessions they carry "<domain>: ".
    std::string domain;
    for (const auto& [kind, text] : rec.log) {
        if (kind == lkMXResolve) {
            domain = text;
            o.logByDomain[domain].emplace_back(kind, text);
            continue;
        }
        if (text == "SEND CANCELED.") continue;
        if (sessions > 1) {
            const auto colon = text.find(": ");
            EXPECT_NE(colon, std::string::npos) << text;
            if (colon == std::string::npos) continue;
            o.logByDomain[text.substr(0, colon)].emplace_back(kind, text.substr(colon + 2));
        } else {
            o.logByDomain[domain].emplace_back(kind, text);
        }
    }
    return o;
}

Rows Numbered(const std::string& domain, int count) {
    Rows rows;
    for (int i = 1; i <= count; ++i)
        rows.push_back("User " + std::to_string(i) + "|u" + std::to_string(i) + "@" + domain);
    return rows;
}

TSendParams Params(int bucket = 99, int retry = 1, bool warn = true) {
    return {bucket, retry, warn, kNs1, kNs2};
}

// One run at 1, at several and at many sessions: the same outcome. The counters, the unsent
// list with its order, classes and reasons, and the rows left in the lists (their order too)
// are the table's; a run that is not stopped part way also makes the same sessions and the
// same log per domain at every number of sessions. A run stopped part way reaches more
// domains with more sessions, so only what the table says is compared.
struct SessionsCase {
    const char* name;
    Lists lists;
    TSendParams params;
    std::function<void(Net&, Recorder&)> script;
    TSendOutcome outcome;
    std::vector<std::int64_t> counters;  // RT, RP, RE, DT, DP, DE (DE not compared when stopped)
    Rows unsent;
    Lists left;
    int prompts = 0;
    bool stopped = false;
};

TEST(SendSessions, TheOutcomeIsTheSameAtOneSeveralAndManySessions) {
    Lists mixed;
    mixed.to = {"A|a@one.example", "B|b@two.example", "C|c@gone.example", "D|d@rej.example",
                "E|e@rej.example", "F|f@fall.example", "G|g@slow.example"};
    const Rows big = Numbered("big.example", 120);
    mixed.to.insert(mixed.to.end(), big.begin(), big.end());
    mixed.cc = {"H|h@one.example", "Eve\n|e@two.example", "I|i@gone.example", "J|j@ns2.example"};
    mixed.bcc = {"K|k@only-bcc.example", "L|l@two.example", "M|m@none.example"};

    Lists dead;
    dead.to = {"A|a@dead1.example", "B|b@live1.example", "C|c@dead2.example",
               "D|d@live2.example", "E|e@dead3.example"};
    dead.cc = {"F|f@dead1.example"};

    // Rows of each domain in every list, out of bucket order.
    Lists interleaved;
    interleaved.to = {"A|a@h1.example", "B|b@h2.example", "C|c@h1.example"};
    interleaved.cc = {"D|d@h3.example", "E|e@h2.example"};
    interleaved.bcc = {"F|f@h1.example"};

    const SessionsCase cases[] = {
        {"every kind of outcome, domains in every list",
         mixed,
         Params(99),
         [](Net& n, Recorder&) {
             n.dns["gone.example @" + kNs1] = {NotFound()};
             n.dns["none.example @" + kNs1] = {NotFound()};
             n.dns["fall.example @" + kNs1] = {Answer{}};
             n.dns["two.example @" + kNs1] = {{.mx = {"mx1.two.", "mx2.two."}}};
             n.refusing = {"mx1.two."};
             n.rejects = {"e@rej.example"};
             n.dns["ns2.example @" + kNs1] = {Silent()};
             n.dns["slow.example @" + kNs1] = {Silent()};
             n.dns["slow.example @" + kNs2] = {Silent(), Answer{.mx = {"mx.slow."}}};
         },
         TSendOutcome::Completed,
         {134, 130, 5, 10, 10, 3},
         {"Eve\n|e@two.example", "C|c@gone.example", "I|i@gone.example", "E|e@rej.example",
          "M|m@none.example"},
         {}},
        {"name servers silent for some domains, nobody asked",
         dead,
         Params(99, 1, false),
         [](Net& n, Recorder&) {
             for (const char* d : {"dead1.example", "dead2.example", "dead3.example"}) {
                 n.dns[std::string(d) + " @" + kNs1] = {Silent()};
                 n.dns[std::string(d) + " @" + kNs2] = {Silent()};
             }
         },
         TSendOutcome::Completed,
         {6, 2, 4, 5, 5, 3},
         {"A|a@dead1.example", "F|f@dead1.example", "C|c@dead2.example", "E|e@dead3.example"},
         {}},
        {"small buckets: each domain in several sessions counts once as processed",
         Lists{Numbered("a.example", 7), Numbered("b.example", 5), Numbered("c.example", 3)},
         Params(2),
         [](Net& n, Recorder&) { n.rejects = {"u2@b.example", "u3@c.example"}; },
         TSendOutcome::Completed,
         {15, 15, 2, 3, 3, 0},
         {"User 2|u2@b.example", "User 3|u3@c.example"},
         {}},
        {"a domain cut into buckets that fails counts once as processed",
         Lists{Numbered("a.example", 5), {}, Numbered("b.example", 2)},
         Params(2),
         [](Net& n, Recorder&) { n.dns["a.example @" + kNs1] = {NotFound()}; },
         TSendOutcome::Completed,
         {7, 2, 5, 2, 2, 3},
         Numbered("a.example", 5),
         {}},
        {"no name server answers, Cancel at the prompt: every row stays in its place",
         interleaved,
         Params(99, 0),
         [](Net& n, Recorder& r) {
             for (const char* d : {"h1.example", "h2.example", "h3.example"}) {
                 n.dns[std::string(d) + " @" + kNs1] = {Silent()};
                 n.dns[std::string(d) + " @" + kNs2] = {Silent()};
             }
             r.answers = {TNoContactAnswer::Cancel};
         },
         TSendOutcome::Cancelled,
         {6, 0, 0, 3, 0, 0},
         {"A|a@h1.example", "B|b@h2.example", "C|c@h1.example", "D|d@h3.example",
          "E|e@h2.example", "F|f@h1.example"},
         interleaved,
         1,
         true},
        {"Cancel while every session is in transfer: every row stays in its place",
         interleaved,
         Params(2),
         [](Net& n, Recorder&) {
             n.holdSends = true;
             n.cancelWhenInSend = 1;  // raised to the sessions under way below
         },
         TSendOutcome::Cancelled,
         {6, 0, 0, 3, 0, 0},
         {"A|a@h1.example", "B|b@h2.example", "C|c@h1.example", "D|d@h3.example",
          "E|e@h2.example", "F|f@h1.example"},
         interleaved,
         0,
         true},
    };
    for (const auto& c : cases) {
        std::optional<Outcome> one;
        for (int sessions : {1, 4, TSendJob::kMaxSessions}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(sessions));
            const Outcome o = RunWith(sessions, c.lists, c.params, [&](Net& n, Recorder& r) {
                c.script(n, r);
                // Three domains: at most three sessions can be in transfer at once.
                if (n.cancelWhenInSend > 0) n.cancelWhenInSend = std::min(sessions, 3);
            });
            EXPECT_EQ(o.outcome, c.outcome);
            const std::size_t compared = c.stopped ? 5 : 6;
            EXPECT_EQ(std::vector<std::int64_t>(o.counters.begin(), o.counters.begin() + compared),
                      std::vector<std::int64_t>(c.counters.begin(), c.counters.begin() + compared));
            EXPECT_EQ(o.unsent, c.unsent);
            EXPECT_EQ(o.left.to, c.left.to);
            EXPECT_EQ(o.left.cc, c.left.cc);
            EXPECT_EQ(o.left.bcc, c.left.bcc);
            EXPECT_EQ(o.prompts, c.prompts);
            if (!one) {
                one = o;
                continue;
            }
            EXPECT_EQ(o.details, one->details);
            if (c.stopped) continue;
            EXPECT_EQ(o.sends, one->sends);
            EXPECT_EQ(o.logByDomain, one->logByDomain);
        }
    }
}

TEST(SendSessions, SessionsRunAtTheSameTimeUpToTheSetting) {
    Lists lists{Numbered("a.example", 1), Numbered("b.example", 1), Numbered("c.example", 1)};
    for (const char* d : {"d.example", "e.example", "f.example", "g.example"})
        lists.cc.push_back(Numbered(d, 1)[0]);
    // Every Send waits until four are under way at once.
    const Outcome o = RunWith(4, lists, Params(), [](Net& n, Recorder&) { n.rendezvous = 4; });
    EXPECT_FALSE(o.rendezvousMissed) << "four sessions were in Send at the same time";
    EXPECT_EQ(o.peak, 4) << "never more than the setting";
    EXPECT_EQ(o.counters, (std::vector<std::int64_t>{7, 7, 0, 7, 7, 0}));
}

TEST(SendSessions, NoContactPromptIsAskedOnceForTheRun) {
    Lists lists;
    lists.to = {"A|a@d1.example", "B|b@d2.example", "C|c@d3.example", "D|d@live.example"};
    lists.bcc = {"E|e@d1.example"};
    auto silent = [](Net& n) {
        for (const char* d : {"d1.example", "d2.example", "d3.example"}) {
            n.dns[std::string(d) + " @" + kNs1] = {Silent(), Silent(), Answer{}};
            n.dns[std::string(d) + " @" + kNs2] = {Silent(), Silent(), Silent()};
        }
    };
    {
        SCOPED_TRACE("Cancel: the run ends, every row not sent and left in its list");
        Lists deadOnly = lists;
        deadOnly.to.pop_back();
        const Outcome o = RunWith(4, deadOnly, Params(99, 1), [&](Net& n, Recorder& r) {
            silent(n);
            r.answers = {TNoContactAnswer::Cancel};
        });
        EXPECT_EQ(o.outcome, TSendOutcome::Cancelled);
        EXPECT_EQ(o.prompts, 1);
        EXPECT_EQ(o.unsent, (Rows{"A|a@d1.example", "B|b@d2.example", "C|c@d3.example",
                                  "E|e@d1.example"}));
        for (const auto& d : o.details) EXPECT_EQ(d.substr(0, 9), "not sent|");
        EXPECT_EQ(o.left.to, (Rows{"A|a@d1.example", "B|b@d2.example", "C|c@d3.example"}));
        EXPECT_EQ(o.left.bcc, Rows{"E|e@d1.example"});
        EXPECT_TRUE(o.sends.empty());
        EXPECT_EQ(o.log.back(), Entry(lkMsg, "SEND CANCELED."));
    }
    {
        SCOPED_TRACE("Send Again: one more pass for every waiting domain, then delivery");
        const Outcome o = RunWith(4, lists, Params(99, 1), [&](Net& n, Recorder& r) {
            silent(n);
            r.answers = {TNoContactAnswer::SendAgain};
        });
        EXPECT_EQ(o.outcome, TSendOutcome::Completed);
        EXPECT_EQ(o.prompts, 1);
        EXPECT_TRUE(o.unsent.empty());
        EXPECT_EQ(o.counters, (std::vector<std::int64_t>{5, 5, 0, 4, 4, 0}));
        // A single session asks once per dead domain.
        const Outcome one = RunWith(1, lists, Params(99, 1), [&](Net& n, Recorder& r) {
            silent(n);
            r.answers = {TNoContactAnswer::SendAgain, TNoContactAnswer::SendAgain,
                         TNoContactAnswer::SendAgain};
        });
        EXPECT_EQ(one.prompts, 3);
        EXPECT_EQ(one.counters, o.counters);
        EXPECT_EQ(one.sends, o.sends);
    }
}

TEST(SendSessions, CancelStopsEverySessionAtOnce) {
    Lists lists;
    for (int d = 1; d <= 12; ++d) lists.to.push_back("U|u@d" + std::to_string(d) + ".example");
    lists.cc = {"V|v@d1.example", "W|w@d12.example"};
    // Cancel pressed (through the calling thread's pump) once three domains are delivered.
    Recorder* recorder = nullptr;
    const PumpHook old = SetPumpHook({});
    TSendJob* running = nullptr;
    int pumps = 0;
    SetPumpHook([&] {
        ++pumps;
        if (!running || !recorder) return;
        const auto delivered = std::count_if(recorder->log.begin(), recorder->log.end(),
                                             [](const Entry& e) { return e.first == lkMailSent; });
        if (delivered >= 3) running->RequestCancel();
    });
    Net net;
    net.sessionTime = 30ms;
    Recorder rec;
    recorder = &rec;
    TSendJob job;
    running = &job;
    Session single(net, job);
    job.SetRoles({&single, &single, &rec, &rec, &rec});
    job.SetSessionFactory([&net](TDeliveryEvents& events) -> std::unique_ptr<TSessionRoles> {
        return std::make_unique<Session>(net, events);
    });
    Lists l = lists;
    TSendParams p = Params();
    p.Sessions = 4;
    EXPECT_EQ(job.Run(l.to, l.cc, l.bcc, p), TSendOutcome::Cancelled);
    running = nullptr;
    SetPumpHook(old);
    EXPECT_GT(pumps, 0);
    EXPECT_EQ(net.inSend, 0) << "every session has ended when Run returns";

    // Every row is either delivered (once) or listed once as not sent, in list order.
    std::multiset<std::string> delivered;
    for (const auto& [kind, text] : rec.log)
        if (kind == lkMailSent) delivered.insert(text.substr(text.find("Delivered to: ") + 14));
    EXPECT_GE(delivered.size(), 3u);
    EXPECT_LT(delivered.size(), 14u);
    Rows expectLeftTo, expectLeftCc;
    for (const auto& row : lists.to)
        if (!delivered.count(std::string(RowAddress(row)))) expectLeftTo.push_back(row);
    for (const auto& row : lists.cc)
        if (!delivered.count(std::string(RowAddress(row)))) expectLeftCc.push_back(row);
    EXPECT_EQ(l.to, expectLeftTo);
    EXPECT_EQ(l.cc, expectLeftCc);
    Rows expectUnsent = expectLeftTo;
    expectUnsent.insert(expectUnsent.end(), expectLeftCc.begin(), expectLeftCc.end());
    EXPECT_EQ(job.UnsentList(), expectUnsent);
    for (const auto& d : job.UnsentDetails()) EXPECT_EQ(d.Class, TFailClass::NotSent);
    EXPECT_EQ(job.RecipientsProcessed(), static_cast<std::int64_t>(delivered.size()));
    EXPECT_EQ(rec.log.back(), Entry(lkMsg, "SEND CANCELED."));
    EXPECT_LT(job.DomainsProcessed(), 12);
}

TEST(SendSessions, WaitingDomainsAreLookedUpAheadOnce) {
    Lists lists;
    for (int d = 1; d <= 12; ++d) lists.to.push_back("U|u@d" + std::to_string(d) + ".example");
    lists.bcc = {"V|v@d10.example"};
    auto script = [](Net& n, Recorder&) {
        n.sessionTime = 25ms;  // each session outlasts the lookups ahead
        // The lookup ahead finds no name server: the session asks again, then name server 2.
        n.dns["d7.example @" + kNs1] = {Silent()};
        n.dns["d7.example @" + kNs2] = {Answer{.mx = {"mx.d7."}}};
        n.dns["d9.example @" + kNs1] = {NotFound()};
        n.dns["d10.example @" + kNs1] = {Answer{}};  // host fallback
        // d5's lookup ahead ends without an answer while its session waits for it: it stands
        // for the first query, and name server 2 is asked next.
        n.aheadHeld = "d5.example";
        n.dns["d5.example @" + kNs1] = {Silent()};
        n.dns["d5.example @" + kNs2] = {Answer{.mx = {"mx.d5."}}};
    };
    const Outcome one = RunWith(1, lists, Params(), script);
    Outcome four = RunWith(4, lists, Params(), script);
    EXPECT_EQ(one.ahead, 0) << "a single session looks nothing up ahead";
    EXPECT_EQ(one.counters, (std::vector<std::int64_t>{13, 12, 1, 12, 12, 1}));
    // d5..d12 waited for a session: each was asked once, ahead, and the answers taken.
    EXPECT_EQ(four.ahead, 8);
    EXPECT_EQ(four.adopted, 7) << "all but d7, whose name server had not answered earlier";
    EXPECT_EQ(four.live, 4 + 2 + 1) << "d1..d4, d7 at both name servers, d5 at name server 2";
    for (int d = 1; d <= 12; ++d)
        EXPECT_EQ(four.queries["d" + std::to_string(d) + ".example @" + kNs1], d == 7 ? 2 : 1)
            << "d" << d;
    EXPECT_EQ(four.queries["d5.example @" + kNs2], 1);
    EXPECT_EQ(four.counters, one.counters);
    EXPECT_EQ(four.unsent, one.unsent);
    EXPECT_EQ(four.details, one.details);
    EXPECT_EQ(four.sends, one.sends);
    EXPECT_EQ(four.logByDomain, one.logByDomain);
}

TEST(SendSessions, CancelEndsTheLookupsAhead) {
    Lists lists;
    for (int d = 1; d <= 8; ++d) lists.to.push_back("U|u@d" + std::to_string(d) + ".example");
    Net net;
    net.aheadBlocks = true;  // lookups ahead answer only a cancel
    Recorder rec;
    TSendJob job;
    const PumpHook old = SetPumpHook({});
    TSendJob* running = &job;
    // Cancel pressed 50 ms after d3 and d4 began: time enough for a query of their own.
    std::optional<std::chrono::steady_clock::time_point> began;
    SetPumpHook([&] {
        const auto turns = std::count_if(rec.log.begin(), rec.log.end(), [](const Entry& e) {
            return e.first == lkMXResolve && (e.second == "d3.example" || e.second == "d4.example");
        });
        if (turns == 2 && !began) began = std::chrono::steady_clock::now();
        if (running && began && std::chrono::steady_clock::now() - *began > 50ms)
            running->RequestCancel();
    });
    Session single(net, job);
    job.SetRoles({&single, &single, &rec, &rec, &rec});
    job.SetSessionFactory([&net](TDeliveryEvents& events) -> std::unique_ptr<TSessionRoles> {
        return std::make_unique<Session>(net, events);
    });
    job.SetLookaheadFactory([&net] { return std::make_unique<Ahead>(net); });
    Lists l = lists;
    TSendParams p = Params();
    p.Sessions = 2;
    EXPECT_EQ(job.Run(l.to, l.cc, l.bcc, p), TSendOutcome::Cancelled);
    running = nullptr;
    SetPumpHook(old);
    EXPECT_FALSE(net.aheadTimedOut) << "every lookup ahead saw the cancel";
    EXPECT_GE(net.aheadCancelled, 1);
    // d3 and d4 waited for their answers ahead instead of asking for themselves.
    EXPECT_EQ(net.live, 2);
    EXPECT_EQ(job.RecipientsProcessed(), 2);
    EXPECT_EQ(l.to, Rows(lists.to.begin() + 2, lists.to.end()));
    EXPECT_EQ(job.UnsentList(), l.to);
    for (const auto& d : job.UnsentDetails()) EXPECT_EQ(d.Class, TFailClass::NotSent);
}

// A run that throws part way (here the third session cannot be made, as when the process is
// at its thread limit) keeps what it knows: the rows already delivered leave their lists, so a
// second press of Send does not deliver them again; the others go back and are listed.
TEST(SendSessions, AThrowPartWayNeverPutsDeliveredRowsBack) {
    Lists lists;
    for (int d = 1; d <= 5; ++d) lists.to.push_back("U|u@d" + std::to_string(d) + ".example");
    lists.cc = {"V|v@d1.example", "W|w@d5.example"};
    Net net;
    Recorder rec;
    TSendJob job;
    Session single(net, job);
    job.SetRoles({&single, &single, &rec, &rec, &rec});
    int made = 0;
    job.SetSessionFactory([&](TDeliveryEvents& events) -> std::unique_ptr<TSessionRoles> {
        if (++made == 3) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        return std::make_unique<Session>(net, events);
    });
    Lists l = lists;
    TSendParams p = Params();
    p.Sessions = 2;
    EXPECT_THROW(job.Run(l.to, l.cc, l.bcc, p), std::system_error);
    EXPECT_EQ(net.inSend, 0) << "every session has ended when Run leaves";

    std::multiset<std::string> delivered;
    for (const auto& [kind, text] : rec.log)
        if (kind == lkMailSent) delivered.insert(text.substr(text.find("Delivered to: ") + 14));
    // A session had ended (delivered) before the third was to start; the other one may have
    // been stopped on the way.
    EXPECT_FALSE(delivered.empty());
    Rows expectTo, expectCc;
    for (const auto& row : lists.to)
        if (!delivered.count(std::string(RowAddress(row)))) expectTo.push_back(row);
    for (const auto& row : lists.cc)
        if (!delivered.count(std::string(RowAddress(row)))) expectCc.push_back(row);
    EXPECT_EQ(l.to, expectTo);
    EXPECT_EQ(l.cc, expectCc);
    Rows expectUnsent = expectTo;
    expectUnsent.insert(expectUnsent.end(), expectCc.begin(), expectCc.end());
    EXPECT_EQ(job.UnsentList(), expectUnsent);
    for (const auto& d : job.UnsentDetails()) EXPECT_EQ(d.Class, TFailClass::NotSent);
    EXPECT_EQ(job.RecipientsProcessed(), static_cast<std::int64_t>(delivered.size()));
}

// A lookup ahead that ignores both Cancel and the stop token: it answers only when released.
// Its state is shared, so the thread it runs on may outlive the run and the test's locals.
class Stubborn : public TLookaheadResolver {
  public:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        int entered = 0, returned = 0;
    };
    explicit Stubborn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    TMXAnswer LookUp(const std::string&, const std::string&) override {
        std::unique_lock<std::mutex> g(gate_->lock);
        ++gate_->entered;
        gate_->changed.notify_all();
        gate_->changed.wait_for(g, 10s, [this] { return gate_->released; });
        ++gate_->returned;
        return {};
    }
    void Cancel() override {}

  private:
    std::shared_ptr<Gate> gate_;
};

// RequestCancel from another thread (the window's, while the run is on a worker thread) stops
// the run; a lookup ahead that ignores the stop is left to finish on its own instead of
// holding the run's end.
TEST(SendSessions, CancelFromAnotherThreadDoesNotWaitForLookupsThatIgnoreIt) {
    Lists lists;
    for (int d = 1; d <= 8; ++d) lists.to.push_back("U|u@d" + std::to_string(d) + ".example");
    auto gate = std::make_shared<Stubborn::Gate>();
    Net net;
    net.sessionTime = 20ms;
    Recorder rec;
    TSendJob job;
    Session single(net, job);
    job.SetRoles({&single, &single, &rec, &rec, &rec});
    job.SetSessionFactory([&net](TDeliveryEvents& events) -> std::unique_ptr<TSessionRoles> {
        return std::make_unique<Session>(net, events);
    });
    job.SetLookaheadFactory([gate] { return std::make_unique<Stubborn>(gate); });
    std::thread window([&] {
        {
            std::unique_lock<std::mutex> g(gate->lock);
            gate->changed.wait_for(g, 10s, [&] { return gate->entered > 0; });
        }
        job.RequestCancel();
    });
    Lists l = lists;
    TSendParams p = Params();
    p.Sessions = 2;
    EXPECT_EQ(job.Run(l.to, l.cc, l.bcc, p), TSendOutcome::Cancelled);
    window.join();
    int returned = 0;
    {
        std::lock_guard<std::mutex> g(gate->lock);
        returned = gate->returned;
        gate->released = true;
        gate->changed.notify_all();
    }
    EXPECT_EQ(returned, 0) << "the run waited for a lookup ahead that ignores the stop";
    EXPECT_TRUE(job.CancelRequested());
    EXPECT_EQ(net.inSend, 0) << "every session has ended when Run returns";
    EXPECT_FALSE(rec.otherThread);
    // Nothing was delivered twice or lost: each row is delivered or listed as not sent.
    std::multiset<std::string> delivered;
    for (const auto& [kind, text] : rec.log)
        if (kind == lkMailSent) delivered.insert(text.substr(text.find("Delivered to: ") + 14));
    EXPECT_EQ(delivered.size() + job.UnsentList().size(), lists.to.size());
    EXPECT_EQ(job.UnsentList(), l.to);
    for (const auto& d : job.UnsentDetails()) EXPECT_EQ(d.Class, TFailClass::NotSent);
}

// Port 25 blocked on the way out: once the exchangers of three domains could not be reached
// and nothing connected, no further exchanger is contacted and the rows left are deferred as
// "port 25 blocked", with one notice in the log. At 1 session exactly three domains are tried;
// at 4 at most the sessions under way when the third failed (4 + 2 domains).
TEST(SendSessions, BlockedPort25StopsContactingExchangers) {
    Rows ten;
    for (int i = 1; i <= 10; ++i) ten.push_back("U|u@d" + std::to_string(i) + ".example");
    auto allUnreachable = [](Net& n, Recorder&) {
        for (int i = 1; i <= 10; ++i)
            n.unreachable.insert("mx1.d" + std::to_string(i) + ".example.");
        // d1 has two exchangers: both are tried, and it counts once.
        n.dns["d1.example @" + kNs1] = {{.mx = {"mx1.d1.example.", "mx2.d1.example."}}};
        n.unreachable.insert("mx2.d1.example.");
        // d2 is not found: a failed lookup is no failed connection.
        n.dns["d2.example @" + kNs1] = {NotFound()};
    };
    // d1's first exchanger takes the message; at 4 sessions the others fail only after that.
    auto oneConnects = [&](Net& n, Recorder& r) {
        allUnreachable(n, r);
        n.unreachable.erase("mx1.d1.example.");
        n.holdUnreachable = true;
    };
    struct Case {
        const char* name;
        std::function<void(Net&, Recorder&)> script;
        bool relay;
        bool blocked;
        std::size_t sends;  // exchangers contacted (at 1 session when blocked)
        std::size_t unsent;
    };
    const Case cases[] = {
        {"every exchanger unreachable", allUnreachable, false, true, 4, 10},
        {"one exchanger connected: the port is open", oneConnects, false, false, 9, 9},
        {"through a relay the port is not watched", allUnreachable, true, false, 10, 10},
    };
    const std::string notice = TSendJob::kPortBlockedNotice;
    for (const auto& c : cases) {
        for (int sessions : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(sessions));
            TSendParams params = Params();
            params.Relay = c.relay;
            const Outcome o = RunWith(sessions, Lists{ten, {}, {}}, params, c.script);
            std::set<std::string> contacted;  // domains whose exchangers were contacted
            for (const auto& line : o.sends)
                contacted.insert(line.substr(4, line.find(". <-") - 4));
            int notices = 0, lookups = 0;
            for (const auto& [kind, text] : o.log) {
                if (text.ends_with(notice)) ++notices;
                if (kind == lkMXResolve) ++lookups;
            }
            EXPECT_EQ(notices, c.blocked ? 1 : 0);
            if (c.relay)
                EXPECT_EQ(lookups, 0);
            else if (sessions == 1 || !c.blocked)
                EXPECT_EQ(lookups, static_cast<int>(contacted.size()) + 1)
                    << "the looked up domains: those contacted and d2";
            else
                EXPECT_GE(lookups, static_cast<int>(contacted.size()) + 1);
            EXPECT_FALSE(contacted.count("d2.example"));
            ASSERT_EQ(o.unsent.size(), o.details.size());
            int blockedRows = 0;
            for (std::size_t i = 0; i < o.unsent.size(); ++i) {
                const std::string domain = o.unsent[i].substr(o.unsent[i].find('@') + 1);
                const bool wasBlocked = o.details[i] == "deferred|port 25 blocked";
                blockedRows += wasBlocked ? 1 : 0;
                if (domain == "d2.example") continue;
                // A contacted domain keeps its own reason; every other one was never tried.
                EXPECT_EQ(wasBlocked, !contacted.count(domain)) << o.unsent[i];
                if (!wasBlocked)
                    EXPECT_EQ(o.details[i], "deferred|Connection timed out (at connect)");
            }
            if (!c.blocked) {
                EXPECT_EQ(blockedRows, 0);
                EXPECT_EQ(o.sends.size(), c.sends) << "every exchanger was tried";
                EXPECT_EQ(o.unsent.size(), c.unsent);
                continue;
            }
            EXPECT_EQ(o.unsent.size(), c.unsent);
            if (sessions == 1) {
                EXPECT_EQ(o.sends.size(), c.sends);
                EXPECT_EQ(contacted,
                          (std::set<std::string>{"d1.example", "d3.example", "d4.example"}));
            } else {
                EXPECT_LE(contacted.size(), 6u);
            }
            EXPECT_GE(blockedRows, 10 - 1 - static_cast<int>(contacted.size()));
            EXPECT_EQ(o.counters[0], 10);
            EXPECT_EQ(o.counters[2], 10) << "every row counted as an error";
        }
    }
}

}  // namespace
}  // namespace zp
