/*
 * Provides big- and little-endian 16-bit writers, a rounding clamp to the signed 16-bit range
 * whose result callers mask with 0xFFFF into two's complement, and unsigned byte access for
 * QByteArray.
 */
#pragma once
// Byte helpers both sensor protocols use.

#include <QByteArray>

#include <cmath>

namespace simnstar {

inline void putU16BE(QByteArray& out, unsigned value) {
    out.append(static_cast<char>((value >> 8) & 0xFF));
    out.append(static_cast<char>(value & 0xFF));
}

inline void putU16LE(QByteArray& out, unsigned value) {
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

// Rounded and kept within 16 bits.
inline int clamp16(double value) {
    // std::lround rounds halves away from zero: -1.5 gives -2, and 40000.4 is clamped to 32767.
    const long v = std::lround(value);
    return static_cast<int>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

inline unsigned char at(const QByteArray& bytes, int i) {
    return static_cast<unsigned char>(bytes[i]);
}

} // namespace simnstar
