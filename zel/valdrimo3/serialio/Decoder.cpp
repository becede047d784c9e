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

LinkError Decoder::check(const QByteArray& body) const {
    const int size = body.size();
    int at = 0;
    while (at < size) {
        const int id = static_cast<unsigned char>(body.at(at++));
        const ReplyShape* s = id == HwVersion::Id   ? &HwVersion::Shape
                              : id == SwVersion::Id ? &SwVersion::Shape
                                                    : shape(id);
        if (!s) {
            LinkError e;
            e.code = LinkError::Code::UnknownTag;
            e.first = id;
            return e;
        }
        if (at == size) {
            return LinkError::missingLength(*s);
        }
        const int length = static_cast<unsigned char>(body.at(at++));
        if (!s->rule.allows(length)) {
            return LinkError::lengthNotAllowed(*s, length);
        }
        if (size - at < length) {
            return LinkError::shortBody(*s, length, size - at);
        }
        at += length;
    }
    return LinkError();
}

LinkError Decoder::decode(const QByteArray& body, QList<QSharedPointer<Tag>>* tags) {
    tags->clear();
    const LinkError error = check(body);
    if (!error) {
        *tags = decode(body); // a body that passed the check decodes without an error
    }
    return error;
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

QList<QSharedPointer<Tag>> decodeReply(Decoder& decoder, int id, const char* payload, int length) {
    QByteArray bytes;
    bytes.reserve(2 + length);
    bytes.append(static_cast<char>(id));
    bytes.append(static_cast<char>(length));
    bytes.append(payload, length);
    return decoder.decode(bytes);
}

} // namespace zel::valdrimo3::serialio
