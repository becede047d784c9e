// The robot API against the real bus server: every topic read back through its object, the
// pump as the only place values change, commands reaching the simulated board through
// drivecore, threads reading and commanding while the pump runs, a server restart, subscriptions
// that follow the camera's binding, and images larger than the caller's buffer.

#include "Rig.h"
#include "zel/valdrimo/api2/Robot.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QImage>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace zel::valdrimo::api2;
using namespace std::chrono_literals;
namespace dt = drivecoretest;
using testkit::in;

// The test's own bus client: publishes typed values, raw bytes, and watches subscriber sets.
class Peer : public zel::valdrimo::rpc::Client {
public:
    // Every test that builds a Peer starts with a connected publisher, because the constructor
    // throws if the connection does not come up before the in(30) deadline. The reconnect setting
    // is enabled before the first connect.
    explicit Peer(const std::string& address) {
        testkit::application("drivecoretest");
        setAutoReconnectEnabled(true, 100);
        setAddress(QString::fromStdString(address));
        connectToServer(2000);
        if (!testkit::spinUntil([this] { return isConnected(); }, in(30)))
            throw std::runtime_error("the test's bus client did not connect");
    }
    using Client::publishRaw;
};

// Keeps the connection events as strings, in the order the pump delivered them. Tests clear the
// list before a step and then look at what that step alone produced. An error keeps its text after
// the "error " prefix, so a test can search it for a topic name.
class RecordingCom : public Com {
public:
    using Com::Com;
    std::vector<std::string> events;

protected:
    void connectedEvent() override { events.push_back("connected"); }
    void connectionClosedEvent() override { events.push_back("closed"); }
    void errorEvent(const char* text) override { events.push_back(std::string("error ") + text); }
};

// Widens the three floats and the sequence number to double. That lets a whole reading be checked
// with one array comparison, where the float literals are widened in the same way.
class RecOdometry : public Odometry {
public:
    std::vector<std::array<double, 7>> readings;

protected:
    void readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                       unsigned int seq) override {
        readings.push_back({x, y, phi, vx, vy, omega, double(seq)});
    }
};

// Builds each block from pointer and size rather than as a C string, so a block with an embedded
// NUL byte keeps its full length.
class RecControllerInfo : public ControllerInfo {
public:
    std::vector<std::string> blocks;

protected:
    void controllerinfoEvent(const char* data, unsigned int size) override {
        blocks.emplace_back(data, size);
    }
};

// Same as the controller info recorder: the kalmeno case publishes four bytes with a NUL inside,
// and only a size-based copy keeps all of them.
class RecKalmeno : public KalmenoCharger {
public:
    std::vector<std::string> blocks;

protected:
    void kalmeno_charger_infoEvent(const char* data, unsigned int size) override {
        blocks.emplace_back(data, size);
    }
};

// Lists every bumper event, not just the latest state. Tests can then compare the sequence of
// events with value(), which holds only the latest state.
class RecBumper : public Bumper {
public:
    std::vector<bool> events;

protected:
    void bumperEvent(bool hasContact) override { events.push_back(hasContact); }
};

// Pumps com, and the test's own event loop for the peer, until cond holds.
bool pumpUntil(Com& com, const std::function<bool()>& cond, testkit::Deadline deadline) {
    // The condition is checked right after each pump, so a value counts only once processEvents
    // has handed it to its object. The result is false if the deadline passes first.
    return testkit::spinUntil(
        [&] {
            com.processEvents();
            return cond();
        },
        deadline);
}

// Publishes until cond holds after a pump: covers the time a new subscription needs.
bool publishUntil(Com& com, const std::function<void()>& publish, const std::function<bool()>& cond,
                  testkit::Deadline deadline) {
    // Publishing again each round covers values sent before the subscription reached the server,
    // which nobody receives. Each round waits at most 200ms, and std::min keeps the last round
    // within the overall deadline.
    while (testkit::Clock::now() < deadline) {
        publish();
        if (pumpUntil(com, cond, std::min(deadline, in(200ms))))
            return true;
    }
    // Reached only when the deadline passed without the condition ever holding after a pump.
    return false;
}

// Holds one object of each kind so a test can read them all. Camera and laser start unbound with
// ComId::null(), and the tests bind them to their Com with setComId.
struct Robot {
    RecOdometry odometry;
    RecControllerInfo info;
    RecKalmeno kalmeno;
    Charger charger;
    PowerManagement power;
    RecBumper bumper;
    AnalogInputArray analog;
    DigitalInputArray digital;
    DistanceSensorArray distance;
    Camera camera{ComId::null()};
    LaserRangeFinder laser{ComId::null()};

    Robot() {
        // Charger 1 is selected, so the charger case can publish charger 0 as a decoy and expect
        // only charger 1's values.
        charger.setChargerNumber(1);
        // With decoding off, image() returns the bytes exactly as published. For example, a raw
        // "image" publish reads back as "0,0:image".
        camera.setJPGDecodingEnabled(false);
    }
    std::vector<float> analogValues() const {
        // The sizes come from the static counts. The cases expect 8 analog inputs, 8 digital
        // inputs and 9 distance sensors.
        std::vector<float> v(AnalogInputArray::numAnalogInputs());
        analog.values(v.data());
        return v;
    }
    std::vector<int> digitalValues() const {
        std::vector<int> v(DigitalInputArray::numDigitalInputs());
        digital.values(v.data());
        return v;
    }
    std::vector<float> distances() const {
        std::vector<float> v(DistanceSensorArray::numDistanceSensors());
        distance.distances(v.data());
        return v;
    }
    // getImage receives p by address and the string is built from p afterwards, not from buffer,
    // in case the call moves p. Before any image, the result is "0,0:", which the decode test uses
    // as its "no image yet" value. The 9s only seed the outputs.
    std::string image() {
        std::vector<unsigned char> buffer(1000, 0);
        unsigned char* p = buffer.data();
        unsigned int w = 9, h = 9, n = 9;
        camera.getImage(&p, unsigned(buffer.size()), &w, &h, &n);
        return std::to_string(w) + "," + std::to_string(h) + ":" +
               std::string(reinterpret_cast<const char*>(p), n);
    }
};

// The stream version is pinned to Qt 5.15, so the hand-built payloads have a fixed byte layout
// whatever Qt version runs the test.
QByteArray encoded(const std::function<void(QDataStream&)>& write) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    write(out);
    return bytes;
}

// name labels the failure through SCOPED_TRACE. publish sends from the peer, and arrived is true
// once the robot's objects show the published value.
struct TopicCase {
    const char* name;
    std::function<void(Peer&)> publish;
    std::function<bool(Robot&)> arrived;
};

// All cases share one server, one Com and one Robot and run in order. Values from earlier cases
// stay in place for the later ones.
TEST(Api2Bus, EveryTopicReachesItsObjectOnlyThroughThePump) {
    testkit::BusServer server(BUSSERVER_PATH);
    // On failure, the server process's output is printed to show why it is not listening.
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    RecordingCom com("api2test");
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    Robot robot;
    // Bound only after construction. The camera-binding test shows that a camera's subscription
    // follows its ComId.
    robot.camera.setComId(com.id());
    robot.laser.setComId(com.id());
    // The connection is waited for with pumping, because connectedEvent and isConnected are
    // updated through processEvents.
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));

    // Ten values against eight analog inputs: the last two must be cut off.
    const QVector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const TopicCase cases[] = {
        {"odometry", [](Peer& p) { p.set_odometry(1.5, -2.25, 0.5, 0.1f, 0.2f, 0.3f, 77); },
         [](Robot& r) {
             // vx, vy and omega are compared as floats widened to double on both sides, so 0.1f
             // matches exactly. The sequence number 77 arrives as 77.0.
             return !r.odometry.readings.empty() &&
                    r.odometry.readings.back() ==
                        std::array<double, 7>{1.5, -2.25, 0.5, 0.1f, 0.2f, 0.3f, 77};
         }},
        {"battery", [](Peer& p) { p.set_battery(24.5f, 1.0f, true, 2, "Li-Ion", true, 3); },
         [](Robot& r) {
             // batteryType is compared as a string, so the published text must come back exactly,
             // not just a prefix or pointer.
             return r.power.voltage() == 24.5f && r.power.ext_power() && r.power.batteryLow() &&
                    r.power.num_chargers() == 2 && r.power.batteryLowShutdownCounter() == 3 &&
                    r.power.batteryType() == "Li-Ion";
         }},
        {"bumper", [](Peer& p) { p.set_bumper(true); },
         [](Robot& r) { return r.bumper.value() && r.bumper.events == std::vector<bool>{true}; }},
        {"charger1_info",
         [](Peer& p) {
             // Charger 0 gets different numbers and text. A charger reading the wrong channel
             // would fail every field of the check.
             p.set_charger0_info(1, 9, 9, 9, 9, 9, "other charger");
             // A UTF-8 "ü" checks that non-ASCII text passes through as the same UTF-8 bytes.
             p.set_charger1_info(42, 25.5f, 1.25f, 30, 31, 4, QString::fromUtf8("Ladung \xc3\xbc"));
         },
         [](Robot& r) {
             return r.charger.time() == 42 && r.charger.batteryVoltage() == 25.5f &&
                    r.charger.chargingCurrent() == 1.25f && r.charger.bat1temp() == 30 &&
                    r.charger.bat2temp() == 31 && r.charger.state_number() == 4 &&
                    r.charger.state() == "Ladung \xc3\xbc";
         }},
        {"charger1_version", [](Peer& p) { p.set_charger1_version(1, 2, 3); },
         [](Robot& r) {
             // Zero-initialised, so a component the call does not write fails the check.
             int v[3] = {};
             r.charger.version(&v[0], &v[1], &v[2]);
             return v[0] == 1 && v[1] == 2 && v[2] == 3;
         }},
        {"controllerinfo", [](Peer& p) { p.set_controllerinfo("{\n    \"TYPE\": \"X\"\n}\n"); },
         [](Robot& r) {
             // Comparing the whole vector also requires exactly one block so far: a split or
             // repeated delivery fails.
             return r.info.blocks == std::vector<std::string>{"{\n    \"TYPE\": \"X\"\n}\n"};
         }},
        {"kalmeno_charger_info",
         [](Peer& p) { p.set_kalmeno_charger_info(QByteArray("{}\0x", 4)); },
         [](Robot& r) {
             // A 4-byte payload with a NUL at index 2. Truncating at the NUL would leave "{}" and
             // fail.
             return r.kalmeno.blocks == std::vector<std::string>{std::string("{}\0x", 4)};
         }},
        {"digital_input (3 values: padded)",
         [](Peer& p) {
             // Three values against eight inputs: the other five must read 0.
             p.set_digital_input({true, false, true});
         },
         [](Robot& r) { return r.digitalValues() == std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0}; }},
        {"digital_input (10 values: cut)",
         [](Peer& p) { p.set_digital_input(QVector<bool>(10, true)); },
         [](Robot& r) { return r.digitalValues() == std::vector<int>(8, 1); }},
        {"analog_input (10 values: cut)", [ten](Peer& p) { p.set_analog_input(ten); },
         [](Robot& r) { return r.analogValues() == std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}; }},
        {"distance_sensors",
         [](Peer& p) {
             // Nine values fill every distance sensor, so the padded case below can show that
             // entries 2 to 8 were reset to 0.
             p.set_distance_sensors({9, 8, 7, 6, 5, 4, 3, 2, 1});
         },
         [](Robot& r) { return r.distances() == std::vector<float>{9, 8, 7, 6, 5, 4, 3, 2, 1}; }},
        {"distance_sensors (2 values: padded)",
         [](Peer& p) {
             // Only two values: entries 2 to 8 must read 0 even though the previous case had set
             // them to 7 down to 1.
             p.set_distance_sensors({0.5f, 0.25f});
         },
         [](Robot& r) {
             return r.distances() == std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0, 0, 0, 0};
         }},
        {"image0", [](Peer& p) { p.set_image0("\xff\xd8jpeg bytes", 0, 0, 0, "jpg"); },
         [](Robot& r) { return r.image() == "0,0:\xff\xd8jpeg bytes"; }},
        {"scan0",
         [](Peer& p) {
             // The stamp of 12.5 reads back as 12500, a factor of 1000. The other doubles are
             // compared as floats.
             p.set_scan0({1.0f, 2.0f, 3.0f}, {7.0f},
                         {{"seq", 5u},
                          {"stamp", 12.5},
                          {"angle_min", -1.5},
                          {"angle_max", 1.5},
                          {"angle_increment", 1.5},
                          {"time_increment", 0.1},
                          {"range_min", 0.02},
                          {"range_max", 5.6},
                          {"frame_id", ""}});
         },
         [](Robot& r) {
             // readings() returns a struct by value, so the check works on one consistent copy.
             const LaserRangeFinderReadings s = r.laser.readings();
             return s.seq == 5 && s.stamp == 12500 && s.angle_min == -1.5f && s.angle_max == 1.5f &&
                    s.angle_increment == 1.5f && s.time_increment == 0.1f && s.range_min == 0.02f &&
                    s.range_max == 5.6f && s.ranges == std::vector<float>{1, 2, 3} &&
                    s.intensities == std::vector<float>{7};
         }},
    };
    // Before and after each publish the check differs. The two cases per topic expect different
    // values, so the false check before publishing still means something.
    for (const TopicCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Proves the value comes from this case's publish, not from an earlier one.
        EXPECT_FALSE(c.arrived(robot));
        EXPECT_TRUE(publishUntil(
            com, [&] { c.publish(peer); }, [&] { return c.arrived(robot); }, in(30)));
    }
    // Published values arrive in one piece: one event per block, no more.
    EXPECT_EQ(robot.info.blocks.size(), 1u);
}

// Each payload that does not decode must produce an error naming its topic and leave the object's
// previous value untouched.
TEST(Api2Bus, ValuesThatDoNotDecodeAreDroppedWithAnError) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    RecordingCom com;
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    Robot robot;
    robot.camera.setComId(com.id());
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));
    // First puts known values in distances and image. That also proves both subscriptions are live
    // before the bad payloads are sent.
    ASSERT_TRUE(publishUntil(
        com,
        [&] {
            peer.set_distance_sensors(QVector<float>(9, 1));
            // "raw" with decoding off, so the image reads back as "0,0:image".
            peer.set_image0("image", 0, 0, 0, "raw");
        },
        [&] { return robot.distances() == std::vector<float>(9, 1) && robot.image() != "0,0:"; },
        in(30)));

    // Each case is a topic and a payload that does not decode as that topic's value.
    const struct {
        const char* topic;
        QByteArray payload;
    } cases[] = {
        {"odometry", QByteArray("\x01\x02\x03", 3)},
        // integers where floats belong: the count fits, the bytes do not
        {"distance_sensors", encoded([](QDataStream& o) { o << QVector<qint32>(9, 2); })},
        // a count far beyond the bytes that follow
        {"analog_input", encoded([](QDataStream& o) { o << quint32(0x7fffffff) << 1.0f; })},
        {"bumper", QByteArray()},
        {"image0", QByteArray(3, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // Cleared so the check below sees only events caused by this payload.
        com.events.clear();
        // publishRaw skips the typed encoding, so the bytes reach the server as given.
        ASSERT_TRUE(peer.publishRaw(QString::fromLatin1(c.topic), c.payload));
        EXPECT_TRUE(pumpUntil(
            com,
            [&] {
                // The newest event must mention the topic. An error about another topic, or no
                // event at all, keeps the wait going.
                return !com.events.empty() && com.events.back().find(c.topic) != std::string::npos;
            },
            in(30)));
    }
    // Odometry never had a valid value. Distances keep the nine 1s, analog inputs never set read
    // eight 0s, the bumper saw no event, and the image keeps "image".
    EXPECT_TRUE(robot.odometry.readings.empty());
    EXPECT_EQ(robot.distances(), std::vector<float>(9, 1));
    EXPECT_EQ(robot.analogValues(), std::vector<float>(8, 0));
    EXPECT_TRUE(robot.bumper.events.empty());
    EXPECT_EQ(robot.image(), "0,0:image");
}

TEST(Api2Bus, NothingChangesBetweenPumpsAndStateKeepsTheNewest) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    RecordingCom com; // not pumped while the values arrive
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    // A second, pumped Com. Its bumper events prove the values have reached clients while com
    // stays unpumped.
    RecordingCom witness;
    witness.setAddress(server.address().c_str());
    witness.connectToServer(true);
    Robot robot;
    RecOdometry witnessOdometry;
    RecBumper witnessBumper;
    // Explicitly bound to the witness, so pumping the witness fills only these two objects.
    witnessOdometry.setComId(witness.id());
    witnessBumper.setComId(witness.id());
    ASSERT_TRUE(pumpUntil(
        witness, [&] { return witness.isConnected(); }, in(30)));
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));
    // Cleared so the later check can show no close or error came during the burst.
    com.events.clear();
    // Connected is not subscribed: publish only once the server lists both clients on both
    // topics, or the first values reach nobody.
    int bumperSubscribers = 0, odometrySubscribers = 0;
    // The set size is the number of subscribers on the topic. Two means both com and witness are
    // subscribed.
    QObject::connect(&peer, &Peer::bumper_info_changed, [&](const zel::rpc::ClientInfoSet& set) {
        bumperSubscribers = int(set.size());
    });
    QObject::connect(&peer, &Peer::odometry_info_changed, [&](const zel::rpc::ClientInfoSet& set) {
        odometrySubscribers = int(set.size());
    });
    // Turns on the subscriber notifications that the two handlers above wait for.
    peer.set_zel_valdrimo_rpc_bumper_info_enabled(true);
    peer.set_zel_valdrimo_rpc_odometry_info_enabled(true);
    ASSERT_TRUE(
        dt::spinUntil([&] { return bumperSubscribers == 2 && odometrySubscribers == 2; }, in(30)));

    // Twenty readings with sequence numbers 1 to 20, all sent before com is pumped.
    for (unsigned int i = 1; i <= 20; ++i)
        peer.set_odometry(i, 0, 0, 0, 0, 0, i);
    // Three changes in a row: an inbox keeping only the newest value would deliver just the last
    // one.
    peer.set_bumper(true);
    peer.set_bumper(false);
    peer.set_bumper(true);
    // Only the witness is pumped. Once it has all three events, the values are on their way to com
    // as well.
    ASSERT_TRUE(pumpUntil(
        witness, [&] { return witnessBumper.events.size() == 3; }, in(30)));

    // The unpumped Com shows nothing yet, however long the values have been there.
    EXPECT_TRUE(robot.odometry.readings.empty());
    // value() still shows the default false: the state changes only through the pump.
    EXPECT_FALSE(robot.bumper.value());
    EXPECT_TRUE(robot.bumper.events.empty());

    // All three bumper events must come out of one backlog, in order.
    ASSERT_TRUE(pumpUntil(
        com, [&] { return robot.bumper.events.size() == 3; }, in(30)));
    // No connection events in the burst: the unpumped period did not close the connection.
    EXPECT_TRUE(com.events.empty());
    EXPECT_EQ(robot.bumper.events, (std::vector<bool>{true, false, true}));
    // Odometry is state: the pump delivers the newest reading, not a backlog of twenty.
    ASSERT_FALSE(robot.odometry.readings.empty());
    // Fewer than twenty proves readings were collapsed. Index 6 holds the sequence number, which
    // must be the last one sent, 20.
    EXPECT_LT(robot.odometry.readings.size(), 20u);
    EXPECT_EQ(robot.odometry.readings.back()[6], 20);
}

TEST(Api2Bus, CameraSubscribesWhileBound) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    // Starts at -1 so the first check cannot pass before a subscriber notification has arrived.
    int subscribers = -1;
    QObject::connect(&peer, &Peer::image0_info_changed,
                     [&](const zel::rpc::ClientInfoSet& set) { subscribers = int(set.size()); });
    // Without this, image0_info_changed is not emitted and subscribers stays -1.
    peer.set_zel_valdrimo_rpc_image0_info_enabled(true);
    Com com;
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    // Created unbound, so the count starts at 0 subscribers once notifications flow.
    Camera camera(ComId::null());
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));

    // Bind, unbind, bind: the count must go 1, 0, 1. The wait does not pump com, so the
    // subscription follows setComId alone.
    for (const bool bound : {true, false, true}) {
        camera.setComId(bound ? com.id() : ComId::null());
        EXPECT_TRUE(testkit::spinUntil([&] { return subscribers == (bound ? 1 : 0); }, in(30)))
            << "bound " << bound << ", subscribers " << subscribers;
    }
}

TEST(Api2Bus, ServerRestartClosesReconnectsAndValuesFlowAgain) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    // Held by pointer so it can be replaced with a newly connected peer after the restart.
    auto peer = std::make_unique<Peer>(server.address());
    RecordingCom com;
    com.setAddress(server.address().c_str());
    // Enabled so com reconnects by itself without another connectToServer.
    com.setAutoReconnectEnabled(true);
    com.connectToServer(true);
    Robot robot;
    robot.camera.setComId(com.id());
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));
    // Cleared so only the restart's events are counted.
    com.events.clear();

    ASSERT_TRUE(server.restart()) << server.process().output();
    ASSERT_TRUE(pumpUntil(
        com,
        [&] {
            // Looks for "connected" only after the first "closed". With no "closed", closed is end
            // and the search fails.
            const auto closed = std::find(com.events.begin(), com.events.end(), "closed");
            return std::find(closed, com.events.end(), "connected") != com.events.end();
        },
        in(30)));
    // Exactly one close for one restart.
    EXPECT_EQ(std::count(com.events.begin(), com.events.end(), "closed"), 1);
    peer = std::make_unique<Peer>(server.address());
    // The camera's subscription came back with the connection.
    EXPECT_TRUE(publishUntil(
        com,
        [&] {
            // The bumper shows the ordinary subscriptions came back; the image shows the camera's
            // did too.
            peer->set_bumper(true);
            peer->set_image0("\xff\xd8"
                             "after",
                             0, 0, 0, "jpg");
        },
        [&] {
            return robot.bumper.value() && robot.image() == "0,0:\xff\xd8"
                                                            "after";
        },
        in(30)));
}

TEST(Api2Bus, ImagesLargerThanTheBufferWriteNothing) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    Com com;
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    // Default constructed; the cases below need its subscription in place.
    Camera camera;

    // Decoded, 20x10 RGB888 is 20*10*3 = 600 bytes, the size the decoded cases expect.
    QImage picture(20, 10, QImage::Format_RGB888);
    picture.fill(QColor(10, 200, 30));
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    // Encoded to JPEG in memory through a QBuffer.
    ASSERT_TRUE(picture.save(&out, "jpg"));

    // The buffer passed in is at most size bytes. guard bytes past it catch a write beyond the
    // stated size.
    constexpr unsigned int size = 1000, guard = 64;
    const struct {
        const char* name;
        QByteArray image;
        bool decode;
        unsigned int bufferSize;
        unsigned int width, height, bytes; // 0 bytes: refused
    } cases[] = {
        {"undecoded, exactly the buffer", QByteArray(int(size), 'a'), false, size, 0, 0, size},
        {"undecoded, one byte more", QByteArray(int(size) + 1, 'b'), false, size, 0, 0, 0},
        {"undecoded, much more", QByteArray(100000, 'c'), false, size, 0, 0, 0},
        {"decoded 20x10 RGB", jpeg, true, size, 20, 10, 600},
        {"decoded, one byte short", jpeg, true, 599, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before publishing so this case's image is handled with the intended setting.
        camera.setJPGDecodingEnabled(c.decode);
        // Republishes until the camera reports a new image with a size above 0.
        ASSERT_TRUE(publishUntil(
            com, [&] { peer.set_image0(c.image, 0, 0, 0, c.decode ? "jpg" : "raw"); },
            [&] {
                unsigned int n = 0;
                return camera.isNewImageAvailable(&n) && n > 0;
            },
            in(30)));
        // Filled with 0xa5 so any byte the call writes can be detected.
        std::vector<unsigned char> memory(size + guard, 0xa5);
        unsigned char* buffer = memory.data();
        // Seeded with 7 so the expected zeros prove that a refused call writes 0 to all three.
        unsigned int w = 7, h = 7, n = 7;
        // True exactly for the cases expecting bytes. For example, 1001 bytes against a 1000-byte
        // buffer is refused, as is 600 decoded bytes against 599.
        EXPECT_EQ(camera.getImage(&buffer, c.bufferSize, &w, &h, &n), c.bytes > 0);
        EXPECT_EQ(n, c.bytes);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Everything from n on must be untouched. For a refused call n is 0, so not one byte of
        // the buffer or the guard may change.
        for (unsigned int i = n; i < size + guard; ++i) {
            ASSERT_EQ(memory[i], 0xa5) << "byte " << i << " written";
        }
        if (c.bytes > 0 && !c.decode) {
            // Undecoded images come back byte for byte as published.
            EXPECT_EQ(0, std::memcmp(buffer, c.image.constData(), n));
        }
        if (c.bytes > 0 && c.decode) { // a green picture stays green
            // JPEG is lossy, so only the colour is checked: green 200 against red 10 must stay
            // more than 100 apart.
            EXPECT_GT(int(buffer[1]), int(buffer[0]) + 100);
        }
        // Seeded with 9. After getImage, even a refused one, the image no longer counts as new.
        unsigned int left = 9;
        camera.isNewImageAvailable(&left);
        EXPECT_EQ(left, 0u);
    }
}

TEST(Api2Bus, ThreadsReadAndCommandWhileThePumpRuns) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    Com com;
    com.setAddress(server.address().c_str());
    com.connectToServer(true);
    Robot robot;
    robot.camera.setComId(com.id());
    robot.laser.setComId(com.id());
    OmniDrive drive;
    DigitalOutputArray outputs;
    RelayArray relays;
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));

    // How often a reader thread runs, and so how many of the values it sees, is up to the
    // scheduler: the inbox keeps the newest value only. What holds for every thread: no value
    // is torn, none goes back to an older one, and the last one read is the last one sent.
    std::atomic<bool> stop{false};
    // The counters are shared atomics. lastSeen has one entry per thread, written only by that
    // thread and read after join.
    std::atomic<int> torn{0}, backwards{0};
    std::vector<float> lastSeen(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Eight output values; the relays use the first two.
            const int on[8] = {1, 0, 1, 0, 1, 0, 1, 0};
            float& last = lastSeen[std::size_t(t)];
            // 4096 bytes holds every image sent: the largest, at i = 399, would be 3990 bytes.
            std::vector<unsigned char> buffer(4096);
            for (;;) {
                // Once stop is seen, one more round reads what the pump delivered before it.
                const bool stopping = stop;
                // Every value is published with all its entries equal: a torn copy shows.
                const std::vector<float> d = robot.distances();
                // Distances are published with all nine entries equal, so any entry differing from
                // d[0] means a mixed copy.
                if (std::count(d.begin(), d.end(), d[0]) != long(d.size()))
                    ++torn;
                // Distances rise from 1 to 300, so a smaller value than last time means an older
                // value came back.
                if (d[0] < last)
                    ++backwards;
                last = d[0];
                const LaserRangeFinderReadings scan = robot.laser.readings();
                // Scans carry i % 50 entries, each of value i % 50, with seq i % 50. For example,
                // i = 57 gives seven 7.0s and seq 7. An empty scan (i % 50 == 0) is skipped.
                if (!scan.ranges.empty() && (scan.ranges.size() != scan.seq ||
                                             std::count(scan.ranges.begin(), scan.ranges.end(),
                                                        float(scan.seq)) != long(scan.seq)))
                    ++torn;
                unsigned char* p = buffer.data();
                unsigned int w = 0, h = 0, n = 0;
                // Images are filled with char(i), so every byte equals the first. A failed call,
                // for example while unbound, is skipped.
                if (robot.camera.getImage(&p, unsigned(buffer.size()), &w, &h, &n) &&
                    std::count(p, p + n, p[0]) != long(n))
                    ++torn;
                (void)robot.power.voltage();
                (void)robot.charger.state();
                (void)robot.bumper.value();
                (void)robot.analogValues();
                (void)robot.digitalValues();
                // Commands from eight threads run while the main thread pumps. None of them may
                // make a reader see a torn or older value.
                drive.setVelocity(0, 0, 0);
                outputs.setValues(on, 8);
                relays.setValues(on, 2);
                if (t == 0) // as webvane's request threads bind and unbind the camera
                    robot.camera.setComId(robot.camera.comId() == com.id() ? ComId::null()
                                                                           : com.id());
                if (stopping)
                    break;
            }
        });
    }
    // Each of the 300 rounds publishes four topics, then pumps com and the Qt loop once.
    for (unsigned int i = 1; i <= 300; ++i) {
        peer.set_distance_sensors(QVector<float>(9, float(i)));
        peer.set_scan0(QVector<float>(int(i % 50), float(i % 50)), {}, {{"seq", i % 50}});
        // The size cycles with i * 10 % 4000, so images grow from 10 bytes up to 3000 at i = 300.
        peer.set_image0(QByteArray(int(i * 10 % 4000), char(i)), 0, 0, 0, "raw");
        peer.set_battery(float(i), 0, false, 0, QString::number(i), false, 0);
        com.processEvents();
        QCoreApplication::processEvents();
    }
    // Waits until the final value has reached the robot, so each thread's last round can see 300.
    EXPECT_TRUE(pumpUntil(
        com, [&] { return robot.distances()[0] == 300; }, in(30)));
    // Each thread then finishes one more round before join returns.
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    // Every thread's last read must be the last value sent, 300.
    EXPECT_EQ(lastSeen, std::vector<float>(8, 300));
}

// Drive and output commands through drivecore to the simulated board.
TEST(Api2Board, CommandsReachTheBoard) {
    dt::Rig rig;
    Com com;
    // The Com connects to the address of rig's bus.
    com.setAddress(rig.bus->address().c_str());
    com.connectToServer(true);
    OmniDrive drive;
    DigitalOutputArray outputs;
    RelayArray relays;
    ASSERT_TRUE(pumpUntil(
        com, [&] { return com.isConnected(); }, in(30)));

    // The wheels turn: drivecore reports motor speeds other than zero.
    const auto turning = [&] {
        // Takes the newest "motor_readings" that rig's peer has seen. Its first element is a
        // vector of speeds, and any non-zero speed counts as turning.
        const QVariantList r = rig.peer->last("motor_readings");
        if (r.isEmpty())
            return false;
        for (float speed : r.at(0).value<QVector<float>>())
            if (speed != 0)
                return true;
        return false;
    };
    // The velocity is sent again each round until the motors report a speed, with up to 60 for the
    // wait.
    EXPECT_TRUE(publishUntil(
        com, [&] { drive.setVelocity(0.2f, 0, 0.5f); }, turning, in(60)));
    // Stops the drive before the output checks.
    drive.setVelocity(0, 0, 0);

    // Read as bits with entry 0 lowest, {1,0,1,0,0,0,0,1} gives 1+4+128 = 133, and relays {0,1}
    // give 2. These match the text the board state must contain.
    const int on[8] = {1, 0, 1, 0, 0, 0, 0, 1};
    const int relayOn[2] = {0, 1};
    EXPECT_TRUE(publishUntil(
        com,
        [&] {
            outputs.setValues(on, 8);
            relays.setValues(relayOn, 2);
        },
        [&] { return rig.boardState().contains(QStringLiteral("outputs 133 relays 2 ")); }, in(60)))
        << rig.boardState().toStdString();
}

// A program without a Qt event loop of its own (as padpilot): connect, pump, command, shut down.
TEST(Api2Plain, ProgramWithoutQtLoopConnectsReadsAndCommands) {
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Peer peer(server.address());
    // Each omnidrive publication overwrites command and increments commands.
    QVector<float> command;
    int commands = 0;
    QObject::connect(&peer, &Peer::omnidrive_changed,
                     [&](float vx, float vy, float omega, const zel::rpc::ClientInfo&) {
                         command = {vx, vy, omega};
                         ++commands;
                     });
    // Makes the peer receive the program's omnidrive values through omnidrive_changed.
    peer.set_zel_valdrimo_rpc_omnidrive_enabled(true);

    // Runs the plain client with the server address as its only argument.
    testkit::Process program(API2_PLAIN_CLIENT, {server.address()});
    // The pattern escapes the dot so it matches "Connected." literally.
    ASSERT_TRUE(program.waitForStdout("Connected\\.", in(30))) << program.output();
    // Once connected, the program sends (0.25, 0, 0).
    EXPECT_TRUE(testkit::spinUntil([&] { return command == QVector<float>{0.25f, 0, 0}; }, in(30)));
    EXPECT_TRUE(testkit::spinUntil(
        [&] {
            // The bumper is republished on each 100ms try until the program prints that it saw
            // contact.
            peer.set_bumper(true);
            return program.waitForStdout("Bumper has contact", in(100ms));
        },
        in(30)))
        << program.output();
    // The stop sent right before the shutdown still reaches the bus.
    EXPECT_TRUE(testkit::spinUntil([&] { return command == QVector<float>{0, 0, 0}; }, in(30)));
    // Exit code 0 means the program saw the bumper and shut down normally.
    EXPECT_EQ(program.waitForExit(in(30)), std::optional<int>(0)) << program.output();
}

} // namespace
