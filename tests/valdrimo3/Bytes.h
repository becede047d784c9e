/*
 * Converts between hex text with spaces and raw bytes, and builds reply tags in the form id byte,
 * length byte, payload. Each TagBytes setter appends one encoded field to the payload, and the
 * conversion to QByteArray puts the header in front.
 */
#pragma once

#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

#include <string>

// "AA 02 00" <-> bytes
inline QByteArray hex(const char* text) {
    // Spaces are stripped before decoding, so "AA 02 00" becomes the three bytes 0xAA, 0x02 and
    // 0x00.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}
inline std::string hexOf(const QByteArray& bytes) {
    // Prints upper case with single spaces, the same form hex() reads, so expected and actual
    // values compare as text.
    return bytes.toHex(' ').toUpper().toStdString();
}

// Builds one reply tag: id, length (the payload's unless given), payload.
class TagBytes {
public:
    explicit TagBytes(int id) : m_id(id) {}
    TagBytes& u8(int v) {
        m_p.append(static_cast<char>(v));
        return *this;
    }
    TagBytes& i16(int v) {
        return put(
            2, [&](char* p) { zel::valdrimo3::serialio::encodeInt16(p, static_cast<short>(v)); });
    }
    TagBytes& u16(unsigned v) {
        return put(2, [&](char* p) {
            zel::valdrimo3::serialio::encodeUInt16(p, static_cast<unsigned short>(v));
        });
    }
    TagBytes& i32(int v) {
        return put(4, [&](char* p) { zel::valdrimo3::serialio::encodeInt32(p, v); });
    }
    TagBytes& u32(unsigned v) {
        return put(4, [&](char* p) { zel::valdrimo3::serialio::encodeUInt32(p, v); });
    }
    TagBytes& f32(float v) {
        return put(4, [&](char* p) { zel::valdrimo3::serialio::encodeFloat(p, v); });
    }
    TagBytes& raw(const QByteArray& bytes) {
        m_p.append(bytes);
        return *this;
    }
    // Declares a length other than the payload's.
    TagBytes& length(int n) {
        m_length = n;
        return *this;
    }
    operator QByteArray() const {
        QByteArray tag;
        tag.append(static_cast<char>(m_id));
        // A length set with length() (n >= 0) is used as given; the default -1 takes the payload
        // size. For example, TagBytes(0x25).u8(1) gives 25 01 01.
        tag.append(static_cast<char>(m_length >= 0 ? m_length : m_p.size()));
        return tag + m_p;
    }

private:
    // The encoder writes into a four-byte scratch buffer, and only its first n bytes (2 or 4) join
    // the payload.
    template <class F> TagBytes& put(int n, F write) {
        char buf[4];
        write(buf);
        m_p.append(buf, n);
        return *this;
    }
    int m_id;
    int m_length = -1;
    QByteArray m_p;
};
