#include "zel/valdrimo3/serialio/Producer.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// Room for the largest frame a tick sends, so that the buffers never grow while the link runs.
constexpr int TypicalFrame = 2 * (Producer::BodyLimit + 64);
} // namespace

Producer::Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate)
    : m_port(port), m_delegate(delegate) {
    m_queue.reserve(32);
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
    QString key = tag->signature();
    for (Entry& entry : m_queue) {
        if (entry.key == key) {
            entry.tag = tag;
            return *this;
        }
    }
    m_queue.append(Entry{std::move(key), tag});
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
                log(QStringLiteral("Skipping tag %1").arg(entry.key));
            }
            continue;
        }
        m_body += entry.tag->encode();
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
    if (m_queue.isEmpty()) {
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
    m_queue.remove(0, taken);
    return LinkError();
}

void Producer::clearTXBuffer() {
    m_queue.resize(0);
}

} // namespace zel::valdrimo3::serialio
