// A log file on a filesystem that stops taking writes (fsfreeze, or an SD card busy with its own
// housekeeping), and drivecore's output sent to a file there, hold up none of its work: the
// watchdog's zero reaches the board, commands are obeyed and SIGTERM ends the program while
// /var/log stays frozen.
//
// /var/log is a small ext4 image on a loop device, mounted in the test's private mount namespace
// (the test runs as root); every path thaws it again, a failing or crashing test too.
#include "Rig.h"
#include "frozenfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;

// A velocity command's set-points are zero (motor 3 has its own channel on the omni chassis and
// may carry none).
bool commandedZero(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    bool any = false;
    for (int rpm : s.rpm) {
        if (rpm != 0 && rpm != -1)
            return false;
        any = any || rpm == 0;
    }
    return any;
}

bool anyTurning(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    for (int rpm : s.rpm)
        if (rpm != 0 && rpm != -1)
            return true;
    return false;
}

TEST(DrivecoreFrozenLog, WheelsStopCommandsAreObeyedAndSigtermEndsWhileTheLogIsFrozen) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why << "; the log test with a sink that never returns stands in";
    ASSERT_TRUE(testkit::FrozenFilesystem::enterPrivateNamespace()) << std::strerror(errno);

    const struct {
        const char* name;
        bool outputToFile; // standard output and error go to a file there too, as the main
                           // job's start script sends them
    } cases[] = {
        {"log file", false},
        {"log file and standard output", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::FrozenFilesystem filesystem;
        std::string mountError;
        RigOptions options;
        options.process.env = {testkit::FrozenFilesystem::withoutLeakCheck()};
        options.waitForTick = !c.outputToFile;
        // The rig reads its options after prepare, so the output file is named on the image.
        options.prepare = [&](const testkit::Sandbox& sandbox) {
            mountError = filesystem.mountAt(sandbox.root(), sandbox.log());
            if (c.outputToFile)
                options.process.outputFile = sandbox.log() + "/drivecore.out";
        };
        Rig rig(options);
        testkit::ThawFirst thawFirst{filesystem};
        ASSERT_EQ(mountError, "");
        const std::string logFile = rig.sandbox.log() + "/drivecore";
        ASSERT_TRUE(
            testkit::waitForFile(logFile, "Communication startup success", testkit::in(30)));

        // Driving, then the log's filesystem freezes, then the commands stop.
        rig.drive(0.3f, 0, 0, 600);
        ASSERT_TRUE(filesystem.freeze());
        const int from = rig.frameCount();
        const int64_t lastCommand = rig.drive(0.3f, 0, 0, 400);
        const int stop = rig.waitForFrame(
            from, [&](const Frame& f) { return f.usec > lastCommand && allStopped(f); },
            testkit::in(10));
        ASSERT_GE(stop, 0) << "the wheels kept turning";
        EXPECT_LT(rig.board.frames().at(stop).usec - lastCommand, 2000000);

        // Still frozen: a new command turns the wheels, and an explicit zero, sent while the
        // watchdog is fed, stops them.
        const int again = rig.frameCount();
        rig.drive(0.3f, 0, 0, 400);
        EXPECT_GE(rig.waitForFrame(again, anyTurning, testkit::in(10)), 0)
            << "a command was ignored";
        const int zeroFrom = rig.frameCount();
        bool zero = false;
        for (int i = 0; i < 30 && !zero; ++i) {
            rig.peer->client().set_omnidrive(0, 0, 0);
            zero = rig.waitForFrame(zeroFrom, commandedZero,
                                    testkit::in(std::chrono::milliseconds(100))) >= 0;
        }
        EXPECT_TRUE(zero) << "omnidrive 0 0 0 was not obeyed";

        // SIGTERM ends the program: its main thread returns while the writer may still sit in the
        // kernel on the frozen file, and the process is reaped with exit code 0 once it thaws.
        EXPECT_EQ(filesystem.endsOnSigtermWhileFrozen(*rig.drivecore, testkit::in(10)), "")
            << rig.drivecore->output();
    }
}

} // namespace
} // namespace drivecoretest
