/*
 * Replays scripted runs into TRunProgress and checks the bytes sent, the estimated bytes to send
 * and the percentage. Domain counters say how many domains are still waiting, and session reports
 * give the size of each transfer. The estimate is the size of the transfers seen so far plus their
 * average for each waiting domain. Both kinds of report are mixed in one list of steps, because
 * their order changes the result.
 */
#include "send/rules/RunProgress.h"

#include <gtest/gtest.h>

#include <vector>

namespace zp::gui {
namespace {

// One step of a run: a session's progress report, or the engine's domain counters.
struct Step {
    int session;  // -1: the domain counters (total, processed) in the next two fields
    int percent;
    std::int64_t bytes;
};

// The total travels in `percent` and the processed count in `bytes`; the replay loop below unpacks
// them in the same way.
Step Domains(std::int64_t total, std::int64_t processed) {
    return {-1, static_cast<int>(total), processed};
}

TEST(RunProgress, AllSessionsBytesAgainstTheBytesToSend) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::int64_t sent, toSend;
        int percent;
    };
    // In the second case 500 bytes at 50 percent mean a transfer of 1000. Three of the four
    // domains wait, so 4000 are expected, and 500 of 4000 is 12.5, cut to 12. Where a report falls
    // from 800 to 100, the 800 stay as a transfer of their own beside the new one of 1000, which
    // makes the average 900.
    const Case cases[] = {
        {"nothing reported yet", {Domains(4, 0)}, 0, 0, 0},
        {"one session half way, three domains waiting",
         {Domains(4, 0), {1, 50, 500}}, 500, 1000 + 3 * 1000, 12},
        {"two sessions under way add up",
         {Domains(4, 0), {1, 50, 500}, {2, 25, 250}}, 750, 2000 + 2 * 1000, 18},
        {"a finished transfer counts whole",
         {Domains(2, 0), {1, 50, 500}, {1, 100, 1000}, Domains(2, 1), {2, 50, 500}}, 1500,
         2000, 75},
        {"all domains done",
         {Domains(2, 0), {1, 100, 1000}, {2, 100, 1000}, {1, 0, 0}, {2, 0, 0}, Domains(2, 2)},
         2000, 2000, 100},
        {"a domain that failed before its data sends nothing",
         {Domains(3, 0), {1, 50, 500}, Domains(3, 1)}, 500, 1000 + 1 * 1000, 25},
        {"a session's next transfer starts below its last report",
         {Domains(3, 0), {1, 80, 800}, {1, 10, 100}}, 900, 1800 + 2 * 900, 25},
        {"(0, 0) ends a broken transfer with what it sent",
         {Domains(2, 1), {1, 40, 400}, {1, 0, 0}}, 400, 400 + 1 * 400, 50},
        {"negative percent says nothing", {Domains(2, 0), {1, -1, 300}}, 0, 0, 0},
        {"a domain done but not yet counted holds the figure down",
         {Domains(1, 0), {1, 100, 1000}}, 1000, 2000, 50},
    };
    for (const auto& c : cases) {
        TRunProgress p;
        for (const Step& s : c.steps) {
            if (s.session < 0)
                p.SetDomains(s.percent, s.bytes);
            else
                p.Report(s.session, s.percent, s.bytes);
        }
        EXPECT_EQ(p.BytesSent(), c.sent) << c.name;
        EXPECT_EQ(p.BytesToSend(), c.toSend) << c.name;
        EXPECT_EQ(p.Percent(), c.percent) << c.name;
    }
    // Reset has to drop the domain counters as well as the finished transfer, or an estimate would
    // remain.
    TRunProgress p;
    p.SetDomains(2, 0);
    p.Report(1, 100, 1000);
    p.Reset();
    EXPECT_EQ(p.BytesToSend(), 0) << "a new run starts from nothing";
    EXPECT_EQ(p.Percent(), 0);
}

}  // namespace
}  // namespace zp::gui
