#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <QList>

class QIODevice;

namespace zel::valdrimo3::serialio {

struct ReplyShape;

// Splits a frame body into tags. The version replies (ids 2 and 4) are read here; every
// other id goes to decode(int, QIODevice*) of the board's own decoder, which throws TagException
// for a tag it cannot decode: the whole frame is dropped with it. The virtual operations are the
// interface that decoders built elsewhere are made against; the class holds no data.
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
};

// Why a body cannot be decoded by a decoder that reads exactly what the shapes name (the first
// tag that breaks, as decoding would meet it), or no error. The version replies have their own
// shapes. Reads the bytes only; allocates nothing.
LinkError checkBody(const QByteArray& body, ReplyShapes shapes);

// One reply tag from its id and payload (as LinkHooks::replyCb() gives them) as a list of one
// tag; throws TagException where decode(const QByteArray&) would.
QList<QSharedPointer<Tag>> decodeReply(Decoder& decoder, int id, const char* payload, int length);

} // namespace zel::valdrimo3::serialio
