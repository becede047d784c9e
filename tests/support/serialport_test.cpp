// The serial port on pseudo-terminals, opened exactly as a real device.
#include "testkit.h"
#include "zel/serialport/FriendlyName.h"
#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortImpl_linux.h"
#include "zel/serialport/Timer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zel::serialport;

namespace {

// Every message the port sends through collect lands here. The fixture's SetUp clears it, so each
// fixture test starts empty. Tests outside the fixture leave it as it is.
std::vector<std::string> logged;
void collect(const std::string& text) {
    logged.push_back(text);
}

// rfind with start position 0 can only match at the very front, so this counts entries that begin
// with prefix.
int countStarting(const std::string& prefix) {
    int n = 0;
    for (const auto& text : logged)
        n += text.rfind(prefix, 0) == 0;
    return n;
}

// Byte values 0 through 255 in order, including NUL and every control byte.
std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Reads into a buffer of n bytes, then shrinks it to what arrived. For example, n=5 with 3 bytes
// read gives "abc". On 0 or -1 the string comes back empty and only *result tells the two apart.
std::string readPort(SerialPort& port, unsigned int n, int* result) {
    std::string buffer(n, '\0');
    *result = port.read(reinterpret_cast<unsigned char*>(buffer.data()), n);
    buffer.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return buffer;
}

int writePort(SerialPort& port, const std::string& bytes) {
    return port.write(reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned int>(bytes.size()));
}

// pty is declared before port, so port is destroyed first and lets go of the slave side before the
// pseudo-terminal pair goes away.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override { logged.clear(); }
    testkit::PtyPair pty;
    SerialPort port;
};

} // namespace

// Each speed is checked twice: once as the port reports it and once as the slave side of the line
// reports it.
TEST_F(SerialPortTest, SupportedSpeedsReachTheLineOthersAreRefused) {
    for (unsigned int speed : {1200u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u}) {
        SCOPED_TRACE(speed);
        port.open(pty.slavePath(), speed, 100);
        EXPECT_TRUE(port.isOpen());
        EXPECT_EQ(port.speed(), speed);
        EXPECT_EQ(pty.slaveSpeed(), speed);
        port.close();
    }

    port.open(pty.slavePath(), 115200, 100);
    port.setSpeed(9600);
    EXPECT_EQ(port.speed(), 9600u);
    EXPECT_EQ(pty.slaveSpeed(), 9600u);
    // A refused speed throws and leaves the line at the speed it had before.
    EXPECT_THROW(port.setSpeed(250000), SerialPortException);
    EXPECT_EQ(pty.slaveSpeed(), 9600u);
    port.close();

    try {
        port.open(pty.slavePath(), 250000, 100);
        FAIL() << "250000 baud accepted";
    } catch (const SerialPortException& e) {
        EXPECT_STREQ(e.what(), "Speed not supported by this implementation");
    }
    EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPortTest, OpenErrors) {
    port.open(pty.slavePath(), 115200, 100);
    // A second open throws, but the first open stays in effect. Calling close twice below must
    // also be harmless.
    try {
        port.open(pty.slavePath(), 115200, 100);
        FAIL() << "opened twice";
    } catch (const SerialPortException& e) {
        EXPECT_EQ(e.getMessage(), "Port is already open");
    }
    EXPECT_TRUE(port.isOpen());
    port.close();
    port.close();
    EXPECT_FALSE(port.isOpen());

    testkit::TempDir dir;
    try {
        port.open(dir.file("no-such-device"), 115200, 100);
        FAIL() << "opened a missing device";
    } catch (const SerialPortException& e) {
        EXPECT_STREQ(e.what(), "Couldn't open port");
    }
    EXPECT_FALSE(port.isOpen());

    // After a failed open, read and write return -1 instead of throwing.
    unsigned char byte = 0;
    EXPECT_EQ(port.read(&byte, 1), -1);
    EXPECT_EQ(port.write(&byte, 1), -1);
}

// Numbers 1 to 4 map to ttyS(n-1) and 13 to 20 map to ttyUSB(n-13); for example, 14 gives ttyUSB1.
// Numbers 0, 5, 12 and 21 fall outside both ranges and must throw.
TEST(SerialPortNumbers, MapToDevicePaths) {
    SerialPortImpl_Linux impl;
    const struct {
        int port;
        const char* path;
    } rows[] = {{1, "/dev/ttyS0"},    {4, "/dev/ttyS3"},    {13, "/dev/ttyUSB0"},
                {14, "/dev/ttyUSB1"}, {20, "/dev/ttyUSB7"}, {0, nullptr},
                {5, nullptr},         {12, nullptr},        {21, nullptr}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port);
        if (row.path) {
            EXPECT_STREQ(impl.getPortString(static_cast<Port>(row.port)), row.path);
            continue;
        }
        try {
            impl.getPortString(static_cast<Port>(row.port));
            FAIL() << "no error";
        } catch (const SerialPortException& e) {
            EXPECT_STREQ(e.what(), "Port not supported by this implementation");
        }
    }

    SerialPort port;
    // Opening an unmapped number throws and leaves the port closed with NoPort.
    EXPECT_THROW(port.open(static_cast<Port>(5), 115200, 100), SerialPortException);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.port(), NoPort);
}

// Names follow a split different from device paths. 1 to 12 are COMn, so 12 is named even though
// it has no device path. 13 to 20 are USB(n-13), and everything else is Undefined.
TEST(SerialPortNames, FriendlyNames) {
    using zel::serialport::friendlyName;
    EXPECT_EQ(friendlyName(1), "COM1");
    EXPECT_EQ(friendlyName(12), "COM12");
    EXPECT_EQ(friendlyName(13), "USB0");
    EXPECT_EQ(friendlyName(20), "USB7");
    EXPECT_EQ(friendlyName(0), "Undefined");
    EXPECT_EQ(friendlyName(21), "Undefined");
    EXPECT_EQ(friendlyName(-1), "Undefined");
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
    port.open(pty.slavePath(), 115200, 2000);
    // Adds CR, LF, XON, XOFF, Ctrl-C and DEL on top of the 256 values. These are the bytes a
    // cooked terminal line would alter or act on.
    const std::string bytes = allBytes() + "\r\n\r\x11\x13\x03\x7f\xff";

    ASSERT_TRUE(pty.writeMaster(bytes));
    int result = 0;
    EXPECT_EQ(readPort(port, static_cast<unsigned int>(bytes.size()), &result), bytes);
    EXPECT_EQ(result, static_cast<int>(bytes.size()));

    EXPECT_EQ(writePort(port, bytes), static_cast<int>(bytes.size()));
    EXPECT_EQ(pty.readMaster(bytes.size(), std::chrono::seconds(30)), bytes);
    // A short one-byte read must come back empty, which shows the line added no echo or extra
    // bytes.
    EXPECT_EQ(pty.readMaster(1, std::chrono::milliseconds(50)), ""); // no echo, nothing added
}

TEST_F(SerialPortTest, ReadsExactPartialAndTimedOut) {
    port.setLogCb(collect);
    // Opened with a time-out of 0. A zero-length read returns 0. A one-byte read with nothing
    // waiting returns 0 and logs one time-out line.
    port.open(pty.slavePath(), 115200, 0);

    unsigned char byte;
    EXPECT_EQ(port.read(&byte, 0), 0);
    EXPECT_EQ(port.read(&byte, 1), 0); // time-out 0, nothing there: at once
    EXPECT_EQ(countStarting("select TIMEOUT after "), 1);

    logged.clear();
    port.setReadTimeout(100);
    ASSERT_TRUE(pty.writeMaster("abc"));
    int result = 0;
    // Asks for 5 bytes while only 3 arrive. The read returns the 3 after the 100 ms time-out, and
    // that time-out is the only message logged.
    EXPECT_EQ(readPort(port, 5, &result), "abc");
    EXPECT_EQ(result, 3);
    EXPECT_EQ(countStarting("select TIMEOUT after "), 1);
    EXPECT_EQ(logged.size(), 1u) << logged.back();

    // Pieces arriving one after the other are put together.
    port.setReadTimeout(30000);
    // Two separate writes from another thread; one 5-byte read with a long time-out must gather
    // both pieces.
    std::thread writer([this] {
        pty.writeMaster("12");
        pty.writeMaster("345");
    });
    EXPECT_EQ(readPort(port, 5, &result), "12345");
    writer.join();
}

// 256 KiB of the repeating pattern i*7 mod 256. The master is read on a second thread so the write
// is never held up by a full pseudo-terminal buffer.
TEST_F(SerialPortTest, LargeWritesGoOutWhole) {
    port.open(pty.slavePath(), 115200, 100);
    std::string bytes;
    for (int i = 0; i < 256 * 1024; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    std::string received;
    std::thread reader([&] { received = pty.readMaster(bytes.size(), std::chrono::seconds(60)); });
    EXPECT_EQ(writePort(port, bytes), static_cast<int>(bytes.size()));
    reader.join();
    EXPECT_EQ(received, bytes);
}

// A device that stops reading without hanging up: the line fills and a write must fail instead
// of holding the caller (a control loop) for good. The line stays usable once it drains.
TEST_F(SerialPortTest, AWriteThatTheLineNoLongerTakesFails) {
    // Nothing reads the master, so 128-byte pieces are written, up to 16 MiB, until one comes back
    // short or failed.
    port.open(pty.slavePath(), 115200, 0);
    const std::string piece(128, 'x');
    int result = 0;
    size_t written = 0;
    for (; written < 16 * 1024 * 1024; written += piece.size()) {
        result = writePort(port, piece);
        if (result != static_cast<int>(piece.size()))
            break;
    }
    // The failed write must be -1 and must not close the port. Once the master is drained, a new
    // write goes through.
    EXPECT_EQ(result, -1) << written << " bytes went out";
    EXPECT_TRUE(port.isOpen());
    pty.drainMaster();
    EXPECT_EQ(writePort(port, "ok"), 2);
}

TEST(SerialPortHangup, ReadAndWriteReportFailure) {
    // The pseudo-terminal is built by hand so its master can be closed mid-test, which hangs up
    // the slave side.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);

    SerialPort port;
    port.open(slave, 115200, 30000);
    ::close(master);
    unsigned char buffer[4] = {1, 2, 3, 4};
    // After the hang-up, read and write each report -1, even with a 30 s read time-out.
    EXPECT_EQ(port.read(buffer, 4), -1);
    EXPECT_EQ(port.write(buffer, 4), -1);
    port.close();
}

// Opens /dev/null until a descriptor number reaches 1100 or an open fails. The final descriptor is
// kept after the loop. If the highest one stays below 1024, the usual select limit, all are closed
// and the test is skipped.
TEST_F(SerialPortTest, DescriptorsAboveTheSelectLimitWork) {
    std::vector<int> filler;
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1100)
        filler.push_back(fd);
    if (fd >= 0)
        filler.push_back(fd);
    if (filler.empty() || filler.back() < 1024) {
        for (int f : filler)
            ::close(f);
        GTEST_SKIP() << "cannot open enough descriptors here";
    }

    // The raw pointer is kept so the test can ask which descriptor the port actually got.
    auto* impl = new SerialPortImpl_Linux;
    SerialPort high(impl);
    // The port is opened while every low number is taken, so it must receive a descriptor of 1024
    // or above. Only then are the fillers released.
    high.open(pty.slavePath(), 115200, 30000);
    for (int f : filler)
        ::close(f);
    EXPECT_GE(impl->fd(), 1024);

    ASSERT_TRUE(pty.writeMaster("xyz"));
    int result = 0;
    EXPECT_EQ(readPort(high, 3, &result), "xyz");
}

// Before start, the timer is null, elapsed time is 0 and frequency is 0. After a 20 ms sleep,
// elapsed is at least 20 and frequency is at most 50, which is 1000/20. reset returns it to null.
TEST(Timer, StopwatchOnTheMonotonicClock) {
    zel::Timer timer;
    EXPECT_TRUE(timer.isNull());
    EXPECT_EQ(timer.msecsElapsed(), 0.0f);
    EXPECT_EQ(timer.frequency(), 0u);

    timer.start();
    EXPECT_FALSE(timer.isNull());
    const float first = timer.msecsElapsed();
    EXPECT_GE(first, 0.0f);
    timer.frequency(); // right after start: no division by zero, no overflow
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(timer.msecsElapsed(), 20.0f);
    EXPECT_GE(timer.msecsElapsed(), first);
    EXPECT_LE(timer.frequency(), 50u);

    timer.reset();
    EXPECT_TRUE(timer.isNull());
    EXPECT_EQ(timer.frequency(), 0u);
}
