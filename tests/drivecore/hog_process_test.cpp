// drivecore's stops on time beside CPU-bound programs on every core: its control loop at its
// real-time priority on the simulated board, the test's side real-time below it. It runs alone
// (the hog would starve every test beside it).
#include "HogStops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace drivecoretest {
namespace {

// Two CPU-bound workers per core: each of 20 stops is written within the set-point's 500 ms, one
// 20 ms tick and 10 ms for a wake-up and the write on a loaded machine, from the last command's
// sending (sent half a tick after a tick reached the board). That is what drivecore controls: the
// board reads the frame later by the kernel's delivery on the pseudo-terminal, which runs in an
// ordinary worker thread that the hog starves (up to 32 ms: drivecore_hog_bench,
// benchmarks/drivecore/results.md), and which once made the test's stops 531 to 575 ms late.
TEST(DrivecoreRealTime, UnderACpuHogEveryStopIsOnTime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for real-time scheduling";
    std::string why;
    const std::vector<HogStop> stops = stopsUnderAHog(2, 20, &why);
    ASSERT_EQ(stops.size(), 20u) << why;
    int64_t slowestDelivery = 0;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        EXPECT_LE(stops[i].writtenUs, 530000) << "stop " << i;
        slowestDelivery = std::max(slowestDelivery, stops[i].deliveredUs);
    }
    RecordProperty("slowest_delivery_us", std::to_string(slowestDelivery));
}

} // namespace
} // namespace drivecoretest
