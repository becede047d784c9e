#pragma once

#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

namespace zel::valdrimo3::mculink {

// Byte-order helpers for the tag classes: those of the framing layer (serialio/utils.h), as
// functions of this namespace in their own right, which code built elsewhere links against.
unsigned short decodeUInt16(const char* p);
short decodeInt16(const char* p);
unsigned int decodeUInt32(const char* p);
int decodeInt32(const char* p);
float decodeFloat(const char* p);

char* encodeUInt16(char* p, unsigned short value);
char* encodeInt16(char* p, short value);
char* encodeUInt32(char* p, unsigned int value);
char* encodeInt32(char* p, int value);
char* encodeFloat(char* p, float value);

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

// Writes the bytes of one tag: id, the fixed payload length, the payload. Into a buffer of the
// caller's without allocating (size(): how many were written, or -1 when they did not fit the
// room; then nothing is written), or into its own bytes().
class TagWriter {
public:
    TagWriter(char* out, int room, int id, int length)
        : m_pos(2 + length <= room ? out : nullptr), m_size(m_pos ? 2 + length : -1) {
        head(id, length);
    }
    TagWriter(int id, int length)
        : m_bytes(2 + length, '\0'), m_pos(m_bytes.data()), m_size(m_bytes.size()) {
        head(id, length);
    }
    TagWriter& u8(int v) {
        if (m_pos) {
            *m_pos++ = static_cast<char>(v & 0xFF);
        }
        return *this;
    }
    TagWriter& i16(int v) {
        if (m_pos) {
            m_pos = encodeInt16(m_pos, static_cast<short>(v));
        }
        return *this;
    }
    TagWriter& u16(unsigned int v) {
        if (m_pos) {
            m_pos = encodeUInt16(m_pos, static_cast<unsigned short>(v));
        }
        return *this;
    }
    TagWriter& i32(int v) {
        if (m_pos) {
            m_pos = encodeInt32(m_pos, v);
        }
        return *this;
    }
    TagWriter& u32(unsigned int v) {
        if (m_pos) {
            m_pos = encodeUInt32(m_pos, v);
        }
        return *this;
    }
    TagWriter& f32(float v) {
        if (m_pos) {
            m_pos = encodeFloat(m_pos, v);
        }
        return *this;
    }
    TagWriter& raw(const unsigned char* p, int n) {
        for (int i = 0; m_pos && i < n; ++i) {
            *m_pos++ = static_cast<char>(p[i]);
        }
        return *this;
    }
    int size() const { return m_size; }
    QByteArray bytes() const { return m_bytes; }

private:
    void head(int id, int length) {
        if (m_pos) {
            *m_pos++ = static_cast<char>(id);
            *m_pos++ = static_cast<char>(length);
        }
    }

    QByteArray m_bytes;
    char* m_pos;
    int m_size;
};

} // namespace zel::valdrimo3::mculink
