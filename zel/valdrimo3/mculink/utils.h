#pragma once

#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

namespace zel::valdrimo3::mculink {

// Byte-order helpers of the framing layer, for the tag classes.
inline char* encodeUInt16(char* p, unsigned short v) {
    return serialio::encodeUInt16(p, v);
}
inline char* encodeInt16(char* p, short v) {
    return serialio::encodeInt16(p, v);
}
inline char* encodeUInt32(char* p, unsigned int v) {
    return serialio::encodeUInt32(p, v);
}
inline char* encodeInt32(char* p, int v) {
    return serialio::encodeInt32(p, v);
}
inline char* encodeFloat(char* p, float v) {
    return serialio::encodeFloat(p, v);
}
inline unsigned short decodeUInt16(const char* p) {
    return serialio::decodeUInt16(p);
}
inline short decodeInt16(const char* p) {
    return serialio::decodeInt16(p);
}
inline unsigned int decodeUInt32(const char* p) {
    return serialio::decodeUInt32(p);
}
inline int decodeInt32(const char* p) {
    return serialio::decodeInt32(p);
}
inline float decodeFloat(const char* p) {
    return serialio::decodeFloat(p);
}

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
