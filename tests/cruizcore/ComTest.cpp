// The gyroscope link against a simulated gyroscope on a pseudo-terminal.

#include "zel/cruizcore/Com.h"
#include "sim/gyro/GyroSim.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace zel::cruizcore;
using namespace std::chrono_literals;

namespace {

constexpr int waitMs = 10000; // generous: parallel and sanitizer runs

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) {
        out += t + "\n";
    }
    return out;
}

struct Sample {
    float rate;
    float angle;
};

// Records what the receive thread reports.
class Recorder : public Com {
public:
    using Com::Com;
    ~Recorder() override { close(); }

    void dataReceivedEvent(float rate, float angle) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _samples.push_back({rate, angle});
    }
    void errorReport(const char* text) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _errors.emplace_back(text);
    }
    void stopped() override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_stops;
    }

    bool waitForSamples(size_t n) {
        return testkit::waitUntil([&] { return samples() >= n; });
    }
    bool waitForError(const std::string& text) {
        return testkit::waitUntil([&] { return errors(text) > 0; });
    }
    size_t samples() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _samples.size();
    }
    Sample sample(size_t i) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _samples.at(i);
    }
    int errors(const std::string& text) {
        std::lock_guard<std::mutex> lock(_mutex);
        return countLocked(text);
    }
    std::vector<std::string> errorList() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _errors;
    }
    int stops() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _stops;
    }

private:
    int countLocked(const std::string& text) const {
        return static_cast<int>(std::count(_errors.begin(), _errors.end(), text));
    }

    std::mutex _mutex;
    std::vector<Sample> _samples;
    std::vector<std::string> _errors;
    int _stops = 0;
};

QString slave(const testkit::PtyPair& pty) {
    return QString::fromStdString(pty.slavePath());
}

// A simulated gyroscope streaming on a pseudo-terminal and a link to it (closed first).
struct Rig {
    Rig(Sensor_t sensor, double hz) : sim(sensor, pty.master()), com(sensor) {
        sim.setRate(hz);
        sim.start();
    }
    bool openAndSettle() { return com.open(slave(pty)) && com.waitForSamples(3); }

    testkit::PtyPair pty;
    simgyro::Gyro sim;
    Recorder com;
};

} // namespace

TEST(GyroCom, OpensBothModelsAndDeliversRateAndAngle) {
    for (Sensor_t sensor : {R1071T, R6093U}) {
        SCOPED_TRACE(sensor);
        testkit::PtyPair pty;
        simgyro::Gyro sim(sensor, pty.master());
        sim.setRate(200);
        sim.setMotion(90, -45); // the angle moves; the rate does not
        sim.start();

        Recorder com(sensor);
        ASSERT_TRUE(com.open(slave(pty)));
        EXPECT_TRUE(com.isRunning());
        EXPECT_EQ(pty.slaveSpeed(), packet::baudRate(sensor));
        // An R1071T streams only after it got the parameter command, so the open proves it.
        EXPECT_EQ(sim.stats().parameterCommands, sensor == R1071T ? 1 : 0);

        ASSERT_TRUE(com.waitForSamples(5));
        const Sample first = com.sample(0);
        EXPECT_NEAR(first.rate, -45 * M_PI / 180, 1e-4);
        EXPECT_NEAR(first.angle, 90 * M_PI / 180, 0.1);
        EXPECT_TRUE(com.errorList().empty()) << com.errorList().front();

        com.close();
        EXPECT_FALSE(com.isRunning());
        EXPECT_EQ(com.errors("CruizCore receive thread stopped"), 1);
        EXPECT_EQ(com.stops(), 1);
    }
}

TEST(GyroCom, OpenFailsWhenNothingAnswers) {
    testkit::PtyPair pty; // nobody writes to it
    Recorder silent(R6093U);
    EXPECT_FALSE(silent.open(slave(pty)));
    EXPECT_FALSE(silent.isRunning());

    Recorder missing(R1071T);
    EXPECT_FALSE(missing.open(QStringLiteral("/nonexistent/gyro")));
    EXPECT_FALSE(missing.isRunning());
    EXPECT_EQ(missing.errors("Couldn't open port"), 1);
}

TEST(GyroCom, HuntingKeepsTheFirstHeaderByte) {
    // FF 00 FF and six bytes are taken as the packet FF FF and those six bytes.
    testkit::PtyPair pty;
    simgyro::Gyro sim(R1071T, pty.master());
    sim.setRate(2);
    const QByteArray packet = simgyro::encodePacket(R1071T, 0, -9000);
    sim.sendRaw(QByteArray::fromHex("ff00ff") + packet.mid(2));
    sim.start();

    Recorder com(R1071T);
    ASSERT_TRUE(com.open(slave(pty)));
    ASSERT_TRUE(com.waitForSamples(1));
    EXPECT_FLOAT_EQ(com.sample(0).angle, 1.5707964f);
    EXPECT_TRUE(com.errorList().empty());
}

TEST(GyroCom, ResynchronisesAfterGarbageAndFalseHeaders) {
    for (Sensor_t sensor : {R1071T, R6093U}) {
        SCOPED_TRACE(sensor);
        Rig rig(sensor, 200);
        auto& com = rig.com;
        ASSERT_TRUE(rig.openAndSettle());

        rig.sim.garbage(5);
        rig.sim.falseHeaders(1);
        ASSERT_TRUE(com.waitForError("CruizCore: lost synchronization"));
        const size_t before = com.samples();
        ASSERT_TRUE(com.waitForSamples(before + 20));
        EXPECT_TRUE(com.isRunning());
        // The stream is good again: every packet that came since is read whole and valid. A
        // packet read out of step always reports a parsing error; lost synchronization alone is
        // a read that timed out because the simulator was held up on a loaded machine.
        const auto faults = [&] {
            const std::vector<std::string> list = com.errorList();
            return std::count_if(list.begin(), list.end(), [](const std::string& e) {
                return e != "CruizCore: lost synchronization";
            });
        };
        const auto errors = faults();
        ASSERT_TRUE(com.waitForSamples(com.samples() + 20));
        EXPECT_EQ(faults(), errors) << joined(com.errorList());
    }
}

TEST(GyroCom, ThreeBadPacketsResendTheParameterCommand) {
    // R1071T: the fourth cycle after three bad packets configures the sensor again.
    // R6093U: it has no such command; only the flush happens.
    for (Sensor_t sensor : {R1071T, R6093U}) {
        SCOPED_TRACE(sensor);
        Rig rig(sensor, 100);
        auto& com = rig.com;
        auto& sim = rig.sim;
        ASSERT_TRUE(rig.openAndSettle());
        const int commandsAtOpen = sim.stats().parameterCommands;

        sim.badChecks(3);
        ASSERT_TRUE(testkit::waitUntil([&] { return com.errors("Checksum mismatch error") >= 3; }));
        const size_t after = com.samples();
        ASSERT_TRUE(com.waitForSamples(after + 5));
        if (sensor == R1071T) {
            EXPECT_TRUE(sim.waitForParameterCommands(commandsAtOpen + 1, waitMs));
        } else {
            EXPECT_EQ(sim.stats().parameterCommands, 0);
        }
        EXPECT_EQ(com.errors("Checksum mismatch error"), 3);
        EXPECT_EQ(com.errors("CruizCore: Error parsing data"), 3);

        // Two bad packets alone do not.
        const int commands = sim.stats().parameterCommands;
        sim.badChecks(2);
        ASSERT_TRUE(testkit::waitUntil([&] { return com.errors("Checksum mismatch error") >= 5; }));
        ASSERT_TRUE(com.waitForSamples(com.samples() + 20));
        EXPECT_EQ(sim.stats().parameterCommands, commands);
    }
}

TEST(GyroCom, SilenceEndsTheReceiveThread) {
    Rig rig(R6093U, 100);
    auto& com = rig.com;
    ASSERT_TRUE(rig.openAndSettle());

    const auto silentFrom = std::chrono::steady_clock::now();
    rig.sim.hangUp();
    ASSERT_TRUE(testkit::waitUntil([&] { return com.stops() == 1; }));
    const auto took = std::chrono::steady_clock::now() - silentFrom;
    EXPECT_GE(took, 900ms); // the limit is a second after the last good packet
    const auto errors = com.errorList();
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[errors.size() - 2], "Could not read vaild data package for mor than 1000ms.");
    EXPECT_EQ(errors.back(), "CruizCore receive thread stopped");
    EXPECT_TRUE(testkit::waitUntil([&] { return !com.isRunning(); }));
}

TEST(GyroCom, ResetSendsTheResetCommand) {
    Rig rig(R1071T, 100);
    rig.com.reset(); // closed: nothing to send
    ASSERT_TRUE(rig.openAndSettle());
    rig.com.reset();
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.sim.stats().resetCommands == 1; }));
}

TEST(GyroCom, ByIdSearchTakesTheFirstMatchIgnoringCase) {
    testkit::PtyPair pty;
    simgyro::Gyro sim(R6093U, pty.master());
    sim.setRate(100);
    sim.start();

    testkit::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    // Case-sensitive sorting would put "B-..." first; the name match itself is case-sensitive.
    QFile::link(QStringLiteral("/nonexistent/0"), folder + "/0-zel_gmbh_valdrimo_3_gyroscope-if00");
    QFile::link(slave(pty), folder + "/a-ZEL_GmbH_Valdrimo_3_Gyroscope-if00");
    QFile::link(QStringLiteral("/nonexistent/b"), folder + "/B-ZEL_GmbH_Valdrimo_3_Gyroscope-if00");

    Recorder com(R6093U);
    EXPECT_TRUE(com.openById(folder));
    com.close();

    testkit::TempDir empty;
    EXPECT_FALSE(com.openById(QString::fromStdString(empty.path())));
}
