// The "Deferred Mail" window over a large deferred queue, offscreen, in Release:
//   bench_deferred_window RECIPIENTS DOMAINS
// fills a queue folder with RECIPIENTS deferred recipients spread over DOMAINS domains (in
// messages of 500 recipients each, as a mass mailing leaves them) before the clock starts,
// then prints the medians of ZP_BENCH_RUNS runs (default 5) of:
//   load_ms    the queue read from its folder, listed and grouped by domain (core alone);
//   window_ms  the window opened on the folder until painted with every row in its model.
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/send/deferredqueue.h"
#include "data_home.h"
#include "send/DeferredMailForm.h"

using namespace zp;
using namespace zp::gui;

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_deferred_window RECIPIENTS DOMAINS\n");
        return 2;
    }
    const int count = std::atoi(argv[1]), domains = std::max(1, std::atoi(argv[2]));
    const int fromEnv = qEnvironmentVariableIntValue("ZP_BENCH_RUNS");
    const int runs = fromEnv > 0 ? fromEnv : 5;

    test::DataHome home;
    const auto folder = home.Data() / "Queue";
    {
        TDeferredQueue queue(folder);
        std::string message = "From: Bench <bench@zelva.test>\r\nSubject: mass mailing\r\n\r\n";
        while (message.size() < 20000) message += "A line of the message that waits for its turn.\r\n";
        for (int done = 0; done < count;) {
            std::vector<TDeferredRow> rows;
            for (int i = 0; i < 500 && done < count; ++i, ++done)
                rows.push_back({"Recipient " + std::to_string(done) + "|r" + std::to_string(done) +
                                    "@domain" + std::to_string(done % domains) + ".test",
                                "451 4.7.1 Greylisted, please try again in 300 seconds"});
            queue.Add(message, "bench@zelva.test", rows);
        }
    }

    std::vector<double> load, window;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer clock;
        clock.start();
        TDeferredQueue queue(folder);
        queue.Load();
        const auto listed = queue.List();
        const auto due = queue.Due(true);
        load.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (static_cast<int>(listed.size()) != count || static_cast<int>(due.size()) != std::min(count, domains)) {
            std::fprintf(stderr, "listed %zu recipients in %zu domains\n", listed.size(), due.size());
            return 1;
        }

        clock.restart();
        TDeferredMailForm form(folder);
        form.show();
        QApplication::processEvents();
        form.repaint();
        window.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (form.list()->model()->rowCount() != count) {
            std::fprintf(stderr, "the window lists %d rows, expected %d\n",
                         form.list()->model()->rowCount(), count);
            return 1;
        }
    }
    std::printf("load_ms %.1f\nwindow_ms %.1f\n", Median(load), Median(window));
    return 0;
}
