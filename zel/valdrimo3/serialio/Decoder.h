#pragma once

#include "zel/valdrimo3/serialio/Tag.h"

#include <QBuffer>
#include <QList>

namespace zel::valdrimo3::serialio {

// Splits a frame body into tags. The version replies (ids 2 and 4) are read here; every
// other id goes to decode(int, QIODevice*) of the board's own decoder.
class Decoder {
public:
    virtual ~Decoder() = default;

    QList<QSharedPointer<Tag>> decode(const QByteArray& body);
    // The next tag of the device, as a list of zero or one tags.
    QList<QSharedPointer<Tag>> decode(QIODevice* device);

    // Reads the tag's length byte and payload after the id; throws TagException.
    virtual QSharedPointer<Tag> decode(int id, QIODevice* device) = 0;

private:
    // The next tag of the device; null at its end or where the board's decoder gave none.
    QSharedPointer<Tag> next(QIODevice* device);

    // Reads each body in turn: one device for all the frames of the link.
    QBuffer m_body;
};

} // namespace zel::valdrimo3::serialio
