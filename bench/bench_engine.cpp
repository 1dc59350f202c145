// A bulk send through TSendJob with roles that answer at once: what the engine
// itself costs per recipient (grouping, bucketing, counters, log texts).
//
// N recipients over N/10 domains whose sizes follow 1/k (Zipf-like), domain
// names in mixed letter case, spread over To (60 %), Cc (25 %) and Bcc (15 %)
// in shuffled order; bucket size 99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "send/sendjob.h"

namespace {

using zp::TSendJob;

struct Lists {
    TSendJob::TRows to, cc, bcc;
};

Lists MakeLists(int rows, bool shuffled) {
    const int domains = std::max(1, rows / 10);
    double harmonic = 0;
    for (int k = 1; k <= domains; ++k) harmonic += 1.0 / k;
    std::vector<int> owner;  // domain of each row
    owner.reserve(rows);
    for (int k = 1; k <= domains; ++k) {
        const int size = std::max(1, static_cast<int>(rows / (k * harmonic)));
        for (int i = 0; i < size && static_cast<int>(owner.size()) < rows; ++i) owner.push_back(k);
    }
    while (static_cast<int>(owner.size()) < rows) owner.push_back(1);
    std::mt19937 rng(20261215);
    if (shuffled) std::shuffle(owner.begin(), owner.end(), rng);
    Lists lists;
    std::uniform_int_distribution<int> pick(0, 99);
    for (int i = 0; i < rows; ++i) {
        const int k = owner[i];
        std::string domain = "mail" + std::to_string(k) + (i % 3 ? ".example.org" : ".Example.ORG");
        std::string row =
            "Recipient " + std::to_string(i) + "|user" + std::to_string(i) + "@" + domain;
        const int p = pick(rng);
        (p < 60 ? lists.to : p < 85 ? lists.cc : lists.bcc).push_back(std::move(row));
    }
    return lists;
}

class InstantResolver : public zp::TResolverRole {
  public:
    bool ResolveMX(const std::string& domain, const std::string&) override {
        mx_.assign(1, "mx." + domain + ".");
        return true;
    }
    bool NoContact() override { return false; }
    bool HostFallback() override { return false; }
    std::string FallbackAddress() override { return {}; }
    std::vector<std::string> MXList() override { return mx_; }

  private:
    std::vector<std::string> mx_;
};

class InstantDeliverer : public zp::TDelivererRole {
  public:
    TSendJob* job = nullptr;
    std::size_t recipients = 0;
    std::size_t sends = 0;  // SMTP sessions, one per bucket
    void SetServer(const std::string&) override {}
    void SetEnvelopeRecipients(const std::vector<std::string>& addresses) override {
        recipients = addresses.size();
    }
    void Send() override {
        ++sends;
        job->HandleSending();
        job->HandleMailSent();
    }
    void Cancel() override {}
};

class CountingLog : public zp::TLogSink {
  public:
    std::size_t bytes = 0;
    void AddLogEntry(zp::TLogKind, const std::string& text) override { bytes += text.size(); }
};

class NullView : public zp::TSendView {
  public:
    std::int64_t last = 0;
    void ShowCounter(zp::TSendCounter, std::int64_t value) override { last = value; }
    void SetMode(const std::string&) override {}
    void SetDomain(const std::string&) override {}
    void SetRecipient(const std::string&) override {}
    void ClearProgress() override {}
    void ProcessMessages() override {}
};

void BM_EngineRun(benchmark::State& state) {
    const Lists source = MakeLists(static_cast<int>(state.range(0)), state.range(1) != 0);
    InstantResolver resolver;
    InstantDeliverer deliverer;
    CountingLog log;
    NullView view;
    TSendJob job({&resolver, &deliverer, &log, &view, nullptr});
    deliverer.job = &job;
    zp::TSendParams params{99, 1, true, "192.0.2.1", "192.0.2.2"};
    for (auto _ : state) {
        state.PauseTiming();
        Lists lists = source;
        deliverer.sends = 0;
        state.ResumeTiming();
        const auto outcome = job.Run(lists.to, lists.cc, lists.bcc, params);
        benchmark::DoNotOptimize(outcome);
        if (job.RecipientsProcessed() != state.range(0) || !lists.to.empty())
            state.SkipWithError("not every recipient was delivered");
    }
    state.counters["domains"] = static_cast<double>(job.DomainsTotal());
    state.counters["sessions"] = static_cast<double>(deliverer.sends);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    benchmark::DoNotOptimize(log.bytes);
}
// A session of a run with several at once: its own instant resolver and deliverer.
class InstantSession : public zp::TSessionRoles, public zp::TDelivererRole {
  public:
    explicit InstantSession(zp::TDeliveryEvents& events) : events_(events) {}
    zp::TResolverRole& Resolver() override { return resolver_; }
    zp::TDelivererRole& Deliverer() override { return *this; }
    void SetServer(const std::string&) override {}
    void SetEnvelopeRecipients(const std::vector<std::string>&) override {}
    void Send() override {
        events_.HandleSending();
        events_.HandleMailSent();
    }
    void Cancel() override {}

  private:
    zp::TDeliveryEvents& events_;
    InstantResolver resolver_;
};

// The same run with that many sessions at once: what handing domains to threads and taking
// their events back costs when the network costs nothing.
void BM_EngineSessions(benchmark::State& state) {
    const Lists source = MakeLists(static_cast<int>(state.range(0)), true);
    InstantResolver resolver;
    InstantDeliverer deliverer;
    CountingLog log;
    NullView view;
    TSendJob job({&resolver, &deliverer, &log, &view, nullptr});
    deliverer.job = &job;
    job.SetSessionFactory([](zp::TDeliveryEvents& events) -> std::unique_ptr<zp::TSessionRoles> {
        return std::make_unique<InstantSession>(events);
    });
    zp::TSendParams params{99, 1, true, "192.0.2.1", "192.0.2.2"};
    params.Sessions = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        Lists lists = source;
        state.ResumeTiming();
        const auto outcome = job.Run(lists.to, lists.cc, lists.bcc, params);
        benchmark::DoNotOptimize(outcome);
        if (job.RecipientsProcessed() != state.range(0) || !lists.to.empty())
            state.SkipWithError("not every recipient was delivered");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EngineSessions)
    ->ArgsProduct({{10000}, {1, 8}})
    ->ArgNames({"rows", "sessions"})
    ->Unit(benchmark::kMillisecond);

// Second argument 1: rows in shuffled order (the realistic case); 0: the rows of
// each domain adjacent, which shows the cost without scattered memory access.
BENCHMARK(BM_EngineRun)
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->ArgNames({"rows", "shuffled"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
