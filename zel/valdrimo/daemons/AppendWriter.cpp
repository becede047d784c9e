#include "zel/valdrimo/daemons/AppendWriter.h"

#include "zel/valdrimo/daemons/AppendFile.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zel::valdrimo::daemons {

// Everything the writer's thread touches; the thread holds it as long as it runs.
struct AppendWriter::Shared {
    Limits limits;
    Sink sink;
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::deque<AppendPiece> queue;
    qint64 queuedBytes = 0;
    bool writing = false;  // the thread holds a piece that is not in the queue any more
    bool stopping = false; // no more pieces are taken; the thread ends once the queue is empty
    bool finished = false;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                break;
            AppendPiece piece = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= piece.bytes.size() + piece.header.size();
            writing = true;
            lock.unlock();
            sink(piece);
            lock.lock();
            writing = false;
            changed.notify_all();
        }
        finished = true;
        changed.notify_all();
    }
};

AppendWriter::AppendWriter(Limits limits) : AppendWriter(limits, &AppendWriter::appendToFile) {}

AppendWriter::AppendWriter(Limits limits, Sink sink)
    : m_shared(std::make_shared<Shared>()), m_finalWaitMs(limits.finalWaitMs) {
    m_shared->limits = limits;
    m_shared->sink = std::move(sink);
    std::thread([shared = m_shared] { shared->run(); }).detach();
}

AppendWriter::~AppendWriter() {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->changed.notify_all();
    // A thread that does not finish in time is stuck in its file; it keeps the shared block
    // alive and ends, with the process or later, without anyone waiting for it.
    m_shared->changed.wait_for(lock, std::chrono::milliseconds(m_finalWaitMs),
                               [this] { return m_shared->finished; });
}

bool AppendWriter::append(AppendPiece piece) {
    const qint64 size = piece.bytes.size() + piece.header.size();
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->stopping || m_shared->queue.size() >= size_t(m_shared->limits.pieces) ||
        m_shared->queuedBytes + size > m_shared->limits.bytes)
        return false;
    m_shared->queuedBytes += size;
    m_shared->queue.push_back(std::move(piece));
    m_shared->changed.notify_all();
    return true;
}

bool AppendWriter::drain(int waitMs) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
        return m_shared->queue.empty() && !m_shared->writing;
    });
}

AppendWriter& AppendWriter::process() {
    // Made once and never destroyed: see the class comment.
    static AppendWriter* const writer = new AppendWriter(Limits{});
    return *writer;
}

bool AppendWriter::appendToFile(const AppendPiece& piece) {
    if (piece.fd >= 0)
        return writeAll(piece.fd, piece.bytes.constData(), piece.bytes.size());
    if (piece.removeFirst)
        ::unlink(piece.path.constData());
    if (piece.bytes.isEmpty() && piece.header.isEmpty())
        return true;
    const int fd = openAppendFile(piece.path, piece.moveAsideAbove);
    if (fd < 0)
        return false;
    bool ok = true;
    struct stat st;
    if (!piece.header.isEmpty() && ::fstat(fd, &st) == 0 && st.st_size == 0)
        ok = writeAll(fd, piece.header.constData(), piece.header.size());
    ok = ok && writeAll(fd, piece.bytes.constData(), piece.bytes.size());
    ::close(fd);
    return ok;
}

bool AppendWriter::onDisk(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

} // namespace zel::valdrimo::daemons
