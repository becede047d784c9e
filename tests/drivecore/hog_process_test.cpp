// drivecore's stops on time beside CPU-bound programs on every core. It runs alone (the hog
// would starve every test beside it), under a real-time policy of its own for the test's side.
#include "Rig.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <thread>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;
using sim::ioboard::SimBoard;

// Two CPU-bound workers per core beside drivecore: each of 20 stops reaches the board within
// the set-point's 500 ms and one 20 ms tick. The last command is sent halfway between two ticks,
// so that the bound leaves half a tick for delivery on either side.
TEST(DrivecoreRealTime, UnderACpuHogEveryStopIsOnTime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for real-time scheduling";
    RealTimeHarness harness;
    RigOptions options;
    options.prepare = [](const testkit::Sandbox&) { RealTimeHarness::resetOnFork(); };
    Rig rig(options);
    const int workers = 2 * int(std::thread::hardware_concurrency());
    testkit::Process hog("/usr/bin/stress-ng",
                         {"--cpu", std::to_string(workers), "--timeout", "300s", "--quiet"});
    auto& bus = rig.peer->client();
    // The hog's start (its workers forking and faulting their pages in) is not what is measured.
    pauseUntil(SimBoard::nowUsec() + 1000000);
    std::vector<int64_t> delays;
    for (int stop = 0; stop < 20; ++stop) {
        for (int i = 0; i < 3; ++i) {
            bus.set_omnidrive(0, 0.3f, 0);
            pauseUntil(SimBoard::nowUsec() + 60000);
        }
        const int tick = rig.waitForFrame(rig.frameCount(), isTick, testkit::in(10));
        ASSERT_GE(tick, 0);
        pauseUntil(rig.board.frames().at(tick).usec + 10000);
        bus.set_omnidrive(0, 0.3f, 0);
        const int64_t last = SimBoard::nowUsec();
        const int zero = rig.waitForFrame(
            rig.frameCount(), [&](const Frame& f) { return f.usec > last && allStopped(f); },
            testkit::in(10));
        ASSERT_GE(zero, 0) << "no zero reached the board";
        delays.push_back(rig.board.frames().at(zero).usec - last);
        pauseUntil(SimBoard::nowUsec() + 50000);
    }
    // Without the real-time policy the stops came up to 745 ms late, and a tick 1.4 s late.
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_LE(delays[i], 520000) << "stop " << i;
}

} // namespace
} // namespace drivecoretest
