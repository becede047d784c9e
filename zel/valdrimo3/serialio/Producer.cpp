#include "zel/valdrimo3/serialio/Producer.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// Room for the largest frame a tick sends, so that the buffers never grow while the link runs.
constexpr int TypicalFrame = 2 * (Producer::BodyLimit + 64);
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

void Producer::log(const QString& text) const {
    if (m_delegate) {
        m_delegate->producerDelegateLog(text);
    }
}

Producer& Producer::operator<<(const QSharedPointer<Tag>& tag) {
    return *this << *tag;
}

Producer& Producer::operator<<(const Tag& tag) {
    const int selector = tag.queueSelector();
    auto entry = std::find_if(m_queue.begin(), m_queue.end(), [&](const Entry& e) {
        return e.id == tag.id && e.selector == selector;
    });
    if (entry == m_queue.end()) {
        Entry added;
        added.id = tag.id;
        added.selector = selector;
        added.size = tag.write(added.bytes, sizeof added.bytes);
        if (added.size >= 0) { // no tag is longer than a length byte can say
            m_queue.push_back(added);
        }
        return *this;
    }
    const int size = tag.write(entry->bytes, sizeof entry->bytes);
    if (size >= 0) {
        entry->size = size;
    }
    return *this;
}

const QByteArray& Producer::build(int* taken) const {
    // Tags are taken as long as the body is still within the limit; the first tag that
    // would start past it ends the frame, so the queue order is kept for the rest.
    m_body.resize(0);
    int count = 0;
    for (const Entry& entry : m_queue) {
        if (m_body.size() > BodyLimit) {
            if (verbosity() > 0) {
                log(QStringLiteral("Skipping tag %1").arg(keyText(entry.id, entry.selector)));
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
        log(dumpBytes(">>", m_frame));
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
        log(QStringLiteral("Sending %1 bytes").arg(frame.size()));
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame.constData());
    int offset = 0;
    while (offset < frame.size()) {
        const int piece = std::min(PieceSize, frame.size() - offset);
        const int written = m_port ? m_port->write(data + offset, piece) : -1;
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
