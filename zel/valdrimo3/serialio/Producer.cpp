#include "zel/valdrimo3/serialio/Producer.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/utils.h"

namespace zel::valdrimo3::serialio {

Producer::Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate)
    : m_port(port), m_delegate(delegate) {}

int Producer::verbosity() const {
    return m_delegate ? m_delegate->producerDelegateVerbosity() : 0;
}

void Producer::log(const QString& text) const {
    if (m_delegate) {
        m_delegate->producerDelegateLog(text);
    }
}

Producer& Producer::operator<<(const QSharedPointer<Tag>& tag) {
    const QString key = tag->signature();
    if (!m_tags.contains(key)) {
        m_order.append(key);
    }
    m_tags[key] = tag;
    return *this;
}

QByteArray Producer::build(int* taken) const {
    // Tags are taken as long as the body is still within the limit; the first tag that
    // would start past it ends the frame, so the queue order is kept for the rest.
    QByteArray body;
    int count = 0;
    for (const QString& key : m_order) {
        if (body.size() > BodyLimit) {
            if (verbosity() > 0) {
                log(QStringLiteral("Skipping tag %1").arg(key));
            }
            continue;
        }
        body += m_tags.value(key)->encode();
        ++count;
    }
    if (taken) {
        *taken = count;
    }
    const QByteArray frame = makeFrame(body);
    if (verbosity() > 2) {
        log(dumpBytes(">>", frame));
    }
    return frame;
}

QByteArray Producer::produce() const {
    return build(nullptr);
}

void Producer::transmit() {
    if (m_order.isEmpty()) {
        return;
    }
    int taken = 0;
    const QByteArray frame = build(&taken);
    if (verbosity() > 0) {
        log(QStringLiteral("Sending %1 bytes").arg(frame.size()));
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame.constData());
    int offset = 0;
    while (offset < frame.size()) {
        const int piece = std::min(PieceSize, frame.size() - offset);
        const int written = m_port ? m_port->write(data + offset, piece) : -1;
        if (written != piece) {
            throw zel::serialport::SerialPortException(
                QStringLiteral("Error writing to serial port: %1 of %2 bytes written")
                    .arg(offset + std::max(written, 0))
                    .arg(frame.size())
                    .toStdString());
        }
        offset += piece;
        if (offset < frame.size()) {
            msleep(PiecePauseMs);
        }
    }
    for (int i = 0; i < taken; ++i) {
        m_tags.remove(m_order.at(i));
    }
    m_order.remove(0, taken);
}

void Producer::clearTXBuffer() {
    m_tags.clear();
    m_order.clear();
}

} // namespace zel::valdrimo3::serialio
