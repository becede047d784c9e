// scanfeed as a program: the simulated scanner on a pseudo-terminal or on loopback TCP, the real
// bus server, and a subscriber of the channel's scan topic.

#include "qtkit.h"
#include "sim/device/Pty.h"
#include "sim/scanner/ScannerSim.h"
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

using testkit::in;

namespace {

constexpr int waitMs = 20000;

using testkit::spinUntil;

// Angle of a step of the simulated scanner: 1024 steps a turn, step 384 straight ahead.
double stepAngle(int step) {
    return (step - 384) * 2 * M_PI / 1024;
}

// What a subscriber of one channel's scan topic receives.
struct Listener {
    struct Scan {
        QVector<float> ranges;
        QVector<float> intensities;
        QVariantMap parameters;
        unsigned seq() const { return parameters.value(QStringLiteral("seq")).toUInt(); }
        double value(const char* key) const {
            return parameters.value(QLatin1String(key)).toDouble();
        }
    };

    Listener(int port, unsigned channel) {
        using C = zel::valdrimo::rpc::Client;
        client.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
        client.setAutoReconnectEnabled(true, 200);
        void (C::*changed[])(const QVector<float>&, const QVector<float>&, const QVariantMap&) = {
            &C::scan0_changed, &C::scan1_changed, &C::scan2_changed, &C::scan3_changed};
        QObject::connect(
            &client, changed[channel], &client,
            [this](const QVector<float>& r, const QVector<float>& i, const QVariantMap& p) {
                scans.push_back({r, i, p});
            });
        void (C::*enable[])(bool) = {
            &C::set_zel_valdrimo_rpc_scan0_enabled, &C::set_zel_valdrimo_rpc_scan1_enabled,
            &C::set_zel_valdrimo_rpc_scan2_enabled, &C::set_zel_valdrimo_rpc_scan3_enabled};
        (client.*enable[channel])(true);
        client.connectToServer(2000);
    }
    bool waitForScans(std::size_t count) {
        return spinUntil([&] { return scans.size() >= count; });
    }

    zel::valdrimo::rpc::Client client;
    std::vector<Scan> scans;
};

class Scanfeed : public ::testing::Test {
protected:
    Scanfeed() { testkit::application("scanfeed"); }

    int startBus(int port = 0) {
        bus = std::make_unique<testkit::BusServer>(BUSSERVER_PATH, port);
        EXPECT_TRUE(bus->listening()) << bus->process().output();
        return bus->port();
    }
    // The scanner on a pseudo-terminal; its slave path.
    std::string startSerialScanner() {
        QString error;
        EXPECT_TRUE(pty.open(0, &error)) << error.toStdString();
        scanner.setStream(pty.takeMaster(), true);
        scanner.start();
        return pty.slavePath().toStdString();
    }
    // The scanner on a loopback port; the port.
    int startTcpScanner() {
        QString error;
        EXPECT_TRUE(scanner.listenTcp(0, &error)) << error.toStdString();
        scanner.start();
        return scanner.tcpPort();
    }
    std::unique_ptr<testkit::Process> startScanfeed(const std::vector<std::string>& args) {
        return std::make_unique<testkit::Process>(sandbox, SCANFEED_PATH, args);
    }
    void configure(const std::string& text) {
        sandbox.writeFile(sandbox.etc() + "/scanfeed.conf", text);
    }
    std::string logPath(unsigned channel = 0) const {
        return sandbox.log() + "/scanfeed.scan" + std::to_string(channel);
    }
    bool logSays(const std::string& regex, unsigned channel = 0) {
        return testkit::waitForFile(logPath(channel), regex, in(20));
    }

    testkit::Sandbox sandbox;
    sim::Pty pty;
    simscanner::ScannerSim scanner;
    std::unique_ptr<testkit::BusServer> bus;
};

} // namespace

TEST_F(Scanfeed, CommandLine) {
    const std::string usage = "scanfeed version 20190527\n"
                              "scanfeed [OPTIONS]\n"
                              "options:\n"
                              "-v            : verbose\n"
                              "-vv           : more verbose\n"
                              "-valdrimo=address  : RPC server address (default 127.0.0.1:12080)\n"
                              "-device=x     : open device at x (default is /dev/ttyACM0)\n"
                              "                give serial device or IPv4 address\n"
                              "-channel=x    : stream to channel x (default is 0)\n";
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-device=/dev/null", "-x"}, 0},
        {{"-channel=4"}, 1},
        {{"-channel=-1"}, 1},
        {{"-channel=4294967296"}, 1}, // too large for an int: out of range, not 0
        {{"-channel"}, 1},
        {{"-channel=1=2"}, 1},
        {{"-device=a=b"}, 1},
        {{"-device"}, 0}, // not "-device=": an unknown word
    };
    for (const Case& c : cases) {
        testkit::Process p(sandbox, SCANFEED_PATH, c.args);
        EXPECT_EQ(p.waitForExit(in(20)), c.code) << c.args[0];
        EXPECT_EQ(p.stdoutText(), usage) << c.args[0];
    }
    // Nothing was started: no log of any channel.
    EXPECT_FALSE(testkit::fileExists(logPath(0)));
    EXPECT_FALSE(testkit::fileExists(logPath(1)));
}

TEST_F(Scanfeed, SerialScannerScansReachTheBusInMetresAndRadians) {
    const int port = startBus();
    Listener listener(port, 2);
    // Ten scans before the 24-bit stamp wraps; the window beyond the limits on both sides; the
    // device from the configuration, as the command line names none.
    scanner.setStampStart((1L << 24) - 1000);
    scanner.setDistanceBase(1000);
    const std::string device = startSerialScanner();
    configure("device " + device + "\nangle_min -150\nangle_max 200\n");
    auto feed = startScanfeed(
        {"-v", "-device=", "-channel=2", "-valdrimo=127.0.0.1:" + std::to_string(port)});

    ASSERT_TRUE(listener.waitForScans(15)) << feed->output();
    EXPECT_EQ(pty.lineSpeed(), 115200u);
    for (std::size_t i = 0; i < listener.scans.size(); ++i) {
        const Listener::Scan& s = listener.scans[i];
        // -120 to 120 degrees: steps 43 to 725, of which the scanner measures from 44.
        ASSERT_EQ(s.ranges.size(), 682);
        EXPECT_EQ(s.ranges[0], 1.044f);
        EXPECT_EQ(s.ranges[681], 1.725f);
        EXPECT_TRUE(s.intensities.isEmpty());
        EXPECT_NEAR(s.value("angle_min"), stepAngle(44), 1e-9);
        EXPECT_NEAR(s.value("angle_max"), stepAngle(725), 1e-9);
        EXPECT_NEAR(s.value("angle_increment"), 2 * M_PI / 1024, 1e-9);
        EXPECT_DOUBLE_EQ(s.value("range_min"), 0.02);
        EXPECT_DOUBLE_EQ(s.value("range_max"), 5.6);
        EXPECT_EQ(s.parameters.value(QStringLiteral("frame_id")), QVariant(QString()));
        if (i > 0) {
            // Every scan read reaches the subscriber; across the wrap the interval stays the
            // scanner's 100 ms.
            EXPECT_EQ(s.seq(), listener.scans[i - 1].seq() + 1);
            EXPECT_NEAR(s.value("time_increment"), 0.1, 0.0015) << i;
        }
        EXPECT_LT(s.value("stamp"), 16777.216);
    }
    EXPECT_TRUE(
        logSays("Trying to open scanner " + device + " baudrate:115200 connectionType:Serial", 2));
    EXPECT_TRUE(logSays("Success\n.*angle_min to small\n.*angle_max to large\n.*"
                        "Setting angle_min:-120 angle_max:120",
                        2));
    EXPECT_TRUE(logSays("Connected to 127.0.0.1:" + std::to_string(port), 2));

    // A signal ends it with 0; the measurement is stopped on the way.
    const int stops = scanner.stats().stopRequests;
    feed->signal(SIGTERM);
    EXPECT_EQ(feed->waitForExit(in(20)), 0);
    EXPECT_TRUE(testkit::waitUntil([&] { return scanner.stats().stopRequests == stops + 1; }));
    EXPECT_TRUE(logSays("SIGTERM received", 2));
}

TEST_F(Scanfeed, TcpScannerWithIntensitiesAndAHangUp) {
    const int port = startBus();
    Listener listener(port, 0);
    const int scannerPort = startTcpScanner();
    // An empty window falls back to -90 to 90 degrees: steps 128 to 640.
    configure("baudrate_or_port " + std::to_string(scannerPort) +
              "\nread_intensities 1\nangle_min 30\nangle_max 30\n[Network]\nserver 127.0.0.1:" +
              std::to_string(port) + "\n");
    auto feed = startScanfeed({"-device=127.0.0.1"});

    ASSERT_TRUE(listener.waitForScans(3)) << feed->output();
    const Listener::Scan& s = listener.scans.back();
    ASSERT_EQ(s.ranges.size(), 513);
    ASSERT_EQ(s.intensities.size(), 513);
    EXPECT_EQ(s.ranges[0], 1.128f);
    EXPECT_EQ(s.intensities[0], 1128.0f);
    EXPECT_EQ(s.intensities[512], 1640.0f);
    EXPECT_NEAR(s.value("angle_min"), -M_PI / 2, 1e-9);
    EXPECT_NEAR(s.value("angle_max"), M_PI / 2, 1e-9);
    EXPECT_TRUE(logSays("Trying to open scanner 127.0.0.1 baudrate:" + std::to_string(scannerPort) +
                        " connectionType:Ethernet"));
    EXPECT_TRUE(logSays("angle_min greater or equal angle_max\n.*Setting angle_min:-90 "
                        "angle_max:90"));

    // The scanner goes: the program ends with 1 and says why.
    scanner.hangUp();
    EXPECT_EQ(feed->waitForExit(in(20)), 1);
    EXPECT_TRUE(
        logSays("Urg_driver::get_distance_intensity\\(\\): the scanner closed the connection"))
        << sandbox.readFile(logPath());
}

TEST_F(Scanfeed, ScansShorterThanTheWindowAreDroppedWithOneLogLineARun) {
    const int port = startBus();
    Listener listener(port, 0);
    const std::string device = startSerialScanner();
    auto feed = startScanfeed({"-device=" + device, "-valdrimo=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(listener.waitForScans(1)) << feed->output();
    scanner.shortScans(3, 1);
    const std::uint64_t shortOnes = scanner.stats().scans + 3;
    ASSERT_TRUE(scanner.waitForScans(shortOnes + 2, waitMs));
    ASSERT_TRUE(spinUntil([&] { return listener.scans.back().seq() >= shortOnes + 1; }));
    // Every published scan is whole and labelled with the window's angles; the dropped ones
    // still count.
    bool gap = false;
    for (std::size_t i = 0; i < listener.scans.size(); ++i) {
        const Listener::Scan& s = listener.scans[i];
        EXPECT_EQ(s.ranges.size(), 513) << i;
        EXPECT_NEAR(s.value("angle_max"), M_PI / 2, 1e-9);
        gap = gap || (i > 0 && s.seq() == listener.scans[i - 1].seq() + 4);
    }
    EXPECT_TRUE(gap);
    EXPECT_TRUE(logSays("Scan [0-9]+ holds 1 of the window's 513 values: dropped, as are further "
                        "short scans\n.*3 short scans dropped"))
        << sandbox.readFile(logPath());
    feed->signal(SIGINT);
    EXPECT_EQ(feed->waitForExit(in(20)), 0);
}

TEST_F(Scanfeed, ScansAreReadAndNumberedWhileTheBusIsDown) {
    const testkit::HeldPort held; // refused until the bus server listens on it
    const int port = held.port();
    const std::string device = startSerialScanner();
    auto feed = startScanfeed({"-device=" + device, "-valdrimo=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scanner.waitForScans(5, waitMs));
    ASSERT_EQ(startBus(port), port);
    Listener listener(port, 0);
    ASSERT_TRUE(listener.waitForScans(1)) << feed->output();
    EXPECT_GE(listener.scans.front().seq(), 4u);
}

TEST_F(Scanfeed, DamagedOrMissingScansEndTheProgramWithOne) {
    struct Case {
        const char* fault;
        const char* reason;
    } cases[] = {
        {"badsum", "check sum error"},
        {"cutline", "check sum error"},
        {"silence 3000", "no answer from the scanner within"},
        // A pseudo-terminal whose other side is gone reads as its end or as EIO, as it happens.
        {"hangup", "(the scanner closed the connection|cannot read from the scanner: )"},
        // Never silent for a second, but far behind the line's rate.
        {"trickle 20", "the scanner's reply did not arrive whole within"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        testkit::Sandbox box;
        sim::Pty line;
        simscanner::ScannerSim sim;
        QString error;
        ASSERT_TRUE(line.open(0, &error));
        sim.setStream(line.takeMaster(), true);
        sim.start();
        testkit::Process feed(
            box, SCANFEED_PATH,
            {"-device=" + line.slavePath().toStdString(), "-valdrimo=127.0.0.1:1"});
        ASSERT_TRUE(sim.waitForScans(2, waitMs)) << feed.output();
        EXPECT_EQ(sim.command(QString::fromLatin1(c.fault)).left(2), QStringLiteral("ok"));
        EXPECT_EQ(feed.waitForExit(in(20)), 1);
        EXPECT_TRUE(testkit::waitForFile(box.log() + "/scanfeed.scan0",
                                         std::string("Urg_driver::get_distance\\(\\): ") + c.reason,
                                         in(5)))
            << testkit::readFile(box.log() + "/scanfeed.scan0");
    }
}

// A scanner that sends its reply one byte at a time is never silent for long; a signal still
// does not wait for the reply.
TEST_F(Scanfeed, ASignalEndsItWhileTheScannerTricklesItsReply) {
    const std::string device = startSerialScanner();
    auto feed = startScanfeed({"-device=" + device, "-valdrimo=127.0.0.1:1"});
    ASSERT_TRUE(scanner.waitForScans(2, waitMs)) << feed->output();
    scanner.trickle(300);
    ASSERT_TRUE(scanner.waitForScans(scanner.stats().scans + 1, waitMs));
    feed->signal(SIGTERM);
    EXPECT_EQ(feed->waitForExit(in(20)), 0);
    EXPECT_TRUE(logSays("SIGTERM received"));
}

TEST_F(Scanfeed, AScannerThatCannotBeOpenedOrStartedEndsTheProgramWithOne) {
    // No such device: the request to exit comes before the event loop runs and is still taken.
    {
        auto feed = startScanfeed({"-device=/dev/no-scanner", "-valdrimo=127.0.0.1:1"});
        EXPECT_EQ(feed->waitForExit(in(20)), 1);
        EXPECT_TRUE(logSays("Error\n.*Urg_driver::open\\(\\): cannot open /dev/no-scanner"));
    }
    // A line where nothing answers.
    {
        sim::Pty silent;
        QString error;
        ASSERT_TRUE(silent.open(0, &error));
        auto feed =
            startScanfeed({"-device=" + silent.slavePath().toStdString(), "-valdrimo=127.0.0.1:1"});
        EXPECT_EQ(feed->waitForExit(in(20)), 1);
        EXPECT_TRUE(logSays("Urg_driver::open\\(\\): no answer from the scanner"));
    }
    // Nobody listens on the scanner's port.
    {
        const testkit::HeldPort refused;
        configure("baudrate_or_port " + std::to_string(refused.port()) + "\n");
        auto feed = startScanfeed({"-device=127.0.0.1", "-valdrimo=127.0.0.1:1"});
        EXPECT_EQ(feed->waitForExit(in(20)), 1);
        EXPECT_TRUE(logSays("Urg_driver::open\\(\\): cannot connect to 127.0.0.1"));
    }
    // The scanner refuses the measurement.
    const std::string device = startSerialScanner();
    scanner.refuseMeasurements(1);
    configure("");
    auto feed = startScanfeed({"-device=" + device, "-valdrimo=127.0.0.1:1"});
    EXPECT_EQ(feed->waitForExit(in(20)), 1);
    EXPECT_TRUE(logSays("Urg_driver::start_measurement\\(\\): .*status 0M"));
}

TEST_F(Scanfeed, TakesOverAScannerThatAnEarlierRunLeftMeasuring) {
    const int port = startBus();
    Listener listener(port, 0);
    const std::string device = startSerialScanner();
    const std::string server = "-valdrimo=127.0.0.1:" + std::to_string(port);
    {
        // On another channel, so the subscriber sees the second run alone.
        auto killed = startScanfeed({"-device=" + device, "-channel=1", server});
        ASSERT_TRUE(scanner.waitForScans(3, waitMs)) << killed->output();
        killed->signal(SIGKILL);
        EXPECT_EQ(killed->waitForExit(in(20)), -SIGKILL);
    }
    // Scans pile up on the line meanwhile; the next run stops them and reads its own.
    ASSERT_TRUE(scanner.waitForScans(scanner.stats().scans + 3, waitMs));
    EXPECT_EQ(scanner.stats().measurementRequests, 1);
    auto feed = startScanfeed({"-device=" + device, server});
    ASSERT_TRUE(listener.waitForScans(3)) << feed->output();
    EXPECT_EQ(scanner.stats().measurementRequests, 2);
    EXPECT_EQ(listener.scans.back().ranges.size(), 513);
}
