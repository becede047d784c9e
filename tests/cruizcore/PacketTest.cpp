// Packet validation, scaling and the text commands of both gyroscope models.

#include "zel/cruizcore/Packet.h"
#include "sim/gyro/GyroSim.h"

#include "chunkfeed.h"

#include <gtest/gtest.h>

using namespace zel::cruizcore;

namespace {

packet::Check check(Sensor_t sensor, const QByteArray& p, float& rate, float& angle) {
    return packet::validate(sensor, reinterpret_cast<const unsigned char*>(p.constData()), rate,
                            angle);
}

struct Case {
    const char* name;
    Sensor_t sensor;
    QByteArray bytes;
    packet::Check expected;
};

QByteArray r1071t(const char* hex) {
    return QByteArray::fromHex(hex);
}

} // namespace

TEST(GyroPacket, ValidationTable) {
    // R6093U: a packet from the simulator, then single faults in it.
    QByteArray good6 = simgyro::encodePacket(R6093U, 1234, -4321);
    QByteArray badHeader6 = good6;
    badHeader6[1] = 0x00;
    QByteArray badCheck6 = good6;
    badCheck6[25] = static_cast<char>(badCheck6[25] + 1);
    QByteArray badBody6 = good6; // an uninterpreted byte is covered by the check too
    badBody6[3] = static_cast<char>(badBody6[3] + 1);

    const Case cases[] = {
        // rate 0x0102, angle 0x0304: check 0x0102 + 0x0304 - 1 = 0x0405, little-endian
        {"R1071T good", R1071T, r1071t("ffff020104030504"), packet::Check::Good},
        {"R1071T zero words wrap the check", R1071T, r1071t("ffff00000000ffff"),
         packet::Check::Good},
        {"R1071T first header byte", R1071T, r1071t("feff020104030504"),
         packet::Check::HeaderError},
        {"R1071T second header byte", R1071T, r1071t("fffe020104030504"),
         packet::Check::HeaderError},
        {"R1071T check low byte", R1071T, r1071t("ffff020104030604"), packet::Check::ChecksumError},
        {"R1071T check high byte alone", R1071T, r1071t("ffff020104030505"),
         packet::Check::ChecksumError},
        {"R1071T header wins over check", R1071T, r1071t("00ff020104030000"),
         packet::Check::HeaderError},
        {"R6093U good", R6093U, good6, packet::Check::Good},
        {"R6093U header", R6093U, badHeader6, packet::Check::HeaderError},
        {"R6093U check", R6093U, badCheck6, packet::Check::ChecksumError},
        {"R6093U uninterpreted byte", R6093U, badBody6, packet::Check::ChecksumError},
        {"R1071T header on R6093U", R6093U, simgyro::encodePacket(R1071T, 1, 2) + QByteArray(18, 0),
         packet::Check::HeaderError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float rate = 99.0f;
        float angle = 99.0f;
        EXPECT_EQ(check(c.sensor, c.bytes, rate, angle), c.expected);
        if (c.expected != packet::Check::Good) {
            EXPECT_EQ(rate, 99.0f);
            EXPECT_EQ(angle, 99.0f);
        }
    }
}

TEST(GyroPacket, ScalingAndFieldPlacement) {
    EXPECT_FLOAT_EQ(packet::scale(18000), -3.1415927f);
    EXPECT_FLOAT_EQ(packet::scale(-9000), 1.5707964f);
    EXPECT_NEAR(packet::scale(100), -0.0174533f, 1e-7f);
    EXPECT_EQ(packet::scale(0), 0.0f);
    EXPECT_FLOAT_EQ(packet::scale(-32768), 32768 * 3.1415927f / 18000);

    // The words sit at different offsets in the two models; rate and angle must not swap.
    for (Sensor_t sensor : {R1071T, R6093U}) {
        SCOPED_TRACE(sensor);
        float rate = 0;
        float angle = 0;
        ASSERT_EQ(check(sensor, simgyro::encodePacket(sensor, -9000, 18000), rate, angle),
                  packet::Check::Good);
        EXPECT_FLOAT_EQ(rate, 1.5707964f);
        EXPECT_FLOAT_EQ(angle, -3.1415927f);
    }
}

TEST(GyroPacket, ModelConstantsAndCommands) {
    EXPECT_EQ(packet::length(R1071T), 8);
    EXPECT_EQ(packet::length(R6093U), 26);
    EXPECT_EQ(packet::baudRate(R1071T), 115200u);
    EXPECT_EQ(packet::baudRate(R6093U), 38400u);
    EXPECT_EQ(packet::parameterCommand(), QByteArray("$MIA,I,B,115200,R,100,D,Y,N*B9"));
    EXPECT_EQ(packet::parameterCommand().size(), 30);
    EXPECT_EQ(packet::resetCommand(), QByteArray("$MIB,RESET*87"));
    // A checksum below 0x10 is written with one digit.
    EXPECT_EQ(packet::command(QByteArray("\x05", 1)), QByteArray("$\x05*5"));
}

TEST(GyroPacket, TheReaderFindsPacketsInAStreamHowEverItArrives) {
    // Noise before the first header byte goes; a non-header byte after a first header byte goes
    // and the header byte stays (FF 00 FF ...); after two header bytes every byte is taken, so a
    // header value inside a packet is data.
    const QByteArray first = simgyro::encodePacket(R1071T, 100, -200);
    const QByteArray second = simgyro::encodePacket(R1071T, -1, 0x7FFF);
    const QByteArray stream = QByteArray::fromHex("0102FF00") + first.mid(1) +
                              QByteArray::fromHex("07") + second + first.left(5);
    for (int chunk : testkit::FeedChunks) {
        SCOPED_TRACE(chunk);
        packet::Reader reader(R1071T);
        const std::vector<QByteArray> got = testkit::feedInChunks<QByteArray>(
            reader, stream, chunk, [](packet::Reader& r, QByteArray& p) {
                return r.next(p) == packet::Reader::Result::Packet;
            });
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_EQ(reader.buffered(), 5);
    }
}
