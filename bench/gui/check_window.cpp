// The CHECK tab and its windows, offscreen, in Release. One measurement per call:
//   headers SERVER USER PASSWORD COUNT
//       "Get Headers" through the tab against a POP3 server until every one of COUNT rows shows
//       (the list painted once more at the end): prints "headers_ms" and the longest time the
//       event loop waited between two turns meanwhile, "headers_stall_ms";
//   saved COUNT
//       the "Saved Messages" window opened on a folder of COUNT stored messages, as the tab's
//       "Saved Messages" command opens it on the current account, until painted:
//       "saved_ms" (median of ZP_BENCH_RUNS runs, default 5);
//   viewer MB
//       "Zelva View" opened on a stored message of MB megabytes (a text body and one
//       attachment) until painted: "viewer_ms" (median of ZP_BENCH_RUNS runs).
// The store is filled before the clock starts.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "check/CheckTab.h"
#include "check/SavedListForm.h"
#include "core/util/pump.h"
#include "data_home.h"
#include "shell/ZelvaPostmain.h"

using namespace zp;
using namespace zp::gui;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class StallProbe {
  public:
    StallProbe() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 gap = clock_.restart();
            const double cpu = CpuMs();
            max_ = std::max(max_, gap);
            maxCpu_ = std::max(maxCpu_, cpu - lastCpu_);
            lastCpu_ = cpu;
            if (report && gap >= 50) report(gap);
        });
        clock_.start();
        lastCpu_ = CpuMs();
        timer_.start();
    }
    qint64 MaxMs() const { return max_; }
    // The most processor time this thread used between two turns: the stall without the time
    // the machine's other work held the processor.
    double MaxCpuMs() const { return maxCpu_; }
    static double CpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    std::function<void(qint64)> report;  // told of each gap of 50 ms or more

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 max_ = 0;
    double maxCpu_ = 0, lastCpu_ = 0;
};

struct QuietPrompts : TUserPrompts {
    void Error(const std::string& text) override { std::fprintf(stderr, "error: %s\n", text.c_str()); }
    void Information(const std::string& text) override {
        std::fprintf(stderr, "information: %s\n", text.c_str());
    }
    bool Ask(const std::string&) override { return true; }
};

int Headers(const char* server, const char* user, const char* password, int count) {
    test::DataHome home;
    TMessageStore store(home.Data() / "Messages");
    TmsRemotePOP pop;
    TPopAccounts accounts;
    QuietPrompts prompts;
    TPopAccountInput in{"Bench", server, user, password, password, TPopSecurity::None};
    accounts.AddNew(in, store.Base(), prompts);
    TZelvaPostForm form;
    TCheckTab::TWindows w;
    w.popAccounts = [] { return false; };
    w.savedMessages = [](bool) {};
    auto* tab = new TCheckTab(form, pop, accounts, store, w);
    form.tabs()->setCurrentIndex(1);
    form.resize(800, 600);
    form.show();
    QApplication::processEvents();

    StallProbe probe;
    QElapsedTimer clock;
    clock.start();
    if (qEnvironmentVariableIsSet("ZP_BENCH_DEBUG"))
        probe.report = [&](qint64 gap) {
            std::fprintf(stderr, "stall of %lld ms ending at %lld ms, %zu rows\n", gap,
                         clock.elapsed(), tab->controller().Rows().size());
        };
    // The listing runs on its own thread; the window's loop applies its events until its end.
    tab->controller().GetHeaders();
    while (tab->controller().Running())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QApplication::processEvents();
    tab->list()->viewport()->repaint();
    const double ms = double(clock.elapsed());
    const int rows = tab->list()->model()->rowCount();
    if (rows != count) {
        std::fprintf(stderr, "the list shows %d rows, expected %d\n", rows, count);
        return 1;
    }
    // The session ends on the controller's thread; its end comes as an event.
    bool ended = false;
    tab->controller().EndSession([&ended] { ended = true; });
    while (!ended) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("headers_ms %.0f\nheaders_stall_ms %lld\nheaders_stall_cpu_ms %.0f\n", ms,
                probe.MaxMs(), probe.MaxCpuMs());
    return 0;
}

TmsRemoteInfoItem Item(int i, std::size_t size) {
    TmsRemoteInfoItem item;
    item.UIDL = "u" + std::to_string(i);
    item.Size = static_cast<std::int32_t>(size);
    item.Headers = {"Subject: message " + std::to_string(i) + " about the quarterly figures",
                    "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                        "@example.test>",
                    "Date: Tue, 15 Dec 2026 12:" + std::to_string(10 + i % 50) + ":00 +0000"};
    return item;
}

int Saved(int count, int runs) {
    test::DataHome home;
    TMessageStore store(home.Data() / "Messages");
    for (int i = 0; i < count; ++i) {
        TmsRemoteInfoItem item = Item(i, 600);
        std::string text;
        for (const auto& h : item.Headers) text += h + "\r\n";
        text += "To: me@zelva.test\r\n\r\nA short stored message for the benchmark.\r\n";
        store.SaveRetrievedMessage("Bench", item, text);
    }
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer clock;
        clock.start();
        TSavedListForm form(store, "Bench", QFont(), nullptr);
        const auto found = form.folders()->findItems("Bench", Qt::MatchExactly);
        if (found.isEmpty()) {
            std::fprintf(stderr, "no folder \"Bench\"\n");
            return 1;
        }
        form.folders()->setCurrentItem(found.first());
        form.open();  // the tab's "Saved Messages" opens the current account's folder at once
        form.show();
        QApplication::processEvents();
        form.repaint();
        ms.push_back(double(clock.elapsed()));
        if (form.messages()->model()->rowCount() != count) {
            std::fprintf(stderr, "the window lists %d messages, expected %d\n",
                         form.messages()->model()->rowCount(), count);
            return 1;
        }
    }
    std::printf("saved_ms %.0f\n", Median(ms));
    return 0;
}

int Viewer(int megabytes, int runs) {
    test::DataHome home;
    TMessageStore store(home.Data() / "Messages");
    // A short text body and one attachment whose base64 lines make up the size.
    std::string text =
        "From: Ann <ann@example.test>\r\nTo: me@zelva.test\r\nSubject: the big one\r\n"
        "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n\r\nThe figures are attached.\r\n\r\n"
        "--b1\r\nContent-Type: application/octet-stream; name=\"figures.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"figures.bin\"\r\n\r\n";
    const std::string line =
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    const std::size_t target = std::size_t(megabytes) << 20;
    text.reserve(target + 200);
    while (text.size() + line.size() + 12 < target) text += line;
    text += "--b1--\r\n";
    const std::string name = store.SaveRetrievedMessage("Bench", Item(1, text.size()), text);
    const std::string file = store.MessageFile("Bench", name).string();
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer clock;
        clock.start();
        TZelvaViewForm view(file, QFont(), nullptr);
        view.show();
        QApplication::processEvents();
        view.repaint();
        ms.push_back(double(clock.elapsed()));
        if (!view.loaded() || view.attachments()->count() != 1) {
            std::fprintf(stderr, "the viewer did not show the message and its attachment\n");
            return 1;
        }
    }
    std::printf("viewer_ms %.0f\nviewer_bytes %zu\n", Median(ms), text.size());
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int fromEnv = qEnvironmentVariableIntValue("ZP_BENCH_RUNS");
    const int runs = fromEnv > 0 ? fromEnv : 5;
    if (argc == 6 && std::strcmp(argv[1], "headers") == 0)
        return Headers(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    if (argc == 3 && std::strcmp(argv[1], "saved") == 0) return Saved(std::atoi(argv[2]), runs);
    if (argc == 3 && std::strcmp(argv[1], "viewer") == 0) return Viewer(std::atoi(argv[2]), runs);
    std::fprintf(stderr,
                 "usage: bench_check_window headers SERVER USER PASSWORD COUNT | saved COUNT | "
                 "viewer MB\n");
    return 2;
}
