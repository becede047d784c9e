/*
 * Writes the two version requests as bare id-and-zero-length bytes without allocating, and decodes
 * the hardware and software version replies by reading a length-checked payload and keeping its
 * text up to the first zero byte.
 */
#include "zel/valdrimo3/serialio/VersionTags.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <QIODevice>

namespace zel::valdrimo3::serialio {

namespace {
// A request without payload: its id and a zero length.
int writeBare(int id, char* out, int room) {
    if (room < 2) {
        return -1;
    }
    out[0] = static_cast<char>(id);
    out[1] = 0;
    return 2;
}
} // namespace

int GetHwVersion::write(char* out, int room) const {
    return writeBare(Id, out, room);
}

int GetSwVersion::write(char* out, int room) const {
    return writeBare(Id, out, room);
}

QString readVersionText(QIODevice* device, const ReplyShape& shape) {
    const QByteArray payload = readPayload(device, shape);
    // A payload of "1.2" followed by a zero byte and more gives "1.2"; with no zero byte the whole
    // payload is the text, taken as Latin-1.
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
