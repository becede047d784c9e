#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"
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
// A tag is queued under its key (signature()): a later tag with the same key replaces the
// earlier one's bytes at its place. A frame takes tags in queue order while its body is at most
// 200 bytes; the tags that do not fit stay queued, in their order, for the next frame.
//
// The queue keeps each tag's key text and bytes, not the tag, in room reserved at construction
// for QueueReserve keys: while no more keys wait, queue() and sending a frame allocate nothing,
// and neither do the texts given to a LinkHooks (setHooks()).
class Producer {
public:
    static constexpr int BodyLimit = 200;
    static constexpr int PieceSize = 128;
    static constexpr unsigned int PiecePauseMs = 100;
    static constexpr int QueueReserve = 64;

    Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate);

    // Queues the tag under its signature(), with its encode() bytes. A tag of more than
    // MaxTagSize bytes is not queued.
    Producer& operator<<(const QSharedPointer<Tag>& tag);
    // The same for a request given as its key and bytes, without allocating.
    void queue(const TagKey& key, const char* bytes, int size);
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

    // The owner's hooks (LinkHooks.h): its texts and writes go there; null: to the delegate and
    // the port.
    void setHooks(LinkHooks* hooks) { m_hooks = hooks; }

private:
    // Room for a key's text in an entry; a longer one (a signature() of a tag made elsewhere)
    // is kept in longKey.
    static constexpr int KeyRoom = 64;
    // One queued request: its key and the bytes of the latest tag queued under it.
    struct Entry {
        char key[KeyRoom];
        int keySize;
        QByteArray longKey;
        int size;
        char bytes[MaxTagSize];
        bool hasKey(const char* text, int length) const;
    };

    void put(const char* key, int keySize, const char* bytes, int size);
    // Builds the frame into m_frame, reusing the buffers of the frames before it.
    const QByteArray& build(int* taken) const;
    int verbosity() const;
    // A text without allocating where hooks take it.
    void log(const char* text) const;

    zel::serialport::SerialPort* m_port;
    ProducerDelegate* m_delegate;
    LinkHooks* m_hooks = nullptr;
    // The queue in the order in which each key first came; a frame holds a few dozen tags at
    // most, so a key is found by a look along it.
    std::vector<Entry> m_queue;
    mutable QByteArray m_body;
    mutable QByteArray m_frame;
};

} // namespace zel::valdrimo3::serialio
