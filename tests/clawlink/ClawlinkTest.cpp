// clawlink as a program: the simulated arm on a pseudo-terminal, the real bus server, and a bus
// client of the test that commands the arm and listens to its readings.

#include "qtkit.h"
#include "sim/arm/ArmSim.h"
#include "testkit.h"
#include "zel/grappler/HardwareInfo.h"
#include "zel/grappler/USBProtocol.h"
#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using testkit::in;
using zel::valdrimo::rpc::GrapplerServoInfo;
namespace proto = zel::grappler::serial;

namespace {

constexpr int waitMs = 20000;

using testkit::spinUntil;

using List = QVector<GrapplerServoInfo>;

// A bus client of the test: what clawlink publishes, and the commands it takes.
struct Bus {
    explicit Bus(const std::string& address) {
        client.setAddress(QString::fromStdString(address));
        client.setAutoReconnectEnabled(true, 200);
        QObject::connect(&client, &zel::valdrimo::rpc::Client::grappler_servos_changed, &client,
                         [this](const List& l) { servos.push_back(l); });
        QObject::connect(&client, &zel::valdrimo::rpc::Client::grappler_readings_changed, &client,
                         [this](const List& l) { readings.push_back(l); });
        QObject::connect(&client, &zel::valdrimo::rpc::Client::grappler_store_positions_changed,
                         &client, [this](const List& l) { stored.push_back(l); });
        client.set_zel_valdrimo_rpc_grappler_servos_enabled(true);
        client.set_zel_valdrimo_rpc_grappler_readings_enabled(true);
        client.set_zel_valdrimo_rpc_grappler_store_positions_enabled(true);
        client.connectToServer(2000);
    }
    bool connected() {
        return spinUntil([this] { return client.isConnected(); });
    }
    // Waits for a reading list in which pred holds.
    bool waitForReading(const std::function<bool(const List&)>& pred) {
        return spinUntil([&] { return !readings.empty() && pred(readings.back()); });
    }
    zel::valdrimo::rpc::Client client;
    std::vector<List> servos, readings, stored;
};

GrapplerServoInfo target(int channel, int id, float angle, float rpm) {
    GrapplerServoInfo e;
    e.found = true;
    e.channel = channel;
    e.id = id;
    e.angle = angle;
    e.speed = rpm;
    return e;
}

class Clawlink : public ::testing::Test {
protected:
    Clawlink() : arm(pty.master(), false) {
        arm.setVersion(2, 3, 4);
        arm.setKeepAliveMs(200);
        arm.setLimits(0, 100, 4000);
    }

    void startBus() {
        bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH);
        ASSERT_TRUE(bus->listening()) << bus->process().output();
    }

    std::unique_ptr<testkit::Process> start(std::vector<std::string> args,
                                            const std::string& device = "") {
        args.push_back("-device=" + (device.empty() ? pty.slavePath() : device));
        args.push_back("-server=" + (bus ? bus->address() : std::string("127.0.0.1:1")));
        return std::make_unique<testkit::Process>(sandbox, CLAWLINK_PATH, args);
    }

    std::string logPath() const { return sandbox.log() + "/clawlink"; }
    bool logShows(const std::string& regex, int seconds = 20) {
        return testkit::waitForFile(logPath(), regex, in(seconds));
    }

    QCoreApplication& app = testkit::application("clawlink");
    testkit::Sandbox sandbox;
    testkit::PtyPair pty;
    simarm::Arm arm;
    std::unique_ptr<testkit::BusServer> bus;
};

} // namespace

TEST_F(Clawlink, UsageTextAndExitCodes) {
    const std::string usage = "clawlink version 20190527\n"
                              "clawlink [OPTIONS]\n"
                              "options:\n"
                              "-v              : verbose\n"
                              "-vv             : more verbose\n"
                              "enterbootloader : enter boot loader for firmware programming\n"
                              "reset           : reset the device\n"
                              "getversion      : retrieve firmware version\n"
                              "-daemon         : run as daemon\n"
                              "-device=x       : open device at x (default /dev/grappler)\n"
                              "-server=X : set address of rpc server (default: 127.0.0.1:12080)\n";
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {{{"-v", "-vvv"}, 0}, {{"--help"}, 0}, {{"-device=/dev/a=b"}, 1}, {{"-device"}, 0}};
    for (const auto& c : cases) {
        testkit::Process p(sandbox, CLAWLINK_PATH, c.args);
        EXPECT_EQ(p.waitForExit(in(20)), c.code) << c.args[0];
        EXPECT_EQ(p.stdoutText(), usage) << c.args[0];
    }
    EXPECT_FALSE(testkit::fileExists(logPath()));
}

TEST_F(Clawlink, GetversionPrintsTheFirmwareVersionWithoutTheBus) {
    arm.start();
    auto p = start({"getversion"});
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    EXPECT_NE(p->stdoutText().find("Grappler firmware version 2.3.4\n"), std::string::npos)
        << p->output();
    const auto stats = arm.stats();
    EXPECT_GE(stats.frames[proto::id::GetInfo], 1);
    EXPECT_EQ(stats.frames[proto::id::GetDetectedServos], 0);
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
}

TEST_F(Clawlink, ADeviceMissingForFourSecondsEndsWithOne) {
    QElapsedTimer clock;
    clock.start();
    auto p = start({"-v"}, "/dev/serial/by-id/grappler");
    EXPECT_EQ(p->waitForExit(in(30)), 1);
    EXPECT_GE(clock.elapsed(), 3500);
    const std::string log = sandbox.readFile(logPath());
    size_t waits = 0;
    for (size_t at = 0; (at = log.find("Waiting for /dev/serial/by-id/grappler to come up", at)) !=
                        std::string::npos;
         ++at) {
        ++waits;
    }
    EXPECT_EQ(waits, 4u) << log;
    EXPECT_NE(log.find("/dev/serial/by-id/grappler did not come up after 2 seconds"),
              std::string::npos);
}

TEST_F(Clawlink, ADeviceAppearingLateIsOpened) {
    arm.start();
    auto p = start({"-v"}, "/dev/serial/by-id/grappler");
    ASSERT_TRUE(logShows("Waiting for /dev/serial/by-id/grappler to come up"));
    sandbox.addById("grappler", pty.slavePath());
    ASSERT_TRUE(logShows("grappler found at /dev/serial/by-id/grappler"));
    EXPECT_TRUE(logShows("readings_freq: 10"));
    EXPECT_TRUE(arm.waitForFrames(proto::id::GetInfo, 1, waitMs));
    EXPECT_TRUE(logShows("Grappler firmware version 2.3.4"));
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
}

TEST_F(Clawlink, CommandsReachTheArmAndReadingsTheBus) {
    startBus();
    sandbox.writeFile(sandbox.etc() + "/clawlink.conf", "readings_freq 20\n");
    arm.start();
    Bus listener(bus->address());
    ASSERT_TRUE(listener.connected());
    auto p = start({"-v"});

    // Detection and limits: the three servos of channel 0 with their limits in degrees.
    ASSERT_TRUE(spinUntil([&] {
        return !listener.servos.empty() && listener.servos.back().size() == 3;
    })) << p->output();
    const List servos = listener.servos.back();
    EXPECT_EQ(servos[0].channel, 0);
    EXPECT_EQ(servos[2].id, 3);
    EXPECT_FLOAT_EQ(servos[0].cwAxisLimit, 100 / 11.375f);
    EXPECT_FLOAT_EQ(servos[0].ccwAxisLimit, 4000 / 11.375f);
    EXPECT_TRUE(logShows("readings_freq: 20"));

    // Readings of the arm at rest, at 2048 steps.
    ASSERT_TRUE(listener.waitForReading([](const List& l) {
        return l.size() == 3 && std::fabs(l[0].angle - 2048 / 11.375f) < 0.01f;
    }));

    // Positional targets: 170 degrees at 10 rpm, a negative angle and a speed far above the
    // field's limit (clamped, not wrapped), and 200 degrees backwards.
    ASSERT_TRUE(listener.client.set_grappler_set_positions(
        {target(0, -1, 170, 10), target(0, -1, -5, 1e6f), target(0, -1, 200, -10)}));
    ASSERT_TRUE(arm.waitForFrames(proto::id::SetAllPositions, 1, waitMs));
    auto stats = arm.stats();
    ASSERT_EQ(stats.lastPositions.size(), 9);
    EXPECT_EQ(stats.lastPositions[0], 1933);
    EXPECT_EQ(stats.lastSpeeds[0], 87);
    EXPECT_EQ(stats.lastPositions[1], 0);
    EXPECT_EQ(stats.lastSpeeds[1], 1023);
    EXPECT_EQ(stats.lastPositions[2], 2275);
    EXPECT_EQ(stats.lastSpeeds[2], 1110);
    EXPECT_EQ(stats.lastPositions[3], 0); // not found: 0 and 0
    EXPECT_TRUE(arm.waitForTargets(waitMs));
    // The arm moved there, and so do the readings (the jump of servo 2 by 2048 steps is
    // confirmed by the reports after it, not frozen by the spike filter).
    ASSERT_TRUE(listener.waitForReading([](const List& l) {
        return l.size() == 3 && std::fabs(l[0].angle - 1933 / 11.375f) < 0.01f &&
               std::fabs(l[1].angle) < 0.01f && std::fabs(l[2].angle - 2275 / 11.375f) < 0.01f;
    })) << (listener.readings.empty() ? 0 : listener.readings.back()[1].angle);

    // Addressed by channel and id; power and torque.
    ASSERT_TRUE(listener.client.set_grappler_set_positions({target(0, 2, 90, 0)}));
    ASSERT_TRUE(listener.client.set_grappler_set_power(2, true));
    ASSERT_TRUE(listener.client.set_grappler_toggle_torque());
    ASSERT_TRUE(arm.waitForFrames(proto::id::SetAllPositions, 2, waitMs));
    ASSERT_TRUE(arm.waitForFrames(proto::id::ToggleTorque, 1, waitMs));
    ASSERT_TRUE(arm.waitForFrames(proto::id::EnablePower, 1, waitMs));
    stats = arm.stats();
    EXPECT_EQ(stats.lastPositions[1], 1023);
    EXPECT_EQ(stats.lastPositions[0], 1933); // unaddressed: where it stands
    EXPECT_EQ(stats.power[2], 1);
    EXPECT_EQ(stats.torqueToggles, 1);

    // Stored positions go to their own topic.
    arm.sendStorePosition();
    ASSERT_TRUE(spinUntil([&] { return !listener.stored.empty(); }));
    EXPECT_EQ(listener.stored.back().size(), 3);

    // Reports of a wrong length are dropped and logged; the link goes on.
    arm.shortReports(1);
    arm.longReports(1);
    EXPECT_TRUE(logShows("Invalid AllServoPositions message length 43"));
    EXPECT_TRUE(logShows("Invalid AllServoPositions message length 53"));
    // An over-long frame is pushed out and the link resynchronises.
    arm.oversizeReports(2);
    arm.jump(0, 1000);
    EXPECT_TRUE(listener.waitForReading([](const List& l) {
        return l.size() == 3 && std::fabs(l[0].angle - 1000 / 11.375f) < 0.01f;
    }));

    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    EXPECT_TRUE(logShows("SIGTERM received"));
}

TEST_F(Clawlink, ALostLinkEndsWithOne) {
    struct Case {
        const char* what;
        std::function<void(simarm::Arm&)> fault;
        const char* text;
    } cases[] = {
        {"hang-up", [](simarm::Arm& a) { a.hangUp(); }, "Keep alive timeout"},
        {"error report", [](simarm::Arm& a) { a.sendError(); }, "Error 3 received"},
        {"time-out report", [](simarm::Arm& a) { a.sendStatusTimeout(1); },
         "Status Receive Timeout channel 1 received"},
    };
    for (const auto& c : cases) {
        testkit::PtyPair line;
        simarm::Arm board(line.master(), false);
        board.setKeepAliveMs(200);
        board.start();
        auto p = start({"-v"}, line.slavePath());
        ASSERT_TRUE(board.waitForFrames(proto::id::GetInfo, 1, waitMs)) << c.what;
        c.fault(board);
        EXPECT_EQ(p->waitForExit(in(30)), 1) << c.what;
        EXPECT_TRUE(testkit::waitForFile(logPath(), c.text, in(5))) << c.what;
    }
}

TEST_F(Clawlink, OneShotWordsAndTheDaemonFlag) {
    arm.start();
    // reset and enterbootloader: the board is told once it is open.
    {
        auto p = start({"reset"});
        ASSERT_TRUE(arm.waitForFrames(proto::id::ResetDevice, 1, waitMs)) << p->output();
        EXPECT_EQ(arm.stats().resets, 1);
        p->signal(SIGINT);
        EXPECT_EQ(p->waitForExit(in(20)), 0);
    }
    {
        auto p = start({"enterbootloader"});
        ASSERT_TRUE(arm.waitForFrames(proto::id::ResetDevice, 2, waitMs)) << p->output();
        EXPECT_EQ(arm.stats().bootloaderResets, 1);
        p->signal(SIGHUP);
        EXPECT_EQ(p->waitForExit(in(20)), 0);
    }
    // Any word beginning "-daemon" forks: the parent ends with 0, the child serves the arm and
    // logs to its file only.
    const int infos = arm.stats().frames[proto::id::GetInfo];
    auto p = start({"-daemonize", "-v"});
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    EXPECT_TRUE(arm.waitForFrames(proto::id::GetInfo, infos + 1, waitMs));
    EXPECT_TRUE(logShows("Grappler firmware version 2.3.4"));
    EXPECT_EQ(p->output(), "");
}

TEST_F(Clawlink, ADeviceThatCannotBeOpenedEndsWithOne) {
    // A folder stands at the device's path: it exists, but no port opens on it.
    auto p = start({"-v"}, "/etc/valdrimo");
    EXPECT_EQ(p->waitForExit(in(20)), 1);
    EXPECT_TRUE(logShows("Couldn't open port"));
    EXPECT_TRUE(logShows("Try #1 opening grappler at /etc/valdrimo"));
}

TEST_F(Clawlink, NumbersOutsideTheArmAddressNothing) {
    startBus();
    arm.start();
    Bus listener(bus->address());
    ASSERT_TRUE(listener.connected());
    auto p = start({"-v"});
    ASSERT_TRUE(listener.waitForReading([](const List& l) { return l.size() == 3; }))
        << p->output();

    // Each command names a line or servo beyond any the board has; in the board's narrower
    // numbers, or by channel * 3 + id - 1, it would land on a line or servo that exists. Each
    // is refused with a line in the log, and the arm sees none of them.
    struct Case {
        const char* what;
        std::function<bool(zel::valdrimo::rpc::Client&)> send;
        const char* text;
    } cases[] = {
        {"power line 256", [](auto& c) { return c.set_grappler_set_power(256, true); },
         "Power not switched: line 256 out of range 0 to 255"},
        {"power line -256", [](auto& c) { return c.set_grappler_set_power(-256, true); },
         "Power not switched: line -256 out of range 0 to 255"},
        // 3 * 0x55555555 wraps to -1 in 32 bits; with id 2 the index would be servo (0,1).
        {"servo channel 0x55555555",
         [](auto& c) { return c.set_grappler_set_positions({target(0x55555555, 2, 90, 10)}); },
         "Positions not sent: Servo address out of range: channel 1431655765 id 2"},
        // Would be servo (0,3).
        {"servo channel 1 id 0",
         [](auto& c) { return c.set_grappler_set_positions({target(1, 0, 90, 10)}); },
         "Positions not sent: Servo address out of range: channel 1 id 0"},
        // Would be servo (0,1).
        {"servo channel -1 id 4",
         [](auto& c) { return c.set_grappler_set_positions({target(-1, 4, 90, 10)}); },
         "Positions not sent: Servo address out of range: channel -1 id 4"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.send(listener.client)) << c.what;
        EXPECT_TRUE(logShows(c.text)) << c.what;
    }
    // Commands after them go through; nothing before them reached a line or servo.
    ASSERT_TRUE(listener.client.set_grappler_set_power(1, true));
    ASSERT_TRUE(listener.client.set_grappler_set_positions({target(0, 2, 45, 10)}));
    ASSERT_TRUE(arm.waitForFrames(proto::id::EnablePower, 1, waitMs));
    ASSERT_TRUE(arm.waitForFrames(proto::id::SetAllPositions, 1, waitMs));
    const auto stats = arm.stats();
    EXPECT_EQ(stats.frames[proto::id::EnablePower], 1);
    EXPECT_EQ(stats.power[0], -1);
    EXPECT_EQ(stats.frames[proto::id::SetAllPositions], 1);
    ASSERT_EQ(stats.lastPositions.size(), 9);
    EXPECT_EQ(stats.lastPositions[0], 2048);
    EXPECT_EQ(stats.lastPositions[1], 511);
    EXPECT_EQ(stats.lastPositions[2], 2048);

    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
}

TEST_F(Clawlink, UnusableRateAndThresholdParametersKeepTheReadingsTrue) {
    struct Case {
        const char* conf;
        const char* text; // logged at start-up
        bool readings;    // readings follow the arm
    } cases[] = {
        // No report would ever be close enough: the readings would freeze.
        {"maxPositionDelta 0\n", "maxPositionDelta 0 is not a positive number of steps; using 50",
         true},
        {"maxPositionDelta -5\n", "maxPositionDelta -5 is not a positive number of steps", true},
        // An interval of 1e10 ms must not wrap into one of a millisecond: no readings at all.
        {"readings_freq 1e-7\n", "readings_freq: 4.65661e-07", false},
    };
    startBus();
    arm.start();
    for (const auto& c : cases) {
        sandbox.writeFile(sandbox.etc() + "/clawlink.conf", c.conf);
        Bus listener(bus->address());
        ASSERT_TRUE(listener.connected());
        auto p = start({"-v"});
        EXPECT_TRUE(logShows(c.text)) << c.conf << p->output();
        ASSERT_TRUE(spinUntil([&] { return !listener.servos.empty(); })) << c.conf;
        if (c.readings) {
            ASSERT_TRUE(listener.waitForReading([](const List& l) { return l.size() == 3; }));
            arm.jump(0, 1010);
            EXPECT_TRUE(listener.waitForReading([](const List& l) {
                return std::fabs(l[0].angle - 1010 / 11.375f) < 0.01f;
            })) << c.conf;
        } else {
            // Reports go on arriving (stored positions are published at once); readings don't.
            arm.sendStorePosition();
            ASSERT_TRUE(spinUntil([&] { return !listener.stored.empty(); })) << c.conf;
            EXPECT_TRUE(listener.readings.empty()) << c.conf;
        }
        p->signal(SIGTERM);
        EXPECT_EQ(p->waitForExit(in(20)), 0);
        std::remove(logPath().c_str());
    }
}
