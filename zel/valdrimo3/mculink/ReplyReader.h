#pragma once

#include "zel/valdrimo3/mculink/TagException.h"
#include "zel/valdrimo3/mculink/utils.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

class QIODevice;

namespace zel::valdrimo3::mculink {

using serialio::LengthRule;

// Reads the length byte and payload of the reply with that id (one of the decoder's table) after
// its id; throws TagException with the reply's texts.
QByteArray readPayload(QIODevice* device, int id);

// Little-endian fields of a payload by offset.
class PayloadView {
public:
    explicit PayloadView(const QByteArray& payload) : m_p(payload) {}
    int i8(int at) const { return static_cast<signed char>(m_p.at(at)); }
    unsigned int u8(int at) const { return static_cast<unsigned char>(m_p.at(at)); }
    bool flag(int at) const { return m_p.at(at) != 0; }
    int i16(int at) const { return decodeInt16(m_p.constData() + at); }
    unsigned int u16(int at) const { return decodeUInt16(m_p.constData() + at); }
    int i32(int at) const { return decodeInt32(m_p.constData() + at); }
    unsigned int u32(int at) const { return decodeUInt32(m_p.constData() + at); }
    float f32(int at) const { return decodeFloat(m_p.constData() + at); }
    // UTF-8 text from the offset up to the first zero byte or the end.
    QString text(int from) const;
    int size() const { return m_p.size(); }

private:
    const QByteArray& m_p;
};

} // namespace zel::valdrimo3::mculink
