#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <vector>

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

class ProducerDelegate {
public:
    virtual ~ProducerDelegate() = default;
    virtual int producerDelegateVerbosity() const { return 0; }
    virtual void producerDelegateLog(const QString&) {}
};

// Queues request tags by key and sends them as one frame.
//
// A frame takes tags in queue order while its body is at most 200 bytes; the tags that do
// not fit stay queued, in their order, for the next frame.
//
// The queue keeps each tag's bytes, not the tag, in room reserved at construction for
// QueueReserve keys: while no more keys wait, queueing a RequestTag and sending the frame
// allocate nothing.
class Producer {
public:
    static constexpr int BodyLimit = 200;
    static constexpr int PieceSize = 128;
    static constexpr unsigned int PiecePauseMs = 100;
    static constexpr int QueueReserve = 64;

    Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate);

    Producer& operator<<(const QSharedPointer<Tag>& tag);
    Producer& operator<<(const Tag& tag);
    // The frame of the tags that fit, escaped and with its head.
    QByteArray produce() const;
    // Writes the frame in pieces of 128 bytes with a pause after each but the last and
    // removes the sent tags from the queue. A failed or short write throws
    // SerialPortException; the queue is then left as it was.
    void transmit();
    // The same without an exception: a failed or short write is returned (WriteFailed).
    LinkError send();
    void clearTXBuffer();
    bool isEmpty() const { return m_queue.empty(); }

private:
    // One queued request: its key and the bytes of the latest tag queued under it.
    struct Entry {
        int id;
        int selector;
        int size;
        char bytes[MaxTagSize];
    };

    // Builds the frame into m_frame, reusing the buffers of the frames before it.
    const QByteArray& build(int* taken) const;
    int verbosity() const;
    void log(const QString& text) const;

    zel::serialport::SerialPort* m_port;
    ProducerDelegate* m_delegate;
    // The queue in the order in which each key first came; a frame holds a few dozen tags at
    // most, so a key is found by a look along it.
    std::vector<Entry> m_queue;
    mutable QByteArray m_body;
    mutable QByteArray m_frame;
};

} // namespace zel::valdrimo3::serialio
