#pragma once
// The reader's side of the servo-arm link without the port: takes the board's byte stream as it
// is read (append), finds the frames in it and turns each into one event (next), looking at the
// bytes one at a time in the order they came. The serial reader thread (SerialThread) emits one Qt
// signal per event; the tests and the fuzzer drive this class directly.
//
// The reader never fails: Error reports what the board said or a frame it could not take, and
// the bytes after it are read on.
//
// After reset() the reader synchronises: it slides a three-byte window over the stream until
// the keep-alive 03 FF FD, which gives CommunicationReady and then KeepAlive. From then on,
// per byte taken:
//  - the buffer is cut to 64 bytes and a first byte above 64 (no frame is longer) is dropped;
//  - an incomplete or damaged frame waits for more bytes (a damaged one is pushed out one byte
//    at a time once the buffer passes 64 bytes);
//  - a valid frame (3 <= length <= bytes held, check byte right) is dispatched on its id. A
//    frame of a fixed-length message with any other length is dropped whole and reported as
//    Dropped; the board's time-out and error reports and malformed status or keep-alive frames
//    are reported as Error (the link then ends, see SerialThread).
// Not thread-safe: one reader thread owns it.

#include "zel/grappler/HardwareInfo.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace zel::grappler::serial {

struct ReaderEvent {
    enum Kind {
        CommunicationReady, // the first keep-alive after reset()
        KeepAlive,
        Error,             // text: the link cannot go on
        Dropped,           // text: a frame was dropped, the link goes on
        Status,            // servoId, error, data
        EnableMotors,      // flag
        StorePosition,     // info
        AllServoPositions, // info
        ServosDetected,    // info
        AllAxesLimits,     // info
        Info,              // major, minor, patch
    };
    Kind kind = KeepAlive;
    QString text;
    int servoId = 0;
    int error = 0;
    QByteArray data;
    bool flag = false;
    HardwareInfo info;
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// A hex dump for error texts: "0X0A " per byte, a line break in place of the blank after every
// 16th byte.
QString printBuffer(const QByteArray& buffer);

class FrameReader {
public:
    enum class Result { Event, NeedMore };

    // Synchronising anew with an empty buffer; bytes appended and not yet taken are dropped.
    void reset();
    bool synchronising() const { return m_synchronising; }
    // The bytes of the frame window (at most 64 once next() has returned).
    const QByteArray& buffer() const { return m_buffer; }

    void append(const char* data, int size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // The next event of the bytes appended so far.
    Result next(ReaderEvent& out);

private:
    // Takes one byte of the stream and appends the events it completes to m_events.
    void push(unsigned char byte);
    void dispatch();
    void removeFrame() { m_buffer.remove(0, static_cast<quint8>(m_buffer[0])); }
    void removeByte() { m_buffer.remove(0, 1); }

    QByteArray m_input; // appended, not yet looked at, from m_inputAt
    int m_inputAt = 0;
    QVector<ReaderEvent> m_events; // completed, not yet taken, from m_eventAt
    int m_eventAt = 0;
    QByteArray m_buffer;
    bool m_synchronising = true;
};

} // namespace zel::grappler::serial
