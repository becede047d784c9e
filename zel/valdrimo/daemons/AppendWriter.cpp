#include "zel/valdrimo/daemons/AppendWriter.h"

#include "zel/valdrimo/daemons/AppendFile.h"
#include "zel/valdrimo/daemons/SignalStack.h"

#include <QFile>
#include <QTime>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zel::valdrimo::daemons {

namespace {
using Clock = std::chrono::steady_clock;

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Every writer's block, for the end of the process and for fork. Made once and never destroyed:
// a writer thread left behind may still report progress while statics are destroyed.
struct Registry {
    std::mutex mutex; // guards writers; taken before any writer's lock
    std::vector<std::weak_ptr<AppendWriter::Shared>> writers;
    std::condition_variable progress; // some writer wrote bytes (waited on with a timeout)
    std::vector<std::shared_ptr<AppendWriter::Shared>> forking; // locked across a fork
};
Registry& registry();
} // namespace

// Everything a writer's thread touches; the thread holds it as long as it runs.
struct AppendWriter::Shared : std::enable_shared_from_this<AppendWriter::Shared> {
    Limits limits;
    Sink sink;
    std::mutex mutex; // guards everything below but the atomics
    std::condition_variable changed;
    std::deque<AppendPiece> queue;
    qint64 queuedBytes = 0;
    qint64 dropped = 0;    // records dropped since the last piece queued
    bool writing = false;  // the thread holds a piece that is not in the queue any more
    bool stopping = false; // the writer is destroyed: the thread ends once the queue is empty
    bool running = false;  // a thread of this process serves the queue
    bool parking = false;  // the thread is to end at its next idle moment (before a fork)
    bool gone = false;     // a tool's reader has gone (EPIPE): nothing waits for it any more
    std::thread thread;    // the last thread started; detached when the block goes
    std::atomic<qint64> progressMs{0}; // when the destination last took bytes (or work began)
    std::atomic<qint64> untold{0};     // dropped records written past, for takeUntold()

    void markProgress() {
        progressMs.store(nowMs(), std::memory_order_relaxed);
        registry().progress.notify_all();
    }

    // Starts the thread when none serves the queue (at first, and in a child after a fork).
    void ensureThread() {
        if (running || stopping)
            return;
        if (thread.joinable())
            thread.join(); // it has left its loop: only its return is left
        running = true;
        parking = false;
        thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    ~Shared() {
        // The last owner may be the thread itself, left behind stuck in a file.
        if (thread.joinable())
            thread.detach();
    }

    // Drops what waits: the end gave the stream up.
    void giveUp() {
        dropped += qint64(queue.size());
        queue.clear();
        queuedBytes = 0;
        changed.notify_all();
    }

    void run();
};

namespace {
// The writer whose thread runs here, so that a write that goes on in pieces counts as progress.
thread_local AppendWriter::Shared* t_writer = nullptr;

// Set by a signal (cancelWaits): a tool's output waits for its reader no longer.
std::atomic<bool> g_waitsCancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Whether a stream still waits for its reader rather than dropping what does not fit.
bool waitsForReader(const AppendWriter::Shared& s) {
    return s.limits.waitForReader && !s.gone && !g_waitsCancelled.load(std::memory_order_relaxed);
}

Registry& registry() {
    static Registry* const made = [] {
        auto* r = new Registry;
        ::pthread_atfork(
            [] {
                Registry& g = registry();
                g.mutex.lock();
                for (const auto& weak : g.writers) {
                    if (auto shared = weak.lock()) {
                        shared->mutex.lock();
                        g.forking.push_back(std::move(shared));
                    }
                }
            },
            [] {
                Registry& g = registry();
                for (const auto& shared : g.forking)
                    shared->mutex.unlock();
                g.forking.clear();
                g.mutex.unlock();
            },
            [] {
                // No writer thread came along: the first call on a writer starts one anew. The
                // condition variables still count the parent's waiting threads, which would
                // hold up a notify here for ever: they are made anew.
                Registry& g = registry();
                new (&g.progress) std::condition_variable;
                for (const auto& shared : g.forking) {
                    shared->running = false;
                    shared->writing = false;
                    new (&shared->thread) std::thread; // the parent's, not a thread here
                    new (&shared->changed) std::condition_variable;
                    shared->mutex.unlock();
                }
                g.forking.clear();
                g.mutex.unlock();
            });
        std::atexit([] { AppendWriter::finishAll(); });
        return r;
    }();
    return *made;
}

void enroll(const std::shared_ptr<AppendWriter::Shared>& shared) {
    Registry& g = registry();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.writers.erase(std::remove_if(g.writers.begin(), g.writers.end(),
                                   [](const auto& weak) { return weak.expired(); }),
                    g.writers.end());
    g.writers.push_back(shared);
}

// Writes all bytes, in pieces a pipe takes whole (another process may share it), waiting for a
// descriptor that was left non-blocking; each piece taken counts as progress.
bool writeOut(int fd, const char* data, qint64 size, bool regular) {
    while (size > 0) {
        const qint64 chunk = regular ? size : std::min<qint64>(size, PIPE_BUF);
        const ssize_t n = ::write(fd, data, size_t(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= n;
        if (t_writer)
            t_writer->markProgress();
    }
    return true;
}

// Where a regular file stood before a record, so that a record that fails half-way is cut back
// off it. A descriptor without append mode writes at its offset: the cut-back puts the offset
// back too, or the next write would leave a hole of NUL bytes. A record that began anywhere but
// at the end of the file (a descriptor that shares the file with another writer) is not cut
// back: bytes it wrote over cannot be brought back, and cutting would take another's.
struct CutBack {
    int fd = -1;
    off_t size = -1; // the file's size before the record; -1: nothing to cut back

    static CutBack at(int fd) {
        CutBack mark;
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return mark;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0)
            return mark;
        if (!(flags & O_APPEND) && ::lseek(fd, 0, SEEK_CUR) != st.st_size)
            return mark;
        mark.fd = fd;
        mark.size = st.st_size;
        return mark;
    }
    bool regular() const { return size >= 0; }
    void restore() const {
        if (size < 0)
            return;
        const int saved = errno;
        if (::ftruncate(fd, size) == 0)
            (void)::lseek(fd, size, SEEK_SET); // a no-op in append mode
        errno = saved;
    }
};

// Writes one record to a descriptor; a regular file that fails half-way is cut back to where
// it was (and so is `before`, a part of the same record written to another descriptor of the
// same file), so it never ends in half a record.
bool writeRecord(int fd, const QByteArray& bytes, const CutBack& before = CutBack()) {
    if (bytes.isEmpty())
        return true;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const CutBack mark = regular ? CutBack::at(fd) : CutBack();
    if (writeOut(fd, bytes.constData(), bytes.size(), regular))
        return true;
    struct stat other;
    if (before.regular() && ::fstat(before.fd, &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino)
        before.restore();
    else
        mark.restore();
    return false;
}

AppendWriter::Limits limitsOf(AppendWriter::Stream which) {
    AppendWriter::Limits limits;
    switch (which) {
    case AppendWriter::Stream::LogFile:
        break;
    case AppendWriter::Stream::Console:
        limits.bytes = 64 * 1024;
        break;
    }
    return limits;
}
} // namespace

void AppendWriter::Shared::run() {
    // A fault of this thread (a stack overflow among them) still lets the program's fatal-signal
    // handler leave its devices safe, however late the program installs it.
    const ThreadSignalStack signalStack;
    t_writer = this;
    std::unique_lock<std::mutex> lock(mutex);
    qint64 failed = 0; // records lost to failed writes, told with the next piece written
    for (;;) {
        changed.wait(lock, [this] { return stopping || parking || !queue.empty(); });
        if (parking || queue.empty())
            break;
        AppendPiece piece = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= piece.bytes.size() + piece.header.size() + piece.lead.size();
        writing = true;
        lock.unlock();
        const qint64 untoldBefore = piece.droppedBefore + failed;
        if (untoldBefore > 0 && limits.notice) {
            // Written with the record, whole or not at all: while the destination fails, the
            // count grows, and the one notice that gets through tells the whole outage.
            const bool lead = piece.leadFd >= 0 && !piece.lead.isEmpty();
            QByteArray& next = lead ? piece.lead : piece.bytes;
            next.prepend(droppedNotice(untoldBefore, next));
        }
        errno = 0;
        const bool ok = sink(piece);
        if (!ok && errno == EPIPE && limits.waitForReader) {
            // A tool's reader has gone: what waits for it goes, and so do later records.
            lock.lock();
            gone = true;
            giveUp();
            lock.unlock();
        }
        if (ok && !limits.notice && untoldBefore > 0)
            untold.fetch_add(untoldBefore);
        failed = ok ? 0 : untoldBefore + 1;
        markProgress();
        lock.lock();
        writing = false;
        changed.notify_all();
    }
    running = false;
    changed.notify_all();
}

AppendWriter::AppendWriter(Limits limits) : AppendWriter(limits, &AppendWriter::appendToFile) {}

AppendWriter::AppendWriter(Limits limits, Sink sink) : m_shared(std::make_shared<Shared>()) {
    m_shared->limits = limits;
    m_shared->sink = std::move(sink);
    enroll(m_shared);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->ensureThread();
}

AppendWriter::~AppendWriter() {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->changed.notify_all();
    // A thread that takes no byte for the final wait is stuck; it keeps the shared block alive
    // and ends, with the process or later, without anyone waiting for it.
    qint64 seen = m_shared->progressMs.load();
    for (;;) {
        if (m_shared->changed.wait_for(lock, std::chrono::milliseconds(20),
                                       [this] { return !m_shared->running; }))
            return;
        const qint64 progress = m_shared->progressMs.load();
        if (progress != seen) {
            seen = progress;
            continue;
        }
        if (nowMs() - progress >= m_shared->limits.finalWaitMs) {
            m_shared->giveUp();
            return;
        }
    }
}

bool AppendWriter::append(AppendPiece piece) {
    const qint64 size = piece.bytes.size() + piece.header.size() + piece.lead.size();
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    Shared& s = *m_shared;
    s.ensureThread();
    const auto full = [&] {
        if (s.queue.empty())
            return false;
        if (s.queue.size() >= size_t(s.limits.pieces))
            return true;
        // A record larger than the room takes the whole room: it is queued unless another such
        // record waits, and nothing more is until the writer has written it.
        if (size > s.limits.bytes)
            return s.queuedBytes > s.limits.bytes;
        return s.queuedBytes + size > s.limits.bytes;
    };
    // A tool waits for its reader, as shell tools do, until the reader goes or a signal comes.
    while (!s.stopping && full() && waitsForReader(s))
        s.changed.wait_for(lock, std::chrono::milliseconds(50));
    if (s.stopping || s.gone || (full() && !waitsForReader(s))) {
        ++s.dropped;
        return false;
    }
    if (s.queue.empty() && !s.writing)
        s.progressMs.store(nowMs()); // the wait for this stream begins now
    piece.droppedBefore = s.dropped;
    s.dropped = 0;
    s.queuedBytes += size;
    s.queue.push_back(std::move(piece));
    s.changed.notify_all();
    return true;
}

void AppendWriter::countDropped(qint64 records) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->dropped += records;
}

bool AppendWriter::drain(int waitMs) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->ensureThread();
    return m_shared->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
        return m_shared->queue.empty() && !m_shared->writing;
    });
}

qint64 AppendWriter::takeUntold() {
    return m_shared->untold.exchange(0);
}

std::vector<std::shared_ptr<AppendWriter::Shared>> AppendWriter::liveWriters() {
    Registry& g = registry();
    std::lock_guard<std::mutex> lock(g.mutex);
    std::vector<std::shared_ptr<Shared>> writers;
    for (const auto& weak : g.writers) {
        if (auto shared = weak.lock())
            writers.push_back(std::move(shared));
    }
    return writers;
}

bool AppendWriter::finishAll(int quietMs) {
    Registry& g = registry();
    const std::vector<std::shared_ptr<Shared>> writers = liveWriters();
    std::unique_lock<std::mutex> lock(g.mutex);
    bool allOut = true;
    for (;;) {
        bool pending = false;
        const qint64 now = nowMs();
        for (const auto& s : writers) {
            std::lock_guard<std::mutex> writerLock(s->mutex);
            if (s->queue.empty() && !s->writing)
                continue;
            s->ensureThread();
            const int quiet = quietMs >= 0 ? quietMs : s->limits.finalWaitMs;
            // A tool's output waits for its reader as long as it lives, until a signal.
            if (now - s->progressMs.load() < quiet || waitsForReader(*s)) {
                pending = true;
            } else {
                s->giveUp();
                allOut = false;
            }
        }
        if (!pending)
            return allOut;
        g.progress.wait_for(lock, std::chrono::milliseconds(10));
    }
}

void AppendWriter::beforeFork(int waitMs) {
    for (const auto& s : liveWriters()) {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->parking = true;
        s->changed.notify_all();
        // One that is still writing after the wait sits in the kernel, where it holds no lock
        // of this process.
        if (s->changed.wait_for(lock, std::chrono::milliseconds(waitMs),
                                [&] { return !s->running; }) &&
            s->thread.joinable()) {
            lock.unlock();
            s->thread.join();
        }
    }
}

void AppendWriter::cancelWaits() {
    g_waitsCancelled.store(true, std::memory_order_relaxed);
}

AppendWriter& AppendWriter::toolConsole() {
    AppendWriter& console = stream(Stream::Console);
    std::lock_guard<std::mutex> lock(console.m_shared->mutex);
    console.m_shared->limits.waitForReader = true;
    return console;
}

AppendWriter& AppendWriter::process() {
    return stream(Stream::LogFile);
}

AppendWriter& AppendWriter::stream(Stream which) {
    // Made once, on first use (a program starts the threads of its own streams only), and never
    // destroyed: see the class comment. Every record looks its stream up here, so a stream that
    // exists is found without a lock.
    static std::atomic<AppendWriter*> streams[int(Stream::Console) + 1] = {};
    static std::mutex made;
    std::atomic<AppendWriter*>& slot = streams[int(which)];
    if (AppendWriter* writer = slot.load(std::memory_order_acquire))
        return *writer;
    std::lock_guard<std::mutex> lock(made);
    AppendWriter* writer = slot.load(std::memory_order_relaxed);
    if (!writer) {
        writer = new AppendWriter(limitsOf(which));
        slot.store(writer, std::memory_order_release);
    }
    return *writer;
}

bool AppendWriter::appendToFile(const AppendPiece& piece) {
    if (piece.fd >= 0 || piece.leadFd >= 0) {
        // Both parts go as one record: when the message fails on the file its prefix went to
        // (`> file 2>&1`), the prefix is cut back with it.
        const CutBack beforeLead = piece.lead.isEmpty() ? CutBack() : CutBack::at(piece.leadFd);
        return writeRecord(piece.leadFd, piece.lead) &&
               writeRecord(piece.fd, piece.bytes, beforeLead);
    }
    if (piece.removeFirst)
        ::unlink(piece.path.constData());
    if (piece.bytes.isEmpty() && piece.header.isEmpty())
        return true;
    const int fd = openAppendFile(piece.path, piece.moveAsideAbove);
    if (fd < 0)
        return false;
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    bool ok = true;
    if (!piece.header.isEmpty() && known && st.st_size == 0)
        ok = writeOut(fd, piece.header.constData(), piece.header.size(), true);
    ok = ok && writeOut(fd, piece.bytes.constData(), piece.bytes.size(), true);
    if (!ok && known)
        (void)!::ftruncate(fd, st.st_size); // no half record stays behind
    ::close(fd);
    return ok;
}

QByteArray AppendWriter::droppedNotice(qint64 records, const QByteArray& next) {
    const QByteArray text = QTime::currentTime().toString("hh:mm:ss.zzz").toLatin1() + " | " +
                            QByteArray::number(records) + " log records dropped";
    if (next.startsWith('\n'))
        return '\n' + text;
    if (next.startsWith('.'))
        return '\n' + text + '\n';
    return text + '\n';
}

bool printConsole(int fd, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return true;
    AppendPiece piece;
    piece.fd = fd;
    piece.bytes = bytes;
    return AppendWriter::stream(AppendWriter::Stream::Console).append(std::move(piece));
}

bool printAsked(int fd, const QByteArray& bytes) {
    AppendWriter::toolConsole();
    return printConsole(fd, bytes);
}

qint64 appendData(AppendWriter& stream, AppendPiece piece) {
    stream.append(std::move(piece));
    return stream.takeUntold();
}

QString droppedDataText(const QByteArray& path, qint64 records) {
    return QStringLiteral("%1: %2 log records dropped").arg(QFile::decodeName(path)).arg(records);
}

} // namespace zel::valdrimo::daemons
