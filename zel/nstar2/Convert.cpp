/*
 * Converts little-endian 16- and 32-bit integers and floats to and from raw bytes, and computes
 * the protocol's 16-bit checksum. The QByteArray overloads pass constData() to the pointer
 * versions without checking the size.
 */
#include "zel/nstar2/Convert.h"

#include <cstdint>
#include <cstring>

namespace zel {
namespace nstar2 {

unsigned short decodeUInt16(const char* data) {
    // Bytes are read as unsigned so a byte of 0x80 or more does not sign-extend. For example, 0x34
    // 0x12 gives 0x1234.
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}

short decodeInt16(const char* data) {
    // Reinterprets the unsigned value, so 0xFFFF gives -1.
    return static_cast<short>(decodeUInt16(data));
}

unsigned int decodeUInt32(const char* data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
           (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

float decodeFloat(const char* data) {
    const std::uint32_t bits = decodeUInt32(data);
    float value;
    // Copies the bit pattern into the float.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float decodeFloatQ3_13(const char* data) {
    // The factor is 2^-13, so a raw value of 8192 gives 1.0.
    return static_cast<float>(decodeInt16(data)) * 0.0001220703125f;
}

float decodeFloat_int16(const char* data) {
    // 32767 gives 1.0. -32768 gives about -1.00003.
    return static_cast<float>(decodeInt16(data) / 32767.0);
}

unsigned short decodeUInt16(const QByteArray& data) {
    return decodeUInt16(data.constData());
}
short decodeInt16(const QByteArray& data) {
    return decodeInt16(data.constData());
}
unsigned int decodeUInt32(const QByteArray& data) {
    return decodeUInt32(data.constData());
}
float decodeFloat(const QByteArray& data) {
    return decodeFloat(data.constData());
}
float decodeFloatQ3_13(const QByteArray& data) {
    return decodeFloatQ3_13(data.constData());
}
float decodeFloat_int16(const QByteArray& data) {
    return decodeFloat_int16(data.constData());
}

char* encodeUInt16(char* out, unsigned short value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
    return out + 2;
}

char* encodeUInt32(char* out, unsigned int value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out + 4;
}

unsigned short calculate_checksum(const QByteArray& bytes) {
    unsigned int sum = 0;
    for (char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    // For example, bytes 0x01 and 0x02 sum to 3 and give 0xFFFD. A sum of 0 gives 0 through the
    // final mask.
    return static_cast<unsigned short>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

} // namespace nstar2
} // namespace zel
