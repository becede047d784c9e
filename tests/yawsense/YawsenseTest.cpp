// yawsense as a program: a simulated gyroscope on a pseudo-terminal, the real bus server, and a
// shared-memory block that the test creates and reads under its lock.

#include "gyrotest.h"
#include "qtkit.h"
#include "sim/gyro/GyroSim.h"
#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zel::cruizcore;
using testkit::in;
using testkit::spinUntil;

namespace {

constexpr int waitMs = 20000;

// What a subscriber of gyroscope_ext receives.
struct Listener {
    struct Value {
        qint64 ms;
        double angle;
        double rate;
    };
    explicit Listener(int port) {
        client.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
        client.setAutoReconnectEnabled(true, 200);
        QObject::connect(&client, &zel::valdrimo::rpc::Client::gyroscope_ext_changed, &client,
                         [this](double angle, double rate, const zel::rpc::ClientInfo&) {
                             values.push_back({clock.elapsed(), angle, rate});
                         });
        client.set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
        clock.start();
        client.connectToServer(2000);
    }
    zel::valdrimo::rpc::Client client;
    QElapsedTimer clock;
    std::vector<Value> values;
};

class Yawsense : public ::testing::Test {
protected:
    Yawsense() : keys(sandbox.tmp()) { testkit::application("yawsense"); }

    // The bus server on port (0: any); returns its port.
    int startBus(int port = 0) {
        bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH, port);
        EXPECT_TRUE(bus->listening()) << bus->process().output();
        return bus->port();
    }

    std::unique_ptr<testkit::Process> startYawsense(std::vector<std::string> args) {
        args.insert(args.begin(), "-device=" + pty.slavePath());
        // Inside, /tmp is the sandbox's folder: Qt must find the block's key files there.
        testkit::ProcessOptions options;
        options.env = {"TMPDIR=/tmp"};
        return std::make_unique<testkit::Process>(sandbox, YAWSENSE_PATH, args, options);
    }

    std::string logPath() const { return sandbox.log() + "/yawsense"; }

    testkit::Sandbox sandbox;
    gyrotest::KeyFolder keys; // the block's key files live in the /tmp the daemon sees
    testkit::PtyPair pty;
    std::unique_ptr<testkit::BusServer> bus;
};

} // namespace

TEST_F(Yawsense, UsageForAnUnknownOption) {
    testkit::Process p(sandbox, YAWSENSE_PATH, {"-v", "-x"});
    EXPECT_EQ(p.waitForExit(in(20)), 0);
    EXPECT_EQ(p.stdoutText(), "yawsense version 20190527\n"
                              "yawsense [OPTIONS]\n"
                              "options:\n"
                              "-v        : verbose\n"
                              "-vv       : more verbose\n"
                              "-daemon   : run as daemon\n"
                              "-device=X : use device X (default: /dev/ttyUSB0)\n"
                              "-server=X : set address of rpc server (default: 127.0.0.1:12080)\n"
                              "-type=X   : R6093U or R1071T (default: R6093U)\n");
    EXPECT_FALSE(testkit::fileExists(logPath()));
}

TEST_F(Yawsense, DaemonFlagLeavesTheChildRunning) {
    simgyro::Gyro sim(R6093U, pty.master());
    sim.start();
    auto p = startYawsense({"-daemon", "-v", "-server=127.0.0.1:1"});
    EXPECT_EQ(p->waitForExit(in(20)), 0); // the parent
    // The child opens the gyroscope and logs to its file only.
    EXPECT_TRUE(testkit::waitForFile(logPath(), "Trying " + pty.slavePath(), in(20)));
    EXPECT_EQ(p->output(), "");
}

TEST_F(Yawsense, ExitsOneWhenTheGyroscopeDoesNotAnswer) {
    // No device at the default path, which is not the one the usage text names.
    {
        testkit::Process p(sandbox, YAWSENSE_PATH, {"-server=127.0.0.1:1"});
        EXPECT_EQ(p.waitForExit(in(20)), 1);
        EXPECT_TRUE(testkit::waitForFile(logPath(), "Trying /dev/yawsense$", in(5)));
    }
    // Nothing on the line at all.
    {
        auto p = startYawsense({"-type=R6093U"});
        EXPECT_EQ(p->waitForExit(in(20)), 1);
        EXPECT_TRUE(testkit::waitForFile(logPath(), "Trying " + pty.slavePath(), in(5)));
    }
    // The type text is case-sensitive: "r1071t" means an R6093U, which never sends the
    // parameter command that this R1071T waits for.
    simgyro::Gyro sim(R1071T, pty.master());
    sim.start();
    auto p = startYawsense({"-type=r1071t"});
    EXPECT_EQ(p->waitForExit(in(20)), 1);
    EXPECT_EQ(pty.slaveSpeed(), 38400u);
    EXPECT_EQ(sim.stats().parameterCommands, 0);
}

TEST_F(Yawsense, FillsTheBlockWhileTheBusIsDownAndPublishesToSubscribersAtThePubrate) {
    gyrotest::ShmBlock block(48, 0xA5);
    ASSERT_TRUE(block.ok());
    const testkit::HeldPort held; // refused until the bus server listens on it
    const int port = held.port();
    // Type, server and rate come from the configuration files this time.
    sandbox.writeFile(sandbox.etc() + "/yawsense.conf",
                      "[cruizcore]\ntype R1071T\n[Network]\nserver 127.0.0.1:" +
                          std::to_string(port) + "\n[CruizCore]\npubrate 50\n");
    sandbox.writeFile(sandbox.userConfig() + "/yawsense.conf", "[CruizCore]\npubrate 10\n");

    simgyro::Gyro sim(R1071T, pty.master());
    sim.setRate(200);
    sim.setMotion(0, 20);
    sim.start();
    auto yaw = startYawsense({"-v"});

    // No bus server yet: every packet still reaches the block.
    ASSERT_TRUE(sim.waitForPackets(50, waitMs));
    const auto sent = sim.stats().packets;
    ASSERT_TRUE(spinUntil([&] { return block.read().counter >= sent; }));
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
    const auto values = block.read();
    EXPECT_NEAR(values.rate, 20 * M_PI / 180, 1e-3);
    EXPECT_LE(std::fabs(values.angle), M_PI + 1e-3);
    EXPECT_TRUE(gyrotest::untouchedBytesKept(block.bytes(), 0xA5));

    ASSERT_EQ(startBus(port), port);
    Listener listener(port);
    ASSERT_TRUE(spinUntil([&] { return listener.values.size() >= 11; }));
    const auto& v = listener.values;
    // pubrate 10 from the user file: at least 100 ms between two values.
    EXPECT_GE(v[10].ms - v[0].ms, 10 * 100 - 50);
    for (const auto& value : v) {
        EXPECT_NEAR(value.rate, 20 * M_PI / 180, 1e-3); // the rate second, the angle first
        EXPECT_LE(std::fabs(value.angle), M_PI + 1e-3);
    }

    yaw->signal(SIGTERM);
    EXPECT_EQ(yaw->waitForExit(in(20)), 0);
    EXPECT_TRUE(testkit::waitForFile(logPath(), "SIGTERM received", in(5)));
    // The per-value line is written from verbosity 2 on only.
    EXPECT_EQ(sandbox.readFile(logPath()).find("rate: "), std::string::npos);
}

TEST_F(Yawsense, ExitsOneAboutASecondAfterTheGyroscopeFallsSilent) {
    simgyro::Gyro sim(R6093U, pty.master());
    sim.setRate(100);
    sim.start();
    auto yaw = startYawsense({"-v", "-server=127.0.0.1:1"});
    ASSERT_TRUE(yaw->waitForOutput("Trying ", in(20)));
    ASSERT_TRUE(sim.waitForPackets(sim.stats().packets + 20, waitMs));

    QElapsedTimer clock;
    clock.start();
    sim.hangUp();
    EXPECT_EQ(yaw->waitForExit(in(20)), 1);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_TRUE(testkit::waitForFile(logPath(),
                                     "Could not read vaild data package for mor than 1000ms\\."
                                     "[\\s\\S]*CruizCore receive thread stopped",
                                     in(5)));
}

TEST_F(Yawsense, BusServerRestartWhilePacketsStream) {
    gyrotest::ShmBlock block(36, 0);
    ASSERT_TRUE(block.ok());
    simgyro::Gyro sim(R6093U, pty.master());
    sim.setRate(500);
    sim.setMotion(10, -5);
    sim.start();
    const int port = startBus();
    auto yaw = startYawsense({"-vv", "-server=127.0.0.1:" + std::to_string(port)});
    Listener listener(port);
    ASSERT_TRUE(spinUntil([&] { return listener.values.size() >= 5; }));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bus.reset(); // killed: both clients lose the bus
        const auto during = block.read().counter;
        ASSERT_TRUE(spinUntil([&] { return block.read().counter > during + 50; }));
        ASSERT_EQ(startBus(port), port);
        const size_t before = listener.values.size();
        ASSERT_TRUE(spinUntil([&] { return listener.values.size() >= before + 5; }));
    }
    // Each connection attaches the block again; at -vv each published value is logged.
    EXPECT_TRUE(testkit::waitForFile(logPath(), "Detached from Gyroscope SHM", in(5)));
    EXPECT_TRUE(testkit::waitForFile(logPath(), "rate: -5  angle: [-0-9.e]+\\n", in(5)));
    yaw->signal(SIGTERM);
    EXPECT_EQ(yaw->waitForExit(in(20)), 0);
    EXPECT_EQ(yaw->stderrText().find("Sanitizer"), std::string::npos) << yaw->stderrText();
}
