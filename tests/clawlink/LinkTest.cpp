// The reader and writer threads on a pseudo-terminal: synchronisation, the writer's slots and
// pace, the keep-alive time-out, and writes after the reader gave the link up.

#include "daemons/apps/clawlink/serial/SerialThread.h"
#include "qtkit.h"
#include "testkit.h"
#include "zel/grappler/USBProtocol.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <string>
#include <vector>

using namespace zel::grappler;
using namespace zel::grappler::serial;

namespace {

using testkit::spinUntil;

// Renders bytes as lowercase hex pairs split by spaces, so a frame compares against literals such
// as "04 03 f8 00".
std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex(' ').toStdString();
}

// Takes an explicit size because the protocol's fixed request messages are raw arrays, which the
// tests read as 3 bytes long.
std::string hex(const char* frame, int size) {
    return QByteArray(frame, size).toHex(' ').toStdString();
}

class Link : public ::testing::Test {
protected:
    // Records each signal as text in arrival order, so tests can check both which signals came and
    // in what order.
    Link() {
        QObject::connect(&link, &SerialThread::communicationReady,
                         [this] { events.push_back("ready"); });
        QObject::connect(&link, &SerialThread::keepAliveReceived,
                         [this] { events.push_back("alive"); });
        QObject::connect(&link, &SerialThread::serialPortError,
                         [this](const QString& m) { errors.push_back(m.toStdString()); });
        QObject::connect(&link, &SerialThread::log,
                         [this](const QString& m, int) { logs.push_back(m.toStdString()); });
    }

    // Reads the frames the host sent until count have come (3-byte minimum frames included).
    std::vector<std::string> readFrames(size_t count) {
        std::vector<std::string> frames;
        std::string pending;
        QElapsedTimer clock;
        clock.start();
        // Reads one byte per call with a 100 ms wait, and gives up after 20 s overall, returning
        // whatever whole frames it has by then.
        while (frames.size() < count && clock.elapsed() < 20000) {
            pending += pty.readMaster(1, std::chrono::milliseconds(100));
            // A frame's first byte is its total length. For example, pending "04 03 f8 00 03"
            // yields "04 03 f8 00" and keeps "03" until two more bytes arrive.
            while (!pending.empty() && pending.size() >= static_cast<unsigned char>(pending[0])) {
                const size_t length = static_cast<unsigned char>(pending[0]);
                frames.push_back(hex(pending.substr(0, length)));
                pending.erase(0, length);
            }
        }
        return frames;
    }

    // Members are built in declaration order, so the application exists before link is made, and
    // link is destroyed before pty.
    QCoreApplication& app = testkit::application("link");
    testkit::PtyPair pty;
    SerialThread link;
    std::vector<std::string> events, errors, logs;
};

// A 3-byte frame in the same length-prefixed form that readFrames splits.
const std::string keepAlive("\x03\xFF\xFD", 3);

} // namespace

TEST_F(Link, SynchronisesAndSendsAutoUpdateOffFirst) {
    ASSERT_TRUE(link.open(QString::fromStdString(pty.slavePath())));
    ASSERT_TRUE(link.isOpen());
    // Nothing has been sent to the device yet, so the first frame out must come from the open
    // alone.
    EXPECT_EQ(readFrames(1), std::vector<std::string>{"04 03 f8 00"});
    // Two zero bytes and then a keep-alive; the expected order is communicationReady before
    // keepAliveReceived.
    ASSERT_TRUE(pty.writeMaster(std::string("\x00\x00", 2) + keepAlive));
    ASSERT_TRUE(spinUntil([this] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "alive"}));
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_TRUE(errors.empty());
}

// Every request is posted before open, so the writer finds them all pending at once.
TEST_F(Link, OneFramePerKindInSlotOrder) {
    // Posted before the writer runs, so all in one pass: the second SetAllPositions replaces
    // the first; the kinds go out in slot order, the opening's auto-update off among them.
    HardwareInfo info;
    info.init();
    info.servos[0].found = true;
    info.servos[0].position = 1;
    link.sendAllPositions(info);
    info.servos[0].position = 2;
    info.servos[1].position = 7; // not found: goes out as 0
    link.sendAllPositions(info);
    link.sendToggleTorque();
    link.sendGetAllPositions();
    link.sendGetInfo();
    ASSERT_TRUE(link.open(QString::fromStdString(pty.slavePath())));
    const auto frames = readFrames(5);
    // The table has 9 entries, and only servo 0 is marked found, so every other entry stays 0.
    QVector<quint16> positions(9, 0);
    positions[0] = 2;
    const std::string expectedPositions =
        USBProtocol::encodeSetAllPositions(positions, {}).toHex(' ').toStdString();
    EXPECT_EQ(frames, (std::vector<std::string>{
                          expectedPositions,
                          "04 03 f8 00",
                          hex(USBProtocol::getAllPositionsMessage, 3),
                          hex(USBProtocol::getToggleTorqueMessage, 3),
                          hex(USBProtocol::getInfoMessage, 3),
                      }));
    // After the five frames, 300 ms of silence shows that no kind went out twice.
    EXPECT_EQ(pty.readMaster(1, std::chrono::milliseconds(300)), "");
}

TEST_F(Link, SilenceEndsTheLinkOnceAndLaterWritesAreDroppedWithALogLine) {
    ASSERT_TRUE(link.open(QString::fromStdString(pty.slavePath())));
    // Only one keep-alive is sent, so the link then stays silent until the reader's time-out.
    ASSERT_TRUE(pty.writeMaster(keepAlive));
    ASSERT_TRUE(spinUntil([this] { return errors.size() == 1; }));
    EXPECT_EQ(errors[0], "Keep alive timeout");
    EXPECT_FALSE(link.isOpen());
    // The writer still runs: a post after the reader closed the port is not written.
    link.sendGetInfo();
    ASSERT_TRUE(spinUntil([this] { return !logs.empty(); }));
    EXPECT_NE(logs[0].find("port closed"), std::string::npos) << logs[0];
    link.close();
    // Closing after the time-out must not report a second error.
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(Link, OpeningAMissingDeviceStartsNothing) {
    // On failure neither thread may start, and exactly one error is reported.
    EXPECT_FALSE(link.open(QStringLiteral("/nonexistent/grappler")));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Couldn't open port");
    EXPECT_FALSE(link.isRunning());
    EXPECT_FALSE(link.isOpen());
}
