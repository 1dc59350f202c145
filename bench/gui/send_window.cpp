// "Send Message" through the real window (offscreen) against the same send without a window:
//   - the longest time the event loop waits between two turns while a message with a 50 MB
//     attachment goes to a local SMTP sink, and while one message goes to 200 domains;
//   - the same while a message goes to a domain with no MX records whose address look-up never
//     answers (the send gives up on it after kNeverAnswersMs);
//   - the wall time of the 200-domain send through the window and through the send command
//     alone (what `zelvapost-cli send` runs), in the same process and on the same peers.
// The name server is a loopback responder that gives every bench domain the sink as its
// exchanger. Prints the median of ZP_BENCH_RUNS runs (default 5) as Markdown table rows, and on
// standard error the same in processor time of the main thread, which a busy machine inflates
// less. ZP_BENCH_PART=big, =never or =domains runs one part alone, for a profiler.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <QEventLoop>
#include <chrono>
#include <random>
#include <thread>
#include <time.h>

#include "addresses/AddressBookForm.h"
#include "common/AppContext.h"
#include "core/net/hostlookup.h"
#include "core/settings/RegUnit.h"
#include "core/util/pump.h"
#include "data_home.h"
#include "dns_responder.h"
#include "send/ComposerPage.h"
#include "send/InstallSendTab.h"
#include "send/SendTab.h"
#include "shell/ZelvaPostmain.h"
#include "smtp_sink.h"

using namespace zp;
using namespace zp::gui;

namespace {

constexpr int kDomains = 200;
// "Sessions at once" of both sends: the stored default, what the window and
// `zelvapost-cli send` use unless told otherwise.
const int kSessions = zp::TSettingsValues{}.SendSessions;

bool DottedOnly(const std::string& name, std::string& address) {
    if (!IsDottedAddress(name)) return false;
    address = name;
    return true;
}

// The domain whose MX query is answered with no records and whose address look-up gets no
// answer: the look-up holds its caller this long, then fails.
constexpr const char* kNeverAnswers = "never.test";
constexpr int kNeverAnswersMs = 3000;
bool NeverAnswers(const std::string& name, std::string& address) {
    if (name == kNeverAnswers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kNeverAnswersMs));
        return false;
    }
    return DottedOnly(name, address);
}

void ToSink(TSendCommand& cmd, std::uint16_t port) {
    cmd.Smtp().ServiceName = "zp-bench-sink";  // not in /etc/services: DefaultPort applies
    cmd.Smtp().DefaultPort = port;
    cmd.Smtp().SetTimeOut(60);
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The longest gap between two turns of the event loop while it runs; beside it, the most
// processor time this thread used between two turns, which a busy machine does not inflate
// (reported on standard error).
class StallProbe {
  public:
    StallProbe() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            max_ = std::max(max_, clock_.restart());
            const double cpu = ThreadCpuMs();
            maxCpu_ = std::max(maxCpu_, cpu - lastCpu_);
            lastCpu_ = cpu;
        });
        clock_.start();
        lastCpu_ = ThreadCpuMs();
        timer_.start();
    }
    qint64 MaxMs() const { return max_; }
    double MaxCpuMs() const { return maxCpu_; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 max_ = 0;
    double lastCpu_ = 0, maxCpu_ = 0;
};

struct Window {
    std::unique_ptr<TAppContext> context = std::make_unique<TAppContext>();
    std::unique_ptr<TZelvaPostForm> form;
    TComposerPage* page = nullptr;
    TSendTab* tab = nullptr;

    Window(std::uint16_t dnsPort, std::uint16_t smtpPort) {
        context->ini.SetName("Bench");
        context->ini.SetEmail("bench@zelva.test");
        context->ini.SetDNSNameServer("127.0.0.1");
        context->ini.SetDNSNameServer2("127.0.0.1");
        context->ini.SetDNSServerPort(dnsPort);
        context->ini.SetNotify(false);
        context->ini.SetDNSWarn(false);
        context->ini.SetSendSessions(kSessions);
        context->reload();
        form = std::make_unique<TZelvaPostForm>();
        page = installSendTab(*form, *context);
        tab = installSendRun(*form, *context, *page);
        tab->controller().HostLookup = DottedOnly;
        tab->controller().OnPrepareCommand = [smtpPort](TSendCommand& c) { ToSink(c, smtpPort); };
        form->show();
        // A window that has settled, as when someone presses Send: the spelling dictionaries
        // (read on a thread after the window shows) are in and the body is underlined.
        page->spellChecker();
        QApplication::processEvents();
    }
    void Compose(const std::vector<std::string>& to, const std::string& attachment) {
        page->addressBook().data().To().Assign(to);
        page->addressBook().listsChanged();
        page->SetSubject("Bench");
        page->body()->setPlainText("A message for the benchmark.");
        if (!attachment.empty()) page->AddAttachment(QString::fromStdString(attachment));
        QApplication::processEvents();  // the composer shows what was entered
    }
    // Presses "Send Message" and runs the event loop until the send's end has been applied.
    void Send() {
        tab->SendButtonClick();
        QEventLoop loop;
        QTimer ended;
        QObject::connect(&ended, &QTimer::timeout, [&] {
            if (!tab->controller().Running()) loop.quit();
        });
        ended.start(1);
        loop.exec();
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> DomainRows() {
    std::vector<std::string> rows;
    for (int i = 1; i <= kDomains; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "r@b%03d.test", i);
        rows.push_back(std::string(name) + "|" + name);
    }
    return rows;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int fromEnv = qEnvironmentVariableIntValue("ZP_BENCH_RUNS");
    const int runs = fromEnv > 0 ? fromEnv : 5;
    test::DataHome home;
    test::DnsResponder dns([](const test::DnsQuery& q) -> std::optional<std::string> {
        if (q.name == kNeverAnswers) return test::DnsReply(q).Build();  // no MX records
        if (q.name.size() > 5 && q.name.compare(q.name.size() - 5, 5, ".test") == 0)
            return test::DnsReply(q).MX(10, "127.0.0.1").Build();
        return test::DnsReply(q).RCode(3).Build();
    });
    test::SmtpSink sink;

    const std::string big = (home.Data().parent_path() / "attachment-50M.bin").string();
    {
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 random(1);
        std::vector<std::uint64_t> block(1 << 16);
        for (int i = 0; i < 100; ++i) {  // 100 blocks of 512 KiB
            for (auto& w : block) w = random();
            out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
        }
    }

    std::vector<double> stallBig, stallMany, stallNever, windowMs, commandMs, cpuBig, cpuMany,
        cpuNever, windowCpu,
        commandCpu;
    std::size_t delivered = 0;
    // ZP_BENCH_PART=big, =never or =domains runs that part alone (for a profiler); no table then.
    const QByteArray part = qgetenv("ZP_BENCH_PART");
    for (int r = 0; r < runs; ++r) {
        if (part.isEmpty() || part == "big") {
            Window w(dns.Port(), sink.Port());
            w.Compose({"Bob|bob@alpha.test"}, big);
            StallProbe probe;
            w.Send();
            stallBig.push_back(double(probe.MaxMs()));
            cpuBig.push_back(probe.MaxCpuMs());
        }
        if (part.isEmpty() || part == "never") {
            Window w(dns.Port(), sink.Port());
            w.tab->controller().HostLookup = NeverAnswers;
            w.Compose({std::string("Nora|nora@") + kNeverAnswers}, "");
            StallProbe probe;
            w.Send();
            stallNever.push_back(double(probe.MaxMs()));
            cpuNever.push_back(probe.MaxCpuMs());
        }
        if (part == "never") continue;
        if (part == "big") continue;
        {
            Window w(dns.Port(), sink.Port());
            w.Compose(DomainRows(), "");
            StallProbe probe;
            QElapsedTimer clock;
            clock.start();
            const double cpu0 = ThreadCpuMs();
            w.Send();
            windowCpu.push_back(ThreadCpuMs() - cpu0);
            windowMs.push_back(double(clock.elapsed()));
            stallMany.push_back(double(probe.MaxMs()));
            cpuMany.push_back(probe.MaxCpuMs());
        }
        {
            TSendCommand cmd;
            cmd.HostLookup = DottedOnly;
            ToSink(cmd, sink.Port());
            TSendRequest request;
            request.FromName = "Bench";
            request.FromAddress = "bench@zelva.test";
            request.Subject = "Bench";
            request.Body = "A message for the benchmark.";
            TSendSettings settings;
            settings.NameServer1 = settings.NameServer2 = "127.0.0.1";
            settings.DnsPort = dns.Port();
            settings.DnsWarn = false;
            settings.Sessions = kSessions;
            TSendJob::TRows to = DomainRows(), cc, bcc;
            QElapsedTimer clock;
            clock.start();
            const double cpu0 = ThreadCpuMs();
            // As `zelvapost-cli send`: no pump hook.
            cmd.Execute(request, settings, to, cc, bcc);
            commandCpu.push_back(ThreadCpuMs() - cpu0);
            commandMs.push_back(double(clock.elapsed()));
        }
    }
    if (!part.isEmpty()) return 0;
    delivered = sink.Messages().size();
    const std::size_t expected = std::size_t(runs) * (1 + 2 * kDomains);
    if (delivered != expected) {
        std::fprintf(stderr, "the sink took %zu messages, expected %zu\n", delivered, expected);
        return 1;
    }
    const double ratio = Median(windowMs) / Median(commandMs);
    std::fprintf(stderr,
                 "bench_send_window: main-thread processor time (ms, medians): longest between "
                 "two loop turns: 50 MB %.1f, %d domains %.1f, look-up that never answers %.1f; "
                 "the %d-domain send: window %.1f, command %.1f\n",
                 Median(cpuBig), kDomains, Median(cpuMany), Median(cpuNever), kDomains, Median(windowCpu),
                 Median(commandCpu));
    std::printf("| longest event-loop stall while sending a 50 MB attachment (ms, median of %d) "
                "| %.0f | - | - | - | < 50 |\n",
                runs, Median(stallBig));
    std::printf("| longest event-loop stall while sending to %d domains (ms, median of %d) "
                "| %.0f | - | - | - | < 50 |\n",
                kDomains, runs, Median(stallMany));
    std::printf("| longest event-loop stall while a domain's address look-up never answers "
                "(ms, median of %d) | %.0f | - | - | - | < 50 |\n",
                runs, Median(stallNever));
    std::printf("| send to %d domains through the window vs. the send command alone (ms, median "
                "of %d) | %.0f | send command | %.0f | %.2f | < 1.10 |\n",
                kDomains, runs, Median(windowMs), Median(commandMs), ratio);
    return 0;
}
