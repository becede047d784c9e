#pragma once

#include "zel/rpc/Wire.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>

class QObject;
class QSocketNotifier;

namespace zel::rpc::wire {

// A connected, non-blocking stream socket (TCP or local) that carries bus frames with plain
// system calls: a read takes whatever the kernel holds in one large chunk without asking first
// how much there is, and a flush hands every waiting frame to the kernel in one call where it
// takes them.
//
// Threads: made, used and destroyed on the thread of its context object; its notifiers are
// children of the context, so they follow it to another thread.
//
// Callbacks come from the event loop only, never from inside a call of this class, so a caller
// may write and flush in the middle of a walk over its own data: onReadable when there is input,
// onWritten when output that had to wait for room has gone out in part or whole (bytesToWrite()
// tells what is left), onFailed (once) when a write found the connection broken. Destroying the
// object from inside a callback is allowed.
class FrameSocket {
public:
    // Takes over fd (connected, non-blocking) and closes it when destroyed.
    FrameSocket(int fd, QObject* context);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0 && !m_failed; }
    // Why a write found the connection broken.
    QString errorString() const { return m_error; }

    void onReadable(std::function<void()> f) { m_onReadable = std::move(f); }
    void onWritten(std::function<void()> f) { m_onWritten = std::move(f); }
    void onFailed(std::function<void(const QString&)> f) { m_onFailed = std::move(f); }

    enum class ReadResult {
        Data,    // bytes went to the reader; there may be more
        Drained, // the kernel held nothing more (some bytes may have gone to the reader)
        Closed,  // the peer closed the connection (error empty), or it failed (why in error)
    };
    // One read of at most ReadChunk bytes into reader.
    ReadResult read(Reader& reader, QString* error = nullptr);
    // Reads straight into the reader's buffer instead of through a buffer of the thread, so a
    // large value is not copied on its way in; the reader then keeps room for a whole chunk
    // while it lives. For a client's one connection, not for a server's many.
    void setReadInPlace(bool inPlace) { m_readInPlace = inPlace; }

    // Queues a frame; nothing goes out before flush(). Small frames are gathered into one block,
    // large ones are kept as they are (shared, not copied).
    void write(const QByteArray& frame);
    qint64 bytesToWrite() const { return m_outBytes; }
    // Hands what the kernel takes now; the rest goes out as room appears (onWritten). A broken
    // connection is reported by onFailed from the event loop.
    void flush();

    // Stops reading, lets what is queued go out, then closes (the object may be destroyed before
    // that; the descriptor then closes at once).
    void shutdownWhenWritten();

    // Size of one read.
    static constexpr int ReadChunk = 256 * 1024;

private:
    void fail(const QString& why);
    void onWritable();

    int m_fd = -1;
    bool m_failed = false;
    QString m_error;
    bool m_closing = false;
    bool m_readInPlace = false;
    QObject* m_guard; // child of the context; goes with this object
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    std::deque<QByteArray> m_out;
    qint64 m_outBytes = 0;
    int m_sentOfFront = 0;    // bytes of m_out.front() already written
    bool m_tailIsOwn = false; // m_out.back() is a gathering block of ours, not a caller's frame
    std::function<void()> m_onReadable;
    std::function<void()> m_onWritten;
    std::function<void(const QString&)> m_onFailed;
};

} // namespace zel::rpc::wire
