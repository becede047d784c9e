/*
 * Turns the grappler board's byte stream into ReaderEvents. append() queues bytes, and next()
 * feeds them one at a time into push() only while no event is waiting, so events come out in
 * stream order. push() keeps a sliding window m_buffer, synchronises on the keep-alive, trims the
 * window to length::Max, and calls dispatch() once USBProtocol accepts the window as a frame.
 * dispatch() picks the event by message id and removes either the whole frame or just one byte.
 */
#include "zel/grappler/FrameReader.h"

#include "zel/grappler/USBProtocol.h"

namespace zel::grappler::serial {

namespace {

// Builds an event with only kind and text set; all other fields keep their defaults.
ReaderEvent event(ReaderEvent::Kind kind, const QString& text = QString()) {
    ReaderEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

// Called only with the six fixed-length report ids, to name them in the Dropped text.
const char* messageName(int messageId) {
    switch (messageId) {
    case id::EnableMotors:
        return "EnableMotors";
    case id::StorePosition:
        return "StorePosition";
    case id::AllServoPositions:
        return "AllServoPositions";
    case id::DetectedServos:
        return "DetectedServos";
    case id::AllAxesLimits:
        return "AllAxesLimits";
    case id::Info:
        return "Info";
    default:
        return "unknown";
    }
}

} // namespace

QString printBuffer(const QByteArray& buffer) {
    QString text;
    for (int i = 0; i < buffer.size(); ++i) {
        text += QStringLiteral("0x%1").arg(static_cast<quint8>(buffer[i]), 2, 16, QLatin1Char('0'));
        // Every 16th byte is followed by a newline instead of a blank, so 17 bytes give one line
        // of 16, then the last byte with a trailing blank.
        text += (i + 1) % 16 == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    // toUpper also turns the 0x prefix into 0X.
    return text.toUpper();
}

void FrameReader::reset() {
    m_input.clear();
    m_inputAt = 0;
    m_events.clear();
    m_eventAt = 0;
    m_buffer.clear();
    // Back to hunting for the keep-alive, so events from before the reset never surface.
    m_synchronising = true;
}

void FrameReader::append(const char* data, int size) {
    // When all appended input has been consumed, it is emptied first so m_input does not keep
    // growing.
    if (m_inputAt == m_input.size()) {
        m_input.clear();
        m_inputAt = 0;
    }
    m_input.append(data, size);
}

FrameReader::Result FrameReader::next(ReaderEvent& out) {
    // A new byte is pushed only after every pending event has been handed out, which is why
    // clearing m_events here loses nothing.
    while (m_eventAt == m_events.size() && m_inputAt < m_input.size()) {
        m_events.clear();
        m_eventAt = 0;
        push(static_cast<unsigned char>(m_input.at(m_inputAt++)));
    }
    // Both conditions ended with no event waiting, so all input is consumed.
    if (m_eventAt == m_events.size()) {
        return Result::NeedMore;
    }
    out = m_events.at(m_eventAt++);
    return Result::Event;
}

void FrameReader::push(unsigned char byte) {
    m_buffer.append(static_cast<char>(byte));
    // While synchronising, the check runs only at exactly three bytes. A mismatch drops the oldest
    // byte, so the next push tests a window shifted by one. A match emits CommunicationReady, and
    // the same three bytes are then dispatched below as a KeepAlive.
    if (m_synchronising && m_buffer.size() == 3) {
        if (m_buffer !=
            QByteArray(USBProtocol::keepAliveMessage, USBProtocol::keepAliveMessageSize)) {
            removeByte();
            return;
        }
        m_events.append(event(ReaderEvent::CommunicationReady));
        m_synchronising = false;
    }
    // Only one byte is dropped per push, so the window exceeds length::Max by at most one before
    // it is trimmed. A first byte above Max can never start a frame.
    if (m_buffer.size() > int(length::Max) || static_cast<quint8>(m_buffer[0]) > length::Max) {
        removeByte();
    }
    // Nothing is dispatched until USBProtocol accepts the window as a frame; until then the bytes
    // wait for more.
    if (m_buffer.isEmpty() || !USBProtocol::isMessageValid(
                                  m_buffer.constData(), static_cast<unsigned>(m_buffer.size()))) {
        return;
    }
    dispatch();
}

void FrameReader::dispatch() {
    const char* data = m_buffer.constData();
    const auto size = static_cast<unsigned>(m_buffer.size());
    const unsigned int frameLength = static_cast<quint8>(data[0]);
    const int messageId = static_cast<quint8>(data[1]);
    const unsigned int fixed = USBProtocol::boardMessageLength(messageId);

    switch (messageId) {
    case id::StatusReceiveTimeout:
        // The length byte must equal the board's fixed length for this id. Otherwise only one byte
        // is dropped, so the following bytes are retried as a new frame start.
        if (frameLength == fixed) {
            m_events.append(event(ReaderEvent::Error,
                                  QStringLiteral("Status Receive Timeout channel %1 received")
                                      .arg(static_cast<qint8>(data[3]))));
            removeFrame();
        } else {
            m_events.append(
                event(ReaderEvent::Error,
                      QStringLiteral("Invalid StatusReceiveTimeout message length %1 received\n%2")
                          .arg(frameLength)
                          .arg(printBuffer(m_buffer))));
            removeByte();
        }
        return;
    case id::Status: {
        ReaderEvent e = event(ReaderEvent::Status);
        // The decoder writes straight into the event's fields; on failure only one byte is
        // dropped.
        if (USBProtocol::decodeStatusMessage(data, size, &e.servoId, &e.error, &e.data)) {
            m_events.append(e);
            removeFrame();
        } else {
            m_events.append(event(ReaderEvent::Error,
                                  QStringLiteral("Invalid StatusMessage message received\n%1")
                                      .arg(printBuffer(m_buffer))));
            removeByte();
        }
        return;
    }
    case id::Error:
        m_events.append(event(ReaderEvent::Error, QStringLiteral("Error %1 received").arg(3)));
        removeByte();
        return;
    case id::KeepAlive:
        if (frameLength == fixed) {
            m_events.append(event(ReaderEvent::KeepAlive));
            removeFrame();
        } else {
            m_events.append(
                event(ReaderEvent::Error,
                      QStringLiteral("Invalid keep alive message length %1 received\n%2")
                          .arg(frameLength)
                          .arg(printBuffer(m_buffer))));
            removeByte();
        }
        return;
    case id::EnableMotors:
    case id::StorePosition:
    case id::AllServoPositions:
    case id::DetectedServos:
    case id::AllAxesLimits:
    case id::Info:
        break;
    default:
        // An unknown id loses one byte and produces no event, so the window resynchronises from
        // the next byte.
        removeByte();
        return;
    }

    // The fixed-length reports: a frame of another length is dropped whole.
    ReaderEvent e;
    bool decoded = false;
    switch (messageId) {
    case id::EnableMotors:
        e.kind = ReaderEvent::EnableMotors;
        decoded = USBProtocol::decodeEnableMotorsMessage(data, size, &e.flag);
        break;
    case id::StorePosition:
        e.kind = ReaderEvent::StorePosition;
        decoded = USBProtocol::decodeStorePosition(data, size, &e.info);
        break;
    case id::AllServoPositions:
        e.kind = ReaderEvent::AllServoPositions;
        decoded = USBProtocol::decodeAllServoPositions(data, size, &e.info);
        break;
    case id::DetectedServos:
        e.kind = ReaderEvent::ServosDetected;
        decoded = USBProtocol::decodeDetectedServos(data, size, &e.info);
        break;
    case id::AllAxesLimits:
        e.kind = ReaderEvent::AllAxesLimits;
        decoded = USBProtocol::decodeAllAxesLimits(data, size, &e.info);
        break;
    // Only Info can reach this branch, since the first switch let through just these six ids.
    default:
        e.kind = ReaderEvent::Info;
        decoded = USBProtocol::decodeInfoMessage(data, size, &e.major, &e.minor, &e.patch);
        break;
    }
    if (decoded) {
        m_events.append(e);
    } else {
        // Only the frame's own frameLength bytes are dumped, not what follows in the window.
        m_events.append(
            event(ReaderEvent::Dropped,
                  QStringLiteral("Invalid %1 message length %2 (expected %3) dropped\n%4")
                      .arg(QLatin1String(messageName(messageId)))
                      .arg(frameLength)
                      .arg(fixed)
                      .arg(printBuffer(m_buffer.left(int(frameLength))))));
    }
    // In both cases the whole frame is removed, so a wrong length drops the frame rather than a
    // single byte.
    removeFrame();
}

} // namespace zel::grappler::serial
