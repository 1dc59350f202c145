// Storing many small messages into one account folder of the saved-message store: the time
// per message near the start and near the end of a run. Each store writes the message file
// (synced with its folder) and appends its index line, so the time per message should not
// grow with the number of messages already in the folder.
//
//   bench_store [COUNT [FOLDER]]   prints "FIRST_US LAST_US COUNT": the median time per
//                                  message of the first and of the last 500 messages
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "store/msgstore.h"

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::filesystem::path base =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / "zp-bench-store";
    std::filesystem::remove_all(base);
    zp::TMessageStore store(base);
    const int window = std::min(500, count / 2);
    std::vector<double> first, last;
    for (int i = 0; i < count; ++i) {
        zp::TmsRemoteInfoItem item;
        item.UIDL = "bench-" + std::to_string(i);
        item.Size = 600;
        item.Headers = {"From: Bench <bench@example.test>", "Subject: message " + std::to_string(i),
                        "Date: Tue, 15 Dec 2026 12:00:00 +0000"};
        std::string bytes = "From: Bench <bench@example.test>\r\nSubject: message " +
                            std::to_string(i) + "\r\n\r\n";
        while (bytes.size() < 600) bytes += "a small line of text in the body of the message\r\n";
        bytes += ".\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        store.SaveRetrievedMessage("Bench", item, bytes);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
        if (i < window) first.push_back(us);
        if (i >= count - window) last.push_back(us);
    }
    const std::size_t indexed = store.LoadIndex("Bench").size();
    std::filesystem::remove_all(base);
    if (indexed != static_cast<std::size_t>(count)) {
        std::cerr << "bench_store: " << indexed << " index lines for " << count << " messages\n";
        return 1;
    }
    std::cout << Median(first) << ' ' << Median(last) << ' ' << count << '\n';
    return 0;
}
