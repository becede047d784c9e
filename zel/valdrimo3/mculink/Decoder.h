#pragma once

#include "zel/valdrimo3/serialio/Decoder.h"

namespace zel::valdrimo3::mculink {

// Maps the board's reply ids to their tag classes, from one table of ids, shapes and classes.
class Decoder : public serialio::Decoder {
public:
    using serialio::Decoder::decode;
    // Throws TagException "Tag %1 not supported yet" for an id without a class.
    QSharedPointer<serialio::Tag> decode(int id, QIODevice* device) override;
    const serialio::ReplyShape* shape(int id) const override;
};

} // namespace zel::valdrimo3::mculink
