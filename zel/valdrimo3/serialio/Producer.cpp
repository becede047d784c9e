#include "zel/valdrimo3/serialio/Producer.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// Room for the largest frame a tick sends, so that the buffers never grow while the link runs.
constexpr int TypicalFrame = 2 * (Producer::BodyLimit + 64);
// The largest frame: a body that was at most BodyLimit bytes before its last tag, every byte
// after the head escaped; and the room for its dump.
constexpr int MaxFrame = 1 + 2 * (2 + Producer::BodyLimit + MaxTagSize + 2);
constexpr int DumpRoom = dumpRoom(MaxFrame);
} // namespace

Producer::Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate)
    : m_port(port), m_delegate(delegate) {
    m_queue.reserve(QueueReserve);
    m_body.reserve(TypicalFrame);
    m_frame.reserve(TypicalFrame);
}

int Producer::verbosity() const {
    return m_delegate ? m_delegate->producerDelegateVerbosity() : 0;
}

void Producer::log(const char* text) const {
    if (m_hooks) {
        m_hooks->linkTextCb(text);
    } else if (m_delegate) {
        m_delegate->producerDelegateLog(QString::fromLatin1(text));
    }
}

bool Producer::Entry::hasKey(const char* text, int length) const {
    if (length > KeyRoom) {
        return longKey.size() == length && std::memcmp(longKey.constData(), text, length) == 0;
    }
    return keySize == length && std::memcmp(key, text, length) == 0;
}

Producer& Producer::operator<<(const QSharedPointer<Tag>& tag) {
    if (tag) {
        const QByteArray key = tag->signature().toUtf8();
        const QByteArray bytes = tag->encode();
        put(key.constData(), key.size(), bytes.constData(), bytes.size());
    }
    return *this;
}

void Producer::queue(const TagKey& key, const char* bytes, int size) {
    char text[TagKey::MaxText + 1];
    put(text, key.write(text), bytes, size);
}

void Producer::put(const char* key, int keySize, const char* bytes, int size) {
    if (size < 0 || size > MaxTagSize) {
        return; // no tag is longer than a length byte can say
    }
    auto entry = std::find_if(m_queue.begin(), m_queue.end(),
                              [&](const Entry& e) { return e.hasKey(key, keySize); });
    if (entry == m_queue.end()) {
        m_queue.emplace_back();
        entry = m_queue.end() - 1;
        entry->keySize = keySize;
        if (keySize > KeyRoom) {
            entry->longKey = QByteArray(key, keySize);
        } else {
            std::memcpy(entry->key, key, keySize);
        }
    }
    std::memcpy(entry->bytes, bytes, size);
    entry->size = size;
}

const QByteArray& Producer::build(int* taken) const {
    // Tags are taken as long as the body is still within the limit; the first tag that
    // would start past it ends the frame, so the queue order is kept for the rest.
    m_body.resize(0);
    int count = 0;
    for (const Entry& entry : m_queue) {
        if (m_body.size() > BodyLimit) {
            if (verbosity() > 0) {
                char text[32 + KeyRoom];
                const int at = std::snprintf(text, sizeof text, "Skipping tag ");
                const int length = std::min<int>(entry.keySize, sizeof text - 1 - at);
                std::memcpy(text + at,
                            entry.keySize > KeyRoom ? entry.longKey.constData() : entry.key,
                            length);
                text[at + length] = '\0';
                log(text);
            }
            continue;
        }
        m_body.append(entry.bytes, entry.size);
        ++count;
    }
    if (taken) {
        *taken = count;
    }
    makeFrame(m_body, m_frame);
    if (verbosity() > 2) {
        char text[DumpRoom];
        dumpBytes(">>", m_frame.constData(), m_frame.size(), text, sizeof text);
        log(text);
    }
    return m_frame;
}

QByteArray Producer::produce() const {
    return build(nullptr);
}

void Producer::transmit() {
    const LinkError error = send();
    if (error) {
        throw zel::serialport::SerialPortException(error.message().toStdString());
    }
}

LinkError Producer::send() {
    if (m_queue.empty()) {
        return LinkError();
    }
    int taken = 0;
    const QByteArray& frame = build(&taken);
    if (verbosity() > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "Sending %d bytes", frame.size());
        log(text);
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame.constData());
    int offset = 0;
    while (offset < frame.size()) {
        const int piece = std::min(PieceSize, frame.size() - offset);
        const int written = !m_port   ? -1
                            : m_hooks ? m_hooks->writeFrameCb(*m_port, data + offset, piece)
                                      : m_port->write(data + offset, piece);
        if (written == 0 && m_hooks) {
            return LinkError(); // refused by the owner: the frame stays queued
        }
        if (written != piece) {
            LinkError error;
            error.code = LinkError::Code::WriteFailed;
            error.first = offset + std::max(written, 0);
            error.second = frame.size();
            return error;
        }
        offset += piece;
        if (offset < frame.size()) {
            msleep(PiecePauseMs);
        }
    }
    m_queue.erase(m_queue.begin(), m_queue.begin() + taken);
    return LinkError();
}

void Producer::clearTXBuffer() {
    m_queue.clear();
}

} // namespace zel::valdrimo3::serialio
