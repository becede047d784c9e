#pragma once

#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

namespace zel::valdrimo3::mculink {

// Byte-order helpers of the framing layer, for the tag classes.
using serialio::decodeFloat;
using serialio::decodeInt16;
using serialio::decodeInt32;
using serialio::decodeUInt16;
using serialio::decodeUInt32;
using serialio::encodeFloat;
using serialio::encodeInt16;
using serialio::encodeInt32;
using serialio::encodeUInt16;
using serialio::encodeUInt32;

// Float in the general format with the given significant digits ("1.2e+04", "0.5").
inline QString num(float v, int digits = 6) {
    return QString::number(static_cast<double>(v), 'g', digits);
}

// One of two words for a flag in the log texts.
inline QString word(bool value, const char* yes, const char* no) {
    return QLatin1String(value ? yes : no);
}

// An IPv4 address held with its first octet in the most significant byte.
inline QString dottedQuad(unsigned int v) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg((v >> 24) & 0xFF)
        .arg((v >> 16) & 0xFF)
        .arg((v >> 8) & 0xFF)
        .arg(v & 0xFF);
}

// Builds the bytes of one request tag: id, the fixed payload length, the payload.
class TagWriter {
public:
    TagWriter(int id, int length) : m_bytes(2 + length, '\0'), m_pos(m_bytes.data() + 2) {
        m_bytes[0] = static_cast<char>(id);
        m_bytes[1] = static_cast<char>(length);
    }
    TagWriter& u8(int v) {
        *m_pos++ = static_cast<char>(v & 0xFF);
        return *this;
    }
    TagWriter& i16(int v) {
        m_pos = encodeInt16(m_pos, static_cast<short>(v));
        return *this;
    }
    TagWriter& u16(unsigned int v) {
        m_pos = encodeUInt16(m_pos, static_cast<unsigned short>(v));
        return *this;
    }
    TagWriter& i32(int v) {
        m_pos = encodeInt32(m_pos, v);
        return *this;
    }
    TagWriter& u32(unsigned int v) {
        m_pos = encodeUInt32(m_pos, v);
        return *this;
    }
    TagWriter& f32(float v) {
        m_pos = encodeFloat(m_pos, v);
        return *this;
    }
    TagWriter& raw(const unsigned char* p, int n) {
        for (int i = 0; i < n; ++i) {
            *m_pos++ = static_cast<char>(p[i]);
        }
        return *this;
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    char* m_pos;
};

} // namespace zel::valdrimo3::mculink
