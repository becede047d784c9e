/*
 * Pure functions for both gyroscope models: per-model length, header byte and baud rate,
 * validation and scaling of a packet, and framing of the text commands. It also holds a Reader
 * that cuts packets out of a byte stream; the receive thread passes each packet from
 * Reader::next() to validate().
 */
#include "zel/cruizcore/Packet.h"

namespace zel {
namespace cruizcore {
namespace packet {

namespace {
// Both readers are little-endian: the low byte comes first. readInt16 reinterprets the same 16
// bits as signed, so the bytes FF FF give -1.
std::int16_t readInt16(const unsigned char* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
std::uint16_t readUint16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
} // namespace

int length(Sensor_t sensor) {
    return sensor == R1071T ? 8 : 26;
}

unsigned char header(Sensor_t sensor) {
    return sensor == R1071T ? 0xFF : 0xA6;
}

unsigned int baudRate(Sensor_t sensor) {
    return sensor == R1071T ? 115200 : 38400;
}

float scale(std::int16_t raw) {
    // A raw 9000 gives 9000 * -pi / 18000 = -pi/2 rad, that is 90 degrees with the sign turned.
    return static_cast<float>(raw) * -3.1415927f / 18000.0f;
}

std::uint16_t r1071tCheck(std::uint16_t rateWord, std::uint16_t angleWord) {
    // The sum of both words minus one, wrapping in 16 bits: rate 0 and angle 0 give 0xFFFF.
    return static_cast<std::uint16_t>(rateWord + angleWord - 1);
}

unsigned char r6093uCheck(const unsigned char* data) {
    unsigned char sum = 0;
    // Covers bytes 2 to 24: everything after the two header bytes up to, but not including, the
    // check byte at 25.
    for (int i = 2; i <= 24; ++i) {
        sum = static_cast<unsigned char>(sum + data[i]);
    }
    return sum;
}

Check validate(Sensor_t sensor, const unsigned char* data, float& rate, float& angle) {
    const unsigned char h = header(sensor);
    if (data[0] != h || data[1] != h) {
        return Check::HeaderError;
    }
    std::int16_t rawRate;
    std::int16_t rawAngle;
    if (sensor == R1071T) {
        if (readUint16(data + 6) != r1071tCheck(readUint16(data + 2), readUint16(data + 4))) {
            return Check::ChecksumError;
        }
        rawRate = readInt16(data + 2);
        rawAngle = readInt16(data + 4);
    } else {
        if (data[25] != r6093uCheck(data)) {
            return Check::ChecksumError;
        }
        // R6093U keeps the angle at byte 7 and the rate at byte 13; the bytes around them are
        // covered only by the check byte.
        rawAngle = readInt16(data + 7);
        rawRate = readInt16(data + 13);
    }
    rate = scale(rawRate);
    angle = scale(rawAngle);
    return Check::Good;
}

Reader::Reader(Sensor_t sensor) : _header(header(sensor)), _length(length(sensor)) {}

void Reader::append(const char* data, int size) {
    // Once every held byte has been looked at, the buffer is emptied before appending, so it does
    // not grow without bound.
    if (_offset == _buffer.size()) {
        _buffer.clear();
        _offset = 0;
    }
    _buffer.append(data, size);
}

Reader::Result Reader::next(QByteArray& out) {
    while (_offset < _buffer.size()) {
        const unsigned char byte = static_cast<unsigned char>(_buffer.at(_offset++));
        _packet[_index] = byte;
        // The header is matched only at positions 0 and 1. A non-header byte there overwrites
        // _packet[_index] without advancing, so it is dropped and the next byte takes its place.
        if (_index >= 2 || byte == _header) {
            ++_index;
        }
        if (_index == _length) {
            _index = 0;
            out = QByteArray(reinterpret_cast<const char*>(_packet), _length);
            return Result::Packet;
        }
    }
    return Result::NeedMore;
}

void Reader::clear() {
    _buffer.clear();
    _offset = 0;
    _index = 0;
}

QByteArray command(const QByteArray& body) {
    unsigned char sum = 0;
    for (char c : body) {
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    }
    // QByteArray::number adds no padding, so a sum below 16 gives a single hex digit.
    return "$" + body + "*" + QByteArray::number(sum, 16).toUpper();
}

QByteArray parameterCommand() {
    return command("MIA,I,B,115200,R,100,D,Y,N");
}

QByteArray resetCommand() {
    return command("MIB,RESET");
}

} // namespace packet
} // namespace cruizcore
} // namespace zel
