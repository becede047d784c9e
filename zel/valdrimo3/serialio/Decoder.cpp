#include "zel/valdrimo3/serialio/Decoder.h"

#include "zel/valdrimo3/serialio/VersionTags.h"

#include <QBuffer>

namespace zel::valdrimo3::serialio {

QList<QSharedPointer<Tag>> Decoder::decode(const QByteArray& body) {
    QList<QSharedPointer<Tag>> tags;
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    while (!buffer.atEnd()) {
        tags += decode(&buffer);
    }
    return tags;
}

QList<QSharedPointer<Tag>> Decoder::decode(QIODevice* device) {
    char c;
    if (!device->getChar(&c)) {
        return {};
    }
    const int id = static_cast<unsigned char>(c);
    QSharedPointer<Tag> tag;
    if (id == HwVersion::Id) {
        tag = HwVersion::decode(device);
    } else if (id == SwVersion::Id) {
        tag = SwVersion::decode(device);
    } else {
        tag = decode(id, device);
    }
    if (tag) {
        return {tag};
    }
    return {};
}

} // namespace zel::valdrimo3::serialio
