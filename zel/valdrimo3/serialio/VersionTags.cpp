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

QString readVersionText(QIODevice* device, const char* name) {
    const QByteArray payload = readPayload(device, name, LengthRule::range(1, 255));
    const int end = payload.indexOf('\0');
    return QString::fromLatin1(payload.constData(), end < 0 ? payload.size() : end);
}

QSharedPointer<Tag> HwVersion::decode(QIODevice* device) {
    return QSharedPointer<Tag>(new HwVersion(readVersionText(device, "HwVersion")));
}

QSharedPointer<Tag> SwVersion::decode(QIODevice* device) {
    return QSharedPointer<Tag>(new SwVersion(readVersionText(device, "SwVersion")));
}

} // namespace zel::valdrimo3::serialio
