// The tag-protocol link against a simulated sensor on a pseudo-terminal: opening at each speed,
// the request operations, polling, and sensors that are silent or misbehave.

#include "linktest.h"
#include "sim/nstar/NstarSim.h"
#include "testkit.h"
#include "zel/nstar2/Com.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using testkit::waitUntil;

namespace {

class Recorder : public zel::nstar2::Com {
public:
    void log(const char* text) const override { texts.add(text); }
    void report(const zel::nstar2::Report& r) override {
        reports.push_back(std::vector<int>(r.id, r.id + r.count));
        lastMags = std::vector<int>(r.mag, r.mag + r.count);
    }
    // Polls until a report came or the tries are used up.
    bool pollReport(int tries = 200) {
        const size_t before = reports.size();
        for (int i = 0; i < tries && reports.size() == before; ++i) {
            parse();
        }
        return reports.size() > before;
    }
    // Polls back to back (each poll waits for the sensor on its own) until done() holds or the
    // time is up, counting failed polls in failures. Not resting between polls keeps up with a
    // sensor that reports all the time, so the frames waiting to be read do not pile up.
    bool pollUntil(const std::function<bool()>& done, int* failures = nullptr,
                   int ms = linktest::waitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!parse() && failures) {
                ++*failures;
            }
        }
        return true;
    }

    mutable linktest::Texts texts;
    std::vector<std::vector<int>> reports;
    std::vector<int> lastMags;
};

const int nodeIds[] = {3025, 3925, 3125, 4025, 3225, 4125};

class Ns2Link : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }

    const char* device() const { return pty.slavePath().c_str(); }

    testkit::PtyPair pty;
    simnstar::Ns2 sim{pty.master(), [this] { return pty.slaveSpeed(); }};
};

} // namespace

TEST_F(Ns2Link, OpensAtEachOfItsSpeeds) {
    for (unsigned speed : {115200u, 57600u, 19200u}) {
        sim.setSpeed(speed);
        Recorder com;
        ASSERT_TRUE(com.open(device())) << speed << "\n" << com.texts.joined();
        EXPECT_EQ(com.speed(), static_cast<int>(speed));
        EXPECT_EQ(pty.slaveSpeed(), speed);
        EXPECT_STREQ(com.version(), "NS2 sim 1.0");
        EXPECT_TRUE(com.texts.has("Connected to NStar Version NS2 sim 1.0 at " + pty.slavePath() +
                                  " with speed " + std::to_string(speed)))
            << com.texts.joined();
    }
}

TEST_F(Ns2Link, SilentOrMissingDevice) {
    sim.setDeaf(true);
    Recorder com;
    EXPECT_FALSE(com.open(device()));
    EXPECT_TRUE(com.texts.has("Could't find sensor at: " + pty.slavePath())) << com.texts.joined();
    EXPECT_EQ(com.texts.count("Error: Error reading 1 byte"), 4); // one empty reply per speed

    Recorder missing;
    EXPECT_FALSE(missing.open("/nonexistent/ttyNS2"));
    EXPECT_TRUE(missing.texts.has("Error: Couldn't open port")) << missing.texts.joined();
    EXPECT_EQ(missing.speed(), 0);
    // A closed link refuses every operation.
    EXPECT_FALSE(missing.parse());
    EXPECT_FALSE(missing.setAutomaticReportEnabled(true));
    EXPECT_FALSE(missing.getSensorInfo());
    EXPECT_FALSE(missing.setNodeIDs(nodeIds, 6));
    EXPECT_FALSE(missing.setBaudrate(57600));
    for (const char* text :
         {"Error setting automatic report", "Error getting info", "Error setting baudrate"}) {
        EXPECT_TRUE(missing.texts.has(text)) << text;
    }
}

TEST_F(Ns2Link, StartSequenceThenMeasurements) {
    sim.setPosition({0.5, 0.25, 0.0});
    sim.setRoom(4);
    sim.setRate(100);
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    EXPECT_TRUE(com.setAutomaticReportEnabled(false));
    EXPECT_TRUE(com.getSensorInfo());
    EXPECT_TRUE(com.setNodeIDs(nodeIds, 6));
    EXPECT_EQ(sim.stats().nodeIds, QList<int>({3025, 3925, 3125, 4025, 3225, 4125}));
    EXPECT_TRUE(com.getSensorInfo());
    EXPECT_EQ(sim.stats().infoRequests, 2);
    EXPECT_TRUE(com.setAutomaticReportEnabled(true));
    EXPECT_TRUE(sim.stats().automaticReport);

    ASSERT_TRUE(com.pollReport()) << com.texts.joined();
    EXPECT_EQ(com.reports.back(), std::vector<int>(std::begin(nodeIds), std::end(nodeIds)));
    EXPECT_EQ(com.lastMags, (std::vector<int>{50, 50, 1000, 900, 50, 50}));

    // A report with an odd count of readings comes through whole.
    sim.oddReports(1);
    ASSERT_TRUE(com.pollUntil([&] { return com.reports.back().size() == 5u; }));

    // A broken frame is one failed poll; the next frames are read normally. Reports already on
    // their way when the fault is set come before it.
    sim.badChecks(1);
    int failures = 0;
    ASSERT_TRUE(com.pollUntil(
        [&] {
            return com.texts.joined().find("Error: Checksum mismatch - read:") != std::string::npos;
        },
        &failures))
        << com.texts.joined();
    const size_t reports = com.reports.size();
    EXPECT_TRUE(com.pollUntil([&] { return com.reports.size() >= reports + 3; }, &failures));
    EXPECT_EQ(failures, 1) << com.texts.joined();

    // A report whose spot tag runs past its end is dropped whole.
    sim.shortPackets(1);
    const size_t before = com.reports.size();
    ASSERT_TRUE(com.pollUntil([&] {
        return com.texts.joined().find("MeasSpotPosition length=56 but only 48 bytes left") !=
               std::string::npos;
    }));
    for (size_t i = before; i < com.reports.size(); ++i) {
        EXPECT_EQ(com.reports[i].size(), 6u);
    }
}

TEST_F(Ns2Link, NodeIdCountsAreChecked) {
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    const int requests = sim.stats().setRequests;
    const int many[126] = {};
    for (int count : {0, 5, -2, 126}) {
        EXPECT_FALSE(com.setNodeIDs(count > 6 ? many : nodeIds, count)) << count;
    }
    EXPECT_EQ(com.texts.count("Set node ids invalid size"), 4);
    EXPECT_TRUE(waitUntil([&] { return sim.stats().setRequests == requests; },
                          testkit::in(std::chrono::milliseconds(200))));
    EXPECT_EQ(sim.stats().setRequests, requests);
    EXPECT_TRUE(com.setNodeIDs(many, 124));
}

TEST_F(Ns2Link, RefusedOrUnansweredRequestsAreBounded) {
    Recorder com;
    ASSERT_TRUE(com.open(device()));

    // A refusing sensor: four counted tries.
    sim.failStatus(3, 4);
    EXPECT_FALSE(com.setAutomaticReportEnabled(true));
    EXPECT_EQ(com.texts.count("Failed to set automatic reports: 3"), 4);
    EXPECT_TRUE(com.texts.has("Error setting automatic report"));

    // A sensor that answers with anything but a status: no endless loop.
    sim.setStatusless(true);
    const int requests = sim.stats().setRequests;
    com.texts.clear();
    EXPECT_FALSE(com.setAutomaticReportEnabled(true)) << com.texts.joined();
    EXPECT_EQ(sim.stats().setRequests - requests, zel::nstar2::Com::replyFrames);
    EXPECT_FALSE(com.setBaudrate(57600));
    EXPECT_TRUE(com.texts.has("Error setting baudrate"));
    EXPECT_EQ(com.speed(), 115200);
    sim.setStatusless(false);

    // A sensor gone deaf: get info gives up after its tries.
    sim.setDeaf(true);
    com.texts.clear();
    EXPECT_FALSE(com.getSensorInfo());
    EXPECT_EQ(com.texts.count("Error: Error reading 1 byte"), zel::nstar2::Com::infoTries);
    EXPECT_TRUE(com.texts.has("Error getting info"));
    EXPECT_FALSE(com.setAutomaticReportEnabled(false)); // an empty reply: false, no message
    EXPECT_FALSE(com.texts.has("Error setting automatic report"));
}

TEST_F(Ns2Link, HostFollowsTheSensorToANewSpeed) {
    Recorder com;
    ASSERT_TRUE(com.open(device()));
    ASSERT_TRUE(com.setBaudrate(57600)) << com.texts.joined();
    EXPECT_EQ(sim.stats().baudrate, 57600);
    EXPECT_EQ(com.speed(), 57600);
    EXPECT_EQ(pty.slaveSpeed(), 57600u);
    EXPECT_TRUE(com.getSensorInfo()); // still understood
}

TEST_F(Ns2Link, VerboseLinkLogsItsRequests) {
    Recorder com;
    com.setVerbosity(1);
    ASSERT_TRUE(com.open(device()));
    EXPECT_TRUE(com.setNodeIDs(nodeIds, 6));
    EXPECT_TRUE(com.texts.has("Sending init sensor"));
    EXPECT_TRUE(com.texts.has("Set nodeids: [ 3025 3925 3125 4025 3225 4125 ]"));
    EXPECT_TRUE(com.texts.has("TAG_RESPONSE:\n    TAG_STATUS: {\n        status: 0,\n        "
                              "condition: 0,\n        }"))
        << com.texts.joined();
}
