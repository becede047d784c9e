#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <QMap>

#include <memory>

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
// An owner that must never pause in a write plans its frames with a budget in bytes on the line
// (setLineBudget(), one piece: PieceSize): a frame then takes the queued tags, in order, as long
// as the whole frame (head, length, body and checksum, escaped bytes counted twice) stays within
// the budget, and what does not fit waits by key, in order, for the next frame. Tags queued in
// the lane First go ahead of all others (a tick's set-points); a tag that could not go out even
// alone is refused. lineSize() is the size of the frame that send() would write now.
//
// The queue keeps each tag's key text and bytes, not the tag, in room reserved at construction
// for QueueReserve keys: while no more keys wait, queue() and sending a frame allocate nothing,
// and neither do the texts given to a LinkHooks (setHooks()). The object keeps the size and the
// fields that code built elsewhere makes room for (two pointers and the queue's map and vector):
// its queue, buffers and hooks are held behind one pointer of its own.
class Producer {
public:
    static constexpr int BodyLimit = 200;
    static constexpr int PieceSize = 128;
    static constexpr unsigned int PiecePauseMs = 100;
    static constexpr int QueueReserve = 128;

    // Where a queued tag goes in a frame: First ahead of every Next; within a lane in the order
    // in which the keys came.
    enum class Lane { First, Next };
    // What queue() did with a tag.
    enum class Queued {
        Added,    // a new key, behind those of its lane
        Replaced, // the latest bytes of a key that was queued already
        Refused,  // longer than a tag can be, or than a frame within the budget can carry
    };

    Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate);
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Queues the tag under its signature(), with its encode() bytes. A tag of more than
    // MaxTagSize bytes is not queued.
    Producer& operator<<(const QSharedPointer<Tag>& tag);
    // The same for a request given as its key and bytes, without allocating. A key queued in
    // the lane Next and queued again in First moves to the end of First.
    Queued queue(const TagKey& key, const char* bytes, int size, Lane lane = Lane::Next);
    // The frame of the tags that fit, escaped and with its head.
    QByteArray produce() const;
    // Writes the frame in pieces of 128 bytes with a pause after each but the last and
    // removes the sent tags from the queue. A failed or short write throws
    // SerialPortException; the queue is then left as it was.
    void transmit();
    // The same without an exception: a failed or short write is returned (WriteFailed).
    LinkError send();
    void clearTXBuffer();
    bool isEmpty() const;

    // The most bytes on the line of one frame; 0 (at construction): no budget, the body rule.
    void setLineBudget(int bytes);
    int lineBudget() const;
    // The size on the line of the frame that send() would write now.
    int lineSize() const;
    // The keys queued, and whether one is.
    int keys() const;
    bool isQueued(const TagKey& key) const;

    // The owner's hooks (LinkHooks.h): its texts and writes go there; null: to the delegate and
    // the port.
    void setHooks(LinkHooks* hooks);

private:
    struct Queue;

    Queued put(const char* key, int keySize, const char* bytes, int size, Lane lane);
    int verbosity() const;
    // A text without allocating where hooks take it.
    void log(const char* text) const;
    // Builds the frame into the queue's buffer, reusing the buffers of the frames before it.
    const QByteArray& build(int* takenFirst, int* takenNext) const;

    zel::serialport::SerialPort* m_port;
    ProducerDelegate* m_delegate;
    // The declared fields of the queue: a map, here always empty and unused, then a vector, in
    // whose place the queue is held. Code built against that declaration may destroy the object
    // through it: it then destroys an empty map here and takes the queue for an empty static
    // vector, which it leaves alone (Queue begins as one does).
    QMap<QString, QSharedPointer<Tag>> m_declaredMap;
    std::unique_ptr<Queue> m_queue;
};

} // namespace zel::valdrimo3::serialio
