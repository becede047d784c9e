// The real window under an X server, in a sandbox: its board found in the sandbox's by-id
// folder, its log written to the sandbox's /tmp/mculink.log, and a screenshot of it with the
// readings in (left in the build folder).
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(MculinkScreen, RendersWithReadingsAndLogsToTmp) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    testkit::Sandbox sandbox;
    sim::ioboard::SimBoard board;
    sim::ioboard::SimBoard::Options options;
    options.byIdFolder = QString::fromStdString(sandbox.byId());
    QString error;
    ASSERT_TRUE(board.start(options, &error)) << error.toStdString();
    ASSERT_EQ(board.command("inputs 5"), "ok");
    ASSERT_EQ(board.command("analog 0 3.3"), "ok");
    ASSERT_EQ(board.command("gyro 0.5 0.1"), "ok");
    ASSERT_EQ(board.command("lag 0"), "ok");

    // Taken inside the sandbox, then copied to the build folder.
    const std::string shot = SCREENSHOT_PATH;
    ::unlink(shot.c_str());
    const std::string script =
        "\"$DRIVER\" >/tmp/driver.out 2>&1 & pid=$!\n"
        "deadline=$(( $(date +%s) + 90 ))\n"
        "until grep -q shown /tmp/driver.out; do\n"
        "  kill -0 $pid 2>/dev/null || { cat /tmp/driver.out >&2; echo 'program ended' >&2; "
        "exit 3; }\n"
        "  [ $(date +%s) -lt $deadline ] || { echo 'no readings' >&2; kill $pid; exit 2; }\n"
        "  sleep 0.05\n"
        "done\n"
        "import -window root \"$SHOT\" || exit 4\n"
        "[ \"$(identify -format %k \"$SHOT\")\" -gt 8 ] || { echo 'blank screen' >&2; exit 5; }\n"
        "kill $pid; wait $pid\n"
        "exit 0\n";
    // Display numbers apart from other test runs (see verpanel_test).
    const std::string firstDisplay = std::to_string(4200 + getpid() % 4000);
    testkit::Process run(sandbox, "/usr/bin/xvfb-run",
                         {"-a", "-n", firstDisplay, "-s", "-screen 0 1200x880x24 -noreset", "env",
                          "-u", "QT_QPA_PLATFORM", "DRIVER=" SHOT_DRIVER_PATH,
                          "SHOT=/tmp/mculink.png", "sh", "-c", script});
    const std::optional<int> code = run.waitForExit(testkit::in(180));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << run.output();
    const std::string taken = testkit::readFile(sandbox.tmp() + "/mculink.png");
    ASSERT_FALSE(taken.empty());
    testkit::writeFile(shot, taken);

    // The sandbox's /tmp/mculink.log holds the link's texts of the round.
    const std::string log = testkit::readFile(sandbox.tmp() + "/mculink.log");
    EXPECT_NE(log.find("Connecting to /dev/serial/by-id/usb-ZEL_GmbH_Valdrimo_3_SIM0001-if00"),
              std::string::npos)
        << log.substr(0, 400);
    EXPECT_NE(log.find("Sending "), std::string::npos);
    board.stop();
}
