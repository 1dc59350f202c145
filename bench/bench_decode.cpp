// Decoding a message file: wall time of TmsMessage::LoadMessageFile, the
// median of RUNS runs, printed in seconds (to the microsecond), then the
// number of attachments and their bytes. The process's peak memory is
// measured from outside (bench/suites/45-decode-pop.sh runs it under time -f %M).
//   bench_decode FILE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mail/msmsg.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_decode FILE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> times;
    std::size_t bytes = 0;
    int attachments = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        zp::TmsMessage m;
        m.LoadMessageFile(argv[1]);
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
        attachments = m.Attachments().Count();
        bytes = 0;
        for (int i = 0; i < attachments; ++i) bytes += m.Attachments().Items(i).Content().Data().size();
    }
    std::sort(times.begin(), times.end());
    double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    std::printf("%.6f %d %zu\n", median, attachments, bytes);
    return attachments > 0 ? 0 : 1;
}
