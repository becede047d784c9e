#include "zel/rpc/FrameSocket.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zel::rpc::wire {

namespace {

// Frames up to this size are copied into a gathering block; larger ones go out as they are.
constexpr int GatherFrame = 16 * 1024;
// A gathering block is closed once it holds this much.
constexpr int GatherBlock = 64 * 1024;
// Pieces handed to the kernel in one call.
constexpr int MaxPieces = 64;

// Calls a callback through a copy: the callback may destroy this object, and with it the stored
// callback, whose captures it would still be running on.
template <typename F, typename... Args> void callCopy(const F& f, const Args&... args) {
    if (!f)
        return;
    const F copy = f;
    copy(args...);
}

QString errorText(int code) {
    return QString::fromLocal8Bit(strerror(code));
}

} // namespace

FrameSocket::FrameSocket(int fd, QObject* context) : m_fd(fd), m_guard(new QObject(context)) {
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, context);
    m_writeNotifier->setEnabled(false);
    // The callback may destroy this object: nothing of it is touched after the call.
    QObject::connect(m_readNotifier, &QSocketNotifier::activated, m_guard,
                     [this] { callCopy(m_onReadable); });
    QObject::connect(m_writeNotifier, &QSocketNotifier::activated, m_guard,
                     [this] { onWritable(); });
}

FrameSocket::~FrameSocket() {
    // Ends every connection and pending call made with this object in mind.
    delete m_guard;
    // Deleted later: this may run inside one of their own signals.
    for (QSocketNotifier* n : {m_readNotifier, m_writeNotifier}) {
        n->setEnabled(false);
        n->disconnect();
        n->deleteLater();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

FrameSocket::ReadResult FrameSocket::read(Reader& reader, QString* error) {
    if (m_fd < 0 || m_failed) {
        if (error)
            *error = QStringLiteral("connection closed");
        return ReadResult::Closed;
    }
    // One buffer per thread: the bytes are copied into the reader at once.
    thread_local QByteArray buffer(ReadChunk, Qt::Uninitialized);
    for (;;) {
        char* into = m_readInPlace ? reader.room(ReadChunk) : buffer.data();
        if (!into)
            into = buffer.data(); // a reader in error takes nothing more anyway
        const ssize_t n = ::recv(m_fd, into, size_t(ReadChunk), 0);
        if (into != buffer.data())
            reader.commit(int(qMax<ssize_t>(n, 0)));
        if (n > 0) {
            if (into == buffer.data())
                reader.append(buffer.constData(), n);
            // A short read emptied the kernel's buffer: no need to ask again.
            return n < ReadChunk ? ReadResult::Drained : ReadResult::Data;
        }
        if (n == 0) {
            if (error)
                error->clear();
            return ReadResult::Closed;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult::Drained;
        if (error)
            *error = errorText(errno);
        return ReadResult::Closed;
    }
}

void FrameSocket::write(const QByteArray& frame) {
    if (m_fd < 0 || m_failed || frame.isEmpty())
        return;
    m_outBytes += frame.size();
    if (frame.size() > GatherFrame) {
        m_out.push_back(frame);
        m_tailIsOwn = false;
        return;
    }
    // The front block may be half written: gather only into a block behind it.
    const bool canGather = m_tailIsOwn && !(m_out.size() == 1 && m_sentOfFront > 0) &&
                           m_out.back().size() + frame.size() <= GatherBlock;
    if (canGather) {
        m_out.back().append(frame);
        return;
    }
    QByteArray block;
    block.reserve(qMax(frame.size(), 4096));
    block.append(frame);
    m_out.push_back(std::move(block));
    m_tailIsOwn = true;
}

void FrameSocket::flush() {
    while (m_fd >= 0 && !m_failed && !m_out.empty()) {
        iovec pieces[MaxPieces];
        int count = 0;
        for (auto it = m_out.begin(); it != m_out.end() && count < MaxPieces; ++it, ++count) {
            const int skip = count == 0 ? m_sentOfFront : 0;
            pieces[count].iov_base = const_cast<char*>(it->constData()) + skip;
            pieces[count].iov_len = size_t(it->size() - skip);
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = size_t(count);
        const ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            fail(errorText(errno));
            return;
        }
        m_outBytes -= sent;
        qint64 left = sent;
        while (left > 0) {
            const qint64 rest = m_out.front().size() - m_sentOfFront;
            if (left < rest) {
                m_sentOfFront += int(left);
                break;
            }
            left -= rest;
            m_out.pop_front();
            m_sentOfFront = 0;
        }
        if (m_out.empty())
            m_tailIsOwn = false;
        // A short write means the kernel is full for now.
        if (count < MaxPieces && !m_out.empty())
            break;
    }
    if (m_fd >= 0 && !m_failed)
        m_writeNotifier->setEnabled(!m_out.empty());
}

void FrameSocket::onWritable() {
    flush();
    if (m_failed)
        return;
    if (m_closing && m_out.empty()) {
        m_writeNotifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }
    callCopy(m_onWritten);
}

void FrameSocket::shutdownWhenWritten() {
    if (m_fd < 0)
        return;
    m_closing = true;
    m_readNotifier->setEnabled(false);
    flush();
    if (!m_failed && m_out.empty()) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void FrameSocket::fail(const QString& why) {
    m_failed = true;
    m_error = why;
    m_readNotifier->setEnabled(false);
    m_writeNotifier->setEnabled(false);
    m_out.clear();
    m_outBytes = 0;
    m_sentOfFront = 0;
    m_tailIsOwn = false;
    // Told from the event loop: the caller may be in the middle of a walk over its own data.
    QTimer::singleShot(0, m_guard, [this, why] { callCopy(m_onFailed, why); });
}

} // namespace zel::rpc::wire
