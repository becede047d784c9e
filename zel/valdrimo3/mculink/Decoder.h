#pragma once

#include "zel/valdrimo3/serialio/Decoder.h"

namespace zel::valdrimo3::mculink {

// Maps the board's reply ids to their tag classes, from one table of ids, shapes and classes.
class Decoder : public serialio::Decoder {
public:
    using serialio::Decoder::decode;
    // Throws TagException "Tag %1 not supported yet" for an id without a class.
    QSharedPointer<serialio::Tag> decode(int id, QIODevice* device) override;

    // How a reply of that id sits in a body; null for an id that decode(int, QIODevice*) refuses.
    // decode(int, QIODevice*) reads exactly what it names.
    static const serialio::ReplyShape* shape(int id);
    // The body's tags into *tags; or, with *tags left empty, why the frame is dropped, with the
    // text decode(const QByteArray&) would throw. Throws nothing for a damaged body; allocates
    // only for the tags of a sound one.
    serialio::LinkError decode(const QByteArray& body, QList<QSharedPointer<serialio::Tag>>* tags);
};

} // namespace zel::valdrimo3::mculink
