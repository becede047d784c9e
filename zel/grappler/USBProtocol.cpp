/*
 * Builds and parses the byte frames exchanged with the servo board. The encoders start from a
 * zero-filled frame carrying its length and id, write little-endian fields into the payload and
 * set the check byte last, so it covers the final contents. The fixed-length decoders compare the
 * frame's length byte with the message's length and with the bytes given, read into a freshly
 * initialised HardwareInfo, and overwrite the caller's copy only on success. Dynamixel
 * instructions travel inside a passthrough frame whose layout follows a process-wide atomic
 * protocol version. Besides that version, the only state kept between calls is the CRC table,
 * built on first use and then only read.
 */
#include "zel/grappler/USBProtocol.h"

#include <array>
#include <atomic>

namespace zel::grappler::serial {

namespace {

// Read on every encodeDynamixelCommand call; any value other than 2 selects the protocol 1 layout.
std::atomic<int> _protocolVersion{1};

// The cast to quint8 keeps bytes of 0x80 and above from sign-extending when they are widened and
// shifted.
quint8 byteAt(const char* data, unsigned int offset) {
    return static_cast<quint8>(data[offset]);
}

// Little-endian: bytes 0x34 0x12 give 0x1234.
quint16 u16At(const char* data, unsigned int offset) {
    return static_cast<quint16>(byteAt(data, offset) | (byteAt(data, offset + 1) << 8));
}

qint32 i32At(const char* data, unsigned int offset) {
    // The value is assembled in unsigned arithmetic so that no shift reaches the sign bit. The
    // final cast then reads FF FF FF FF as -1.
    const quint32 v = quint32(byteAt(data, offset)) | (quint32(byteAt(data, offset + 1)) << 8) |
                      (quint32(byteAt(data, offset + 2)) << 16) |
                      (quint32(byteAt(data, offset + 3)) << 24);
    return static_cast<qint32>(v);
}

void putU16(QByteArray& frame, int offset, quint16 v) {
    frame[offset] = static_cast<char>(v & 0xFF);
    frame[offset + 1] = static_cast<char>(v >> 8);
}

void putI32(QByteArray& frame, int offset, qint32 v) {
    const auto u = static_cast<quint32>(v);
    for (int i = 0; i < 4; ++i) {
        frame[offset + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    }
}

// The check byte over a frame's own length: the complement of the sum of all bytes but the
// check byte itself.
quint8 checkByte(const char* data, unsigned int length) {
    // The sum wraps at 8 bits. For example, length 4, id 3 and payload 1 sum to 8, and the
    // complement is 0xF7.
    quint8 sum = 0;
    for (unsigned int i = 0; i < length; ++i) {
        // Skipping offset 2 lets the same function seal a frame and verify one, whatever that byte
        // holds.
        if (i != 2) {
            sum = static_cast<quint8>(sum + byteAt(data, i));
        }
    }
    return static_cast<quint8>(~sum);
}

// Sets the check byte of a complete frame.
QByteArray sealed(QByteArray frame) {
    // Must run after every field is written, because the sum covers the whole frame.
    frame[2] = static_cast<char>(checkByte(frame.constData(), static_cast<unsigned>(frame.size())));
    return frame;
}

// A zero-filled frame of the given length and id.
QByteArray blankFrame(unsigned int length, int id) {
    QByteArray frame(static_cast<int>(length), '\0');
    frame[0] = static_cast<char>(length);
    frame[1] = static_cast<char>(id);
    return frame;
}

// A received frame of the fixed length expected, lying within size.
bool fixedFrame(const char* data, unsigned int size, unsigned int expected) {
    // Requires the exact length, not just a minimum, so each fixed decoder can read every offset
    // of its layout without further bounds checks.
    return data != nullptr && size >= expected && byteAt(data, 0) == expected;
}

std::array<unsigned short, 256> crcTable() {
    std::array<unsigned short, 256> table{};
    for (unsigned int i = 0; i < 256; ++i) {
        // The table is most-significant-bit first: each entry is byte i pushed through eight
        // shift-and-xor steps of polynomial 0x8005.
        unsigned int crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
        }
        table[i] = static_cast<unsigned short>(crc & 0xFFFF);
    }
    return table;
}

} // namespace

const char USBProtocol::getDetectedServosMessage[] = {0x03, 0x02, char(0xFA)};
const int USBProtocol::getDetectedServosMessageSize = 3;
const char USBProtocol::getAllPositionsMessage[] = {0x03, 0x05, char(0xF7)};
const int USBProtocol::getAllPositionsMessageSize = 3;
const char USBProtocol::getToggleTorqueMessage[] = {0x03, 0x07, char(0xF5)};
const int USBProtocol::getToggleTorqueMessageSize = 3;
const char USBProtocol::getAllAxesLimitsMessage[] = {0x03, 0x08, char(0xF4)};
const int USBProtocol::getAllAxesLimitsMessageSize = 3;
const char USBProtocol::resetDeviceEnterBootloaderMessage[] = {0x04, 0x09, char(0xF1), 0x01};
const int USBProtocol::resetDeviceEnterBootloaderMessageSize = 4;
const char USBProtocol::resetDeviceMessage[] = {0x04, 0x09, char(0xF2), 0x00};
const int USBProtocol::resetDeviceMessageSize = 4;
const char USBProtocol::getInfoMessage[] = {0x03, 0x0A, char(0xF2)};
const int USBProtocol::getInfoMessageSize = 3;
const char USBProtocol::keepAliveMessage[] = {0x03, char(0xFF), char(0xFD)};
const int USBProtocol::keepAliveMessageSize = 3;

QString channelFriendlyName(Channel channel) {
    switch (channel) {
    case RX64:
        return QStringLiteral("RX64");
    case RX28:
        return QStringLiteral("RX28");
    case RX10:
        return QStringLiteral("RX10");
    }
    return QStringLiteral("Unkown channel");
}

unsigned short update_crc_protocol2(const unsigned char* data, unsigned short length) {
    // A function-local static, so the table is built once on first call; since C++11 that
    // initialisation is thread-safe.
    static const std::array<unsigned short, 256> table = crcTable();
    unsigned short crc = 0;
    for (unsigned short i = 0; i < length; ++i) {
        // Table-driven step: the top byte of the running CRC xor the next data byte selects the
        // entry, which is xored into the CRC shifted left by 8.
        const unsigned int index = ((crc >> 8) ^ data[i]) & 0xFF;
        crc = static_cast<unsigned short>((crc << 8) ^ table[index]);
    }
    return crc;
}

QByteArray USBProtocol::encodeSetAllPositions(const QVector<quint16>& positions,
                                              const QVector<quint16>& speeds) {
    QByteArray frame = blankFrame(length::SetAllPositions, id::SetAllPositions);
    for (int i = 0; i < servoCount; ++i) {
        // Servo i takes four bytes: position at 3 + 4i, speed at 5 + 4i. Servo 8 ends at byte 38,
        // the last of the 39-byte frame.
        putU16(frame, 3 + 4 * i, i < positions.size() ? positions[i] : 0);
        putU16(frame, 5 + 4 * i, i < speeds.size() ? speeds[i] : 0);
    }
    return sealed(frame);
}

QByteArray USBProtocol::encodeEnableAutoUpdate(bool enable) {
    QByteArray frame = blankFrame(4, id::EnableAutoUpdate);
    frame[3] = enable ? 1 : 0;
    return sealed(frame);
}

QByteArray USBProtocol::encodeEnablePower(int channel, bool enable) {
    QByteArray frame = blankFrame(5, id::EnablePower);
    // Only the low byte of channel is sent.
    frame[3] = static_cast<char>(channel & 0xFF);
    frame[4] = enable ? 1 : 0;
    return sealed(frame);
}

QByteArray USBProtocol::encodeDynamixelCommand(Channel channel, quint8 servoId, quint8 instruction,
                                               const QByteArray& parameters) {
    const int n = parameters.size();
    if (_protocolVersion.load() == 2) {
        // Returns an empty array rather than a truncated frame. With 17 parameters the frame is 32
        // bytes and is accepted; with 18 it is 33 and rejected.
        if (n + 15 > 32) {
            return QByteArray();
        }
        QByteArray frame = blankFrame(static_cast<unsigned>(n + 15), id::Passthrough);
        frame[3] = static_cast<char>(channel);
        frame[4] = char(0xFF);
        frame[5] = char(0xFF);
        frame[6] = char(0xFD);
        frame[7] = 0;
        frame[8] = static_cast<char>(servoId);
        // The protocol 2 length field counts the instruction byte, the n parameters and the two
        // CRC bytes.
        putU16(frame, 9, static_cast<quint16>(n + 3));
        frame[11] = static_cast<char>(instruction);
        for (int i = 0; i < n; ++i) {
            frame[12 + i] = parameters[i];
        }
        // The CRC starts at offset 4, the FF FF FD 00 header, and spans 8 + n bytes: header, id,
        // two length bytes, instruction and parameters.
        const unsigned short crc =
            update_crc_protocol2(reinterpret_cast<const unsigned char*>(frame.constData()) + 4,
                                 static_cast<unsigned short>(8 + n));
        putU16(frame, 12 + n, crc);
        return sealed(frame);
    }
    if (n + 11 > 32) {
        return QByteArray();
    }
    QByteArray frame = blankFrame(static_cast<unsigned>(n + 11), id::Passthrough);
    frame[3] = static_cast<char>(channel);
    frame[4] = char(0xFF);
    frame[5] = char(0xFF);
    frame[6] = static_cast<char>(servoId);
    // The protocol 1 length byte counts the instruction byte, the parameters and the checksum.
    frame[7] = static_cast<char>(n + 2);
    frame[8] = static_cast<char>(instruction);
    for (int i = 0; i < n; ++i) {
        frame[9 + i] = parameters[i];
    }
    // dynamixelChecksum sums from offset 6, where the servo id sits in this layout, so it covers
    // id, length, instruction and parameters.
    frame[9 + n] = static_cast<char>(dynamixelChecksum(frame.left(9 + n)));
    return sealed(frame);
}

int USBProtocol::dynamixelChecksum(const QByteArray& data) {
    // Fewer than 7 bytes cannot reach offset 6, so -1 marks that no checksum exists; any real
    // checksum is 0 to 255.
    if (data.size() < 7) {
        return -1;
    }
    quint8 sum = 0;
    for (int i = 6; i < data.size(); ++i) {
        sum = static_cast<quint8>(sum + static_cast<quint8>(data[i]));
    }
    return static_cast<quint8>(~sum);
}

void USBProtocol::setProtocolVerion(int version) {
    _protocolVersion.store(version);
}

int USBProtocol::protocolVersion() {
    return _protocolVersion.load();
}

bool USBProtocol::isMessageValid(const char* data, unsigned int size) {
    if (data == nullptr || size < length::Min) {
        return false;
    }
    const unsigned int frameLength = byteAt(data, 0);
    // The check runs over frameLength bytes only, so bytes that arrived after this frame, such as
    // the start of the next one, do not affect it.
    if (frameLength < length::Min || frameLength > size) {
        return false;
    }
    return checkByte(data, frameLength) == byteAt(data, 2);
}

bool USBProtocol::decodeStatusMessage(const char* data, unsigned int size, int* servoId, int* error,
                                      QByteArray* parameters) {
    // FF FF at 3 and 4, id at 5, L at 6, error at 7, L - 2 parameters from 8.
    if (data == nullptr || size < 8 || byteAt(data, 0) < 8 || byteAt(data, 0) > size) {
        return false;
    }
    const unsigned int frameLength = byteAt(data, 0);
    const int packetLength = byteAt(data, 6);
    // L covers the error byte, the parameters and the checksum, so there are L - 2 parameters
    // starting at offset 8. For example, frame length 11 with L = 3 holds one parameter at byte 8.
    if (packetLength < 2 || 8u + unsigned(packetLength - 2) > frameLength) {
        return false;
    }
    *servoId = static_cast<qint8>(byteAt(data, 5));
    *error = static_cast<qint8>(byteAt(data, 7));
    // Appends without clearing first, so anything already in *parameters stays in front of the new
    // bytes.
    parameters->append(data + 8, packetLength - 2);
    return true;
}

bool USBProtocol::decodeEnableMotorsMessage(const char* data, unsigned int size, bool* enabled) {
    if (!fixedFrame(data, size, length::EnableMotors)) {
        return false;
    }
    *enabled = static_cast<qint8>(byteAt(data, 3)) > 0;
    return true;
}

bool USBProtocol::decodeInfoMessage(const char* data, unsigned int size, int* major, int* minor,
                                    int* patch) {
    if (!fixedFrame(data, size, length::Info)) {
        return false;
    }
    *major = i32At(data, 3);
    *minor = i32At(data, 7);
    *patch = i32At(data, 11);
    return true;
}

bool USBProtocol::decodeDetectedServos(const char* data, unsigned int size, HardwareInfo* info) {
    if (!fixedFrame(data, size, length::DetectedServos)) {
        return false;
    }
    HardwareInfo result;
    result.init();
    for (int i = 0; i < servoCount; ++i) {
        // Payload bytes 3 to 11 are one flag per servo in servo order, and any non-zero byte
        // counts as found.
        result.servos[i].found = byteAt(data, 3 + i) != 0;
        result.numServos += result.servos[i].found ? 1 : 0;
    }
    *info = result;
    return true;
}

int USBProtocol::decodeSpeed(qint16 raw) {
    // For example, 1033 gives -10. A raw value that is negative as qint16, such as 0x8000, is
    // already <= 1023 and is returned unchanged as -32768.
    return raw <= 1023 ? raw : 1023 - raw;
}

bool USBProtocol::decodeAllServoPositions(const char* data, unsigned int size, HardwareInfo* info) {
    if (!fixedFrame(data, size, length::AllServoPositions)) {
        return false;
    }
    HardwareInfo result;
    result.init();
    for (int i = 0; i < servoCount; ++i) {
        // Each servo takes five bytes: position, raw speed, then one status byte. 3 + 9 * 5 = 48
        // bytes.
        const unsigned int at = 3 + 5 * unsigned(i);
        ServoInfo& servo = result.servos[i];
        servo.position = u16At(data, at);
        servo.speed = decodeSpeed(static_cast<qint16>(u16At(data, at + 2)));
        // Any non-zero status byte is stored as 1.
        servo.error = byteAt(data, at + 4) != 0 ? 1 : 0;
    }
    *info = result;
    return true;
}

bool USBProtocol::decodeAllAxesLimits(const char* data, unsigned int size, HardwareInfo* info) {
    if (!fixedFrame(data, size, length::AllAxesLimits)) {
        return false;
    }
    HardwareInfo result;
    result.init();
    for (int i = 0; i < servoCount; ++i) {
        const unsigned int at = 3 + 4 * unsigned(i);
        result.servos[i].cwLimit = u16At(data, at);
        // The counter-clockwise limit is read as signed 16 bits, so 0xFFFF becomes -1, while the
        // clockwise limit stays 0 to 65535.
        result.servos[i].ccwLimit = static_cast<qint16>(u16At(data, at + 2));
    }
    *info = result;
    return true;
}

bool USBProtocol::decodeStorePosition(const char* data, unsigned int size, HardwareInfo* info) {
    if (!fixedFrame(data, size, length::StorePosition)) {
        return false;
    }
    HardwareInfo result;
    result.init();
    for (int i = 0; i < servoCount; ++i) {
        result.servos[i].position = u16At(data, 3 + 2 * unsigned(i));
        // Only positions are carried by this message, so speed is stated as 0.
        result.servos[i].speed = 0;
    }
    *info = result;
    return true;
}

unsigned int USBProtocol::boardMessageLength(int messageId) {
    switch (messageId) {
    // Status and Error are absent from this switch and fall to the default, so they, like unknown
    // ids, get 0: their length comes from their own length byte.
    case id::StatusReceiveTimeout:
        return length::StatusReceiveTimeout;
    case id::EnableMotors:
        return length::EnableMotors;
    case id::StorePosition:
        return length::StorePosition;
    case id::AllServoPositions:
        return length::AllServoPositions;
    case id::DetectedServos:
        return length::DetectedServos;
    case id::AllAxesLimits:
        return length::AllAxesLimits;
    case id::Info:
        return length::Info;
    case id::KeepAlive:
        return length::KeepAlive;
    default:
        return 0;
    }
}

QByteArray USBProtocol::encodeFrame(int messageId, const QByteArray& payload) {
    const unsigned int frameLength = 3u + unsigned(payload.size());
    // The header takes 3 bytes, so the payload may be at most 61.
    if (frameLength > length::Max) {
        return QByteArray();
    }
    QByteArray frame = blankFrame(frameLength, messageId);
    frame.replace(3, payload.size(), payload);
    return sealed(frame);
}

QByteArray USBProtocol::encodeAllServoPositions(const QVector<quint16>& positions,
                                                const QVector<quint16>& speeds,
                                                const QVector<quint8>& errors) {
    if (positions.size() != speeds.size()) {
        return QByteArray();
    }
    QByteArray frame = blankFrame(length::AllServoPositions, id::AllServoPositions);
    // Servos beyond the given vectors keep the zeros of the blank frame; entries past the ninth
    // are ignored.
    for (int i = 0; i < servoCount && i < positions.size(); ++i) {
        putU16(frame, 3 + 5 * i, positions[i]);
        putU16(frame, 5 + 5 * i, speeds[i]);
        // A missing status byte is sent as 0.
        frame[7 + 5 * i] = static_cast<char>(i < errors.size() ? errors[i] : 0);
    }
    return sealed(frame);
}

QByteArray USBProtocol::encodeAllAxesLimits(const QVector<quint16>& cwLimits,
                                            const QVector<quint16>& ccwLimits) {
    if (cwLimits.size() != ccwLimits.size()) {
        return QByteArray();
    }
    QByteArray frame = blankFrame(length::AllAxesLimits, id::AllAxesLimits);
    for (int i = 0; i < servoCount && i < cwLimits.size(); ++i) {
        putU16(frame, 3 + 4 * i, cwLimits[i]);
        putU16(frame, 5 + 4 * i, ccwLimits[i]);
    }
    return sealed(frame);
}

QByteArray USBProtocol::encodeDetectedServos(const QVector<bool>& found) {
    QByteArray frame = blankFrame(length::DetectedServos, id::DetectedServos);
    for (int i = 0; i < servoCount && i < found.size(); ++i) {
        frame[3 + i] = found[i] ? 1 : 0;
    }
    return sealed(frame);
}

QByteArray USBProtocol::encodeStorePosition(const QVector<quint16>& positions) {
    QByteArray frame = blankFrame(length::StorePosition, id::StorePosition);
    for (int i = 0; i < servoCount && i < positions.size(); ++i) {
        putU16(frame, 3 + 2 * i, positions[i]);
    }
    return sealed(frame);
}

QByteArray USBProtocol::encodeInfo(int major, int minor, int patch) {
    QByteArray frame = blankFrame(length::Info, id::Info);
    putI32(frame, 3, major);
    putI32(frame, 7, minor);
    putI32(frame, 11, patch);
    return sealed(frame);
}

QByteArray USBProtocol::encodeStatus(quint8 servoId, quint8 error, const QByteArray& parameters) {
    QByteArray packet;
    packet.append(char(0xFF));
    packet.append(char(0xFF));
    packet.append(static_cast<char>(servoId));
    packet.append(static_cast<char>(parameters.size() + 2));
    packet.append(static_cast<char>(error));
    packet.append(parameters);
    quint8 sum = 0;
    // The protocol 1 status checksum starts at index 2 and so covers id, length, error and
    // parameters, leaving out the FF FF header.
    for (int i = 2; i < packet.size(); ++i) {
        sum = static_cast<quint8>(sum + static_cast<quint8>(packet[i]));
    }
    packet.append(static_cast<char>(~sum));
    // The packet is 6 + p bytes, so encodeFrame returns empty once p exceeds 55.
    return encodeFrame(id::Status, packet);
}

bool USBProtocol::decodeSetAllPositions(const QByteArray& data, QVector<quint16>* positions,
                                        QVector<quint16>* speeds) {
    // Any extra or missing byte rejects the frame, unlike the received-side decoders, which accept
    // trailing bytes.
    if (data.size() != int(length::SetAllPositions) ||
        static_cast<quint8>(data[0]) != length::SetAllPositions ||
        !isMessageValid(data.constData(), static_cast<unsigned>(data.size()))) {
        return false;
    }
    // Resized before filling, so on success the vectors hold exactly nine values whatever their
    // earlier size.
    positions->resize(servoCount);
    speeds->resize(servoCount);
    for (int i = 0; i < servoCount; ++i) {
        (*positions)[i] = u16At(data.constData(), 3 + 4 * unsigned(i));
        (*speeds)[i] = u16At(data.constData(), 5 + 4 * unsigned(i));
    }
    return true;
}

} // namespace zel::grappler::serial
