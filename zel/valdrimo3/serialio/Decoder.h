#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <QBuffer>
#include <QList>

namespace zel::valdrimo3::serialio {

struct ReplyShape;

// Splits a frame body into tags. The version replies (ids 2 and 4) are read here; every
// other id goes to decode(int, QIODevice*) of the board's own decoder.
//
// Two ways in: decode(const QByteArray&) throws TagException for a tag that cannot be decoded;
// decode(const QByteArray&, QList*) throws nothing for it and returns the reason as a value. Both
// drop the whole frame on it, with the same text. The second checks the body against the shapes
// (shape()) first and decodes only a body that passed, so a subclass's decode(int, QIODevice*)
// must read exactly what its shape() names.
class Decoder {
public:
    virtual ~Decoder() = default;

    QList<QSharedPointer<Tag>> decode(const QByteArray& body);
    // The next tag of the device, as a list of zero or one tags.
    QList<QSharedPointer<Tag>> decode(QIODevice* device);

    // Reads the tag's length byte and payload after the id; throws TagException.
    virtual QSharedPointer<Tag> decode(int id, QIODevice* device) = 0;
    // How a reply of that id sits in a body; null for an id that decode(int, QIODevice*) refuses.
    virtual const ReplyShape* shape(int id) const = 0;

    // The body's tags into *tags; or, with *tags left empty, why the frame is dropped. Allocates
    // only for the tags of a sound body; throws nothing for a damaged one.
    LinkError decode(const QByteArray& body, QList<QSharedPointer<Tag>>* tags);
    // Why a body cannot be decoded (the first tag that breaks, as decode() would meet it), or no
    // error. Reads the bytes only.
    LinkError check(const QByteArray& body) const;

private:
    // The next tag of the device; null at its end or where the board's decoder gave none.
    QSharedPointer<Tag> next(QIODevice* device);

    // Reads each body in turn: one device for all the frames of the link.
    QBuffer m_body;
};

// One reply tag from its id and payload (as Com::replyCb() gives them) as a list of one tag;
// throws TagException where decode(const QByteArray&) would.
QList<QSharedPointer<Tag>> decodeReply(Decoder& decoder, int id, const char* payload, int length);

} // namespace zel::valdrimo3::serialio
