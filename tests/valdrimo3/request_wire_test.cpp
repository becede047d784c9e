// Request methods against the exact bytes that reach the line.
#include "Bytes.h"
#include "RecordingLink.h"
#include "testkit.h"

#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortImpl_linux.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/serialio/Producer.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using zel::valdrimo3::serialio::Producer;
using zel::valdrimo3::serialio::Tag;

namespace {

// One scenario: the request calls made on the open link, and the whole frame, as spaced hex from
// start byte to checksum, that must reach the line after one transmit().
struct WireCase {
    const char* name;
    // A case may queue several calls before its transmit, so it can show how repeated requests are
    // merged by their keys.
    std::function<void(RecordingLink&)> calls;
    const char* frame;
};

// Twelve bytes, four more than a CAN tag carries, so the clamped case has spare data and the
// refused case can pass fewer bytes than its dlc.
const unsigned char canData[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Each expected frame is 0xAA, a little-endian two-byte body length, the body, then a
// little-endian two-byte checksum; the bytes shown fit length plus body plus checksum wrapping to
// zero, e.g. 02+00+01+00+0xFFFD = 0x10000. A content byte 0xAA or 0x55 is written as 0x55 then the
// byte XOR 0x20, so body 12 01 AA goes out as 12 01 55 8A.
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
         // Four PID tags of 15 bytes, an odometry tag of 14 and an accel tag of 11 make 85 body
         // bytes, so the length byte 0x55 itself is escaped to 55 75.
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
         // Both motor-1 speeds share a key, so 200 (C8 00) replaces 100 but keeps the first slot,
         // ahead of motor 2.
         l.setMotorSpeed(1, 100);
         l.setMotorSpeed(1, 200);
         l.setMotorSpeed(2, 50);
     },
     "AA 0A 00 09 03 01 C8 00 09 03 02 32 00 E1 FE"},
    {"key per tag: scale replaces bias",
     [](RecordingLink& l) {
         // Bias and scale are keyed as the same tag, so only the scale, parameter 1 with 1.0f, is
         // sent.
         l.setGyroBias(1.0f);
         l.setGyroScale(1.0f);
     },
     "AA 07 00 5F 05 01 00 00 80 3F D5 FE"},
    {"key per tag: one GPAIN request",
     [](RecordingLink& l) {
         // The channel is not part of the key, so only the last request, channel 1, remains.
         l.getGPAIN(0);
         l.getGPAIN(1);
     },
     "AA 03 00 5B 01 01 A0 FF"},
    {"key per value: nrst on then off",
     [](RecordingLink& l) {
         // The value is part of this key, so on and off both go out, in call order.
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
         // A dlc of 8 with only 4 bytes is dropped and logged, so the bumper request is the only
         // tag in this frame.
         l.canMsg(1, 8, canData, 4);
         l.getBumper();
     },
     "AA 02 00 24 00 DA FF"},
};

} // namespace

// One link serves every case in turn; each expected frame holds only that case's requests, so
// every transmit() must leave nothing queued for the next case.
TEST(RequestWire, MethodCallsGiveExactFrames) {
    testkit::PtyPair pty;
    RecordingLink link;
    link.getBumper(); // closed: dropped, never sent
    // Opening queues and sends the hardware-version request on its own, and sets the line speed
    // the pty reports.
    ASSERT_TRUE(link.open(pty.slavePath().c_str()));
    EXPECT_EQ(pty.slaveSpeed(), 115200u);
    // Reads exactly the seven handshake bytes so the first case starts from an empty master side.
    EXPECT_EQ(hexOf(QByteArray::fromStdString(pty.readMaster(7, std::chrono::seconds(10)))),
              "AA 02 00 01 00 FD FF");

    for (const WireCase& c : wireCases) {
        // Tags every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        c.calls(link);
        link.transmit();
        const QByteArray expected = hex(c.frame);
        // Reading exactly the expected length means a longer frame leaves bytes that break the
        // next case or the final empty read.
        const std::string got = pty.readMaster(expected.size(), std::chrono::seconds(10));
        EXPECT_EQ(hexOf(QByteArray::fromStdString(got)), hexOf(expected));
    }
    // The refusal from the short CAN buffer case is checked here, once all cases have run.
    EXPECT_TRUE(link.logged(QStringLiteral("CAN message refused: dlc 8 but 4 data bytes given")));
    // Nothing more than the frames above went out.
    EXPECT_EQ(pty.readMaster(1, std::chrono::milliseconds(50)), "");
}

namespace {

// A tag of any size, for frames of a chosen length.
class BlobTag : public Tag {
public:
    // payload is the number of zero bytes after the id and length byte; encode stores only one
    // byte of it.
    BlobTag(int id, int payload) : Tag(id), m_payload(payload) {}
    // Gives 2 + payload bytes, so BlobTag(0xF0, 198) yields 200 bytes: F0, C6, then 198 zeros.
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
    // length is what the producer asked to write, before shortBy is taken off, and at is when it
    // asked.
    struct Write {
        unsigned int length;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Write> writes;
    // Taken off each write's length before the real port sees it, so the port writes fewer bytes
    // than were asked for.
    unsigned int shortBy = 0;

    // Records every call, one per piece of a split frame.
    int write(const unsigned char* buffer, unsigned int length) override {
        writes.push_back({length, std::chrono::steady_clock::now()});
        return SerialPortImpl_Linux::write(buffer, length - shortBy);
    }
};

} // namespace

TEST(RequestWire, LongFramesGoOutInPiecesWithPauses) {
    testkit::PtyPair pty;
    // The test keeps this pointer after handing the object to SerialPort, to read its records.
    auto* watched = new WatchedPort();
    zel::serialport::SerialPort port(watched);
    port.open(pty.slavePath(), 115200, 0);
    Producer producer(&port, nullptr);

    // 200 + 51 body bytes: a 256-byte frame, two pieces with one pause.
    producer << QSharedPointer<Tag>(new BlobTag(0xF0, 198))
             << QSharedPointer<Tag>(new BlobTag(0xF1, 49));
    // 251 body bytes, none needing an escape, give 1 + 2 + 251 + 2 = 256 frame bytes.
    producer.transmit();
    ASSERT_EQ(watched->writes.size(), 2u);
    // The frame goes out in 128-byte pieces, one write call each.
    EXPECT_EQ(watched->writes[0].length, 128u);
    EXPECT_EQ(watched->writes[1].length, 128u);
    // Consecutive pieces are at least 100 ms apart.
    EXPECT_GE(watched->writes[1].at - watched->writes[0].at, std::chrono::milliseconds(100));
    EXPECT_TRUE(producer.isEmpty());
    // The master end receives every byte of the split frame.
    EXPECT_EQ(pty.readMaster(256, std::chrono::seconds(10)).size(), 256u);

    // One byte more is a piece of its own.
    watched->writes.clear();
    producer << QSharedPointer<Tag>(new BlobTag(0xF0, 198))
             << QSharedPointer<Tag>(new BlobTag(0xF1, 50));
    producer.transmit();
    // 257 bytes split as 128 + 128 + 1.
    ASSERT_EQ(watched->writes.size(), 3u);
    EXPECT_EQ(watched->writes[2].length, 1u);
    // Discards this frame on the master side so it cannot mix with later reads.
    pty.drainMaster();

    // A short write is an error, and the queue is kept for the owner to decide.
    watched->writes.clear();
    // Every later write hands the port one byte less than the producer asked for.
    watched->shortBy = 1;
    // 5 body bytes make a 10-byte frame in one piece, of which the port writes 9.
    producer << QSharedPointer<Tag>(new BlobTag(0xF2, 3));
    try {
        producer.transmit();
        // Reached only if transmit() returns normally despite the short write.
        ADD_FAILURE() << "a short write was taken for success";
    } catch (const zel::serialport::SerialPortException& e) {
        EXPECT_STREQ(e.what(), "Error writing to serial port: 9 of 10 bytes written");
    }
    EXPECT_FALSE(producer.isEmpty());
    // The same as a value, for a caller that must not throw.
    const zel::valdrimo3::serialio::LinkError error = producer.send();
    EXPECT_EQ(error.code, zel::valdrimo3::serialio::LinkError::Code::WriteFailed);
    EXPECT_EQ(error.logText().toStdString(), "Error writing to serial port: 9 of 10 bytes written");
    EXPECT_FALSE(producer.isEmpty());
}

// The producer takes a request of the library's own classes by its key and bytes as values; a
// class derived from one that keys otherwise is keyed by its own signature() all the same.
TEST(RequestWire, TagsAreKeyedAsTheirSignatureSaysWhateverTheirClass) {
    using zel::valdrimo3::mculink::tag::SetMotorSpeed;
    // SetMotorSpeed keys by tag id and motor; this subclass keys by its speed instead, so each
    // different speed keeps an entry of its own.
    class EveryOne : public SetMotorSpeed {
    public:
        using SetMotorSpeed::SetMotorSpeed;
        QString signature() const override { return QStringLiteral("one %1").arg(speed); }
    };
    // With no port, produce() only builds the frame bytes.
    Producer producer(nullptr, nullptr);
    // The two SetMotorSpeed tags share key "9 1", so 200 replaces 100 in the first slot; the
    // EveryOne tags, keyed "one 50" and "one 60", follow in their own slots.
    producer << QSharedPointer<Tag>(new SetMotorSpeed(1, short(100)))
             << QSharedPointer<Tag>(new EveryOne(1, short(50)))
             << QSharedPointer<Tag>(new SetMotorSpeed(1, short(200)))
             << QSharedPointer<Tag>(new EveryOne(1, short(60)));
    // makeFrame wraps a bare body in the same framing, so only the body order and values are
    // spelled out here.
    EXPECT_EQ(hexOf(producer.produce()), hexOf(zel::valdrimo3::serialio::makeFrame(
                                             hex("09 03 01 C8 00 09 03 01 32 00 09 03 01 3C 00"))));
}

namespace {

// One request method, the bare tag it should queue, and the text it should log when produced.
struct RequestCase {
    std::function<void(RecordingLink&)> call;
    // No start byte, length or checksum; makeFrame adds them.
    const char* tag; // id, length, payload
    const char* print;
};

// Two bytes, fewer than the eight data bytes a CAN tag always encodes; the rest go out as zeros.
const unsigned char canBytes[2] = {0xAB, 0xCD};

// Some values change on the way: setPwm(2, 300) sends 0x2C, the low byte of 300, and prints ratio
// 44; setBoot(258) sends 02 but prints 258; setIpAddress sends each address little-endian, and
// setMotorAccelLimits prints two significant digits, 100 as 1e+02.
const RequestCase requestCases[] = {
    {[](RecordingLink& l) { l.getHardwareVersion(); }, "01 00", "GET_HW_VERSION"},
    {[](RecordingLink& l) { l.getSoftwareVersion(); }, "03 00", "TAG_GET_SW_VERSION"},
    {[](RecordingLink& l) { l.getDistanceSensorReadings(); }, "05 00",
     "TAG_GET_DISTANCE_SENSOR_READINGS"},
    {[](RecordingLink& l) { l.setMotorSpeed(1, 300); }, "09 03 01 2C 01", "SET_MOTOR_SPEED 1 300"},
    {[](RecordingLink& l) { l.getAllMotorSpeeds(); }, "0A 00", "TAG_GET_ALL_MOTOR_SPEEDS"},
    {[](RecordingLink& l) { l.setMotorPosition(3, -2); }, "0C 05 03 FE FF FF FF",
     "TAG_SET_MOTOR_POSITION 3 -2"},
    {[](RecordingLink& l) { l.getAllMotorPositions(); }, "0D 00", "TAG_GET_ALL_MOTOR_POSITIONS"},
    {[](RecordingLink& l) { l.setMotorPidParameters(2, 1, 0.5f, -2); },
     "0F 0D 02 00 00 80 3F 00 00 00 3F 00 00 00 C0", "TAG_SET_MOTOR_PID_PARAMETERS 2 1 0.5 -2"},
    {[](RecordingLink& l) { l.getAllMotorPidParameters(); }, "10 00",
     "TAG_GET_ALL_MOTOR_PID_PARAMETERS"},
    {[](RecordingLink& l) { l.setAllDigitalOutputs(0x81); }, "12 01 81",
     "TAG_SET_ALL_DIGITAL_OUTPUTS 129"},
    {[](RecordingLink& l) { l.setAllRelays(3); }, "13 01 03", "TAG_SET_ALL_RELAYS 3"},
    {[](RecordingLink& l) { l.setOdometry(1, -2, 0.5f); },
     "14 0C 00 00 80 3F 00 00 00 C0 00 00 00 3F", "TAG_SET_ODOMETRY 1 -2 0.5"},
    {[](RecordingLink& l) { l.setOdometryRotation(0.25f); }, "15 04 00 00 80 3E",
     "TAG_SET_ODOMETRY_ROTATION 0.25"},
    {[](RecordingLink& l) { l.getOdometry(); }, "16 00", "TAG_GET_ODOMETRY"},
    {[](RecordingLink& l) { l.getAllMotorCurrentReadings(); }, "1A 00",
     "TAG_GET_ALL_MOTOR_CURRENT_READINGS"},
    {[](RecordingLink& l) { l.getAllAnalogInputs(); }, "20 00", "TAG_GET_ADC_PARAMETERS"},
    {[](RecordingLink& l) { l.getAllDigitalInputs(); }, "22 00", "TAG_GET_ALL_DIGITAL_INPUTS"},
    {[](RecordingLink& l) { l.getBumper(); }, "24 00", "TAG_GET_BUMPER"},
    {[](RecordingLink& l) { l.getPowerButton(); }, "26 00", "TAG_GET_POWER_BUTTON"},
    {[](RecordingLink& l) { l.setFpgaPower(true); }, "28 01 01", "TAG_SET_FPGA_POWER on"},
    {[](RecordingLink& l) { l.getFpgaPower(); }, "29 00", "TAG_GET_FPGA_POWER"},
    {[](RecordingLink& l) { l.getPwrOkState(); }, "2B 00", "TAG_GET_PWR_OK_STATE"},
    {[](RecordingLink& l) { l.setPwrOkState(false); }, "2D 01 00", "TAG_SET_PWR_OK_STATE low"},
    {[](RecordingLink& l) { l.setPwm(2, 300); }, "2E 02 02 2C", "TAG_SET_PWM ch:2 ratio:44"},
    {[](RecordingLink& l) { l.setMotorOn(1, true); }, "2F 02 01 01", "TAG_SET_MOTOR_ON motor:1 On"},
    {[](RecordingLink& l) { l.setPwrBtn(true); }, "30 01 01", "TAG_SET_PWRBTN High"},
    {[](RecordingLink& l) { l.setSysReset(false); }, "31 01 00", "TAG_SET_SYS_RESET Low"},
    {[](RecordingLink& l) { l.getComExpressStates(); }, "32 00", "TAG_GET_COM_EXPRESS_STATES"},
    {[](RecordingLink& l) { l.getAllMotorReadings(); }, "34 00", "TAG_GET_ALL_MOTOR_READINGS"},
    {[](RecordingLink& l) { l.getIpAddress(); }, "36 00", "TAG_GET_IP_ADDRESS"},
    {[](RecordingLink& l) { l.setIpAddress(0x0A000102u, 0xFFFF0000u); },
     "38 08 02 01 00 0A 00 00 FF FF", "TAG_SET_IP_ADDRESS: 10.0.1.2 255.255.0.0"},
    {[](RecordingLink& l) { l.setEmergencyBumper(false); }, "39 01 00",
     "TAG_SET_EMERGENCY_BUMPER Off"},
    {[](RecordingLink& l) { l.setMotorMode(0, 1); }, "3A 02 00 01",
     "TAG_SET_MOTOR_MODE motor:0 pos mode"},
    {[](RecordingLink& l) { l.resetLpc(false); }, "3B 01 00", "TAG_RESET_LPC Simple reset"},
    {[](RecordingLink& l) { l.powerOff(); }, "3C 00", "TAG_POWER_OFF"},
    {[](RecordingLink& l) { l.setMotorAccelLimits(2, 100, 12000); },
     "42 09 02 00 00 C8 42 00 80 3B 46", "TAG_SET_MOTOR_ACCEL_LIMITS 2 1e+02 1.2e+04"},
    {[](RecordingLink& l) { l.getMotorAccelLimits(3); }, "44 01 03",
     "TAG_GET_MOTOR_ACCEL_LIMITS 3"},
    {[](RecordingLink& l) { l.getGyroZAngle(); }, "45 00", "TAG_GET_GYRO_Z_ANGLE"},
    {[](RecordingLink& l) { l.getCanMsg(); }, "47 00", "TAG_GET_CAN_MSG"},
    {[](RecordingLink& l) { l.canMsg(0x123, 2, canBytes, sizeof(canBytes)); },
     "48 0B 23 01 02 AB CD 00 00 00 00 00 00", "CAN_MSG: ID = 0x123 DLC = 2 Data = 0xab 0xcd"},
    {[](RecordingLink& l) { l.setNrst(true); }, "49 01 01", "TAG_SET_NRST on"},
    {[](RecordingLink& l) { l.getNrst(); }, "4A 00", "TAG_GET_NRST"},
    {[](RecordingLink& l) { l.setBoot(258); }, "4C 01 02", "TAG_SET_BOOT 258"},
    {[](RecordingLink& l) { l.getBoot(); }, "4D 00", "TAG_GET_BOOT"},
    {[](RecordingLink& l) { l.chargerGetVersion(1); }, "53 01 01", "TAG_CHARGER_GET_VERSION"},
    {[](RecordingLink& l) { l.chargerClearError(2); }, "54 01 02", "TAG_CHARGER_CLEAR_ERROR"},
    {[](RecordingLink& l) { l.setBatteryMin(22, 24.5f); }, "56 08 00 00 B0 41 00 00 C4 41",
     "TAG_SET_BATTERY_MIN Pb:22 NIMH:24.5"},
    {[](RecordingLink& l) { l.getBatteryMin(); }, "57 00", "TAG_GET_BATTERY_MIN"},
    {[](RecordingLink& l) { l.getGyroData(); }, "59 00", "TAG_GET_GYRODATA"},
    {[](RecordingLink& l) { l.getGPAIN(4); }, "5B 01 04", "TAG_GET_GPAIN"},
    {[](RecordingLink& l) { l.getVersionBits(); }, "5D 00", "TAG_GET_VERSIONBITS"},
    {[](RecordingLink& l) { l.getGyroParam(); }, "60 00", "TAG_GYRO_GET_PARAM"},
    {[](RecordingLink& l) { l.setGyroBias(0.5f); }, "5F 05 00 00 00 00 3F",
     "TAG_GYRO_SET_PARAM 0 0.5"},
    {[](RecordingLink& l) { l.setGyroScale(2); }, "5F 05 01 00 00 00 40", "TAG_GYRO_SET_PARAM 1 2"},
    {[](RecordingLink& l) { l.setKalmenoChargerHotswapStart(); }, "63 00",
     "TAG_KALMENO_CHARGER_HOTSWAP_START"},
    {[](RecordingLink& l) { l.setMotorDebug(3); }, "65 01 03", "TAG_SET_MOTOR_DEBUG motor:3"},
};

} // namespace

// All cases share one open link, after the handshake request has been read off.
TEST(RequestWire, EveryRequestMethodSendsItsTagAndLogsItsText) {
    testkit::PtyPair pty;
    RecordingLink link;
    ASSERT_TRUE(link.open(pty.slavePath().c_str()));
    pty.readMaster(7, std::chrono::seconds(10)); // the handshake request
    // Set before the loop so that producing a tag logs "Producing " plus its print text, which
    // each case checks.
    link.setVerbosity(2);
    for (const RequestCase& c : requestCases) {
        SCOPED_TRACE(c.print);
        // Runs first so the log read below comes from this case alone.
        link.clear();
        c.call(link);
        link.transmit();
        // Built from the bare tag, so the checksum and any escaping need not be written out for
        // each case.
        const QByteArray expected = zel::valdrimo3::serialio::makeFrame(hex(c.tag));
        const std::string got = pty.readMaster(expected.size(), std::chrono::seconds(10));
        EXPECT_EQ(hexOf(QByteArray::fromStdString(got)), hexOf(expected));
        // value(0) gives an empty string when nothing was logged, so a missing log fails the
        // comparison instead of crashing.
        EXPECT_EQ(link.logs.value(0).toStdString(), std::string("Producing ") + c.print);
    }
}
