// The servo arm's codec against the protocol's worked bytes, both directions.

#include "zel/grappler/USBProtocol.h"

#include <gtest/gtest.h>

using namespace zel::grappler;
using namespace zel::grappler::serial;

namespace {

// Each int keeps only its low eight bits as one char, so frame bytes such as 0xFF can be listed
// without casts.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values) {
        b.append(static_cast<char>(v));
    }
    return b;
}

// Wraps one of the fixed host messages, given as a char pointer and its size, so it can be
// compared like the encoded frames.
QByteArray fixedFrame(const char* frame, int size) {
    return QByteArray(frame, size);
}

// A frame with its check byte set from the rest.
QByteArray frame(int id, const QByteArray& payload) {
    // The decoder tests use this so the check is always right and only the payload's length or
    // content decides the outcome.
    return USBProtocol::encodeFrame(id, payload);
}

} // namespace

// Every frame is length, id, check, then payload. The length counts the whole frame, and the check
// makes all bytes sum to 0xFF modulo 256: GetInfo gives 0x03 + 0x0A + 0xF2 = 0xFF, and reset gives
// 0x04 + 0x09 + 0xF2 + 0x00 = 0xFF.
TEST(ArmProtocol, HostFramesMatchTheWorkedBytes) {
    struct Case {
        const char* what;
        QByteArray encoded;
        QByteArray expected;
    } cases[] = {
        {"GetInfo", fixedFrame(USBProtocol::getInfoMessage, USBProtocol::getInfoMessageSize),
         bytes({0x03, 0x0A, 0xF2})},
        {"reset", fixedFrame(USBProtocol::resetDeviceMessage, USBProtocol::resetDeviceMessageSize),
         bytes({0x04, 0x09, 0xF2, 0x00})},
        {"boot loader",
         fixedFrame(USBProtocol::resetDeviceEnterBootloaderMessage,
                    USBProtocol::resetDeviceEnterBootloaderMessageSize),
         bytes({0x04, 0x09, 0xF1, 0x01})},
        {"GetDetectedServos",
         fixedFrame(USBProtocol::getDetectedServosMessage,
                    USBProtocol::getDetectedServosMessageSize),
         bytes({0x03, 0x02, 0xFA})},
        {"GetAllPositions",
         fixedFrame(USBProtocol::getAllPositionsMessage, USBProtocol::getAllPositionsMessageSize),
         bytes({0x03, 0x05, 0xF7})},
        {"ToggleTorque",
         fixedFrame(USBProtocol::getToggleTorqueMessage, USBProtocol::getToggleTorqueMessageSize),
         bytes({0x03, 0x07, 0xF5})},
        {"GetAllAxesLimits",
         fixedFrame(USBProtocol::getAllAxesLimitsMessage, USBProtocol::getAllAxesLimitsMessageSize),
         bytes({0x03, 0x08, 0xF4})},
        {"EnableAutoUpdate on", USBProtocol::encodeEnableAutoUpdate(true),
         bytes({0x04, 0x03, 0xF7, 0x01})},
        {"EnableAutoUpdate off", USBProtocol::encodeEnableAutoUpdate(false),
         bytes({0x04, 0x03, 0xF8, 0x00})},
        {"EnablePower(2, on)", USBProtocol::encodeEnablePower(2, true),
         bytes({0x05, 0x06, 0xF1, 0x02, 0x01})},
        {"EnablePower low byte", USBProtocol::encodeEnablePower(0x102, true),
         bytes({0x05, 0x06, 0xF1, 0x02, 0x01})},
        {"SetAllPositions zeros", USBProtocol::encodeSetAllPositions({}, {}),
         bytes({0x27, 0x01, 0xD7}) + QByteArray(36, '\0')},
    };
    // The 0x102 EnablePower case shows that only the servo number's low byte goes on the wire.
    // SetAllPositions with empty vectors still writes 36 zero bytes, four per servo for nine
    // servos, so 0x27 = 39 bytes in all.
    for (const auto& c : cases) {
        // Comparing hex strings makes a mismatch print readable bytes.
        EXPECT_EQ(c.encoded.toHex(' '), c.expected.toHex(' ')) << c.what;
        EXPECT_TRUE(USBProtocol::isMessageValid(c.encoded.constData(), c.encoded.size())) << c.what;
    }
}

// Each servo's record is its position then its speed, both little-endian. 1023 = 0x03FF gives FF
// 03 and 1110 = 0x0456 gives 56 04, the four bytes just after the three-byte header.
TEST(ArmProtocol, SetAllPositionsRoundTripsLittleEndianRecords) {
    QVector<quint16> positions{1023, 2, 3, 4, 5, 6, 7, 8, 0xFFFF};
    QVector<quint16> speeds{1110, 0, 0, 0, 0, 0, 0, 0, 1};
    const QByteArray f = USBProtocol::encodeSetAllPositions(positions, speeds);
    ASSERT_EQ(f.size(), 39);
    EXPECT_EQ(f.mid(3, 4), bytes({0xFF, 0x03, 0x56, 0x04}));
    QVector<quint16> p;
    QVector<quint16> s;
    ASSERT_TRUE(USBProtocol::decodeSetAllPositions(f, &p, &s));
    EXPECT_EQ(p, positions);
    EXPECT_EQ(s, speeds);
    // Flipping one payload bit breaks the sum to 0xFF. Dropping the last byte leaves fewer bytes
    // than the length byte names. The decoder must refuse both.
    QByteArray bad = f;
    bad[10] = static_cast<char>(bad[10] ^ 1);
    EXPECT_FALSE(USBProtocol::decodeSetAllPositions(bad, &p, &s));
    EXPECT_FALSE(USBProtocol::decodeSetAllPositions(f.left(38), &p, &s));
}

// A Dynamixel command travels inside a host frame: the three-byte header, a channel byte, the
// servo packet, then one trailing zero. The protocol version is set by a static call, so it
// outlives this test.
TEST(ArmProtocol, PassthroughInBothProtocolVersions) {
    // Protocol 1: write (3) of two bytes to servo 1 on channel 2.
    USBProtocol::setProtocolVerion(1);
    // RX10 goes out as channel byte 0x02. The packet is FF FF, id 1, length 4 (two parameters plus
    // instruction and checksum), instruction 3, the parameters, then the checksum.
    QByteArray p1 = USBProtocol::encodeDynamixelCommand(RX10, 1, 3, bytes({0x1E, 0x00}));
    // Packet check: ~(1 + 4 + 3 + 0x1E + 0) = ~0x26 = 0xD9.
    EXPECT_EQ(p1.mid(3).toHex(' '),
              bytes({0x02, 0xFF, 0xFF, 0x01, 0x04, 0x03, 0x1E, 0x00, 0xD9, 0x00}).toHex(' '));
    // 13 = 3 header bytes + 1 channel byte + 8 packet bytes + 1 trailing zero.
    EXPECT_EQ(static_cast<quint8>(p1[0]), 13);
    EXPECT_TRUE(USBProtocol::isMessageValid(p1.constData(), p1.size()));
    // The host frame tops out at 32 bytes: 3 + 1 + FF FF + id + length + instruction + 21
    // parameters + checksum + trailing zero = 32. A 22nd parameter makes the encoder return an
    // empty array.
    EXPECT_EQ(USBProtocol::encodeDynamixelCommand(RX64, 1, 3, QByteArray(21, 'x')).size(), 32);
    EXPECT_TRUE(USBProtocol::encodeDynamixelCommand(RX64, 1, 3, QByteArray(22, 'x')).isEmpty());

    // Protocol 2: ping (1) of servo 1, no parameters.
    USBProtocol::setProtocolVerion(2);
    // The protocol 2 packet leads with FF FF FD 00, then the id, then a little-endian length of 3
    // (instruction plus two CRC bytes), then instruction 1. RX64 goes out as channel byte 0x00.
    QByteArray p2 = USBProtocol::encodeDynamixelCommand(RX64, 1, 1, QByteArray());
    ASSERT_EQ(p2.size(), 15);
    EXPECT_EQ(p2.mid(3, 9).toHex(' '),
              bytes({0x00, 0xFF, 0xFF, 0xFD, 0x00, 0x01, 0x03, 0x00, 0x01}).toHex(' '));
    // The CRC of FF FF FD 00 01 03 00 01 is 0x4E19 (Dynamixel's own ping example).
    EXPECT_EQ(p2.mid(12, 3).toHex(' '), bytes({0x19, 0x4E, 0x00}).toHex(' '));
    EXPECT_TRUE(USBProtocol::isMessageValid(p2.constData(), p2.size()));
    // The protocol 2 header and CRC take three more bytes than protocol 1: 3 + 1 + 4 + id + 2
    // length bytes + instruction + 17 parameters + 2 CRC bytes + 1 = 32. So 18 parameters are
    // refused.
    EXPECT_EQ(USBProtocol::encodeDynamixelCommand(RX64, 1, 3, QByteArray(17, 'x')).size(), 32);
    EXPECT_TRUE(USBProtocol::encodeDynamixelCommand(RX64, 1, 3, QByteArray(18, 'x')).isEmpty());
    // Puts version 1 back for the tests that follow.
    USBProtocol::setProtocolVerion(1);
}

// The CRC of no bytes is 0. dynamixelChecksum inverts a byte sum: bytes 1, 4 and 3 at indices 6 to
// 8 (id, length and instruction in the host frame layout) give ~(1 + 4 + 3) = 0xF7. Six bytes,
// which end before the id, give -1.
TEST(ArmProtocol, Crc16OfProtocol2) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(update_crc_protocol2(check, 9), 0xFEE8); // the catalogue's check value
    EXPECT_EQ(update_crc_protocol2(check, 0), 0);
    EXPECT_EQ(USBProtocol::dynamixelChecksum(QByteArray(6, '\1')), -1);
    EXPECT_EQ(USBProtocol::dynamixelChecksum(bytes({0, 0, 0, 0, 0, 0, 1, 4, 3})), 0xF7);
}

// A buffer is a valid frame when it holds at least the length its first byte names, that length is
// 3 or more, and those bytes sum to 0xFF. Bytes past the frame, like the xyz after the keep-alive,
// are ignored.
TEST(ArmProtocol, FrameValidityNeedsAWholeFrameAndItsCheck) {
    const QByteArray keepAlive = bytes({0x03, 0xFF, 0xFD});
    EXPECT_TRUE(USBProtocol::isMessageValid(keepAlive.constData(), 3));
    EXPECT_TRUE(USBProtocol::isMessageValid((keepAlive + "xyz").constData(), 6));
    EXPECT_FALSE(USBProtocol::isMessageValid(keepAlive.constData(), 2));
    // 0x03 + 0xFF + 0xFC sums to 0xFE, one short.
    EXPECT_FALSE(USBProtocol::isMessageValid(bytes({0x03, 0xFF, 0xFC}).constData(), 3));
    // Lengths 0 to 2 name no frame, whatever the check byte says.
    for (int length = 0; length < 3; ++length) {
        // The four bytes sum to 0xFF, so only the length rule can reject these.
        const QByteArray f = bytes({length, 0, 0xFF - length, 0});
        EXPECT_FALSE(USBProtocol::isMessageValid(f.constData(), 4)) << length;
    }
    // The EnablePower frame with its last byte cut off: the length says 5 but only four bytes are
    // given.
    const QByteArray longer = bytes({0x05, 0x06, 0xF1, 0x02});
    EXPECT_FALSE(USBProtocol::isMessageValid(longer.constData(), 4));
    EXPECT_FALSE(USBProtocol::isMessageValid(nullptr, 0));
}

// One HardwareInfo is filled by every decoder below, so later checks see what earlier reports
// left, as with servo 1's speed.
TEST(ArmProtocol, BoardReportsDecode) {
    // DetectedServos 01 00 00 01 01 01 00 00 00.
    HardwareInfo info;
    // One byte per servo slot: slot i is channel i / 3 with id i % 3 + 1. numServos counts the
    // slots marked found, here 0, 3, 4 and 5.
    QByteArray detected = frame(id::DetectedServos, bytes({1, 0, 0, 1, 1, 1, 0, 0, 0}));
    ASSERT_TRUE(USBProtocol::decodeDetectedServos(detected.constData(), detected.size(), &info));
    EXPECT_EQ(info.numServos, 4);
    ASSERT_EQ(info.servos.size(), 9);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(info.servos[i].found, i == 0 || (i >= 3 && i <= 5)) << i;
        EXPECT_EQ(info.servos[i].channel, i / 3);
        EXPECT_EQ(info.servos[i].id, i % 3 + 1);
    }

    // AllServoPositions: raw speeds 1023, 1024, 2047 and 0x8000; status bytes to 0 or 1.
    QVector<quint16> positions{100, 200, 300, 0xFFFF, 0, 0, 0, 0, 0};
    QVector<quint16> speeds{1023, 1024, 2047, 0x8000, 0, 0, 0, 0, 0};
    // Each servo takes five bytes (position, speed and status), so 9 × 5 + 3 = 48. Raw speed 1024
    // gives -1 and 2047 gives -1024, that is 1023 minus the raw value. 0x8000 reads as the signed
    // 16-bit -32768. Status 7 and status 1 both become error 1.
    QByteArray all = USBProtocol::encodeAllServoPositions(positions, speeds, {0, 7, 1});
    ASSERT_EQ(all.size(), 48);
    ASSERT_TRUE(USBProtocol::decodeAllServoPositions(all.constData(), all.size(), &info));
    EXPECT_EQ(info.servos[0].position, 100);
    EXPECT_EQ(info.servos[3].position, 0xFFFF);
    EXPECT_EQ(info.servos[0].speed, 1023);
    EXPECT_EQ(info.servos[1].speed, -1);
    EXPECT_EQ(info.servos[2].speed, -1024);
    EXPECT_EQ(info.servos[3].speed, -32768);
    EXPECT_EQ(info.servos[0].error, 0);
    EXPECT_EQ(info.servos[1].error, 1);
    EXPECT_EQ(info.servos[2].error, 1);

    // AllAxesLimits: the counter-clockwise limit is signed.
    QByteArray limits = USBProtocol::encodeAllAxesLimits({0, 10}, {4095, 0xFFFF});
    ASSERT_TRUE(USBProtocol::decodeAllAxesLimits(limits.constData(), limits.size(), &info));
    EXPECT_EQ(info.servos[0].ccwLimit, 4095);
    EXPECT_EQ(info.servos[1].cwLimit, 10);
    EXPECT_EQ(info.servos[1].ccwLimit, -1);

    // StorePosition carries positions only and sets speed to 0. Servo 1 had speed -1 from the
    // report above.
    QByteArray stored = USBProtocol::encodeStorePosition({5, 6});
    ASSERT_TRUE(USBProtocol::decodeStorePosition(stored.constData(), stored.size(), &info));
    EXPECT_EQ(info.servos[1].position, 6);
    EXPECT_EQ(info.servos[1].speed, 0);

    int major = 0, minor = 0, patch = 0;
    // Info carries three signed 32-bit values in 12 bytes, so -2 and 70000, which is beyond 16
    // bits, both survive.
    QByteArray version = USBProtocol::encodeInfo(1, -2, 70000);
    ASSERT_TRUE(USBProtocol::decodeInfoMessage(version.constData(), version.size(), &major, &minor,
                                               &patch));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, -2);
    EXPECT_EQ(patch, 70000);

    bool enabled = false;
    // The motors flag comes from a signed byte, so 0x80 counts as off.
    QByteArray motors = frame(id::EnableMotors, bytes({0x80}));
    ASSERT_TRUE(USBProtocol::decodeEnableMotorsMessage(motors.constData(), 4, &enabled));
    EXPECT_FALSE(enabled); // 0x80 is negative as a signed byte
}

// Each decoder checks the frame's size against its report's fixed payload (45, 9, 36, 18, 12 and 1
// bytes plus the header). It refuses one byte less or more even though the frame's check is right.
TEST(ArmProtocol, FixedLengthDecodersRefuseOtherLengths) {
    HardwareInfo info;
    int a, b, c;
    bool flag;
    // A report one byte short, one byte long, and a whole report of which fewer bytes arrived.
    for (int delta : {-1, +1}) {
        QByteArray f = frame(id::AllServoPositions, QByteArray(45 + delta, '\0'));
        EXPECT_FALSE(USBProtocol::decodeAllServoPositions(f.constData(), f.size(), &info));
        f = frame(id::DetectedServos, QByteArray(9 + delta, '\1'));
        EXPECT_FALSE(USBProtocol::decodeDetectedServos(f.constData(), f.size(), &info));
        f = frame(id::AllAxesLimits, QByteArray(36 + delta, '\0'));
        EXPECT_FALSE(USBProtocol::decodeAllAxesLimits(f.constData(), f.size(), &info));
        f = frame(id::StorePosition, QByteArray(18 + delta, '\0'));
        EXPECT_FALSE(USBProtocol::decodeStorePosition(f.constData(), f.size(), &info));
        f = frame(id::Info, QByteArray(12 + delta, '\0'));
        EXPECT_FALSE(USBProtocol::decodeInfoMessage(f.constData(), f.size(), &a, &b, &c));
        f = frame(id::EnableMotors, QByteArray(1 + delta, '\0'));
        EXPECT_FALSE(USBProtocol::decodeEnableMotorsMessage(f.constData(), f.size(), &flag));
    }
    // A whole 12-byte frame passed with size 11 must fail too, so the size argument decides and
    // not the length byte alone.
    QByteArray whole = frame(id::DetectedServos, QByteArray(9, '\1'));
    EXPECT_FALSE(USBProtocol::decodeDetectedServos(whole.constData(), 11, &info));
}

// The status payload is laid out as a servo packet: FF FF, id, L, error, parameters. The decoder
// hands back the id, the error and the parameters. L must be at least 2 and must stay within the
// frame.
TEST(ArmProtocol, StatusPacketsStayWithinTheirFrame) {
    int servoId = 0, error = 0;
    QByteArray parameters;
    QByteArray status = USBProtocol::encodeStatus(3, 0x20, bytes({0xAA, 0xBB}));
    ASSERT_TRUE(USBProtocol::decodeStatusMessage(status.constData(), status.size(), &servoId,
                                                 &error, &parameters));
    EXPECT_EQ(servoId, 3);
    EXPECT_EQ(error, 0x20);
    EXPECT_EQ(parameters, bytes({0xAA, 0xBB}));

    // Cleared first, so the check shows that the empty status itself yields no parameters and not
    // leftover AA BB.
    parameters.clear();
    QByteArray empty = USBProtocol::encodeStatus(1, 0, QByteArray());
    EXPECT_TRUE(USBProtocol::decodeStatusMessage(empty.constData(), empty.size(), &servoId, &error,
                                                 &parameters));
    EXPECT_TRUE(parameters.isEmpty());

    // L below 2, L running past the frame, and a frame too short to hold L at all.
    QByteArray lowL = frame(id::Status, bytes({0xFF, 0xFF, 1, 1, 0, 0}));
    EXPECT_FALSE(USBProtocol::decodeStatusMessage(lowL.constData(), lowL.size(), &servoId, &error,
                                                  &parameters));
    QByteArray pastEnd = frame(id::Status, bytes({0xFF, 0xFF, 1, 60, 0, 0}));
    EXPECT_FALSE(USBProtocol::decodeStatusMessage(pastEnd.constData(), pastEnd.size(), &servoId,
                                                  &error, &parameters));
    // One payload byte can't hold the id and L.
    QByteArray tiny = frame(id::Status, bytes({0xFF}));
    EXPECT_FALSE(USBProtocol::decodeStatusMessage(tiny.constData(), tiny.size(), &servoId, &error,
                                                  &parameters));
}

// A value outside the three named channels gets a fixed fallback text.
TEST(ArmProtocol, ChannelNames) {
    EXPECT_EQ(channelFriendlyName(RX64), "RX64");
    EXPECT_EQ(channelFriendlyName(RX28), "RX28");
    EXPECT_EQ(channelFriendlyName(RX10), "RX10");
    EXPECT_EQ(channelFriendlyName(static_cast<Channel>(3)), "Unkown channel");
}
