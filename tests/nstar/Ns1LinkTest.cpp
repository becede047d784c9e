// The command-protocol link against a simulated sensor on a pseudo-terminal: speed negotiation,
// calibration, the report thread, parameter changes while reporting, and faults.

#include "linktest.h"
#include "sim/nstar/NstarSim.h"
#include "testkit.h"
#include "zel/nstar/Com.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using testkit::waitUntil;

namespace {

// Captures what the link reports so tests can check it. The pose callback can run on the link's
// report thread while the test thread reads, so `poses` sits behind `mutex` and the two counters
// are atomics.
class Recorder : public zel::nstar::Com {
public:
    // Closing here ends the link, and with it any report stream, while this object's overrides and
    // members still exist; DestroyedWhileReporting depends on this.
    ~Recorder() override { close(); }

    void reportPoseEvent(const zel::nstar::PoseReport& report) override {
        std::lock_guard<std::mutex> lock(mutex);
        poses.push_back(report);
    }
    void reportSpotPositionEvent(const zel::nstar::SpotPositionReport&) override { ++spotReports; }
    void reportError(const char* text) override { errors.add(text); }
    void continuousReportErrorEvent() override { ++reportErrors; }

    // Returns a copy taken under the lock, so a caller can walk it while the report thread keeps
    // appending.
    std::vector<zel::nstar::PoseReport> posesSoFar() const {
        std::lock_guard<std::mutex> lock(mutex);
        return poses;
    }
    size_t poseCount() const { return posesSoFar().size(); }

    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex;
    std::vector<zel::nstar::PoseReport> poses;
    std::atomic<int> spotReports{0};
    std::atomic<int> reportErrors{0};
    // Every text passed to reportError, searched with has() and printed with joined() when an
    // expectation fails.
    linktest::Texts errors;
};

// The link opens the slave path of the pseudo-terminal and the simulated sensor sits on the master
// side.
class Ns1Link : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }

    QString device() const { return QString::fromStdString(pty.slavePath()); }

    testkit::PtyPair pty;
    // Declared after `pty`, so the pair exists before the simulator takes its master end. The
    // callback lets the simulator see the speed the link side has currently set.
    simnstar::Ns1 sim{pty.master(), [this] { return pty.slaveSpeed(); }};
};

} // namespace

// A sensor starting at 1200 baud is first asked its version at 1200, then switched with one baud
// command (0x09), then asked again at 115200. Version 200 also gets one ceiling calibration frame
// with the value 1.0.
TEST_F(Ns1Link, NegotiatesFrom1200AndSendsTheCalibration) {
    Recorder com;
    ASSERT_TRUE(com.open(device())) << com.errors.joined();
    EXPECT_EQ(com.version(), 200);
    EXPECT_EQ(com.speed(), 115200u);
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
    EXPECT_EQ(sim.speed(), 115200u);
    const auto stats = sim.stats();
    EXPECT_EQ(stats.commands.at(0x09), 1);
    EXPECT_EQ(stats.commands.at(0x00), 2); // once at each speed
    EXPECT_EQ(stats.ceilingCalFrames, 1);
    EXPECT_FLOAT_EQ(stats.ceilingCal, 1.0f);
    EXPECT_TRUE(com.errors.all().empty()) << com.errors.joined();

    // Closing leaves the sensor at 1200 for the next open.
    com.close();
    EXPECT_FALSE(com.isOpen());
    // The simulator's speed is polled because it falls back to 1200 after close returns. Version
    // -1 then marks the link as not open.
    EXPECT_TRUE(waitUntil([&] { return sim.speed() == 1200u; }));
    EXPECT_EQ(com.version(), -1);
}

// The attempt at 1200 fails and is logged, then 115200 answers, so no baud command (0x09) is ever
// sent.
TEST_F(Ns1Link, SensorAlreadyAt115200AndOldVersions) {
    sim.setSpeed(115200);
    sim.setVersion(199);
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    EXPECT_TRUE(com.errors.has("Failed connecting to " + pty.slavePath() + " with speed 1200 baud"))
        << com.errors.joined();
    EXPECT_EQ(sim.stats().commands.count(0x09), 0u);
    // Version 199 knows no calibration command.
    EXPECT_EQ(sim.stats().ceilingCalFrames, 0);
    // setCeilingCal still returns true for version 199 but sends no frame.
    EXPECT_TRUE(com.setCeilingCal(1000.0f));
    EXPECT_EQ(sim.stats().ceilingCalFrames, 0);
}

// With a deaf sensor both speeds fail, and the failed 4-byte version answer is logged. Calls on
// the unopened link then return false.
TEST_F(Ns1Link, NoSensorFailsAtBothSpeeds) {
    sim.setDeaf(true);
    Recorder com;
    EXPECT_FALSE(com.open(device()));
    EXPECT_FALSE(com.isOpen());
    for (const char* speed : {"1200", "115200"}) {
        EXPECT_TRUE(com.errors.has("Failed connecting to " + pty.slavePath() + " with speed " +
                                   speed + " baud"))
            << com.errors.joined();
    }
    EXPECT_TRUE(com.errors.has("Error reading 4 bytes as answer to get version"));
    EXPECT_FALSE(com.startContinuousReport());
    EXPECT_FALSE(com.setReportFlags(true, 1, 0, 0));
}

// The simulator's position 1.5, -0.25 arrives multiplied by 1000 in pose_x and pose_y. Theta stays
// unscaled and is checked to within 1e-3.
TEST_F(Ns1Link, ReportsStreamAndFollowRoomAndCalibration) {
    sim.setPosition({1.5, -0.25, 0.5});
    sim.setRate(100);
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    com.setRoom(3);
    EXPECT_EQ(sim.stats().commands.count(0x02), 0u); // nothing sent while idle
    ASSERT_TRUE(com.startContinuousReport());
    EXPECT_TRUE(com.isContinousReportActive());
    EXPECT_EQ(sim.stats().spotMask, 0xC0u);                         // spots 6 and 7
    EXPECT_TRUE(waitUntil([&] { return sim.stats().room == 3u; })); // the start is not answered
    ASSERT_TRUE(waitUntil([&] { return com.poseCount() >= 5; }));
    {
        const auto poses = com.posesSoFar();
        for (size_t i = 0; i < poses.size(); ++i) {
            // Sequence numbers equal the index, so no pose was lost or repeated, and each one
            // carries room 3.
            EXPECT_EQ(poses[i].sequenceNumber, i);
            EXPECT_EQ(poses[i].room, 3);
        }
        EXPECT_EQ(poses[0].pose_x, 1500);
        EXPECT_EQ(poses[0].pose_y, -250);
        EXPECT_NEAR(poses[0].pose_theta, 0.5, 1e-3);
        EXPECT_EQ(poses[0].numGoodSpots, 2);
        EXPECT_EQ(poses[0].spot0_mag, 1200);
    }
    EXPECT_GT(com.spotReports.load(), 0);
    // Exchanges with an answer would mix with the stream: refused while it runs.
    EXPECT_FALSE(com.setReportFlags(true, 0xC0, 0, 0));
    EXPECT_FALSE(com.singleReport());
    // A second start (a new bus connection) sends the request again, without the exchange of
    // the spot mask, and the stream goes on.
    const int starts = sim.stats().commands.at(0x04);
    const int flags = sim.stats().commands.at(0x02);
    EXPECT_TRUE(com.startContinuousReport());
    EXPECT_TRUE(waitUntil([&] { return sim.stats().commands.at(0x04) == starts + 1; }));
    EXPECT_EQ(sim.stats().commands.at(0x02), flags);
    EXPECT_TRUE(com.isContinousReportActive());

    // A room change stops the stream and starts it again with the new spots.
    com.setRoom(4);
    // Room 4 gives spot mask 0x300 (spots 8 and 9). The restart makes the second start count
    // beyond the snapshot.
    EXPECT_EQ(com.room(), 4u);
    EXPECT_EQ(sim.stats().spotMask, 0x300u);
    EXPECT_TRUE(waitUntil([&] { return sim.stats().room == 4u; }));
    EXPECT_EQ(sim.stats().commands.at(0x04), starts + 2);
    EXPECT_TRUE(com.isContinousReportActive());
    // Room 9 followed by room 4 again leaves the room at 4. The stop count (0x05) stays at the
    // single stop from the change to 4.
    com.setRoom(9);
    com.setRoom(4);
    EXPECT_EQ(com.room(), 4u);
    EXPECT_EQ(sim.stats().commands.at(0x05), 1);

    // Calibration while reporting: sent between stop and restart.
    const size_t before = com.poseCount();
    // The value reaches the simulator and the room is kept. The stream then delivers at least
    // three more poses.
    EXPECT_TRUE(com.setCeilingCal(1500.0f));
    EXPECT_FLOAT_EQ(sim.stats().ceilingCal, 1500.0f);
    EXPECT_EQ(sim.stats().room, 4u);
    ASSERT_TRUE(waitUntil([&] { return com.poseCount() >= before + 3; }));

    // Unusable calibrations are refused and the old one kept.
    const int frames = sim.stats().ceilingCalFrames;
    // Zero, negative, infinite and NaN values are each refused by both setters. No frame goes out,
    // and the calibration and room stay as they were. The error text prints the value with six
    // decimals, for example "0.000000".
    for (float bad : {0.0f, -2.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(com.setCeilingCal(bad)) << bad;
        EXPECT_FALSE(com.setRoomAndCeilingCal(5, bad)) << bad;
    }
    EXPECT_EQ(com.ceilingCal(), 1500.0f);
    EXPECT_EQ(com.room(), 4u);
    EXPECT_EQ(sim.stats().ceilingCalFrames, frames);
    EXPECT_TRUE(com.errors.has("Invalid ceiling calibration: 0.000000"));

    // After a stop the simulator no longer streams, and not one report error happened during the
    // whole run.
    EXPECT_TRUE(com.stopContinuousReport());
    EXPECT_FALSE(com.isContinousReportActive());
    EXPECT_FALSE(sim.stats().streaming);
    EXPECT_EQ(com.reportErrors.load(), 0) << com.errors.joined();
}

// Spot status 1 gives one good spot. The pose carries the simulator's r of 77 and no position, so
// pose_x is 0.
TEST_F(Ns1Link, SingleReportAndPoseWithOneSpot) {
    sim.setSpotStatus(1);
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    ASSERT_TRUE(com.singleReport()) << com.errors.joined();
    const auto poses = com.posesSoFar();
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].numGoodSpots, 1);
    EXPECT_EQ(poses[0].r, 77);
    EXPECT_EQ(poses[0].pose_x, 0);
}

// Each fault comes after two good poses. It must raise exactly one continuousReportErrorEvent, log
// its own text and end the report thread. No partial pose may be delivered.
TEST_F(Ns1Link, FaultsInTheStreamEndTheThreadWithoutAPose) {
    struct Fault {
        const char* name;
        std::function<void()> inject;
        std::string error;
    } faults[] = {
        {"short pose", [&] { sim.shortPackets(1); }, "pose report has invalid length"},
        {"bad checksum", [&] { sim.badChecks(1); }, "Packet has errors"},
        {"unknown type", [&] { sim.unhandledReports(1); }, "Received unhandled packet"},
        {"silence", [&] { sim.silence(3500); }, "Error reading the first 3 bytes of packet"},
    };
    sim.setRate(50);
    for (const Fault& fault : faults) {
        Recorder com;
        ASSERT_TRUE(com.open(device())) << fault.name;
        ASSERT_TRUE(com.startContinuousReport());
        ASSERT_TRUE(waitUntil([&] { return com.poseCount() >= 2; })) << fault.name;
        fault.inject();
        ASSERT_TRUE(waitUntil([&] { return com.reportErrors.load() == 1; })) << fault.name;
        EXPECT_TRUE(com.errors.has(fault.error)) << fault.name << "\n" << com.errors.joined();
        EXPECT_TRUE(waitUntil([&] { return !com.isContinousReportActive(); })) << fault.name;
        // Every pose that came is whole: the counter never skipped one.
        const auto poses = com.posesSoFar();
        for (size_t i = 0; i < poses.size(); ++i) {
            EXPECT_EQ(poses[i].sequenceNumber, i);
            EXPECT_EQ(poses[i].pose_x, 0);
        }
        // Ends any injected silence before close. The comment on the close call says it stops the
        // sensor and sets it back to 1200.
        sim.silence(0);
        com.close(); // stops the sensor, which streamed on, and sets it back to 1200
        EXPECT_TRUE(waitUntil([&] { return !sim.stats().streaming && sim.speed() == 1200u; }));
    }
}

// Destroying the Recorder while poses arrive at rate 200 must still leave the sensor stopped and
// back at 1200 baud.
TEST_F(Ns1Link, DestroyedWhileReporting) {
    sim.setRate(200);
    auto com = std::make_unique<Recorder>();
    ASSERT_TRUE(com->open(device()));
    ASSERT_TRUE(com->startContinuousReport());
    ASSERT_TRUE(waitUntil([&] { return com->poseCount() >= 3; }));
    com.reset(); // joins the thread before anything is freed
    EXPECT_TRUE(waitUntil([&] { return sim.speed() == 1200u; }));
    EXPECT_FALSE(sim.stats().streaming);
}
