// drivecore as a process: the command line and the checks made before the board is opened.
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the exit-code table. The text in conf is written as the sandbox's drivecore.conf, and
// output must match somewhere in the combined stdout and stderr.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string conf; // drivecore.conf
    int exitCode;
    const char* output; // regex on stdout and stderr
};

// Each row runs drivecore in a sandbox of its own, so a configuration written for one row never
// reaches the next. The process gets 30 seconds to exit, and the expected text then gets 5 more
// seconds to appear.
TEST(DrivecoreCommandLine, ExitCodesTable) {
    const Case cases[] = {
        {"unknown option", {"-vx"}, "", 0, "drivecore version 20190527\ndrivecore \\[OPTIONS\\]"},
        {"malformed device", {"-device=a=b"}, "", 1, "-device=x +: open device at x"},
        {"fpgapower without value", {"-fpgapower"}, "", 1, "-fpgapower 0\\|1"},
        {"fpgapower bad value", {"-fpgapower", "2", "-reset"}, "", 1, "drivecore version"},
        {"no board found", {}, "", 1, "Valdrimo3-IO-Board not found"},
        {"device cannot open", {"-device=/dev/none-such"}, "", 1, "Could not open /dev/none-such"},
        {"reset without board", {"-reset", "-device=/dev/none-such"}, "", 1, "Could not open"},
        {"zero wheel radius",
         {"-device=/dev/none-such"},
         "[OmniDriveLayout]\nrw=0\n",
         1,
         "Refusing to drive: .*wheel radius"},
        {"mecanum without track",
         {"-drivesystem=mecanum"},
         "[MecanumDriveLayout]\nleft_to_right_wheel=abc\n",
         1,
         "Refusing to drive: .*left_to_right_wheel"},
        {"rpm beyond the set-point field",
         {},
         "[Motor1]\nmaxrpm=40000\n",
         1,
         "Refusing to drive: Motor1/maxrpm"},
        {"negative speed limit",
         {},
         "[omnidrive]\nvxmax=-1\n",
         1,
         "Refusing to drive: omnidrive/vxmax"},
        // Steps that would never slow the robot down; " = 0.3" reads as the text "= 0.3".
        {"deceleration step of 0",
         {},
         "[omnidrive]\nvelocitydeaccel=0\n",
         1,
         "Refusing to drive: omnidrive/velocitydeaccel must be a number above 0"},
        {"step with blanks around the equals sign",
         {},
         "[omnidrive]\nvelocitydeaccel = 0.3\n",
         1,
         "Refusing to drive: omnidrive/velocitydeaccel"},
        {"step with a decimal comma",
         {},
         "[omnidrive]\nrotaccel=0,5\n",
         1,
         "Refusing to drive: omnidrive/rotaccel"},
        {"negative odometry rate",
         {},
         "[Odometry]\npublish_rate=-20\n",
         1,
         "Refusing to drive: Odometry/publish_rate"},
    };
    for (const Case& c : cases) {
        // Names the row in every failure message that follows, since all rows share one test.
        SCOPED_TRACE(c.name);
        testkit::Sandbox sandbox;
        // An empty conf writes no file at all, so drivecore runs with no configuration file rather
        // than with an empty one.
        if (!c.conf.empty())
            sandbox.writeFile(sandbox.etc() + "/drivecore.conf", c.conf);
        testkit::Process p(sandbox, DRIVECORE_PATH, c.args);
        const auto code = p.waitForExit(testkit::in(30));
        // An ASSERT here leaves the loop, so a row whose process hangs also skips every row after
        // it.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, c.exitCode) << p.output();
        EXPECT_TRUE(p.waitForOutput(c.output, testkit::in(5))) << p.output();
    }
}

// A refusal must also reach the log file in the sandbox's log directory. There each line starts
// with a time of hours, minutes, seconds and milliseconds, followed by " | ".
TEST(DrivecoreCommandLine, RefusalIsWrittenToTheLogFile) {
    testkit::Sandbox sandbox;
    sandbox.writeFile(sandbox.etc() + "/drivecore.conf", "[OmniDriveLayout]\ngear=-32\n");
    testkit::Process p(sandbox, DRIVECORE_PATH, {});
    ASSERT_EQ(p.waitForExit(testkit::in(30)), 1);
    EXPECT_TRUE(testkit::waitForFile(
        sandbox.log() + "/drivecore",
        "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\| Refusing to drive: .*gear", testkit::in(5)))
        << sandbox.readFile(sandbox.log() + "/drivecore");
    // The configuration is listed first, key by key.
    EXPECT_TRUE(p.waitForOutput("OmniDriveLayout/gear: -32", testkit::in(5))) << p.output();
}

// With -daemon, the started process exits 0 while the child goes on, fails on the device and logs
// that. The test waits for the output to close, which shows the child has ended, before checking
// that the text never reached stdout or stderr.
TEST(DrivecoreCommandLine, DaemonParentExitsZeroAndTheChildLogsToItsFileOnly) {
    testkit::Sandbox sandbox;
    testkit::Process p(sandbox, DRIVECORE_PATH, {"-daemon", "-device=/dev/none-such"});
    EXPECT_EQ(p.waitForExit(testkit::in(30)), 0);
    EXPECT_TRUE(testkit::waitForFile(sandbox.log() + "/drivecore", "Could not open /dev/none-such",
                                     testkit::in(30)));
    EXPECT_TRUE(p.waitForOutputClosed(testkit::in(30)));
    EXPECT_EQ(p.output().find("Could not open"), std::string::npos) << p.output();
}

} // namespace
