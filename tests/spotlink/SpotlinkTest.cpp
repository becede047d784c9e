// spotlink as a program: simulated sensors on a pseudo-terminal, the real bus server, and a
// bus client of the test that listens and publishes.

#include "gyrotest.h" // the reader's side of the gyroscope block
#include "qtkit.h"
#include "sim/gyro/GyroSim.h"
#include "sim/nstar/NstarSim.h"
#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using testkit::in;

namespace {

// Milliseconds the error test allows for the simulator's first five reports.
constexpr int waitMs = 30000;

using testkit::spinUntil;

// One northstar_changed value as the listener stores it, in the signal's argument order.
struct NorthStarValue {
    unsigned sequence, room, spots;
    float x, y, theta;
    unsigned mag0, mag1;
};

// What the rest of the robot sees on the bus.
struct Listener {
    explicit Listener(int port) {
        client.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
        // Reconnecting lets the listener receive values again after bus->restart() in the
        // reconnection test.
        client.setAutoReconnectEnabled(true, 200);
        QObject::connect(&client, &zel::valdrimo::rpc::Client::northstar_changed, &client,
                         [this](unsigned seq, unsigned room, unsigned spots, float x, float y,
                                float theta, unsigned mag0, unsigned mag1) {
                             northstar.push_back({seq, room, spots, x, y, theta, mag0, mag1});
                         });
        QObject::connect(&client, &zel::valdrimo::rpc::Client::gyroscope_ext_changed, &client,
                         [this](double angle, double rate, const zel::rpc::ClientInfo&) {
                             gyro.push_back({angle, rate});
                         });
        // Both topics are enabled before connecting, so values published right after the
        // connection are delivered too.
        client.set_zel_valdrimo_rpc_northstar_enabled(true);
        client.set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
        client.connectToServer(2000);
    }
    // Values that arrive after this call.
    bool waitForNew(size_t count, const std::function<bool(const NorthStarValue&)>& match) {
        const size_t from = northstar.size();
        return spinUntil([&] {
            size_t n = 0;
            for (size_t i = from; i < northstar.size(); ++i) {
                n += match(northstar[i]);
            }
            return n >= count;
        });
    }
    // Values are appended by the signal handlers, in arrival order.
    zel::valdrimo::rpc::Client client;
    std::vector<NorthStarValue> northstar;
    std::vector<std::pair<double, double>> gyro;
};

class Spotlink : public ::testing::Test {
protected:
    // keys is built from sandbox.tmp(), which works only because sandbox is declared, and so
    // constructed, before keys.
    Spotlink() : keys(sandbox.tmp()) { testkit::application("spotlink_test"); }

    // Starts the real bus server as a child process and returns the port to pass to spotlink with
    // -server.
    int startBus() {
        bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH);
        EXPECT_TRUE(bus->listening()) << bus->process().output();
        return bus->port();
    }

    std::unique_ptr<testkit::Process> start(std::vector<std::string> args) {
        testkit::ProcessOptions options;
        // TMPDIR is fixed so the daemon looks for the block's key files where KeyFolder created
        // them.
        options.env = {"TMPDIR=/tmp"}; // the gyroscope block's key files, inside the sandbox
        return std::make_unique<testkit::Process>(sandbox, SPOTLINK_PATH, args, options);
    }

    std::string device() const { return "-device=" + pty.slavePath(); }
    // spotlink names its log after the device's last path part, so a slave at /dev/pts/3 logs to
    // spotlink.3 in the sandbox's log folder.
    std::string logPath() const {
        return sandbox.log() + "/spotlink." +
               pty.slavePath().substr(pty.slavePath().rfind('/') + 1);
    }

    testkit::Sandbox sandbox;
    gyrotest::KeyFolder keys; // the block's key files live in the /tmp the daemon sees
    testkit::PtyPair pty;
    std::unique_ptr<testkit::BusServer> bus;
};

// The whole usage text, compared with stdout byte for byte.
const char* usageText = "spotlink version 20190527\n"
                        "spotlink [OPTIONS]\n"
                        "options:\n"
                        "-v        : verbose\n"
                        "-vv       : more verbose\n"
                        "-daemon   : run as daemon\n"
                        "-device=X : use device X (default: /dev/ttyUSB0)\n"
                        "-server=X : set address of rpc server (default: 127.0.0.1:12080)\n"
                        "-NS       : NorthStar support (no NS support by default)\n";

} // namespace

TEST_F(Spotlink, UsageForAnUnknownOption) {
    // A dashless word, an option with one v too many and -device without a value each print usage
    // and exit 0. The search never starts, so no log for the default device appears.
    for (const char* bad : {"-x", "-vvv", "-device", "NS"}) {
        auto p = start({"-v", bad});
        EXPECT_EQ(p->waitForExit(in(20)), 0) << bad;
        EXPECT_EQ(p->stdoutText(), usageText) << bad;
    }
    EXPECT_FALSE(testkit::fileExists(sandbox.log() + "/spotlink.ttyUSB0"));
}

TEST_F(Spotlink, TenFailedStepsExitOne) {
    // Log file after the device's last name part.
    auto p = start({"-device=/dev/serial/by-id/abc"});
    // Nothing answers at that path, so every step fails. The log shows steps 0 to 9, never 10/10,
    // and the process exits 1.
    EXPECT_EQ(p->waitForExit(in(60)), 1);
    const std::string log = testkit::readFile(sandbox.log() + "/spotlink.abc");
    EXPECT_NE(log.find("Startup Step 0/10"), std::string::npos) << log;
    EXPECT_NE(log.find("Startup Step 9/10"), std::string::npos) << log;
    EXPECT_EQ(log.find("Startup Step 10/10"), std::string::npos) << log;
    EXPECT_NE(log.find("Trying /dev/serial/by-id/abc"), std::string::npos) << log;
}

TEST_F(Spotlink, TenFailedStepsWithTheLocalisationSensorFirst) {
    // A path ending in "/" leaves an empty last part: the file name ends in the dot.
    auto p = start({"-NSfoo", "-device=/dev/serial/by-id/"});
    EXPECT_EQ(p->waitForExit(in(90)), 1);
    const std::string log = testkit::readFile(sandbox.log() + "/spotlink.");
    EXPECT_NE(log.find("Startup Step 9/10"), std::string::npos) << log;
    // The first protocol fails at 1200 baud before the second is tried at the same path.
    EXPECT_TRUE(std::regex_search(log, std::regex("Trying NS1 at /dev/serial/by-id/[\\s\\S]*"
                                                  "Failed connecting to /dev/serial/by-id/ with "
                                                  "speed 1200 baud[\\s\\S]*Trying NS2 at")))
        << log;
}

TEST_F(Spotlink, DaemonParentExitsAtOnce) {
    auto p = start({"-daemon", "-v", "-device=/dev/serial/by-id/abc"});
    // The parent exits 0 with empty stdout even with -v, while the child goes on searching and
    // writes only to the log file.
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    // The child searches on, logging to its file alone.
    EXPECT_TRUE(testkit::waitForFile(sandbox.log() + "/spotlink.abc", "Startup Step 1/10", in(30)));
    EXPECT_EQ(p->stdoutText(), "");
}

TEST_F(Spotlink, SignalDuringTheSearchEndsItWithZero) {
    auto p = start({"-NS", device()});
    // Waiting for the second protocol's attempt places the signal in the middle of the search.
    ASSERT_TRUE(p->waitForFile(logPath(), "Trying NS2 at", in(30)));
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(30)), 0);
    EXPECT_TRUE(testkit::waitForFile(logPath(), "SIGTERM received", in(5)));
}

TEST_F(Spotlink, GyroscopeModeAfterTheLocalisationSensorIsNotFound) {
    // The block's 40 bytes start as 0xA5, so untouchedBytesKept can later find every byte the
    // daemon left alone.
    gyrotest::ShmBlock block(40, 0xA5);
    ASSERT_TRUE(block.ok());
    simgyro::Gyro sim(zel::cruizcore::R1071T, pty.master());
    sim.setRate(200);
    // The bus later reports this 30 as 30·π/180 ≈ 0.5236.
    sim.setMotion(0, 30);
    sim.start();
    const int port = startBus();
    Listener listener(port);
    // The user configuration sets the gyroscope's publish rate.
    sandbox.writeFile(sandbox.userConfig() + "/spotlink.conf", "[CruizCore]\npubrate 20\n");
    auto p = start({"-NS", device(), "-server=127.0.0.1:" + std::to_string(port)});

    ASSERT_TRUE(spinUntil([&] { return listener.gyro.size() >= 5; }))
        << testkit::readFile(logPath());
    for (const auto& value : listener.gyro) {
        // Pairs are stored as (angle, rate), and every published angle must stay within ±π.
        EXPECT_NEAR(value.second, 30 * M_PI / 180, 1e-3); // the rate second
        EXPECT_LE(std::fabs(value.first), M_PI + 1e-3);
    }
    const std::string log = testkit::readFile(logPath());
    EXPECT_TRUE(std::regex_search(log, std::regex("Startup Step 0/10[\\s\\S]*Trying NS1 at[\\s\\S]*"
                                                  "Trying NS2 at[\\s\\S]*Trying " +
                                                  pty.slavePath())))
        << log;
    // The gyroscope was found at the first step, so no later step is logged, and the line is left
    // at 115200 baud.
    EXPECT_EQ(log.find("Startup Step 1/10"), std::string::npos);
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
    // Every packet also goes into the gyroscope block, attached at the bus connection.
    const auto counter = block.read().counter;
    // Twenty more packets must advance the block's counter, and the block holds the same rate as
    // the bus.
    ASSERT_TRUE(spinUntil([&] { return block.read().counter >= counter + 20; }));
    EXPECT_NEAR(block.read().rate, 30 * M_PI / 180, 1e-3);
    EXPECT_TRUE(gyrotest::untouchedBytesKept(block.bytes(), 0xA5));

    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    EXPECT_TRUE(testkit::waitForFile(logPath(), "SIGTERM received", in(5)));
}

TEST_F(Spotlink, FirstProtocolPublishesTurnedPosesAndTakesParameters) {
    // The callback lets the simulator follow the speed the daemon sets on the slave side.
    simnstar::Ns1 sim(pty.master(), [this] { return pty.slaveSpeed(); });
    sim.setPosition({1.0, 2.0, 0.3});
    sim.setRate(50);
    sim.start();
    const int port = startBus();
    Listener listener(port);
    auto p = start({"-NS", "-vv", device(), "-server=127.0.0.1:" + std::to_string(port)});

    // Orientation 1 (the default): (1, 2) is published as (-2, 1).
    ASSERT_TRUE(listener.waitForNew(3, [](const NorthStarValue& v) { return v.spots == 2; }))
        << testkit::readFile(logPath());
    // Every value arrived after the wait began, so front() is the first one published. Orientation
    // 1 turns (1, 2) into (-2, 1), while theta passes through unturned.
    const NorthStarValue first = listener.northstar.front();
    EXPECT_FLOAT_EQ(first.x, -2.0f);
    EXPECT_FLOAT_EQ(first.y, 1.0f);
    EXPECT_NEAR(first.theta, 0.3, 1e-3);
    EXPECT_EQ(first.room, 0u);
    EXPECT_EQ(first.mag0, 1200u);
    EXPECT_EQ(first.mag1, 1100u);
    // Sequence numbers rise by exactly one, with no gaps or repeats.
    for (size_t i = 1; i < listener.northstar.size(); ++i) {
        EXPECT_EQ(listener.northstar[i].sequence, listener.northstar[i - 1].sequence + 1);
    }
    // The logged theta is the value as received, 0.300049 rather than 0.3; the dot is escaped
    // because the text is a regular expression.
    EXPECT_TRUE(testkit::waitForFile(
        logPath(), "Connected to NStar Version 200 at " + pty.slavePath() + " with speed 115200",
        in(5)));
    // At -vv each pose is logged, as received, before it is published; in the file the lines
    // after a record's first are indented.
    EXPECT_TRUE(testkit::waitForFile(logPath(),
                                     "Received pose report for room 0\n  pose_x: 1  pose_y: 2  "
                                     "pose_theta: 0\\.300049\n  num good spots: 2\n  spot0_mag: "
                                     "1200  spot1_mag: 1100\n  sequenceNumber 0\n",
                                     in(5)));

    // Room 2 and calibration 1.5 from the bus reach the sensor as 2 and 1500.
    zel::valdrimo::rpc::Client commander;
    commander.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
    commander.connectToServer(2000);
    ASSERT_TRUE(spinUntil([&] { return commander.isConnected(); }));
    ASSERT_TRUE(commander.set_set_northstar_parameters(2, 1.5f));
    // Two new values with room 2 show the setting took effect before the simulator's stats are
    // read.
    ASSERT_TRUE(listener.waitForNew(2, [](const NorthStarValue& v) { return v.room == 2; }));
    EXPECT_EQ(sim.stats().room, 2u);
    EXPECT_FLOAT_EQ(sim.stats().ceilingCal, 1500.0f);
    // An unusable calibration from the bus is refused; the daemon goes on with the old one.
    ASSERT_TRUE(commander.set_set_northstar_parameters(2, 0.0f));
    EXPECT_TRUE(testkit::waitForFile(logPath(), "Invalid ceiling calibration: 0", in(10)));
    ASSERT_TRUE(listener.waitForNew(2, [](const NorthStarValue& v) { return v.room == 2; }));
    // The refused calibration leaves the sensor at 1500.
    EXPECT_FLOAT_EQ(sim.stats().ceilingCal, 1500.0f);

    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
    // The sensor is left at 1200 baud for the next start.
    EXPECT_TRUE(
        spinUntil([&] { return sim.speed() == 1200u; }, in(std::chrono::milliseconds(5000))));
}

TEST_F(Spotlink, FirstProtocolAsksForReportsAgainOnEveryBusConnection) {
    simnstar::Ns1 sim(pty.master(), [this] { return pty.slaveSpeed(); });
    sim.setRate(50);
    sim.start();
    const int port = startBus();
    Listener listener(port);
    auto p = start({"-NS", device(), "-server=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(listener.waitForNew(2, [](const NorthStarValue&) { return true; }))
        << testkit::readFile(logPath());
    // How often the simulator has received the 0x04 command so far; the daemon must send it again
    // after the bus comes back.
    const int starts = sim.stats().commands.at(0x04);

    // The server goes and comes back on the same port while the report thread runs on.
    ASSERT_TRUE(bus->restart()) << bus->process().output();
    // The count rising past its old value shows the command was sent again on the new bus
    // connection.
    EXPECT_TRUE(spinUntil([&] { return sim.stats().commands.at(0x04) > starts; }))
        << testkit::readFile(logPath());
    EXPECT_TRUE(listener.waitForNew(2, [](const NorthStarValue&) { return true; }));
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(20)), 0);
}

TEST_F(Spotlink, FirstProtocolErrorEndsTheDaemonWithZero) {
    simnstar::Ns1 sim(
        pty.master(), [this] { return pty.slaveSpeed(); }, 115200);
    sim.setRate(50);
    sim.start();
    const int port = startBus();
    auto p = start({"-NS", "-v", device(), "-server=127.0.0.1:" + std::to_string(port)});
    // No listener is attached, so the wait is on reports the simulator itself sent.
    ASSERT_TRUE(sim.waitForReports(5, waitMs)) << testkit::readFile(logPath());
    // A short packet makes the daemon log an invalid length, then "Continous report error" as
    // spelled in its log. It then ends with status 0.
    sim.shortPackets(1);
    EXPECT_EQ(p->waitForExit(in(30)), 0);
    const std::string log = testkit::readFile(logPath());
    // The simulator starts at 115200, so the daemon's try at 1200 baud fails first.
    EXPECT_TRUE(std::regex_search(log, std::regex("Failed connecting to .* with speed 1200 baud")));
    EXPECT_TRUE(std::regex_search(
        log, std::regex("pose report has invalid length[\\s\\S]*Continous report error")))
        << log;
}

TEST_F(Spotlink, SecondProtocolPublishesThePoseOfTheStrongestPair) {
    simnstar::Ns2 sim(
        pty.master(), [this] { return pty.slaveSpeed(); }, 57600);
    sim.setPosition({0.8, -0.3, 1.0});
    sim.setRoom(4);
    sim.setRate(25);
    sim.start();
    const int port = startBus();
    Listener listener(port);
    // The system configuration sets orientation 2, which turns (x, y) into (-x, -y): (0.8, -0.3)
    // becomes (-0.8, 0.3).
    sandbox.writeFile(sandbox.etc() + "/spotlink.conf", "[NorthStar]\norientation 2\n");
    auto p = start({"-NS", device(), "-server=127.0.0.1:" + std::to_string(port)});

    // Orientation 2: (0.8, -0.3) is published as (-0.8, 0.3).
    ASSERT_TRUE(listener.waitForNew(3, [](const NorthStarValue&) { return true; }))
        << testkit::readFile(logPath());
    // back() is the latest value. Room, spot count and both magnitudes come from the strongest
    // pair.
    const NorthStarValue v = listener.northstar.back();
    EXPECT_NEAR(v.x, -0.8, 2e-3);
    EXPECT_NEAR(v.y, 0.3, 2e-3);
    EXPECT_NEAR(v.theta, 1.0, 2e-3);
    EXPECT_EQ(v.room, 4u);
    EXPECT_EQ(v.spots, 2u);
    EXPECT_EQ(v.mag0, 1000u);
    EXPECT_EQ(v.mag1, 900u);
    EXPECT_GE(v.sequence, 1u);
    const auto stats = sim.stats();
    // The daemon switched the sensor to automatic reporting and set these six node ids, compared
    // in order.
    EXPECT_TRUE(stats.automaticReport);
    EXPECT_EQ(stats.nodeIds, QList<int>({3025, 3925, 3125, 4025, 3225, 4125}));
    // The sensor was found at its own 57600 baud, and the line stays at that speed.
    EXPECT_EQ(pty.slaveSpeed(), 57600u);

    // A doubled calibration halves the distances; an unusable one is refused.
    zel::valdrimo::rpc::Client commander;
    commander.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
    commander.connectToServer(2000);
    ASSERT_TRUE(spinUntil([&] { return commander.isConnected(); }));
    // A calibration of 4.0 doubles the driver's default 2.0, so the pose is halved: (-0.8, 0.3)
    // becomes (-0.4, 0.15). Room 5 does not change the published room.
    ASSERT_TRUE(commander.set_set_northstar_parameters(5, 4.0f));
    ASSERT_TRUE(listener.waitForNew(1, [](const NorthStarValue& v) {
        return std::fabs(v.x + 0.4f) < 2e-3 && std::fabs(v.y - 0.15f) < 2e-3;
    }));
    // Both 0 and -1 are refused. Only the later -1 is checked in the log, and the pose stays at
    // the halved value.
    ASSERT_TRUE(commander.set_set_northstar_parameters(5, 0.0f));
    ASSERT_TRUE(commander.set_set_northstar_parameters(5, -1.0f));
    EXPECT_TRUE(testkit::waitForFile(logPath(), "Invalid ceiling calibration: -1", in(10)));
    ASSERT_TRUE(listener.waitForNew(3, [](const NorthStarValue&) { return true; }));
    const NorthStarValue after = listener.northstar.back();
    EXPECT_NEAR(after.x, -0.4, 2e-3);
    EXPECT_TRUE(std::isfinite(after.x));
    EXPECT_EQ(after.room, 4u); // the room follows the bright pair, not the setting

    // Odd reports with the strongest spot unpaired give no pose.
    sim.oddReports(1);
    // An odd report whose strongest spot has no partner is published with no spots, room 100, x of
    // zero and no second magnitude.
    ASSERT_TRUE(listener.waitForNew(1, [](const NorthStarValue& v) {
        return v.spots == 0 && v.room == 100 && v.x == 0.0f && v.mag1 == 0;
    }));

    // A sensor that falls silent ends the daemon after eleven empty polls.
    sim.setRate(0.0001);
    sim.silence(600000);
    EXPECT_EQ(p->waitForExit(in(30)), 0);
}

TEST_F(Spotlink, SecondProtocolEndsOnSigterm) {
    simnstar::Ns2 sim(
        pty.master(), [this] { return pty.slaveSpeed(); }, 19200);
    sim.start();
    // The code's own comment below treats this address as having no bus.
    auto p = start({"-NS", device(), "-server=127.0.0.1:1"});
    ASSERT_TRUE(p->waitForFile(logPath(), "Startup Step 0/10", in(20)));
    // Startup requests reaching the simulator show the sensor was opened, even though the bus
    // never answered.
    ASSERT_TRUE(spinUntil([&] { return sim.stats().startupRequests > 0; }));
    // No bus: the sensor is opened but never started; the daemon waits for the bus.
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitForExit(in(30)), 0);
    // Automatic reporting was never switched on, and the search never got past step 0.
    EXPECT_FALSE(sim.stats().automaticReport);
    EXPECT_EQ(testkit::readFile(logPath()).find("Startup Step 1/10"), std::string::npos);
}
