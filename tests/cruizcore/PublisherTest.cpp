// The gyroscope publisher: shared-memory block, subscriber gate, publish interval, watchdog.

#include "platform/cruizcore/Publisher.h"
#include "gyrotest.h"
#include "qtkit.h"
#include "sim/gyro/GyroSim.h"
#include "testkit.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <regex>
#include <vector>

using namespace zel::cruizcore;

namespace {

// Counts what the receive thread hands over before the publisher sees it.
class CountingPublisher : public Publisher {
public:
    using Publisher::Publisher;
    ~CountingPublisher() override { close(); }
    void dataReceivedEvent(float rate, float angle) override {
        ++packets;
        Publisher::dataReceivedEvent(rate, angle);
    }
    std::atomic<std::uint32_t> packets{0};
};

using testkit::spinUntil;

// A bus client that is never connected; it serves the parameters and the _info signal.
void readConfig(zel::valdrimo::rpc::Client& client, const testkit::TempDir& dir,
                const std::string& text) {
    testkit::writeFile(dir.file("gyro.conf"), text);
    client.readParameters(QString::fromStdString(dir.file("gyro.conf")),
                          QString::fromStdString(dir.file("none.conf")));
}

zel::rpc::ClientInfoSet subscribers(int n) {
    zel::rpc::ClientInfoSet set;
    for (int i = 0; i < n; ++i) {
        set.insert(zel::rpc::ClientInfo(QHostAddress::LocalHost, 4000 + i, "listener"));
    }
    return set;
}

} // namespace

TEST(GyroPublisher, BlockTakesEveryPacketAndTheBusOnlyWhatSubscribersGetAtTheInterval) {
    testkit::application("gyrotst");
    testkit::TempDir dir;
    gyrotest::KeyFolder keys(dir.path());
    gyrotest::ShmBlock block(64, 0x5A);
    ASSERT_TRUE(block.ok());
    block.setCounter(0xFFFFFFF0u); // the counter wraps on the way

    zel::valdrimo::rpc::Client client;
    readConfig(client, dir, "[CruizCore]\npubrate 20\n");

    testkit::PtyPair pty;
    simgyro::Gyro sim(R6093U, pty.master());
    sim.setRate(200);
    sim.setMotion(30, 12);
    sim.start();

    std::mutex mutex;
    std::vector<std::pair<qint64, float>> reports; // time, rate
    QElapsedTimer clock;
    clock.start();
    CountingPublisher gyro(R6093U, &client, false);
    QObject::connect(
        &gyro, &Publisher::report, &gyro,
        [&](float, float rate) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(clock.elapsed(), rate);
        },
        Qt::DirectConnection);
    ASSERT_TRUE(gyro.attachSharedMemory());
    ASSERT_TRUE(gyro.open(QString::fromStdString(pty.slavePath())));
    gyro.start();
    EXPECT_EQ(gyro.interval(), 50);

    // Nobody subscribes: every packet goes into the block, nothing to the bus.
    ASSERT_TRUE(spinUntil([&] { return gyro.packets > 40; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(reports.empty());
    }

    client.gyroscope_ext_info_changed(subscribers(2));
    EXPECT_EQ(gyro.subscribers(), 2);
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size() >= 6;
    }));
    client.gyroscope_ext_info_changed(subscribers(0));
    gyro.close();

    const auto values = block.read();
    EXPECT_EQ(values.counter, 0xFFFFFFF0u + gyro.packets); // wrapped, one per packet
    EXPECT_LT(values.counter, 1000u);
    EXPECT_NEAR(values.rate, 12 * M_PI / 180, 1e-3);
    EXPECT_TRUE(std::isfinite(values.angle));
    EXPECT_TRUE(gyrotest::untouchedBytesKept(block.bytes(), 0x5A));

    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].first - reports[i - 1].first, 49) << i; // 20 Hz at most
        EXPECT_NEAR(reports[i].second, 12 * M_PI / 180, 1e-3);
    }
}

TEST(GyroPublisher, BlockThatIsMissingOrTooSmallIsNeverWritten) {
    testkit::application("gyrotst");
    testkit::TempDir dir;
    gyrotest::KeyFolder keys(dir.path());
    const std::string logPath = dir.file("gyro.log");
    auto* log = new zel::valdrimo::daemons::Log(QString::fromStdString(logPath), 0, true);
    zel::valdrimo::rpc::Client client;
    {
        Publisher gyro(R6093U, &client, false);
        EXPECT_FALSE(gyro.attachSharedMemory()); // none yet

        gyrotest::ShmBlock small(35, 0x11);
        ASSERT_TRUE(small.ok());
        EXPECT_FALSE(gyro.attachSharedMemory());
        EXPECT_FALSE(gyro.hasSharedMemory());
        gyro.dataReceivedEvent(1.0f, 2.0f);
        EXPECT_EQ(small.bytes(), QByteArray(35, 0x11));
    }
    delete log;
    // A block that is too small is reported like a missing one.
    EXPECT_TRUE(testkit::waitForFile(logPath,
                                     "Gyroscope SHM is NULL[\\s\\S]*"
                                     "Gyroscope SHM is smaller than 36 bytes, not used\\n?[^\\n]*"
                                     "Gyroscope SHM is NULL",
                                     testkit::in(5)));
}

TEST(GyroPublisher, IntervalFromRateAndPubrate) {
    struct Case {
        const char* name;
        double setRate; // 0: not called
        const char* config;
        int expected;
    };
    const Case cases[] = {
        {"defaults", 0, "", 20},
        {"pubrate 3", 0, "[CruizCore]\npubrate 3\n", 333},
        {"pubrate 0 keeps setRate", 10, "[CruizCore]\npubrate 0\n", 100},
        {"negative pubrate keeps setRate", 4, "[CruizCore]\npubrate -5\n", 250},
        {"unreadable pubrate is the default", 10, "[CruizCore]\npubrate fast\n", 20},
        {"tiny pubrate", 0, "[CruizCore]\npubrate 1e-12\n", INT_MAX},
        {"setRate 0 keeps the interval", -1, "[CruizCore]\npubrate 0\n", 20},
        {"tiny setRate", 1e-300, "[CruizCore]\npubrate 0\n", INT_MAX},
    };
    testkit::application("gyrotst");
    testkit::TempDir dir;
    gyrotest::KeyFolder keys(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zel::valdrimo::rpc::Client client;
        readConfig(client, dir, c.config);
        Publisher gyro(R1071T, &client, true);
        if (c.setRate != 0) {
            gyro.setRate(c.setRate);
        }
        gyro.start();
        gyro.start(); // a second connection: still one watchdog
        EXPECT_EQ(gyro.interval(), c.expected);
        EXPECT_EQ(gyro.findChildren<QTimer*>().size(), 1);
    }
}

TEST(GyroPublisher, WatchdogReopensASilentGyroscopeAndQuitsWhenReopenFails) {
    testkit::application("gyrotst");
    testkit::TempDir dir;
    gyrotest::KeyFolder keys(dir.path());
    const std::string logPath = dir.file("gyro.log");
    auto* log = new zel::valdrimo::daemons::Log(QString::fromStdString(logPath), 1, true);

    testkit::PtyPair pty;
    simgyro::Gyro sim(R1071T, pty.master());
    sim.setRate(100);
    sim.start();
    zel::valdrimo::rpc::Client client;
    readConfig(client, dir, "");
    {
        Publisher gyro(R1071T, &client, true);
        ASSERT_TRUE(gyro.open(QString::fromStdString(pty.slavePath())));
        gyro.start();

        sim.silence(1500); // the thread ends after one second; the reopen finds packets again
        // Both show in the log. Polling isRunning() for the stop could miss it: the watchdog
        // may reopen within the same turn of the event loop that the thread ended in. On a
        // loaded machine the watchdog's reopen can also come before the thread has noticed the
        // silence itself, so the two lines may stand in either order.
        const std::string reopened = "CruizCore reopen " + pty.slavePath();
        ASSERT_TRUE(spinUntil([&] {
            const std::string text = testkit::readFile(logPath);
            return text.find("CruizCore receive thread stopped") != std::string::npos &&
                   text.find(reopened) != std::string::npos;
        })) << testkit::readFile(logPath);
        ASSERT_TRUE(spinUntil([&] { return gyro.isRunning(); }));
        // The reopen sends the parameter command again; the simulator may read it a moment
        // after the log line.
        EXPECT_TRUE(sim.waitForParameterCommands(2, 10000));

        sim.hangUp(); // now the reopen fails and ends the event loop
        QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_FALSE(gyro.isRunning());
    }
    delete log;
}
