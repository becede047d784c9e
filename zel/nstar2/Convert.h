#pragma once
// Byte-order conversions of the tag protocol (every number little-endian) and its checksum.

#include <QByteArray>

namespace zel {
namespace nstar2 {

unsigned short decodeUInt16(const char* data);
short decodeInt16(const char* data);
unsigned int decodeUInt32(const char* data);
float decodeFloat(const char* data);
float decodeFloatQ3_13(const char* data);  // int16 * 2^-13
float decodeFloat_int16(const char* data); // int16 / 32767.0
// The same from the start of a byte array, which must hold enough bytes.
unsigned short decodeUInt16(const QByteArray& data);
short decodeInt16(const QByteArray& data);
unsigned int decodeUInt32(const QByteArray& data);
float decodeFloat(const QByteArray& data);
float decodeFloatQ3_13(const QByteArray& data);
float decodeFloat_int16(const QByteArray& data);

// Write little-endian; return the position after the written bytes.
char* encodeUInt16(char* out, unsigned short value);
char* encodeUInt32(char* out, unsigned int value);

// The 16-bit negation of the sum of the bytes (each unsigned), so that sum + checksum is 0 mod
// 65536; 0 for no bytes. Frames compute it over the two length bytes and the body.
unsigned short calculate_checksum(const QByteArray& bytes);

} // namespace nstar2
} // namespace zel
