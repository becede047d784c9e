// busprobe as a program: command lines without a server, and echo and publish against a real
// bus server with a test client on the other side.
#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Bus = zel::valdrimo::rpc::Client;
using zel::rpc::ClientInfo;
using zel::rpc::ClientInfoSet;
using zel::valdrimo::rpc::GrapplerServoInfo;

namespace {

QCoreApplication& app() {
    return testkit::application("probetest");
}

using testkit::spinUntil;

struct Result {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// busprobe in a sandbox (its log and /tmp are the sandbox's), working in `workdir`.
class Probe {
public:
    Probe(const testkit::Sandbox& box, std::vector<std::string> args, const std::string& workdir)
        : process(box, BUSPROBE_PATH, std::move(args), {{}, workdir}) {}
    // Run through `wrapper` (a program and its first arguments), busprobe's path and args behind.
    Probe(const testkit::Sandbox& box, const std::vector<std::string>& args,
          const std::string& workdir, const std::vector<std::string>& wrapper)
        : process(box, wrapper.front(), wrapped(wrapper, args), {{}, workdir}) {}

    // Waits for the end while the test client's events keep running; `each` runs meanwhile.
    Result finish(const std::function<void()>& each = {}, int seconds = 30) {
        Result r;
        spinUntil(
            [&] {
                if (each)
                    each();
                r.code = process.waitForExit(testkit::in(0ms));
                return r.code.has_value();
            },
            testkit::in(seconds));
        if (r.code)
            process.waitForOutputClosed(testkit::in(10));
        r.out = process.stdoutText();
        r.err = process.stderrText();
        return r;
    }

    testkit::Process process;

private:
    static std::vector<std::string> wrapped(const std::vector<std::string>& wrapper,
                                            const std::vector<std::string>& args) {
        std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
        all.push_back(BUSPROBE_PATH);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

Result runWithoutServer(std::vector<std::string> args) {
    app();
    testkit::Sandbox box;
    Probe probe(box, std::move(args), box.root());
    return probe.finish();
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        server = std::make_unique<testkit::BusServer>(BUSSERVER_PATH);
        ASSERT_TRUE(server->listening()) << server->process().output();
        address = server->address();

        peer = std::make_unique<Bus>();
        peer->setAddress(QString::fromStdString(address));
        peer->connectToServer(2000);
        ASSERT_TRUE(spinUntil([&] { return peer->isConnected(); }, testkit::in(30)));
    }

    std::vector<std::string> args(std::vector<std::string> words) {
        words.push_back("-server=" + address);
        return words;
    }

    // Subscribes the test client to `topic` and waits until the server has seen it: the
    // client's own subscription shows in the topic's subscriber set.
    void subscribe(const QString& topic) {
        ASSERT_TRUE(peer->setTopicEnabled(topic, true)) << topic.toStdString();
    }

    // Starts `busprobe echo topic` and waits until it listens: its name shows in the topic's
    // subscriber set. The server drops an ended connection in its own time, so a busprobe of an
    // earlier run may still stand in the set; the new one is started only once none is left.
    // The test client must not follow the set yet (following it answers with the set at once).
    std::unique_ptr<Probe> startListening(const std::string& topic,
                                          void (Bus::*infoSignal)(const ClientInfoSet&)) {
        int probes = -1; // busprobes in the last set the server sent; -1 before the first
        auto c = QObject::connect(peer.get(), infoSignal, [&](const ClientInfoSet& set) {
            probes = 0;
            for (const ClientInfo& i : set)
                probes += i.name == QLatin1String("busprobe");
        });
        std::unique_ptr<Probe> probe;
        peer->setTopicEnabled(QString::fromStdString(topic + "_info"), true);
        if (spinUntil([&] { return probes == 0; }, testkit::in(30))) {
            probe = std::make_unique<Probe>(box, args({"echo", topic}), work.path());
            if (!spinUntil([&] { return probes > 0; }, testkit::in(30)))
                probe.reset();
        }
        QObject::disconnect(c);
        return probe;
    }

    testkit::Sandbox box;
    testkit::TempDir work;
    std::unique_ptr<testkit::BusServer> server;
    std::string address;
    std::unique_ptr<Bus> peer;
};

const std::string kUsage =
    "busprobe version 2.0.9 Build 20190527\n"
    "busprobe [-v|-vv|-vvv] [-server=address][-disableLIPC] [-timeout = ms][OPTIONS]\n"
    "options:\n"
    "echo topic [count]   : print messages to screen count times\n"
    "pub topic freq data  : publish data to topic at freq in Hz\n"
    "list [regexp]        : print information about active topics\n"
    "-jsnewline           : replace \\\\r\\\\n in json messages with \\n\n";

} // namespace

TEST(ProbeCommandLine, UsageHelpAndErrorsWithoutServer) {
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 1},
        {{"-v", "-vv", "-disableLIPC"}, 1},
        {{"help"}, 0},
        {{"-v", "help", "extra"}, 0},
        {{"echo"}, 1},
        {{"pub", "gyroscope"}, 1},
        {{"frobnicate"}, 1},
        {{"-x", "echo", "gyroscope"}, 1},
        {{"Help"}, 1},
    };
    for (const Case& c : cases) {
        const Result r = runWithoutServer(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        ASSERT_TRUE(r.code) << line;
        EXPECT_EQ(*r.code, c.code) << line;
        EXPECT_EQ(r.out, kUsage) << line;
    }
}

TEST(ProbeCommandLine, ListingWithPatternsNeedsNoServer) {
    const Result motor = runWithoutServer({"list", "-server=127.0.0.1:1", "motor"});
    ASSERT_EQ(motor.code, 0);
    EXPECT_EQ(motor.out, "motor0_reset_position\nmotor0_setpoint\nmotor1_reset_position\n"
                         "motor1_setpoint\nmotor2_reset_position\nmotor2_setpoint\n"
                         "motor3_reset_position\nmotor3_setpoint\nmotor_readings\n"
                         "set_motor0_mode\nset_motor1_mode\nset_motor2_mode\nset_motor3_mode\n");

    const Result all = runWithoutServer({"list"});
    const Result extra = runWithoutServer({"list", "motor", "extra"});
    ASSERT_EQ(all.code, 0);
    EXPECT_EQ(extra.out, all.out);
    std::vector<std::string> names;
    std::istringstream in(all.out);
    for (std::string n; std::getline(in, n);)
        names.push_back(n);
    EXPECT_GT(names.size(), 50u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& n : names) {
        EXPECT_EQ(n.find("zel_valdrimo_rpc_"), std::string::npos) << n;
        EXPECT_FALSE(n.size() > 5 && n.compare(n.size() - 5, 5, "_info") == 0) << n;
    }
    // Listed: topics with a subscriber set; not listed: those without one.
    EXPECT_NE(std::find(names.begin(), names.end(), "odometry"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "set_odometry"), names.end());
}

TEST(ProbeCommandLine, RefusedConnectionEndsWithOne) {
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"echo", "odometry"}, {"pub", "gyroscope", "once", "1", "2"}}) {
        auto a = words;
        a.push_back("-server=127.0.0.1:1");
        a.push_back("-disableLIPC");
        const Result r = runWithoutServer(a);
        ASSERT_TRUE(r.code) << words[0];
        EXPECT_EQ(*r.code, 1) << words[0];
        EXPECT_EQ(r.out, "Connection refused\n") << words[0];
    }
}

namespace {

// Typed values as text with their type, so a test sees float from double and int from uint.
QString str(double v) {
    return "d:" + QString::number(v, 'g', 17);
}
QString str(float v) {
    return "f:" + QString::number(double(v), 'g', 9);
}
QString str(int v) {
    return "i:" + QString::number(v);
}
QString str(unsigned v) {
    return "u:" + QString::number(v);
}
QString str(bool v) {
    return v ? "true" : "false";
}
QString str(const QString& v) {
    return "'" + v + "'";
}
QString str(const QByteArray& v) {
    return "b'" + QString::fromLatin1(v.toHex()) + "'";
}
QString str(const QHostAddress& v) {
    return "@" + v.toString();
}
QString str(const QPointF& v) {
    return QString("(%1,%2)").arg(v.x()).arg(v.y());
}
QString str(const ClientInfo&) {
    return "<sender>";
}
QString str(const GrapplerServoInfo& g) {
    return QString("{%1 %2 %3 %4 %5 %6 %7 %8}")
        .arg(g.found)
        .arg(g.channel)
        .arg(g.id)
        .arg(double(g.angle))
        .arg(double(g.speed))
        .arg(g.error)
        .arg(double(g.cwAxisLimit))
        .arg(double(g.ccwAxisLimit));
}
template <typename T> QString str(const QVector<T>& v) {
    QStringList parts;
    for (const T& e : v)
        parts << str(e);
    return "[" + parts.join(",") + "]";
}
template <typename... A> QString joined(const A&... a) {
    return QStringList{str(a)...}.join(' ');
}

using Catch = std::function<QMetaObject::Connection(Bus&, QStringList&)>;
#define CATCH(topic)                                                                               \
    Catch([](Bus& bus, QStringList& got) {                                                         \
        bus.setTopicEnabled(#topic, true);                                                         \
        return QObject::connect(&bus, &Bus::topic##_changed,                                       \
                                [&got](const auto&... a) { got << joined(a...); });                \
    })

using Send = std::function<bool(Bus&)>;

std::string lines(std::initializer_list<const char*> list) {
    std::string s;
    for (const char* l : list)
        s += std::string(l) + "\n";
    return s;
}

} // namespace

TEST_F(BusTest, PubSendsTypedValues) {
    struct Case {
        std::vector<std::string> words;
        Catch catcher;
        const char* values;
        std::string out;
    };
    // busprobe works in `work`, where it finds these by their relative names.
    testkit::writeFile(work.file("doc.json"), std::string("{\"a\":1}\0x", 9));
    testkit::writeFile(work.file("blob.data"), "12345");
    const std::vector<Case> cases = {
        {{"gyroscope", "once", "0.5", "0.1"},
         CATCH(gyroscope),
         "d:0.5 d:0.10000000000000001 <sender>",
         "published gyroscope 0.5 0.1\n"},
        {{"set_odometry", "once", "1", "2", "90"},
         CATCH(set_odometry),
         "d:1 d:2 d:1.5707963267948966",
         "published set_odometry 1 2 90\n"},
        {{"odometry", "once", "1", "2", "90", "0.1", "0", "0", "7"},
         CATCH(odometry),
         "d:1 d:2 d:1.5707963267948966 f:0.100000001 f:0 f:0 u:7",
         "published odometry 1 2 90\n"},
        {{"set_shutdown", "once", "no"},
         CATCH(set_shutdown),
         "true",
         "published set_shutdown true\n"},
        {{"motor2_setpoint", "once", "-12.5"},
         CATCH(motor2_setpoint),
         "f:-12.5 <sender>",
         "published set_motor2_setpoint -12.5\n"},
        {{"set_motor1_mode", "0", "pid"},
         CATCH(set_motor1_mode),
         "'pid'",
         "published set_motor1_mode pid\n"},
        {{"set_camera0_control", "once", "brightness", "10"},
         CATCH(set_camera0_control),
         "'brightness' i:10",
         "published set_camera0_control brightness 10\n"},
        {{"camera3_settings", "once", "640", "480", "YUYV"},
         CATCH(camera3_settings),
         "u:640 u:480 'YUYV'",
         "published camera3_settings 640 480 YUYV\n"},
        {{"qx42_ip4address", "once", "192.168.1.2", "255.255.255.0"},
         CATCH(qx42_ip4address),
         "@192.168.1.2 @255.255.255.0",
         "published qx42_ip4address 192.168.1.2 255.255.255.0\n"},
        {{"set_digital_output_array", "once", "5"},
         CATCH(set_digital_output_array),
         "[true,false,true,false,false,false,false,false]",
         "published set_digital_output_array 5\n"},
        {{"set_relay", "once", "7", "-3"},
         CATCH(set_relay),
         "u:7 true",
         "published set_relay 7 1\n"},
        {{"battery", "once", "24.5", "1.5", "1", "2", "0", "1", "3"},
         CATCH(battery),
         "f:24.5 f:1.5 true i:2 'Pb' true i:3",
         "published set_battery\nVoltage: 24.5\nCurrent: 1.5\nExternal power: yes\nNum chargers: "
         "2\nBattery type: Pb\nBattery low: yes\nBattery shutdown counter: 3\n"},
        {{"display_text", "once", "a\\nb", "1"},
         CATCH(display_text),
         "'a\nb' u:1 u:0 true true",
         "published set_display_text\na\nb\nr=1 c=0 cb=1 ca=1\n"},
        {{"charger1_info", "once", "5", "24", "1.5", "30", "31", "2", "full"},
         CATCH(charger1_info),
         "u:5 f:24 f:1.5 f:30 f:31 i:2 'full'",
         "published charger1_info 5 24 1.5 30 31 2 full\n"},
        {{"kinect2_set_tilt", "once", "15"},
         CATCH(kinect2_set_tilt),
         "d:15",
         "published set_kinect2_set_tilt 15\n"},
        {{"custom_message", "once", "7", "hi"},
         CATCH(custom_message),
         "u:7 b'6869'",
         "published set_custom_message 7 hi\n"},
        {{"grappler_set_position", "once", "1", "2", "45.5", "10"},
         CATCH(grappler_set_positions),
         "[{1 1 2 0 10 0 0 0}]",
         "published grappler_set_position 1 2 0 10\n"},
        {{"grappler_set_positions", "once", "45.5", "10"},
         CATCH(grappler_set_positions),
         "[{1 0 -1 45.5 10 0 0 0}]",
         "published grappler_set_positions \n45.5 10\n"},
        {{"sensors", "once", "temp", "20", "deg", "hum", "40", "pct"},
         CATCH(sensors),
         "['temp','hum'] [f:20,f:40] ['deg','pct']",
         "published sensors\ntemp 20deg\nhum 40pct\n\n"},
        {{"poseOnMap", "once", "1", "2", "0.5"}, CATCH(poseOnMap), "(1,2) d:0.5", "\n"},
        {{"gripper_state", "once", "open"},
         CATCH(gripper_state),
         "i:1",
         "published gripper_state open\n"},
        {{"start_motor_debug", "once", "2"},
         CATCH(start_motor_debug),
         "i:2",
         "published start_motor_debug 2\n"},
        {{"start_hotswap", "once", "ignored"}, CATCH(start_hotswap), "", "\n"},
        {{"log", "once", "hello", "2"},
         CATCH(log),
         "'busprobe' 'hello' i:2",
         "published log hello 2\n"},
        {{"smartlog", "once", "doc.json"},
         CATCH(smartlog),
         "b'7b2261223a317d0078'",
         "published smartlog {\"a\":1}\n"},
        {{"mapDir_request", "once", "doc.json", "blob.data"},
         CATCH(mapDir_request),
         "b'7b2261223a317d0078' b'3132333435'",
         "published mapDir_request {\"a\":1}\ndata size:5\n"},
        {{"json_message_with_data_topic_7", "once", "doc.json"},
         CATCH(json_message_with_data),
         "i:7 b'7b2261223a317d0078' b''",
         "published json_message_with_data_topic_7 {\"a\":1}\ndata size:0\n"},
    };
    std::vector<QMetaObject::Connection> connections;
    std::vector<QStringList> got(cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        connections.push_back(cases[i].catcher(*peer, got[i]));
    // Values kept by the server from earlier runs would arrive now; start from empty lists.
    spinUntil([] { return false; }, testkit::in(200ms));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        for (auto& g : got) // several cases may listen on one topic
            g.clear();
        std::vector<std::string> words = {"pub"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Probe probe(box, args(words), work.path());
        const Result r = probe.finish();
        ASSERT_TRUE(r.code) << c.words[0];
        EXPECT_EQ(*r.code, 0) << c.words[0] << ": " << r.out;
        EXPECT_EQ(r.out, c.out) << c.words[0];
        ASSERT_TRUE(spinUntil([&] { return !got[i].isEmpty(); }, testkit::in(30))) << c.words[0];
        EXPECT_EQ(got[i].join(" | ").toStdString(), c.values) << c.words[0];
    }
    for (auto& c : connections)
        QObject::disconnect(c);
}

TEST_F(BusTest, PubRefusesBadArgumentsWithoutPublishing) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"gyroscope", "once", "1"}, "Expected: gyroscope phi rate\n"},
        {{"motor4_setpoint", "once"}, "motor number out of range\n"},
        {{"charger3_clear_error", "once"}, "charger number out of range\n"},
        {{"set_relay", "once", "8", "1"}, "index out of range\n"},
        {{"set_relay", "10", "-1", "1"}, "index out of range\n"},
        {{"camera0_settings", "once", "-1", "480", "YUYV"},
         "Expected: camera0_settings width height format\n"},
        {{"motor0_reset_position", "once", "3000000000"},
         "Expected: motor0_reset_position newPosition\n"},
        {{"gyroscope", "-5", "1", "2"}, "Expected: gyroscope phi rate\n"},
        {{"start_hotswap", "-1"}, "pub topic freq data  : publish data to topic at freq in Hz\n"},
        {{"gripper_state", "once", "Open"}, "Expected: gripper_state moving|open|closed\n"},
        {{"map", "once", "missing.png", "10", "10", "0.05", "0", "0"},
         "Error loading missing.png\n"},
        {{"json_message_with_data_topic_64", "once", "f.json"}, "Topic number 64 out of range\n"},
        {{"foo", "once"}, "Unkown topic foo\n"},
    };
    bool anything = false;
    auto c1 = QObject::connect(peer.get(), &Bus::gyroscope_changed, [&] { anything = true; });
    auto c2 = QObject::connect(peer.get(), &Bus::set_relay_changed, [&] { anything = true; });
    peer->setTopicEnabled("gyroscope", true);
    peer->setTopicEnabled("set_relay", true);
    for (const Case& c : cases) {
        std::vector<std::string> words = {"pub"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Probe probe(box, args(words), work.path());
        const Result r = probe.finish();
        ASSERT_TRUE(r.code) << c.words[0];
        EXPECT_EQ(*r.code, 1) << c.words[0];
        EXPECT_EQ(r.out, c.out) << c.words[0];
    }
    spinUntil([] { return false; }, testkit::in(200ms));
    EXPECT_FALSE(anything);
    QObject::disconnect(c1);
    QObject::disconnect(c2);
}

namespace {

struct EchoCase {
    std::vector<std::string> words; // behind "echo"
    Send send;
    std::string out;
};

} // namespace

class EchoTest : public BusTest {
protected:
    // Runs `busprobe echo ...` while the test client publishes every 50 ms until it ends.
    // Without `server`, busprobe finds the address where its configuration says.
    Result echo(const std::vector<std::string>& words, const Send& send, int seconds = 30,
                bool server = true, const std::string& workdir = {}) {
        std::vector<std::string> a = {"echo"};
        a.insert(a.end(), words.begin(), words.end());
        Probe probe(box, server ? args(a) : a, workdir.empty() ? work.path() : workdir);
        return probe.finish(paced(send), seconds);
    }

    // `busprobe echo words` with standard output and error sent to `file` (appended), while
    // `send` publishes every 50 ms; its exit code.
    std::optional<int> echoIntoFile(const std::vector<std::string>& words, const Send& send,
                                    const std::string& file) {
        std::vector<std::string> a = {"echo"};
        a.insert(a.end(), words.begin(), words.end());
        testkit::ProcessOptions options;
        options.workdir = work.path();
        options.outputFile = file;
        testkit::Process probe(box, BUSPROBE_PATH, args(a), options);
        const auto publish = paced(send);
        std::optional<int> code;
        spinUntil(
            [&] {
                publish();
                code = probe.waitForExit(testkit::in(0ms));
                return code.has_value();
            },
            testkit::in(60));
        return code;
    }

    // A step for a wait loop that publishes through `send` every 50 ms, the first time at once.
    std::function<void()> paced(const Send& send) {
        auto last = std::make_shared<testkit::Clock::time_point>(testkit::Clock::now() - 1s);
        return [this, send, last] {
            if (testkit::Clock::now() - *last >= 50ms) {
                *last = testkit::Clock::now();
                send(*peer);
            }
        };
    }

    void run(const std::vector<EchoCase>& cases) {
        for (const EchoCase& c : cases) {
            const Result r = echo(c.words, c.send);
            ASSERT_TRUE(r.code) << c.words[0];
            EXPECT_EQ(*r.code, 0) << c.words[0];
            EXPECT_EQ(r.out, c.out) << c.words[0];
        }
    }
};

TEST_F(EchoTest, RobotTopicsPrintTheirText) {
    const double pi = 3.141592653589793;
    GrapplerServoInfo servo;
    servo.found = true;
    servo.channel = 1;
    servo.id = 3;
    servo.angle = 45.5f;
    servo.speed = 10;
    servo.cwAxisLimit = -150;
    servo.ccwAxisLimit = 150;
    run({
        {{"gyroscope", "1"},
         [](Bus& b) { return b.set_gyroscope(1.0, 0.5); },
         lines({"gyroscope", "phi=57.3deg", "rate=28.65deg/s"})},
        {{"odometry", "1"},
         [=](Bus& b) { return b.set_odometry(1, 2.5, pi / 2, 0.1f, 0, float(pi / 4), 7); },
         lines({"odometry", "x[m]=1", "y[m]=2.5", "phi[deg]=90", "vx=0.1[m/s]", "vy=0[m/s]",
                "omega=45[deg/s]", "seq=7"})},
        {{"pose", "1"},
         [=](Bus& b) { return b.set_pose(0, 0, pi, 0.01, 0.02, 0.1, 9); },
         lines({"pose", "x[m]=0", "y[m]=0", "phi[deg]=180", "errx=0.01", "erry=0.02", "errphi=0.1",
                "sequence=9"})},
        {{"motor_readings", "1"},
         [](Bus& b) {
             return b.set_motor_readings({1.5f, -2, 0}, {10, 20, 30}, {0.25f, 0.5f, 0}, 0.02f);
         },
         lines({"motor_readings dt=0.02:", "", " M0 vel:1.5 pos:10 current:0.25",
                " M1 vel:-2 pos:20 current:0.5", " M2 vel:0 pos:30 current:0"})},
        {{"set_relay_array", "1"},
         [](Bus& b) { return b.set_set_relay_array({}); },
         "relay array:\n\n"},
        {{"gripper_state", "1"},
         [](Bus& b) { return b.set_gripper_state(7); },
         "gripper_state Unknown\n"},
        {{"custom_message0", "1"},
         [](Bus& b) { return b.set_custom_message0(QByteArray("ab\0cd", 5)); },
         "custom_message0\ndata=ab\n"},
        {{"mapPlanner", "1"},
         [](Bus& b) { return b.set_mapPlanner(QByteArray(10, 'x'), 200, 100, 0.05f, -10, -5); },
         lines({"mapPlanner", "numBytes 10", "width 200", "height 100", "resolution 0.05",
                "offsetx -10", "offsety -5"})},
        {{"grappler_readings", "1"},
         [=](Bus& b) { return b.set_grappler_readings({servo}); },
         lines({"grappler_readings", "*** channel=1 id=3 found=true ***",
                "angle=45.5 speed=10 error=0", "cwAxisLimit=-150 ccwAxisLimit=150"})},
        {{"log", "1"},
         [](Bus& b) {
             b.set_log("at %1 and %2", 0);
             return true;
         },
         "probetest: at %1 and %2\n"},
        {{"charger0_info", "1"},
         [](Bus& b) { return b.set_charger0_info(5, 24.5f, 1.25f, 30, 31, 3, "full"); },
         lines({"charger0_info", "  time: 5s", "  battery voltage: 24.5V",
                "  charging current: 1.25A", "  bat1 temp: 30?C", "  bat2 temp: 31?C",
                "  state #3: full"})},
        {{"ea_version", "1"},
         [](Bus& b) { return b.set_ea_version("ea09", 65535, 0, 12); },
         "ea_version ea09 65535.0.12\n"},
        {{"battery", "1"},
         [](Bus& b) { return b.set_battery(24.25f, 1.5f, true, 2, "NiMH", false, 3); },
         lines({"Voltage: 24.25", "Current: 1.5", "External power: Yes", "Num chargers: 2",
                "Battery type: NiMH", "Battery low: No", "Battery shutdown counter: 3"})},
    });
}

TEST_F(EchoTest, DataAndClientSetTopicsPrintTheirText) {
    QVariantMap params;
    params["b"] = 2;
    params["a"] = "x";
    run({
        {{"scan2", "1"},
         [=](Bus& b) { return b.set_scan2(QVector<float>(5), {}, params); },
         lines({"scan2", "num ranges 5", "num intensities 0", "a : x", "b : 2"})},
        {{"sensors", "1"},
         [](Bus& b) {
             return b.set_sensors({"t", "h"}, {20.5f, 40}, {"deg"});
         },
         "sensors\nt 20.5deg\n\n"},
        {{"motor_debug", "1"},
         [](Bus& b) { return b.set_motor_debug(1, {}, {}, {}, {}, {}); },
         lines({"motor_debug 1:", " Num Entries: 0 0 0 0 0", " Size mismatch"})},
        {{"analog_input", "1"},
         [](Bus& b) {
             return b.set_analog_input({1.5f, 2});
         },
         "analog_input:\nAIN1: 1.5\nAIN2: 2\n\n"},
        {{"digital_input", "1"},
         [](Bus& b) {
             return b.set_digital_input({true, false});
         },
         "digital_input:\nDIN1: 1\nDIN2: 0\n\n"},
        {{"set_pid_parameters", "1"},
         [](Bus& b) { return b.set_set_pid_parameters(1, 0.5f, 0.25f, 0); },
         lines({"set_pid_parameters for motor 1", "kp=0.5", "ki=0.25", "kd=0"})},
        {{"poseOnMap", "1"},
         [](Bus& b) { return b.set_poseOnMap(QPointF(1.5, -2), 3.25); },
         "poseOnMap (x, y, r) = (1.5, -2, 3.25)\n"},
        // The name of a JSON topic stays with its document; a zero byte ends the document.
        {{"mcstatus", "1"},
         [](Bus& b) { return b.set_mcstatus(QByteArray("{\"s\":\"a\\r\\nb\"}\0junk", 19)); },
         "mcstatus\n{\"s\":\"a\\r\\nb\"}\n"},
        // An indented document keeps its tabs; other control characters are still escaped.
        {{"mcstatus", "1"},
         [](Bus& b) { return b.set_mcstatus("{\n\t\"s\": \"\x1b[2J\r\"\n}"); },
         "mcstatus\n{\n\t\"s\": \"\\x1b[2J\\r\"\n}\n"},
        {{"mcstatus", "1", "-jsnewline"},
         [](Bus& b) { return b.set_mcstatus("{\"s\":\"a\\r\\nb\"}"); },
         "mcstatus\n{\"s\":\"a\nb\"}\n"},
        {{"mapDir_request", "1", "-jsnewline"},
         [](Bus& b) { return b.set_mapDir_request("{\"s\":\"a\\r\\nb\"}", "12345"); },
         "mapDir_request data size:5\n{\"s\":\"a\\r\\nb\"}\n"},
        {{"json_message_with_data", "1"},
         [](Bus& b) { return b.set_json_message_with_data(5, "{}", "xy"); },
         "zel_valdrimo_rpc_json_message_with_data_topic_5 data size:2\n{}\n"},
    });
}

TEST_F(EchoTest, ClientSetsOfTopicsListTheirSubscribers) {
    // busprobe watches the subscribers of scan0 while the test client subscribes to it.
    peer->setTopicEnabled("scan0", true);
    const Result r = echo({"scan0_info", "1"}, [](Bus&) { return true; });
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("scan0_info:\nprobetest 127\\.0\\.0\\.1:[0-9]+\n")))
        << r.out;

    // The server's own list of connections: busprobe and the test client among them.
    const Result all = echo({"clients_connected", "1"}, [](Bus&) { return true; });
    ASSERT_EQ(all.code, 0);
    EXPECT_TRUE(std::regex_match(
        all.out, std::regex("clients_connected:\n([a-z]+ [0-9.]*:-?[0-9]+\n){2,}\n")))
        << all.out;
}

// A client's name and a document's text are a peer's: neither prints a line that passes for a
// record of its own, nor a terminal sequence.
TEST_F(EchoTest, PeerTextsPrintNoLineOfTheirOwn) {
    const QString hostile = "x\n01:46:40.182 | Motor timeout\x1b[2J";
    Bus named; // the name a client gives itself is its application's as it connects
    named.setAddress(QString::fromStdString(address));
    QCoreApplication::setApplicationName(hostile);
    named.connectToServer(2000);
    const bool connected = spinUntil([&] { return named.isConnected(); }, testkit::in(30));
    QCoreApplication::setApplicationName("probetest");
    ASSERT_TRUE(connected);
    bool listed = false;
    peer->setTopicEnabled("clients_connected", true);
    auto c = QObject::connect(peer.get(), &Bus::clients_connected_changed,
                              [&](const QVector<ClientInfo>& clients) {
                                  for (const ClientInfo& i : clients)
                                      listed = listed || i.name == hostile;
                              });
    ASSERT_TRUE(spinUntil([&] { return listed; }, testkit::in(30)));
    QObject::disconnect(c);

    const Result r = echo({"clients_connected", "1"}, [](Bus&) { return true; });
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\nx\\n01:46:40.182 | Motor timeout\\x1b[2J 127.0.0.1:"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|\n)[0-9:.]+ \\|"))) << r.out;

    const Result json = echo({"mcstatus", "1"},
                             [](Bus& b) { return b.set_mcstatus("{\n  \"s\": \"\x1b[2J\r\"\n}"); });
    ASSERT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "mcstatus\n{\n  \"s\": \"\\x1b[2J\\r\"\n}\n");
}

TEST_F(EchoTest, RunEndsByCountLimitSignalOrLostServer) {
    // The count: the second message ends the run.
    int sent = 0;
    Result r = echo({"set_shutdown", "2"}, [&](Bus& b) { return b.set_set_shutdown(++sent % 2); });
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("set_shutdown (true|false)\nset_shutdown (true|false)\n")))
        << r.out;

    // A count word that is no number means no count: the run goes on past the third message
    // (it is watched for, not expected within some time) until something else ends it.
    {
        Probe probe(box, args({"echo", "gyroscope", "abc"}), work.path());
        const std::regex three("(gyroscope\nphi=0deg\nrate=0deg/s\n){3}");
        const auto publish = paced([](Bus& b) { return b.set_gyroscope(0, 0); });
        ASSERT_TRUE(spinUntil(
            [&] {
                publish();
                return std::regex_search(probe.process.stdoutText(), three);
            },
            testkit::in(30)))
            << probe.process.output();
        probe.process.signal(SIGINT);
        const Result s = probe.finish();
        ASSERT_EQ(s.code, 1);
        EXPECT_TRUE(std::regex_match(
            s.out, std::regex("(gyroscope\nphi=0deg\nrate=0deg/s\n){3,}SIGINT received\nConnection "
                              "refused\n")))
            << s.out;
    }

    // The time limit ends the run with 0, not before it has passed; with no message at all the
    // output is the final line break alone.
    const auto start = testkit::Clock::now();
    r = echo({"odometry", "-timeout=300"}, [](Bus&) { return true; });
    ASSERT_EQ(r.code, 0);
    EXPECT_GE(testkit::Clock::now() - start, 300ms);
    EXPECT_EQ(r.out, "\n");

    // SIGINT disconnects; the run ends by the lost connection.
    {
        const auto probe = startListening("odometry", &Bus::odometry_info_changed);
        ASSERT_TRUE(probe);
        probe->process.signal(SIGINT);
        const Result s = probe->finish();
        ASSERT_EQ(s.code, 1);
        EXPECT_EQ(s.out, "SIGINT received\nConnection refused\n");
    }

    // The server goes away.
    {
        const auto probe = startListening("bumper", &Bus::bumper_info_changed);
        ASSERT_TRUE(probe);
        server.reset();
        const Result s = probe->finish();
        ASSERT_EQ(s.code, 1);
        EXPECT_EQ(s.out, "Connection refused\n");
    }
}

TEST_F(EchoTest, PeriodicPublishingRunsUntilTheTimeLimit) {
    int received = 0;
    peer->setTopicEnabled("omnidrive", true);
    auto c = QObject::connect(peer.get(), &Bus::omnidrive_changed, [&] { ++received; });
    Probe probe(box, args({"pub", "omnidrive", "20", "0.1", "0", "0", "-timeout=1200"}),
                work.path());
    const Result r = probe.finish();
    QObject::disconnect(c);
    ASSERT_EQ(r.code, 0);
    EXPECT_GE(received, 3);
    EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST_F(EchoTest, FilesAreWrittenAboveVerbosityZeroOnly) {
    const std::string tmpFile = box.tmp() + "/zel_valdrimo_rpc_json_message_with_data_topic_5.data";
    auto send = [](Bus& b) { return b.set_json_message_with_data(5, "{}", "xy"); };

    Result r = echo({"json_message_with_data", "1"}, send);
    ASSERT_EQ(r.code, 0);
    EXPECT_FALSE(testkit::fileExists(tmpFile));

    r = echo({"json_message_with_data", "1", "-v"}, send);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(testkit::readFile(tmpFile), "xy");
    EXPECT_NE(r.out.find("/tmp/zel_valdrimo_rpc_json_message_with_data_topic_5.data written\n"),
              std::string::npos)
        << r.out;

    // A symbolic link in place of the file is not followed; the failure is reported.
    const std::string victim = work.file("victim");
    testkit::writeFile(victim, "keep");
    ::unlink(tmpFile.c_str());
    ASSERT_EQ(::symlink(victim.c_str(), tmpFile.c_str()), 0);
    r = echo({"json_message_with_data", "1", "-v"}, send);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(testkit::readFile(victim), "keep");
    EXPECT_NE(
        r.out.find("Error writing /tmp/zel_valdrimo_rpc_json_message_with_data_topic_5.data\n"),
        std::string::npos)
        << r.out;

    // Images: nothing at verbosity 0, test0.jpg and on above it, the count running per message.
    auto image = [](Bus& b) { return b.set_image0("JPEGDATA", 640, 480, 1920, "jpg"); };
    r = echo({"image0", "1"}, image);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "image0: width=640 height=480 format=jpg numbytes=8\n");
    EXPECT_FALSE(testkit::fileExists(work.file("test0.jpg")));
    r = echo({"image0", "2", "-v"}, image);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(testkit::readFile(work.file("test0.jpg")), "JPEGDATA");
    EXPECT_EQ(testkit::readFile(work.file("test1.jpg")), "JPEGDATA");

    // The map goes to map.png in the working directory, only with -v.
    auto map = [](Bus& b) { return b.set_map("PNG", 3, 1, 0.05f, 0, 1.5f); };
    r = echo({"map", "1"}, map);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, lines({"map", "numBytes 3", "width 3", "height 1", "resolution 0.05",
                            "offsetx 0", "offsety 1.5"}));
    EXPECT_FALSE(testkit::fileExists(work.file("map.png")));
    r = echo({"-v", "map", "1"}, map);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(testkit::readFile(work.file("map.png")), "PNG");
    EXPECT_NE(r.out.find("map.png written\n"), std::string::npos) << r.out;
}

// busprobe's output sent to a file, as the start script sends it, beside a program that takes
// every CPU: the printed message is in the file once busprobe has ended with 0. The end writes
// what is queued while the file takes bytes, however slowly the machine gets to it.
TEST_F(EchoTest, OutputIntoAFileKeepsItsMessageBesideACpuHog) {
    testkit::Process hog("/usr/bin/stress-ng", {"--cpu", "0", "--quiet"});
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string file = work.file("out" + std::to_string(run));
        ASSERT_EQ(echoIntoFile(
                      {"set_shutdown", "1"}, [](Bus& b) { return b.set_set_shutdown(true); }, file),
                  0);
        // The time prefix comes by standard error, into the same file.
        const std::string out = testkit::readFile(file);
        EXPECT_TRUE(
            std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| set_shutdown true\n)")))
            << out;
    }
}

TEST_F(EchoTest, AFileCutShortByAFullDiskIsRemoved) {
    // The working directory is a file system with room for 64 KiB; the image needs 256 KiB.
    ASSERT_EQ(::mkdir((box.tmp() + "/full").c_str(), 0755), 0);
    const std::string script = "mount -t tmpfs -o size=64k full /tmp/full && cd /tmp/full && "
                               "\"$0\" \"$@\"; code=$?; echo files:; ls -A; exit $code";
    Probe probe(box, args({"-v", "echo", "image0", "1"}), box.root(), {"/bin/sh", "-c", script});
    const QByteArray image(256 * 1024, 'j');
    auto last = testkit::Clock::now() - 1s;
    const Result r = probe.finish([&] {
        if (testkit::Clock::now() - last >= 50ms) {
            last = testkit::Clock::now();
            peer->set_image0(image, 640, 480, 1920, "jpg");
        }
    });
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Error writing test0.jpg\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind("files:")), "files:\n") << r.out;
}

// What busprobe prints is what its user asked for: a document larger than the console's room
// (80 KB of JSON) reaches a pipe and a file whole, as it reaches the log. The logger is never
// deleted, so no closing line is written, at any verbosity.
TEST_F(EchoTest, ADocumentLargerThanTheConsoleRoomIsPrintedWhole) {
    const QByteArray doc = "{\"log\":\"" + QByteArray(80 * 1024, 'x') + "\"}";
    const std::string printed = "smartlog\n" + doc.toStdString() + "\n";
    const auto send = [&doc](Bus& b) { return b.set_smartlog(doc); };
    const std::string log = box.log() + "/busprobe";

    for (const char* verbosity : {"-v", "-vv", "-vvv"}) {
        SCOPED_TRACE(verbosity);
        const Result r = echo({"smartlog", "1", verbosity}, send);
        ASSERT_EQ(r.code, 0);
        EXPECT_NE(r.out.find(printed), std::string::npos) << r.out.size() << " bytes";
        EXPECT_NE(testkit::readFile(log).find(doc.toStdString()), std::string::npos);
        for (const std::string& text : {r.out, r.err, testkit::readFile(log)})
            EXPECT_EQ(text.find("busprobe stopped"), std::string::npos) << text.substr(0, 200);
    }

    // Standard output and error sent to a file, the prefix by standard error in front.
    ASSERT_EQ(echoIntoFile({"smartlog", "1"}, send, work.file("out")), 0);
    const std::string out = testkit::readFile(work.file("out"));
    const size_t prefix = std::string("hh:mm:ss.zzz | ").size();
    EXPECT_TRUE(
        std::regex_match(out.substr(0, prefix), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \| )")));
    EXPECT_TRUE(out.size() >= prefix && out.substr(prefix) == printed) << out.size() << " bytes";
}

// A reader that takes nothing for a while (busprobe piped into a program that reads once told
// to) gets every message of a burst, far more than a pipe and the console's room hold: busprobe
// waits for its reader as shell tools do.
TEST_F(EchoTest, ASlowReaderGetsEveryMessage) {
    const int messages = 40;
    const QByteArray doc = "{\"log\":\"" + QByteArray(20 * 1024, 'y') + "\"}";
    const std::string script =
        "\"$0\" \"$@\" | { while [ ! -e /tmp/go ]; do sleep 0.02; done; wc -c; }";
    Probe probe(box, args({"echo", "smartlog", std::to_string(messages)}), work.path(),
                {"/bin/sh", "-c", script});
    const std::string log = box.log() + "/busprobe";
    const auto logged = [&] {
        const std::string text = testkit::readFile(log);
        int n = 0;
        for (size_t at = text.find("smartlog"); at != std::string::npos;
             at = text.find("smartlog", at + 1))
            ++n;
        return n;
    };
    // Published until busprobe listens (what comes before is not printed).
    const auto publish = paced([&doc](Bus& b) { return b.set_smartlog(doc); });
    ASSERT_TRUE(spinUntil([&] {
        publish();
        return logged() >= 1;
    })) << probe.process.output();
    // The rest comes as one burst: busprobe (and its whole pipeline) is stopped meanwhile.
    const pid_t group = probe.process.pid();
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);
    for (int k = 0; k < messages; ++k)
        ASSERT_TRUE(peer->set_smartlog(doc));
    ASSERT_TRUE(peer->flush(30000)); // the burst has reached the server
    ASSERT_EQ(::kill(-group, SIGCONT), 0);
    // The reader still sleeps once busprobe has printed more than the pipe holds: a pipe and
    // the console's room take about 7 of these messages.
    ASSERT_TRUE(spinUntil([&] { return logged() >= 6; })) << probe.process.output();
    testkit::writeFile(box.tmp() + "/go", "");
    const Result r = probe.finish();
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t each = std::string("smartlog\n").size() + size_t(doc.size()) + 1;
    EXPECT_EQ(r.out, std::to_string(messages * each) + "\n") << r.err;
}

TEST_F(BusTest, PubRefusesWhatItCannotSendWhole) {
    // A value that fits the bus's message limit as a publication but not once the server has
    // stamped it with its sender.
    const std::string large = "/tmp/large.json"; // the sandbox's /tmp
    testkit::writeFile(box.tmp() + "/large.json", "");
    ASSERT_EQ(::truncate((box.tmp() + "/large.json").c_str(), 64l * 1024 * 1024 - 40), 0);
    // Far less than an endless file would take; the sanitizers reserve more than any limit.
#ifdef __SANITIZE_ADDRESS__
    const std::vector<std::string> limit = {"/usr/bin/env"};
#else
    const std::vector<std::string> limit = {"/usr/bin/prlimit",
                                            "--as=" + std::to_string(1024l * 1024 * 1024)};
#endif
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out; // expected within the output
    } cases[] = {
        {"endless file", args({"pub", "mclayout", "once", "/dev/zero"}),
         "Error loading /dev/zero\n"},
        {"port out of range",
         {"pub", "gyroscope", "once", "1", "2", "-server=127.0.0.1:99999"},
         "Invalid server address 127.0.0.1:99999\n"},
        {"value too large for the bus", args({"pub", "mclayout", "once", large}),
         "Error calling set_mclayout\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Probe probe(box, c.args, work.path(), limit);
        const Result r = probe.finish({}, 60);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("published"), std::string::npos) << r.out;
    }
}

TEST_F(EchoTest, ServerAddressComesFromTheConfiguration) {
    auto send = [](Bus& b) { return b.set_bumper(true); };
    // The system file names the server; the user's file, read second, wins over it.
    box.writeFile(box.etc() + "/busprobe.conf", "[Network]\nserver=127.0.0.1:1\n");
    box.writeFile(box.userConfig() + "/busprobe.conf", "[Network]\nserver=" + address + "\n");
    Result r = echo({"bumper", "1", "-server="}, send, 30, false);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "bumper: hit\n");

    // A busprobe.conf in the working directory replaces both.
    testkit::TempDir here;
    testkit::writeFile(here.file("busprobe.conf"), "[Network]\nserver=127.0.0.1:1\n");
    r = echo({"bumper", "1"}, send, 30, false, here.path());
    ASSERT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Connection refused\n");
}
