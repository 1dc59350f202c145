/*
 * Checks the text lookup for numeric error codes, including the "Error #" fallback for codes
 * without a text, and how rarely a throttle calls the pump hook.
 */
#include "util/errors.h"

#include <gtest/gtest.h>

#include "util/pump.h"

namespace zp {

TEST(MessageText, NumberedTextsAndFallback) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {57000, "Operation timed out"},
        {57110, "Cannot find boundary"},
        {10061, "[10061] Connection refused"},
        {10000, "[0] No Error"},
        {11004, "[11004] Valid name, no data record of requested type"},
        {12345, "Error #12345"},
        {-1, "Error #-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageText(c.code), c.text) << c.code;
}

TEST(PumpThrottle, CallsHookOnlyAfterTheInterval) {
    int calls = 0;
    auto previous = SetPumpHook([&] { ++calls; });
    // The interval is one hour, so a thousand ticks must not reach the hook.
    PumpThrottle throttle(std::chrono::milliseconds(3600 * 1000), 1);
    for (int i = 0; i < 1000; ++i) throttle.Tick();
    EXPECT_EQ(calls, 0);
    // With no interval to wait for, the count of 4 alone decides: 8 ticks give 2 calls.
    PumpThrottle eager(std::chrono::milliseconds(0), 4);
    for (int i = 0; i < 8; ++i) eager.Tick();
    EXPECT_EQ(calls, 2);
    // The hook captures the local calls by reference, so it must be replaced before this function
    // returns.
    SetPumpHook(previous);
}

}  // namespace zp
