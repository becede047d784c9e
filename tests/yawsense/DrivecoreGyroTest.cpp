// yawsense feeding drivecore's external gyroscope path: a turning simulated gyroscope turns the
// odometry heading of a drivecore that is configured to use it.

#include "Rig.h"
#include "sim/gyro/GyroSim.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace zel::cruizcore;

TEST(GyroDrivecore, ExternalGyroscopeTurnsTheOdometryHeading) {
    drivecoretest::Rig rig(
        {"[odometry]\nuse_microfinity_gyroscope=true\n[omnidrive]\nvxmax=0\n", {}, {}});
    ASSERT_TRUE(
        rig.drivecore->waitForOutput("Using microfinity gyro for odometry", testkit::in(10)));

    testkit::PtyPair pty;
    simgyro::Gyro sim(R6093U, pty.master());
    sim.setRate(100);
    sim.setMotion(-60, 20); // turning counter-clockwise at 20 deg/s, no wrap for several seconds
    sim.start();
    testkit::ProcessOptions options;
    options.env = {"TMPDIR=/tmp"};
    testkit::Process yaw(rig.sandbox, YAWSENSE_PATH,
                         {"-device=" + pty.slavePath(), "-server=" + rig.bus->address()}, options);
    ASSERT_TRUE(yaw.waitForOutput("Trying ", testkit::in(20)));

    // A command held at 0 m/s by vxmax counts as motion, so the gyroscope steers the heading.
    auto heading = [&] {
        const QVariantList p = rig.peer->last("odometry");
        return p.size() == 7 ? p[2].toDouble() : NAN;
    };
    rig.drive(0.1f, 0, 0, 1000);
    const double first = heading();
    rig.drive(0.1f, 0, 0, 2000);
    const double second = heading();
    ASSERT_TRUE(std::isfinite(first) && std::isfinite(second)) << rig.drivecore->output();
    // About 40 degrees in two seconds; loose bounds for a loaded machine.
    EXPECT_GT(second - first, 20 * M_PI / 180);
    EXPECT_LT(second - first, 80 * M_PI / 180);
    EXPECT_NE(yaw.waitForExit(testkit::in(std::chrono::milliseconds(0))), 1);
}
