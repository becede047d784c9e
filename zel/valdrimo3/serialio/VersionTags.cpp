#include "zel/valdrimo3/serialio/VersionTags.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <QIODevice>

namespace zel::valdrimo3::serialio {

QByteArray GetHwVersion::encode() const {
    return QByteArray::fromRawData("\x01\x00", 2);
}

QByteArray GetSwVersion::encode() const {
    return QByteArray::fromRawData("\x03\x00", 2);
}

QString readVersionText(QIODevice* device, const ReplyShape& shape) {
    const QByteArray payload = readPayload(device, shape);
    const int end = payload.indexOf('\0');
    return QString::fromLatin1(payload.constData(), end < 0 ? payload.size() : end);
}

QSharedPointer<Tag> HwVersion::decode(QIODevice* device) {
    return QSharedPointer<Tag>(new HwVersion(readVersionText(device, HwVersion::Shape)));
}

QSharedPointer<Tag> SwVersion::decode(QIODevice* device) {
    return QSharedPointer<Tag>(new SwVersion(readVersionText(device, SwVersion::Shape)));
}

} // namespace zel::valdrimo3::serialio
