#include "zel/valdrimo3/serialio/Decoder.h"

#include "zel/valdrimo3/serialio/VersionTags.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <QBuffer>

#include <functional>
#include <mutex>
#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// One device to read the bodies from, made as the library is loaded: a QBuffer whose making
// fails for want of memory cannot be unwound safely, so none is made while decoding. Used under
// its lock; a decode within a decode on the same thread makes one of its own.
struct BodyDevice {
    std::mutex lock;
    QBuffer buffer;
};
BodyDevice g_bodyDevice;
thread_local bool t_decoding = false;

QList<QSharedPointer<Tag>> readBody(QBuffer& buffer, const QByteArray& body,
                                    const std::function<QSharedPointer<Tag>(QIODevice*)>& next) {
    QList<QSharedPointer<Tag>> tags;
    // A decoder exception may have left an earlier body open.
    buffer.close();
    buffer.setData(body);
    // Unbuffered: the body is in memory already, a read buffer would only copy it again.
    buffer.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    while (!buffer.atEnd()) {
        if (QSharedPointer<Tag> tag = next(&buffer)) {
            tags.append(std::move(tag));
        }
    }
    buffer.close();
    buffer.setData(QByteArray()); // the frame's bytes are not held beyond the call
    return tags;
}
} // namespace

QList<QSharedPointer<Tag>> Decoder::decode(const QByteArray& body) {
    const auto next = [this](QIODevice* device) { return this->next(device); };
    if (t_decoding) {
        QBuffer own;
        return readBody(own, body, next);
    }
    std::lock_guard<std::mutex> lock(g_bodyDevice.lock);
    t_decoding = true;
    try {
        QList<QSharedPointer<Tag>> tags = readBody(g_bodyDevice.buffer, body, next);
        t_decoding = false;
        return tags;
    } catch (...) {
        t_decoding = false;
        throw;
    }
}

LinkError checkBody(const QByteArray& body, ReplyShapes shapes) {
    const int size = body.size();
    int at = 0;
    while (at < size) {
        const int id = static_cast<unsigned char>(body.at(at++));
        const ReplyShape* s = id == HwVersion::Id   ? &HwVersion::Shape
                              : id == SwVersion::Id ? &SwVersion::Shape
                              : shapes              ? shapes(id)
                                                    : nullptr;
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
