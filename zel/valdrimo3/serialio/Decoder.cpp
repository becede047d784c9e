#include "zel/valdrimo3/serialio/Decoder.h"

#include "zel/valdrimo3/serialio/VersionTags.h"

#include <utility>

namespace zel::valdrimo3::serialio {

QList<QSharedPointer<Tag>> Decoder::decode(const QByteArray& body) {
    QList<QSharedPointer<Tag>> tags;
    // A decoder exception may have left the previous body open.
    m_body.close();
    m_body.setData(body);
    // Unbuffered: the body is in memory already, a read buffer would only copy it again.
    m_body.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    while (!m_body.atEnd()) {
        if (QSharedPointer<Tag> tag = next(&m_body)) {
            tags.append(std::move(tag));
        }
    }
    m_body.close();
    m_body.setData(QByteArray()); // the frame's bytes are not held beyond the call
    return tags;
}

QList<QSharedPointer<Tag>> Decoder::decode(QIODevice* device) {
    if (QSharedPointer<Tag> tag = next(device)) {
        return {tag};
    }
    return {};
}

QSharedPointer<Tag> Decoder::next(QIODevice* device) {
    char c;
    if (!device->getChar(&c)) {
        return {};
    }
    const int id = static_cast<unsigned char>(c);
    if (id == HwVersion::Id) {
        return HwVersion::decode(device);
    }
    if (id == SwVersion::Id) {
        return SwVersion::decode(device);
    }
    return decode(id, device);
}

} // namespace zel::valdrimo3::serialio
