// simarm as a program: its ready line, the protocol on the device it names, its control words
// and its end.

#include "testkit.h"
#include "zel/grappler/USBProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <string>

using testkit::in;
namespace proto = zel::grappler::serial;
using proto::USBProtocol;

namespace {

// The host's side of the simulated device: writes frames, reads whole frames.
class Host {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. A failed
    // open leaves fd at -1, which the test checks before use.
    explicit Host(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Host() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Succeeds only if the whole frame goes out in a single write.
    bool send(const QByteArray& frame) {
        return ::write(fd, frame.constData(), size_t(frame.size())) == frame.size();
    }
    // The next frame of the given id (others are skipped); empty at the deadline.
    QByteArray next(int id, testkit::Deadline deadline) {
        for (;;) {
            // Takes frames only once all length bytes are buffered. A length below 3 cannot hold
            // an id, so one byte is dropped to resynchronise.
            while (buffer.size() >= 1 && static_cast<quint8>(buffer[0]) <= buffer.size()) {
                const int length = static_cast<quint8>(buffer[0]);
                if (length < 3) {
                    buffer.remove(0, 1);
                    continue;
                }
                const QByteArray frame = buffer.left(length);
                buffer.remove(0, length);
                // Byte 1 is the frame id; frames with other ids are discarded, not kept for later
                // calls.
                if (static_cast<quint8>(frame[1]) == id) {
                    return frame;
                }
            }
            // Polls for at most the time left, so the loop ends at the deadline even if the device
            // stays quiet.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - testkit::Clock::now());
            if (left.count() <= 0) {
                return QByteArray();
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) > 0) {
                char chunk[256];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                // End of file or a read error also gives an empty result.
                if (n <= 0) {
                    return QByteArray();
                }
                buffer.append(chunk, int(n));
            }
        }
    }
    int fd;
    QByteArray buffer;
};

} // namespace

TEST(SimArm, AnswersRequestsAndTakesControlWords) {
    testkit::TempDir dir;
    testkit::Process sim(SIMARM_PATH, {"-servos=0:1,2:2", "-version=7.8.9", "-keepalive=100",
                                       "-log=" + dir.file("arm.log")});
    // The simulator prints the device path only once it is ready, so the host waits for this line
    // before opening it.
    ASSERT_TRUE(sim.waitForStdout("device (/dev/pts/[0-9]+)\n", in(20)));
    std::smatch m;
    const std::string out = sim.stdoutText();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("device (\\S+)")));
    Host host(m[1]);
    ASSERT_GE(host.fd, 0);

    // No request has been sent yet, so this proves the simulator sends keep-alives unprompted.
    EXPECT_FALSE(host.next(proto::id::KeepAlive, in(5)).isEmpty());
    ASSERT_TRUE(host.send(QByteArray(USBProtocol::getInfoMessage, 3)));
    const QByteArray info = host.next(proto::id::Info, in(5));
    int a = 0, b = 0, c = 0;
    ASSERT_TRUE(USBProtocol::decodeInfoMessage(info.constData(), info.size(), &a, &b, &c));
    // Folds the -version=7.8.9 parts into 789.
    EXPECT_EQ(a * 100 + b * 10 + c, 789);

    ASSERT_TRUE(host.send(QByteArray(USBProtocol::getDetectedServosMessage, 3)));
    const QByteArray detected = host.next(proto::id::DetectedServos, in(5));
    zel::grappler::HardwareInfo table;
    ASSERT_TRUE(USBProtocol::decodeDetectedServos(detected.constData(), detected.size(), &table));
    EXPECT_EQ(table.numServos, 2);
    // With index channel * 3 + id - 1, servo 2:2 lands at 2 * 3 + 2 - 1 = 7.
    EXPECT_TRUE(table.servos[7].found);

    // A cut report on request, then whole ones again.
    ASSERT_TRUE(sim.writeInput("short 1\n"));
    ASSERT_TRUE(sim.waitForStdout("ok short\n", in(5)));
    ASSERT_TRUE(host.send(USBProtocol::encodeEnableAutoUpdate(true)));
    // The "short 1" word cuts only the next report, to 43 bytes; the one after is whole again at
    // 48.
    EXPECT_EQ(host.next(proto::id::AllServoPositions, in(5)).size(), 43);
    EXPECT_EQ(host.next(proto::id::AllServoPositions, in(5)).size(), 48);

    ASSERT_TRUE(sim.writeInput("stats\n"));
    // Three frames were received so far: the info request, the detected-servos request and the
    // auto-update enable. The nine positions are all 2048.
    EXPECT_TRUE(sim.waitForStdout("ok frames 3 setpositions 0 autoupdate 1 torque 0 "
                                  "positions 2048(,2048){8}\n",
                                  in(5)))
        << sim.stdoutText();
    ASSERT_TRUE(sim.writeInput("jump 0 x 5\n"));
    // A malformed control word is echoed back with "error:", and the program keeps running.
    EXPECT_TRUE(sim.waitForStdout("error: jump 0 x 5\n", in(5)));

    // What it received is logged with monotonic time stamps.
    EXPECT_TRUE(testkit::waitForFile(dir.file("arm.log"), "\n?[0-9]+ rx 10 03 0a f2\n", in(5)));

    ASSERT_TRUE(sim.writeInput("quit\n"));
    // "quit" ends the simulator with exit code 0.
    EXPECT_EQ(sim.waitForExit(in(20)), 0);
}

TEST(SimArm, ABadOptionEndsWithOne) {
    // A bad option makes the program exit with code 1 before it announces a device.
    testkit::Process sim(SIMARM_PATH, {"-servos=3:1"});
    EXPECT_EQ(sim.waitForExit(in(20)), 1);
}
