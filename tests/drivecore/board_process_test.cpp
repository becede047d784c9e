// drivecore and a misbehaving or reporting board: link faults, readings to topics, odometry,
// gyroscopes and the files drivecore writes.
#include "Rig.h"

#include <gtest/gtest.h>

#include <QVector>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;

constexpr double kPi = 3.141592653589793;

TEST(DrivecoreFaults, SilentBoardEndsWithExitOneAfterElevenUnreadableTicks) {
    Rig rig;
    rig.boardCommand("silence 120000");
    EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(60)), 1);
    const std::string out = rig.drivecore->output();
    EXPECT_NE(out.find("Parser Error 11"), std::string::npos) << out;
    EXPECT_EQ(out.find("Parser Error 12"), std::string::npos) << out;
    EXPECT_NE(out.find("Error receiving answer"), std::string::npos) << out;
}

TEST(DrivecoreFaults, HangupEndsWithExitOne) {
    Rig rig;
    rig.boardCommand("hangup");
    EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(60)), 1) << rig.drivecore->output();
}

TEST(DrivecoreFaults, BoardThatNeverAnswersEndsAfterTwentyTries) {
    Rig rig({"", {}, {"silence 600000"}, false});
    EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(90)), 1);
    const std::string out = rig.drivecore->output();
    EXPECT_NE(out.find("Communication startup 21"), std::string::npos) << out;
    EXPECT_EQ(out.find("Communication startup 22"), std::string::npos) << out;
    EXPECT_NE(out.find("Error starting communication"), std::string::npos) << out;
    EXPECT_EQ(out.find("Communication startup success"), std::string::npos) << out;
}

TEST(DrivecoreFaults, GarbageAndNoiseAreSurvived) {
    Rig rig;
    for (const char* fault :
         {"noise 40", "badsum", "rawhead", "unknowntag", "badlength", "cut", "silence 100"}) {
        SCOPED_TRACE(fault);
        rig.boardCommand(QString::fromLatin1(fault));
        const int from = rig.frameCount();
        EXPECT_GE(rig.waitForFrame(from + 15, isTick, testkit::in(30)), 0);
        const int readings = rig.peer->count("motor_readings");
        EXPECT_TRUE(rig.peer->waitFor("motor_readings", testkit::in(30), readings + 5));
    }
    EXPECT_FALSE(rig.drivecore->waitForExit(testkit::in(std::chrono::milliseconds(200))));
    // After all that, a change on the board still reaches the bus.
    rig.boardCommand("set bumper 1");
    EXPECT_TRUE(
        spinUntil([&] { return rig.peer->last("bumper") == QVariantList{true}; }, testkit::in(30)));
}

TEST(DrivecoreFaults, UnreadableAnswersDoNotLeaveTheLoopFramesBehind) {
    // Each unreadable answer is followed by a probe, whose answer comes on top of the next
    // tick's: every waiting frame has to be read in the tick, or the loop runs one more frame
    // behind the board with every error.
    Rig rig;
    for (int i = 0; i < 15; ++i) {
        rig.boardCommand("badsum");
        EXPECT_GE(rig.waitForFrame(rig.frameCount() + 3, isTick, testkit::in(30)), 0);
    }
    EXPECT_TRUE(rig.drivecore->waitForOutput("Parser Error 1", testkit::in(5)));
    rig.peer->reset("bumper");
    rig.boardCommand("set bumper 1");
    const int changed = rig.frameCount();
    ASSERT_TRUE(
        spinUntil([&] { return rig.peer->last("bumper") == QVariantList{true}; }, testkit::in(30)));
    EXPECT_LE(rig.frameCount() - changed, 8) << "frames the loop ran behind";
}

TEST(DrivecoreFaults, FrameThatPausesHalfwayAcrossTicksIsReadWhole) {
    // A frame that is still arriving when a tick looks at the line: its first half stays with the
    // link over the ticks of the pause, and the rest completes it. The frame is a board error
    // text, which drivecore logs.
    Rig rig;
    ASSERT_EQ(rig.boardCommand("split"), "ok");
    ASSERT_EQ(rig.boardCommand("reply 252 112 97 117 115 101 100"), "ok"); // "paused"
    ASSERT_GE(rig.waitForFrame(rig.frameCount() + 3, isTick, testkit::in(30)), 0);
    ASSERT_EQ(rig.boardCommand("release"), "ok");
    EXPECT_TRUE(rig.drivecore->waitForOutput("paused", testkit::in(30))) << rig.drivecore->output();
    EXPECT_EQ(rig.drivecore->output().find("Error reading 1 byte"), std::string::npos);
}

TEST(DrivecoreReadings, BoardValuesReachTheirTopics) {
    Rig rig(
        {"[internal_gyroscope]\nlog=true\n",
         {},
         {"set inputs 5", "set bumper 1", "set analog 2 3.25", "set distance 4 0.5",
          "set battery 23.5 2.0 1", "set chargers 1", "set gyro 0.5 0.125", "set powerbutton 1"}});
    BusPeer& peer = *rig.peer;
    for (const char* topic : {"digital_input", "bumper", "analog_input", "distance_sensors",
                              "battery", "charger0_info", "gyroscope", "motor_readings"})
        EXPECT_TRUE(peer.waitFor(topic, testkit::in(30))) << topic;

    EXPECT_EQ(peer.last("digital_input").at(0).value<QVector<bool>>(),
              (QVector<bool>{true, false, true, false, false, false, false, false}));
    EXPECT_EQ(peer.last("bumper"), QVariantList{true});
    EXPECT_FLOAT_EQ(peer.last("analog_input").at(0).value<QVector<float>>().value(2), 3.25f);
    EXPECT_FLOAT_EQ(peer.last("distance_sensors").at(0).value<QVector<float>>().value(4), 0.5f);
    const QVariantList battery = peer.last("battery");
    ASSERT_EQ(battery.size(), 7);
    EXPECT_FLOAT_EQ(battery[0].toFloat(), 23.5f);
    EXPECT_FLOAT_EQ(battery[1].toFloat(), 2.0f);
    EXPECT_TRUE(battery[2].toBool());
    EXPECT_EQ(battery[3].toInt(), 1);
    const QVariantList charger = peer.last("charger0_info");
    ASSERT_EQ(charger.size(), 7);
    EXPECT_FLOAT_EQ(charger[1].toFloat(), 23.5f);
    EXPECT_EQ(charger[6].toString(), "Charging");
    EXPECT_EQ(peer.last("gyroscope"), (QVariantList{0.5, 0.125}));
    // The first readings carry no interval (nothing came before them): wait for one that does.
    EXPECT_TRUE(spinUntil([&] { return peer.last("motor_readings").value(3).toFloat() > 0.0f; },
                          testkit::in(30)));
    const QVariantList readings = peer.last("motor_readings");
    EXPECT_EQ(readings.at(0).value<QVector<float>>().size(), 4);
    EXPECT_GT(readings.at(3).toFloat(), 0.0f);
    EXPECT_LT(readings.at(3).toFloat(), 0.5f);

    // The charger's log and the gyroscope samples are written into the sandbox's folders.
    EXPECT_TRUE(testkit::waitForFile(
        rig.sandbox.log() + "/charger0",
        "^time\tvoltage\tcurrent\ttemp1\ttemp2\tstate\n[0-9]+\t23.5\t2\t25\t25\t1\t\"Charging\"\n",
        testkit::in(30)))
        << rig.sandbox.readFile(rig.sandbox.log() + "/charger0");
    EXPECT_TRUE(testkit::waitForFile(rig.sandbox.tmp() + "/gyrodata",
                                     "^         0     0.125         \n", testkit::in(30)))
        << rig.sandbox.readFile(rig.sandbox.tmp() + "/gyrodata");
}

TEST(DrivecoreReadings, FilesItWritesAreNotFollowedThroughALink) {
    const struct {
        const char* name;
        const char* file;
        bool afterStart; // the log file is removed at start, so its link comes later
    } cases[] = {
        {"gyroscope data", "gyrodata", false},
        {"charger log", "charger0", false},
        {"drivecore's log", "drivecore", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The victim lies where drivecore sees it as /etc/valdrimo/victim: a link to a host
        // path under /tmp would point into drivecore's own /tmp.
        const auto plant = [&](const testkit::Sandbox& sandbox) {
            testkit::writeFile(sandbox.etc() + "/victim", "keep\n");
            const std::string at =
                (c.file == std::string("gyrodata") ? sandbox.tmp() : sandbox.log()) + "/" + c.file;
            // A running drivecore opens its log for each record and makes it anew where it is
            // gone: one may come between the unlink and the link.
            int linked = -1;
            int error = 0;
            testkit::waitUntil(
                [&] {
                    ::unlink(at.c_str());
                    linked = ::symlink("/etc/valdrimo/victim", at.c_str());
                    error = errno;
                    return linked == 0 || error != EEXIST;
                },
                testkit::in(30));
            ASSERT_EQ(linked, 0) << std::strerror(error);
        };
        RigOptions options{"[internal_gyroscope]\nlog=true\n", {"-v"}, {"set chargers 1"}};
        if (!c.afterStart)
            options.prepare = plant;
        Rig rig(options);
        if (c.afterStart)
            plant(rig.sandbox);
        // A charger report (about one a second) and gyroscope samples have been written.
        rig.peer->reset("charger0_info");
        EXPECT_TRUE(rig.peer->waitFor("charger0_info", testkit::in(30)));
        rig.drivecore->signal(SIGTERM); // the last records go out as it ends
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0);
        EXPECT_EQ(testkit::readFile(rig.sandbox.etc() + "/victim"), "keep\n");
    }
}

TEST(DrivecoreReadings, ChargerLogAndGyroDataFilesAreMovedAsideAtTheirLimit) {
    const std::string big(10 * 1024 * 1024 + 1, 'x');
    RigOptions options("[internal_gyroscope]\nlog=true\n", {}, {"set chargers 1"});
    options.prepare = [&](const testkit::Sandbox& sandbox) {
        testkit::writeFile(sandbox.log() + "/charger0", big);
        testkit::writeFile(sandbox.tmp() + "/gyrodata", big);
    };
    Rig rig(options);
    for (const std::string& path :
         {rig.sandbox.log() + "/charger0", rig.sandbox.tmp() + "/gyrodata"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(spinUntil([&] { return testkit::readFile(path + ".old").size() == big.size(); },
                              testkit::in(30)));
        EXPECT_TRUE(testkit::waitForFile(path, "^(time\tvoltage|         0)", testkit::in(30)));
        EXPECT_LT(testkit::readFile(path).size(), 100000u);
    }
}

TEST(DrivecoreOdometry, IntegratesAStraightDriveAndATurn) {
    Rig rig({"[omnidrive]\nvelocityaccel=2\nrotaccel=360\n", {}, {"set lag 20"}});
    const auto pose = [&] { return rig.peer->last("odometry"); };
    const auto positions = [&] {
        const QString state = rig.boardState();
        const QStringList p =
            state.section(QLatin1String("positions "), 1).section(' ', 0, 0).split(',');
        QVector<double> revs;
        for (const QString& v : p)
            revs.append(v.toDouble() / sim::ioboard::Board::TicksPerRevolution);
        return revs;
    };
    // Metres of wheel rim per motor revolution.
    const double rim = 2 * kPi * 0.06 / 32.0;

    rig.drive(0.25f, 0, 0, 2000);
    rig.drive(0, 0, 0, 1000);
    QVector<double> revs = positions();
    const double straight = (revs[2] - revs[0]) * rim / std::sqrt(3.0);
    ASSERT_GT(straight, 0.3);
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(10)));
    rig.peer->reset("odometry");
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(10)));
    EXPECT_NEAR(pose()[0].toDouble(), straight, 0.05 * straight);
    EXPECT_NEAR(pose()[1].toDouble(), 0.0, 0.01);
    EXPECT_NEAR(pose()[2].toDouble(), 0.0, 0.01);

    rig.drive(0, 0, 0.8f, 1500);
    rig.drive(0, 0, 0, 1000);
    const QVector<double> after = positions();
    const double turned = (after[1] - revs[1]) * rim / 0.132;
    ASSERT_GT(turned, 0.5);
    rig.peer->reset("odometry");
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(10)));
    EXPECT_NEAR(pose()[2].toDouble(), turned, 0.05 * turned);
    EXPECT_NEAR(pose()[0].toDouble(), straight, 0.05 * straight) << "turning on the spot";
}

TEST(DrivecoreOdometry, SetOdometryResetsThePoseAndIgnoresNonFiniteValues) {
    Rig rig;
    auto& bus = rig.peer->client();
    bus.set_set_odometry(1.5, -2.0, 0.5);
    ASSERT_TRUE(spinUntil(
        [&] {
            const QVariantList p = rig.peer->last("odometry");
            return p.size() == 7 && p[0].toDouble() == 1.5 && p[1].toDouble() == -2.0 &&
                   p[2].toDouble() == 0.5;
        },
        testkit::in(30)));
    EXPECT_LT(rig.peer->last("odometry")[6].toUInt(), 20u) << "the sequence starts again";

    bus.set_set_odometry(std::numeric_limits<double>::quiet_NaN(), 0, 0);
    bus.set_set_odometry(0, 0, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(
        rig.drivecore->waitForOutput("Odometry: ignoring set_odometry 0 0 inf", testkit::in(10)));
    rig.peer->reset("odometry");
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(10)));
    EXPECT_EQ(rig.peer->last("odometry")[0].toDouble(), 1.5);
    EXPECT_EQ(rig.peer->last("odometry")[2].toDouble(), 0.5);
}

TEST(DrivecoreOdometry, ExternalGyroscopeSteersTheHeadingWhileMoving) {
    Rig rig({"[odometry]\nuse_microfinity_gyroscope=true\n[omnidrive]\nvxmax=0\n", {}, {}});
    EXPECT_TRUE(
        rig.drivecore->waitForOutput("Using microfinity gyro for odometry", testkit::in(5)));
    auto& bus = rig.peer->client();
    // A non-zero command (held at 0 m/s by vxmax) counts as motion for the gyroscope. The wheels'
    // commands come on drivecore's set-point connection and the gyroscope on its main one, in no
    // order between them, and a sample taken while idle sets the gyroscope's offset: the command
    // streams, and the gyroscope starts half a second after it, as a real one streams on.
    const int64_t gyroFrom = sim::ioboard::SimBoard::nowUsec() + 500000;
    int64_t nextSample = 0;
    EXPECT_TRUE(spinUntil(
        [&] {
            const int64_t now = sim::ioboard::SimBoard::nowUsec();
            if (now >= nextSample) {
                nextSample = now + 50000;
                bus.set_omnidrive(0.1f, 0, 0);
                if (now >= gyroFrom)
                    bus.set_gyroscope_ext(0.75, 0.0);
            }
            const QVariantList p = rig.peer->last("odometry");
            return p.size() == 7 && std::fabs(p[2].toDouble() - 0.75) < 1e-9;
        },
        testkit::in(30)));
    bus.set_gyroscope_ext(std::numeric_limits<double>::quiet_NaN(), 0.0);
    EXPECT_TRUE(rig.drivecore->waitForOutput("Odometry: ignoring gyroscope_ext angle nan",
                                             testkit::in(10)));
    rig.peer->reset("odometry");
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(10)));
    EXPECT_DOUBLE_EQ(rig.peer->last("odometry")[2].toDouble(), 0.75);
}

TEST(DrivecoreOdometry, InternalGyroscopeGivesTheHeading) {
    Rig rig({"[odometry]\nuse_internal_gyroscope=true\n", {}, {"set gyro 1.25 0"}});
    EXPECT_TRUE(spinUntil(
        [&] {
            const QVariantList p = rig.peer->last("odometry");
            return p.size() == 7 && std::fabs(p[2].toDouble() - 1.25) < 1e-6;
        },
        testkit::in(30)));
}

TEST(DrivecoreOdometry, RateZeroPublishesEachNewValueOnce) {
    Rig rig({"[Odometry]\npublish_rate=0\n", {}, {}});
    ASSERT_TRUE(rig.peer->waitFor("odometry", testkit::in(30)));
    const int published = rig.peer->count("odometry");
    const int from = rig.frameCount();
    ASSERT_GE(rig.waitForFrame(from + 50, isTick, testkit::in(30)), 0);
    int ticks = 0;
    for (const Frame& f : rig.framesFrom(from))
        ticks += isTick(f) ? 1 : 0;
    // One new value per tick's readings (and none between): never a flood of the same pose.
    const int more = rig.peer->count("odometry") - published;
    EXPECT_GT(more, 0);
    EXPECT_LE(more, ticks + 10);
}

} // namespace
} // namespace drivecoretest
