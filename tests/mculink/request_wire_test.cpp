// Request methods against the exact bytes that reach the line.
#include "Bytes.h"
#include "RecordingLink.h"
#include "testkit.h"

#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortImpl_linux.h"
#include "zel/valdrimo3/serialio/Producer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using zel::valdrimo3::serialio::Producer;
using zel::valdrimo3::serialio::Tag;

namespace {

// calls runs on the link before one transmit, and frame is the complete expected frame in hex.
struct WireCase {
    const char* name;
    std::function<void(RecordingLink&)> calls;
    const char* frame;
};

// Twelve bytes, more than the eight data bytes a CAN message may carry.
const unsigned char canData[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A frame is AA, a 16-bit little-endian length of the unescaped body, the tags, and a 16-bit
// checksum that adds with the length and body bytes to zero mod 65536. For example,
// 5+9+3+2+0x9C+0xFF = 0x1AE and 0x10000-0x1AE = 0xFE52, sent as "52 FE". After the leading AA, any
// 0xAA or 0x55 is sent as 55 followed by the byte XOR 0x20, whether in the body, the length or the
// checksum.
const WireCase wireCases[] = {
    {"handshake request", [](RecordingLink& l) { l.getHardwareVersion(); }, "AA 02 00 01 00 FD FF"},
    {"signed speed", [](RecordingLink& l) { l.setMotorSpeed(2, -100); },
     "AA 05 00 09 03 02 9C FF 52 FE"},
    {"0xAA in the body", [](RecordingLink& l) { l.setAllDigitalOutputs(0xAA); },
     "AA 03 00 12 01 55 8A 40 FF"},
    {"0x55 in the body", [](RecordingLink& l) { l.setAllRelays(0x55); },
     "AA 03 00 13 01 55 75 94 FF"},
    {"0xAA in the checksum", [](RecordingLink& l) { l.setAllDigitalOutputs(0x40); },
     "AA 03 00 12 01 40 55 8A FF"},
    {"0x55 in the length (85 body bytes)",
     [](RecordingLink& l) {
         // Four PID tags of 15 bytes plus the odometry tag of 14 and the accel tag of 11 make 85
         // body bytes, a length of 0x55.
         for (int m = 0; m < 4; ++m) {
             l.setMotorPidParameters(m, 0, 0, 0);
         }
         l.setOdometry(0, 0, 0);
         l.setMotorAccelLimits(0, 0, 0);
     },
     "AA 55 75 00 0F 0D 00 00 00 00 00 00 00 00 00 00 00 00 00 0F 0D 01 00 00 00 00 00 00 00 00 "
     "00 00 00 00 0F 0D 02 00 00 00 00 00 00 00 00 00 00 00 00 0F 0D 03 00 00 00 00 00 00 00 00 00 "
     "00 00 00 14 0C 00 00 00 00 00 00 00 00 00 00 00 00 42 09 00 00 00 00 00 00 00 00 00 CA FE"},
    {"key per motor: later content at the first place",
     [](RecordingLink& l) {
         // A second speed for the same motor replaces the first in place, so only 200 (C8 00) is
         // sent for motor 1, and it stays ahead of motor 2.
         l.setMotorSpeed(1, 100);
         l.setMotorSpeed(1, 200);
         l.setMotorSpeed(2, 50);
     },
     "AA 0A 00 09 03 01 C8 00 09 03 02 32 00 E1 FE"},
    {"key per tag: scale replaces bias",
     [](RecordingLink& l) {
         // Only one tag 5F remains, and its first payload byte 01 marks scale; 1.0f is 00 00 80
         // 3F.
         l.setGyroBias(1.0f);
         l.setGyroScale(1.0f);
     },
     "AA 07 00 5F 05 01 00 00 80 3F D5 FE"},
    {"key per tag: one GPAIN request",
     [](RecordingLink& l) {
         // The second GPAIN request replaces the first, leaving a single tag 5B that carries 01.
         l.getGPAIN(0);
         l.getGPAIN(1);
     },
     "AA 03 00 5B 01 01 A0 FF"},
    {"key per value: nrst on then off",
     [](RecordingLink& l) {
         // The two values differ, so both tags are kept in call order.
         l.setNrst(true);
         l.setNrst(false);
     },
     "AA 06 00 49 01 01 49 01 00 65 FF"},
    {"address with its first octet high",
     [](RecordingLink& l) { l.setIpAddress(0xC0A80001u, 0xFFFFFF00u); },
     "AA 0A 00 38 08 01 00 A8 C0 00 FF FF FF 50 FB"},
    {"gripper mode sent as is", [](RecordingLink& l) { l.setMotorMode(3, 2); },
     "AA 04 00 3A 02 03 02 BB FF"},
    {"CAN id and dlc limited",
     [](RecordingLink& l) { l.canMsg(4000, 12, canData, sizeof(canData)); },
     "AA 0D 00 48 0B FF 07 08 01 02 03 04 05 06 07 08 6E FE"},
    {"CAN buffer shorter than its dlc is refused",
     [](RecordingLink& l) {
         // The refused call queues nothing; getBumper gives the case a frame to read, and the
         // refusal shows in the log check after the loop.
         l.canMsg(1, 8, canData, 4);
         l.getBumper();
     },
     "AA 02 00 24 00 DA FF"},
};

} // namespace

TEST(RequestWire, MethodCallsGiveExactFrames) {
    testkit::PtyPair pty;
    RecordingLink link;
    // Sent while closed, so it must not appear either before the handshake read next or in the
    // final check that nothing is left.
    link.getBumper(); // closed: dropped, never sent
    ASSERT_TRUE(link.open(pty.slavePath().c_str()));
    // Opening sets the line to 115200 and, without being asked, sends the hardware-version request
    // as its handshake.
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
    EXPECT_EQ(hexOf(QByteArray::fromStdString(pty.readMaster(7, std::chrono::seconds(10)))),
              "AA 02 00 01 00 FD FF");

    for (const WireCase& c : wireCases) {
        SCOPED_TRACE(c.name);
        c.calls(link);
        link.transmit();
        const QByteArray expected = hex(c.frame);
        // Exactly the expected number of bytes is read, so any extra bytes would surface in the
        // next case's read or in the final empty check.
        const std::string got = pty.readMaster(expected.size(), std::chrono::seconds(10));
        EXPECT_EQ(hexOf(QByteArray::fromStdString(got)), hexOf(expected));
    }
    EXPECT_TRUE(link.logged(QStringLiteral("CAN message refused: dlc 8 but 4 data bytes given")));
    // Nothing more than the frames above went out.
    EXPECT_EQ(pty.readMaster(1, std::chrono::milliseconds(50)), "");
}

namespace {

// A tag of any size, for frames of a chosen length.
class BlobTag : public Tag {
public:
    // encode gives the id, a length byte and zero-filled payload bytes; the length byte truncates
    // to 8 bits, so the payloads used here stay below 256.
    BlobTag(int id, int payload) : Tag(id), m_payload(payload) {}
    QByteArray encode() const override {
        QByteArray b(2 + m_payload, '\0');
        b[0] = static_cast<char>(id);
        b[1] = static_cast<char>(m_payload);
        return b;
    }

private:
    int m_payload;
};

// The real Linux port, with each write call written down; shortBy makes writes fall short.
class WatchedPort : public zel::serialport::SerialPortImpl_Linux {
public:
    struct Write {
        unsigned int length;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Write> writes;
    // Subtracted from every write handed on to the real port, while writes records the full length
    // that was asked for.
    unsigned int shortBy = 0;

    int write(const unsigned char* buffer, unsigned int length) override {
        writes.push_back({length, std::chrono::steady_clock::now()});
        return SerialPortImpl_Linux::write(buffer, length - shortBy);
    }
};

} // namespace

TEST(RequestWire, LongFramesGoOutInPiecesWithPauses) {
    testkit::PtyPair pty;
    // Kept as a raw pointer so its recorded writes can be read after the port has used it.
    auto* watched = new WatchedPort();
    zel::serialport::SerialPort port(watched);
    port.open(pty.slavePath(), 115200, 0);
    Producer producer(&port, nullptr);

    // 200 + 51 body bytes: a 256-byte frame, two pieces with one pause.
    producer << QSharedPointer<Tag>(new BlobTag(0xF0, 198))
             << QSharedPointer<Tag>(new BlobTag(0xF1, 49));
    producer.transmit();
    ASSERT_EQ(watched->writes.size(), 2u);
    EXPECT_EQ(watched->writes[0].length, 128u);
    EXPECT_EQ(watched->writes[1].length, 128u);
    EXPECT_GE(watched->writes[1].at - watched->writes[0].at, std::chrono::milliseconds(100));
    // After a complete transmit the producer's queue is empty.
    EXPECT_TRUE(producer.isEmpty());
    EXPECT_EQ(pty.readMaster(256, std::chrono::seconds(10)).size(), 256u);

    // One byte more is a piece of its own.
    watched->writes.clear();
    // With a payload of 50 the frame grows to 257 bytes, which is sent as 128, 128 and 1.
    producer << QSharedPointer<Tag>(new BlobTag(0xF0, 198))
             << QSharedPointer<Tag>(new BlobTag(0xF1, 50));
    producer.transmit();
    ASSERT_EQ(watched->writes.size(), 3u);
    EXPECT_EQ(watched->writes[2].length, 1u);
    pty.drainMaster();

    // A short write is an error, and the queue is kept for the owner to decide.
    watched->writes.clear();
    watched->shortBy = 1;
    // A 3-byte payload makes a 10-byte frame, so a shortBy of 1 writes 9 of the 10 bytes, as the
    // exception text states.
    producer << QSharedPointer<Tag>(new BlobTag(0xF2, 3));
    try {
        producer.transmit();
        ADD_FAILURE() << "a short write was taken for success";
    } catch (const zel::serialport::SerialPortException& e) {
        EXPECT_STREQ(e.what(), "Error writing to serial port: 9 of 10 bytes written");
    }
    // The failed transmit leaves the tag queued.
    EXPECT_FALSE(producer.isEmpty());
}
