// drivecore end to end: the real bus server, drivecore as a process, the simulated IO board on a
// pseudo-terminal found through the by-id folder.
#include "OmniDriveSystem.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <regex>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;
using namespace std::chrono_literals;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

bool anyNonZero(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    for (int rpm : s.rpm)
        if (rpm != -1 && rpm != 0)
            return true;
    return false;
}

// The wheel set-points the default omni chassis gives for a body velocity.
Setpoints omniWheels(float vx, float vy, float omega) {
    DriveLayout layout;
    layout.rb = 0.132f;
    const OmniDriveSystem ds(layout);
    float m[4] = {0, 0, 0, 0};
    ds.projectVelocity(&m[0], &m[1], &m[2], &m[3], vx, vy, omega);
    Setpoints s;
    for (int i = 0; i < 3; ++i)
        s.rpm[i] = int(m[i]);
    return s;
}

TEST(DrivecoreRun, StartsTicksAndPublishesControllerAndChargerVersions) {
    Rig rig({"", {"-vvv"}, {"set chargers 2", "set version 3.1 2.5-test"}});
    const int from = rig.frameCount();
    EXPECT_GE(rig.waitForFrame(from + 10, isTick, testkit::in(30)), 0);

    ASSERT_TRUE(rig.peer->waitFor("controllerinfo", testkit::in(30)));
    const QJsonObject info =
        QJsonDocument::fromJson(rig.peer->last("controllerinfo").at(0).toByteArray()).object();
    EXPECT_EQ(info.value("TYPE").toString(), "CONTROLLERINFO");
    EXPECT_EQ(info.value("payload").toObject().value("hardware").toString(), "3.1");
    EXPECT_EQ(info.value("payload").toObject().value("software").toString(), "2.5-test");

    ASSERT_TRUE(rig.peer->waitFor("charger1_version", testkit::in(30)));
    EXPECT_EQ(rig.peer->last("charger1_version"), (QVariantList{1, 2, 1}));
    // The configuration's acceleration limits went to the board and were read back.
    EXPECT_TRUE(
        rig.drivecore->waitForOutput("Motor 3 minaccel=-12000  maxaccel=12000", testkit::in(10)))
        << rig.drivecore->output();
    // -vvv leaves the link at verbosity 2: each queued request is logged.
    EXPECT_TRUE(rig.drivecore->waitForOutput("Producing GET_HW_VERSION", testkit::in(10)));
}

// At link verbosity 2 (-vvv) the link's log has, for every frame it reads, its length, its dump
// whole (a tick's answer runs well past one line of 255 characters) and each reply's text, and a
// reply without a callback is named.
TEST(DrivecoreRun, TheVerboseLinkLogHasEveryFrameWholeAndEachReply) {
    Rig rig({"", {"-vvv"}, {}});
    EXPECT_TRUE(rig.boardCommand(QStringLiteral("reply 81")).startsWith(QLatin1String("ok")));
    struct Row {
        const char* what;
        const char* text;
    };
    const Row rows[] = {
        {"a reply's text", "TAG_BUMPER: not hit"},
        {"a reply's text over lines", "TAG_ALL_MOTOR_READINGS:"},
        {"a reply without a callback", "No action for tag 81 implemented"},
        {"a received frame's length", "Package length: [0-9]+"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(rig.drivecore->waitForOutput(row.text, testkit::in(10)));
    }
    ASSERT_GE(rig.waitForFrame(rig.frameCount() + 10, isTick, testkit::in(30)), 0);

    // Each length with the dump after it: head, length, body and checksum, every byte there.
    const std::string out = rig.drivecore->output();
    const std::regex length("Package length: ([0-9]+)");
    // A dump's lines, each "<<" and its bytes, end in a line feed (written as "\n" in a record).
    const std::regex lines(R"((<<( [0-9a-f]{2})+\\n)+)");
    const std::regex byte(" [0-9a-f]{2}");
    int dumps = 0;
    int longest = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), length);
         it != std::sregex_iterator(); ++it) {
        const std::size_t from = out.find("<< aa", it->position() + it->length());
        if (from == std::string::npos)
            break;
        const std::string rest = out.substr(from, 8000);
        std::smatch dumped;
        const bool found =
            std::regex_search(rest, dumped, lines, std::regex_constants::match_continuous);
        if (from + dumped.length() >= out.size())
            break; // the last record, still being written
        ASSERT_TRUE(found) << rest.substr(0, 200);
        const std::string dump = dumped.str();
        const auto bytes = int(std::distance(std::sregex_iterator(dump.begin(), dump.end(), byte),
                                             std::sregex_iterator()));
        EXPECT_EQ(bytes, std::stoi((*it)[1]) + 5) << dump;
        longest = std::max(longest, bytes);
        ++dumps;
    }
    EXPECT_GT(dumps, 10);
    EXPECT_GT(longest * 3, 255) << "a dump longer than a text of 255 characters";

    // A frame's reply texts, each once, all come before the first record of its callbacks: the
    // start-up answer's versions, four motors' acceleration limits and gyroscope parameters.
    const std::size_t first = out.find("SW_VERSION:");
    const std::size_t last = out.find("TAG_GYRO_PARAM:");
    ASSERT_LT(first, last);
    const std::string texts = out.substr(first, last - first);
    for (int motor = 0; motor < 4; ++motor) {
        const std::string text = "TAG_MOTOR_ACCEL_LIMITS motor " + std::to_string(motor);
        EXPECT_EQ(texts.find(text), texts.rfind(text)) << text;
        EXPECT_NE(texts.find(text), std::string::npos) << text;
    }
    for (const char* record : {"Software version: 1.0.0-sim", "Motor 0 minaccel="})
        EXPECT_LT(last, out.find(record)) << record;
}

TEST(DrivecoreRun, OmnidriveRampsToTheWheelSpeedsWithFactorAndLimits) {
    // "slow" halves the command, 0.5 m/s^2 is 0.01 m/s per tick, motor 2 is held at 500 rpm.
    Rig rig({"[omnidrive]\nspeed=slow\nvelocityaccel=0.5\n[Motor2]\nmaxrpm=500\n", {}, {}});
    const int from = rig.frameCount();
    rig.drive(0.4f, 0, 0, 1500);

    const Setpoints target = omniWheels(0.2f, 0, 0);
    ASSERT_GT(target.rpm[2], 500);
    // The ticks' frames: on a loaded machine the board may read the start-up exchange's last
    // frame (every motor at 0) after drivecore said it ticks.
    QList<Setpoints> steps;
    for (const Frame& f : rig.framesFrom(from)) {
        const Setpoints s = setpointsOf(f);
        if (isTick(f) && s.any())
            steps.append(s);
    }
    ASSERT_GT(steps.size(), 25);
    const int perTick = int(std::ceil(std::fabs(omniWheels(0.01f, 0, 0).rpm[0]))) + 1;
    EXPECT_LE(std::abs(steps[0].rpm[0]), perTick); // from standstill
    int reached = -1;
    for (int i = 0; i < steps.size(); ++i) {
        const Setpoints& s = steps[i];
        EXPECT_EQ(s.rpm[1], 0);
        EXPECT_EQ(s.rpm[3], -1) << "the omni tick leaves motor 3 alone";
        EXPECT_LE(s.rpm[2], 500);
        if (s.rpm[2] < 500) {
            EXPECT_EQ(s.rpm[0], -s.rpm[2]) << "tick " << i; // symmetric until the clamp
        }
        if (i > 0) {
            EXPECT_LE(std::abs(s.rpm[0] - steps[i - 1].rpm[0]), perTick) << "tick " << i;
            EXPECT_LE(s.rpm[0], steps[i - 1].rpm[0]) << "tick " << i;
        }
        if (reached < 0 && s.rpm[0] == target.rpm[0])
            reached = i;
    }
    // 0.2 m/s at 0.01 m/s per tick: about 20 ticks.
    EXPECT_GE(reached, 17);
    EXPECT_LE(reached, 22);
    EXPECT_EQ(steps.last().rpm[0], target.rpm[0]);
    EXPECT_EQ(steps.last().rpm[2], 500);
}

TEST(DrivecoreRun, WatchdogStopsAllMotorsAfterTheLastCommand) {
    Rig rig;
    const int64_t lastCommand = rig.drive(0.3f, 0, 0, 600);
    const int from = rig.frameCount();
    const int stop = rig.waitForFrame(from, allStopped, testkit::in(10));
    ASSERT_GE(stop, 0);
    const int64_t delay = rig.board.frames().at(stop).usec - lastCommand;
    EXPECT_GE(delay, 500000) << "the watchdog never fires early";
    EXPECT_LT(delay, 3000000);
    EXPECT_TRUE(rig.drivecore->waitForOutput("Motor timeout", testkit::in(5)));

    // A new command ramps up from standstill again.
    const int again = rig.frameCount();
    rig.drive(0.3f, 0, 0, 300);
    const int first = rig.waitForFrame(again, anyNonZero, testkit::in(10));
    ASSERT_GE(first, 0);
    EXPECT_LE(std::abs(setpointsOf(rig.board.frames().at(first)).rpm[0]),
              std::abs(omniWheels(0.004f, 0, 0).rpm[0]) + 1);
}

// Another client, G, streams the attachment's 0 at 10 Hz. The operator drives (0.3, 0, 0) for 1.6
// s, stops the wheels by direct zeros, which run out, and creeps at (0.02, 0, 0) 2 s later: the
// creep ramps from standstill, its first frame about 17 rpm, where it once started at 1305 rpm
// and slowed down over 1.4 s.
TEST(DrivecoreRun, AfterARunOutBesideAnotherClientsStreamTheRampStartsAtStandstill) {
    Rig rig;
    BusPeer g(rig.bus->address());
    ASSERT_TRUE(g.waitConnected(testkit::in(30)));
    QTimer stream;
    QObject::connect(&stream, &QTimer::timeout, [&] { g.client().set_motor3_setpoint(0.0f); });
    stream.start(100);
    rig.drive(0.3f, 0, 0, 1600);
    rig.peer->client().set_motor_setpoints(0, 0, 0);
    EXPECT_TRUE(rig.drivecore->waitForOutput("Motor timeout", testkit::in(10)));
    pauseUntil(sim::ioboard::SimBoard::nowUsec() + 2000000);

    const int from = rig.frameCount();
    rig.drive(0.02f, 0, 0, 600);
    const int perTick = std::abs(omniWheels(0.004f, 0, 0).rpm[0]) + 1;
    const int creep = std::abs(omniWheels(0.02f, 0, 0).rpm[0]) + 1;
    int last = 0;
    int moving = 0;
    for (const Frame& f : rig.framesFrom(from)) {
        const Setpoints s = setpointsOf(f);
        if (!isTick(f) || s.rpm[0] == -1)
            continue;
        EXPECT_LE(std::abs(s.rpm[0] - last), perTick) << "from " << last << " to " << s.rpm[0];
        EXPECT_LE(std::abs(s.rpm[0]), creep);
        moving += s.rpm[0] != 0;
        last = s.rpm[0];
    }
    EXPECT_GT(moving, 10);
    EXPECT_EQ(last, omniWheels(0.02f, 0, 0).rpm[0]);
}

TEST(DrivecoreRun, LostBusStopsByWatchdogTickGoesOnAndReconnects) {
    Rig rig;
    rig.drive(0.3f, 0, 0, 500);
    rig.bus->process().signal(SIGKILL);
    ASSERT_TRUE(rig.bus->process().waitForExit(testkit::in(10)).has_value());
    const int from = rig.frameCount();
    EXPECT_GE(rig.waitForFrame(from, allStopped, testkit::in(10)), 0);
    EXPECT_GE(rig.waitForFrame(from + 50, isTick, testkit::in(30)), 0) << "the tick goes on";

    ASSERT_TRUE(rig.bus->restart()) << rig.bus->process().output();
    // Both drivecore and the test's client come back; readings flow again.
    rig.peer->reset("odometry");
    rig.peer->reset("motor_readings");
    EXPECT_TRUE(rig.peer->waitFor("motor_readings", testkit::in(30)));
    EXPECT_TRUE(rig.peer->waitFor("odometry", testkit::in(30)));
    // The new connection re-read the configuration.
    EXPECT_TRUE(rig.drivecore->waitForOutput("omnidrive/vxmax[^\n]*\n(.|\n)*omnidrive/vxmax",
                                             testkit::in(10)));
    rig.drive(0.3f, 0, 0, 300);
    EXPECT_GE(rig.waitForFrame(rig.frameCount() - 5, anyNonZero, testkit::in(10)), 0);
}

TEST(DrivecoreRun, NonFiniteCommandsNeverReachTheWheels) {
    Rig rig;
    rig.drive(0.3f, 0, 0, 600);
    rig.peer->client().set_omnidrive(kNan, 0, 0);
    const int64_t sent = sim::ioboard::SimBoard::nowUsec();
    const int stop = rig.waitForFrame(rig.frameCount(), allStopped, testkit::in(10));
    ASSERT_GE(stop, 0);
    EXPECT_LT(rig.board.frames().at(stop).usec - sent, 480000) << "stops at once, not by watchdog";
    EXPECT_TRUE(rig.drivecore->waitForOutput("omnidrive nan 0 0 is not a number: stopping",
                                             testkit::in(5)));

    // Set-points that are not numbers are ignored: no wheel gets a non-zero value.
    const int from = rig.frameCount();
    rig.peer->client().set_omnidrive(0, kInf, 0);
    rig.peer->client().set_motor0_setpoint(kInf);
    rig.peer->client().set_motor_setpoints(kNan, 100, 100);
    rig.peer->client().set_motor3_setpoint(-kInf);
    EXPECT_TRUE(rig.drivecore->waitForOutput("Ignoring set point inf of motor 0", testkit::in(10)));
    EXPECT_TRUE(
        rig.drivecore->waitForOutput("Ignoring motor set points nan 100 100", testkit::in(10)));
    EXPECT_TRUE(
        rig.drivecore->waitForOutput("Ignoring set point -inf of motor 4", testkit::in(10)));
    EXPECT_GE(rig.waitForFrame(from + 20, isTick, testkit::in(10)), 0);
    for (const Frame& f : rig.framesFrom(from))
        EXPECT_FALSE(anyNonZero(f)) << f.summary.toStdString();
}

TEST(DrivecoreRun, DirectSetpointsOutputsAndRelaysReachTheBoard) {
    Rig rig({"[Motor1]\nmaxrpm=3000\n", {}, {}});
    auto& bus = rig.peer->client();
    bus.set_motor1_setpoint(5000);  // clamped to the limit
    bus.set_motor2_setpoint(-0.5f); // truncated toward 0
    bus.set_set_digital_output(3, true);
    bus.set_set_digital_output(1, true);
    bus.set_set_relay_array({false, true, true});
    bus.set_set_relay(9, true);   // no such relay: the mask stays
    bus.set_motor3_setpoint(100); // the fourth-motor channel, free mode
    bus.set_set_emergency_bumper(true);
    const auto stateHas = [&](const char* regex) {
        return spinUntil(
            [&] { return rig.boardState().contains(QRegularExpression(QLatin1String(regex))); },
            testkit::in(10));
    };
    EXPECT_TRUE(stateHas("setpoints -?0,3000,0,100 ")) << rig.boardState().toStdString();
    EXPECT_TRUE(stateHas("outputs 10 relays 6 ")) << rig.boardState().toStdString();
    EXPECT_TRUE(rig.drivecore->waitForOutput("set_emergency_bumper on", testkit::in(10)));

    // Gripper mode sends the full command and switches the motor's PI controller off.
    bus.set_set_motor3_mode(QStringLiteral("gripper"));
    bus.set_motor3_setpoint(10);
    EXPECT_TRUE(stateHas("setpoints [-0-9]+,[-0-9]+,[-0-9]+,255 "))
        << rig.boardState().toStdString();
    EXPECT_TRUE(rig.peer->waitFor("gripper_state", testkit::in(10)));
    EXPECT_EQ(rig.peer->last("gripper_state"), QVariantList{0});
}

TEST(DrivecoreRun, MotorChargerAndPowerCommandsReachTheirTargets) {
    // A stand-in for sudo, first on the path inside drivecore's sandbox, records its arguments.
    const QByteArray path = qgetenv("PATH");
    RigOptions options;
    options.prepare = [&](const testkit::Sandbox& sandbox) {
        ::mkdir((sandbox.tmp() + "/bin").c_str(), 0755);
        testkit::writeFile(sandbox.tmp() + "/bin/sudo",
                           "#!/bin/sh\necho \"$@\" >>/tmp/sudo.calls\n");
        ::chmod((sandbox.tmp() + "/bin/sudo").c_str(), 0755);
        qputenv("PATH", "/tmp/bin:" + path);
    };
    Rig rig(options);
    qputenv("PATH", path);
    auto& bus = rig.peer->client();

    // Each position reset reaches its own motor.
    bus.set_motor0_reset_position(1000);
    bus.set_motor1_reset_position(1001);
    bus.set_motor2_reset_position(1002);
    bus.set_motor3_reset_position(1003);
    EXPECT_TRUE(spinUntil(
        [&] { return rig.boardState().contains(QLatin1String("positions 1000,1001,1002,1003 ")); },
        testkit::in(10)))
        << rig.boardState().toStdString();

    // PID parameters, a charger's error reset and the hot-swap start go out as their requests.
    const int from = rig.frameCount();
    bus.set_set_pid_parameters(2, 1.0f, 2.0f, 3.0f);
    bus.set_charger1_clear_error();
    bus.start_hotswap();
    for (const char* id : {"15", "84", "99"}) {
        const QRegularExpression tag(QStringLiteral("tags [0-9,]*\\b%1\\b").arg(id));
        EXPECT_GE(rig.waitForFrame(
                      from, [&](const Frame& f) { return tag.match(f.summary).hasMatch(); },
                      testkit::in(10)),
                  0)
            << "request " << id;
    }

    // The board answers a motor-debug start with a trace of that motor.
    bus.start_motor_debug(1);
    ASSERT_TRUE(rig.peer->waitFor("motor_debug", testkit::in(10)));
    EXPECT_EQ(rig.peer->last("motor_debug").at(0).toInt(), 1);

    // set_shutdown false does nothing; true starts the power-off script through sudo.
    bus.set_set_shutdown(false);
    bus.set_set_shutdown(true);
    const std::string calls = rig.sandbox.tmp() + "/sudo.calls";
    EXPECT_TRUE(
        testkit::waitForFile(calls, "^/usr/local/bin/valdrimopoweroff.sh\n$", testkit::in(30)))
        << testkit::readFile(calls);
}

TEST(DrivecoreRun, PidParametersOfNoSuchMotorOrNotFiniteAreIgnored) {
    Rig rig;
    const int from = rig.frameCount();
    const struct {
        unsigned int motor;
        float kp, ki, kd;
        const char* log;
    } cases[] = {
        {256, 1, 2, 3, "Ignoring PID parameters 1 2 3 of motor 256"}, // one byte would make it 0
        {4, 1, 2, 3, "Ignoring PID parameters 1 2 3 of motor 4"},
        {1, kNan, 0, 0, "Ignoring PID parameters nan 0 0 of motor 1"},
        {2, 1, -kInf, 0, "Ignoring PID parameters 1 -inf 0 of motor 2"},
    };
    for (const auto& c : cases) {
        rig.peer->client().set_set_pid_parameters(c.motor, c.kp, c.ki, c.kd);
        EXPECT_TRUE(rig.drivecore->waitForOutput(c.log, testkit::in(10))) << c.log;
    }
    EXPECT_GE(rig.waitForFrame(rig.frameCount() + 5, isTick, testkit::in(10)), 0);
    const QRegularExpression pid(QStringLiteral("tags [0-9,]*\\b15\\b"));
    for (const Frame& f : rig.framesFrom(from))
        EXPECT_FALSE(pid.match(f.summary).hasMatch()) << f.summary.toStdString();
}

TEST(DrivecoreRun, GyroScaleOfTheParametersReachesTheBoard) {
    Rig rig({"[internal_gyroscope]\ngyroScale=0.5\n", {}, {}});
    EXPECT_TRUE(rig.drivecore->waitForOutput("Set gyro scale to 0.5", testkit::in(10)));
    // The start-up exchange sets the scale, then reads back what the board holds.
    EXPECT_TRUE(rig.drivecore->waitForOutput("Gyro Bias 0 Scale 0.5", testkit::in(10)))
        << rig.drivecore->output();
}

TEST(DrivecoreRun, MecanumDrivesFourWheels) {
    Rig rig({"[omnidrive]\nvelocityaccel=100\n", {"-drivesystem=mecanum"}, {}});
    const int from = rig.frameCount();
    rig.drive(0.2f, 0, 0, 500);
    // k * 0.2 for the default mecanum wheel: m0 = m3 = -k vx, m1 = m2 = k vx.
    const int rpm = int(60.0f * 32.0f / (0.06 * 2 * M_PI) * 0.2f);
    const int hit = rig.waitForFrame(
        from,
        [&](const Frame& f) {
            const Setpoints s = setpointsOf(f);
            return s.rpm[0] == -rpm && s.rpm[1] == rpm && s.rpm[2] == rpm && s.rpm[3] == -rpm;
        },
        testkit::in(10));
    ASSERT_GE(hit, 0);
    EXPECT_TRUE(
        rig.board.frames().at(hit).summary.contains(QRegularExpression("tags [0-9,]*\\b15\\b")))
        << "motor 3's PI controller is set with each mecanum tick";
}

TEST(DrivecoreRun, OneShotBoardCommandsSendTheirFrameAndExit) {
    const struct {
        std::vector<std::string> args;
        const char* tags; // the last frame's request ids
        const char* resets;
    } cases[] = {
        {{"-reset"}, "tags 59", "resets 1 "},
        {{"-enterBootloader"}, "tags 59", "resets 1 "},
        {{"-fpgapower", "0"}, "tags 40", "resets 0 "},
        {{"-fpgapower", "1", "-reset"}, "tags 59", "resets 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Rig rig({"", c.args, {}, false});
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0) << rig.drivecore->output();
        ASSERT_TRUE(spinUntil([&] { return rig.frameCount() >= 2; }, testkit::in(10)));
        EXPECT_TRUE(rig.board.frames().last().summary.startsWith(QLatin1String(c.tags)))
            << rig.board.frames().last().summary.toStdString();
        EXPECT_TRUE(rig.boardState().contains(QLatin1String(c.resets)));
    }
}

// Holds every process that opens one file in the kernel's open call, until release(): a
// permission listener of the file-system notifications is asked first. Closing the listener
// lets whoever still waits go on.
class OpenGate {
public:
    explicit OpenGate(const std::string& path)
        : m_fd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                               O_RDONLY | O_CLOEXEC)) {
        m_marked = m_fd >= 0 &&
                   ::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
    }
    ~OpenGate() {
        release();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_marked; }
    // Waits until a process opens the file; it then waits in its open call.
    bool waitForOpen(testkit::Deadline deadline) {
        for (;;) {
            fanotify_event_metadata event;
            if (::read(m_fd, &event, sizeof event) == ssize_t(sizeof event) &&
                (event.mask & FAN_OPEN_PERM)) {
                m_held = event.fd;
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - testkit::Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p = {m_fd, POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }
    void release() {
        if (m_held < 0)
            return;
        const fanotify_response allow = {m_held, FAN_ALLOW};
        [[maybe_unused]] const ssize_t n = ::write(m_fd, &allow, sizeof allow);
        ::close(m_held);
        m_held = -1;
    }

private:
    int m_fd;
    bool m_marked = false;
    int m_held = -1;
};

TEST(DrivecoreRun, OneShotCommandThatDoesNotReachTheBoardExitsOne) {
    // drivecore is held in opening its user parameter file, after the board is open and before
    // the one-shot frame goes out; meanwhile the board hangs up.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-reset"}, std::vector<std::string>{"-fpgapower", "1"}}) {
        SCOPED_TRACE(args.front());
        std::unique_ptr<OpenGate> gate;
        RigOptions options("", args, {}, false);
        options.prepare = [&](const testkit::Sandbox& sandbox) {
            const std::string userFile = sandbox.userConfig() + "/drivecore.conf";
            sandbox.writeFile(userFile, "");
            gate = std::make_unique<OpenGate>(userFile);
        };
        Rig rig(options);
        ASSERT_TRUE(gate);
        if (!gate->ok())
            GTEST_SKIP() << "needs permission events for file opens (root, fanotify)";
        ASSERT_TRUE(gate->waitForOpen(testkit::in(30))) << rig.drivecore->output();
        ASSERT_TRUE(spinUntil([&] { return rig.frameCount() >= 1; }, testkit::in(30)))
            << "the opening handshake";
        rig.boardCommand("hangup");
        gate->release();
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 1) << rig.drivecore->output();
        EXPECT_TRUE(rig.drivecore->waitForOutput("Error writing to serial port", testkit::in(5)))
            << rig.drivecore->output();
        EXPECT_EQ(rig.frameCount(), 1);
    }
}

} // namespace
} // namespace drivecoretest
