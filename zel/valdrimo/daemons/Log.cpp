#include "zel/valdrimo/daemons/Log.h"

#include "zel/valdrimo/daemons/AppendFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {
// Bytes of records waiting for the writer; a record that would pass it is dropped.
constexpr qsizetype kQueueLimit = 1024 * 1024;
// How long the writer waits for a console to take bytes before it counts it as stalled; while
// stalled, the console gets only what it takes at once.
constexpr int kConsoleWaitMs = 200;

// Writes to a console descriptor in pieces a pipe takes without blocking, each after waiting at
// most waitMs for room. False when the console did not take everything.
bool writeConsole(int fd, const QByteArray& bytes, int waitMs) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLNVAL)))
            return false;
        const ssize_t n = ::write(fd, p, size_t(std::min<qsizetype>(left, PIPE_BUF)));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

QByteArray droppedNotice(qint64 count) {
    return QStringLiteral("\n%1 | %2 log records dropped")
        .arg(QDateTime::currentDateTime().toString("hh:mm:ss.zzz"))
        .arg(count)
        .toLatin1();
}
} // namespace

// Owns the writer thread. push() is called on the logger's thread only; the writer thread
// touches nothing of the Log.
class Log::Writer {
public:
    struct Record {
        QByteArray prefix;
        QByteArray message;
        int messageFd = 0; // console descriptor of the message; 0: not on the console
        bool console = false;
        qint64 droppedBefore = 0;
    };

    explicit Writer(const QString& path) : m_path(QFile::encodeName(path)) {
        m_thread = std::thread([this] { run(); });
    }

    ~Writer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finish = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void push(Record record) {
        const qsizetype size = record.prefix.size() + record.message.size();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queuedBytes + size > kQueueLimit) {
                ++m_dropped;
                return;
            }
            record.droppedBefore = m_dropped;
            m_dropped = 0;
            m_queuedBytes += size;
            m_queue.push_back(std::move(record));
        }
        m_wake.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_finish || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            std::deque<Record> batch;
            batch.swap(m_queue);
            m_queuedBytes = 0;
            lock.unlock();
            write(batch);
            lock.lock();
        }
    }

    void write(const std::deque<Record>& batch) {
        const int fd = openAppendFile(m_path);
        for (const Record& r : batch) {
            if (r.console)
                toConsole(r);
            if (fd >= 0) {
                if (r.droppedBefore > 0) {
                    const QByteArray notice = droppedNotice(r.droppedBefore);
                    writeAll(fd, notice.constData(), notice.size());
                }
                writeAll(fd, r.prefix.constData(), r.prefix.size());
                writeAll(fd, r.message.constData(), r.message.size());
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    void toConsole(const Record& r) {
        m_consoleDropped += r.droppedBefore;
        if (m_consoleDropped > 0) {
            if (!writeConsole(STDERR_FILENO, droppedNotice(m_consoleDropped), waitMs())) {
                stalled();
                return;
            }
            m_consoleDropped = 0;
        }
        if (!writeConsole(STDERR_FILENO, r.prefix, waitMs()) ||
            (r.messageFd && !writeConsole(r.messageFd, r.message, waitMs()))) {
            stalled();
            return;
        }
        m_consoleStalled = false;
    }

    int waitMs() const { return m_consoleStalled ? 0 : kConsoleWaitMs; }

    void stalled() {
        m_consoleStalled = true;
        ++m_consoleDropped;
    }

    const QByteArray m_path;
    std::mutex m_mutex; // guards the queue, its size, m_dropped and m_finish
    std::condition_variable m_wake;
    std::deque<Record> m_queue;
    qsizetype m_queuedBytes = 0;
    qint64 m_dropped = 0; // records dropped since the last one queued
    bool m_finish = false;
    // The writer thread's own.
    qint64 m_consoleDropped = 0;
    bool m_consoleStalled = false;
    std::thread m_thread;
};

Log* Log::instance = nullptr;

Log::LogEvent::LogEvent(const QString& message, int level)
    : QEvent(EventType), message(message), level(level) {}

Log::Log(const QString& path, int verbosity, bool daemon)
    : m_path(path), m_verbosity(verbosity), m_daemon(daemon), m_writer(new Writer(path)) {
    instance = this;
    QFile::remove(m_path);
    log(QCoreApplication::applicationName() + " started", 1);
}

Log::~Log() {
    // Records other threads posted just before the end still belong in the file.
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, LogEvent::EventType);
    log(QCoreApplication::applicationName() + " stopped\n", 1);
    if (instance == this)
        instance = nullptr;
    m_writer.reset();
}

void Log::log(const QString& message, int level) {
    log(std::cout, QString(), message, level);
}

void Log::logError(const QString& message, int level) {
    log(std::cerr, QString(), message, level);
}

void Log::logWithInfo(QString info, QString message, int level) {
    log(std::cout, info, message, level);
}

void Log::log(const QStringList& message, int level) {
    log(QString("( %1 )").arg(message.join(" , ")), level);
}

void Log::setVerbosity(int level) {
    m_verbosity.store(level, std::memory_order_relaxed);
    log(QString("new log level is %1").arg(level), 100);
}

void Log::customEvent(QEvent* event) {
    if (event->type() != LogEvent::EventType)
        return;
    auto* e = static_cast<LogEvent*>(event);
    log(e->message, e->level);
}

void Log::log(std::ostream& stream, const QString& info, const QString& message, int level) {
    if (level > verbosity())
        return;

    if (QThread::currentThread() != thread()) {
        QCoreApplication::postEvent(this, new LogEvent(message, level), Qt::NormalEventPriority);
        return;
    }

    QMutexLocker lock(&m_mutex);

    const bool dot = message == QLatin1String(".");
    QString prefix;
    if (dot) {
        prefix = QStringLiteral(".");
    } else {
        prefix = QDateTime::currentDateTime().toString("hh:mm:ss.zzz") + " | " + info;
        if (!m_lastPrefix.isEmpty())
            prefix.prepend('\n');
    }
    m_lastPrefix = prefix;

    Writer::Record record;
    record.prefix = prefix.toLatin1();
    record.message = message.toLatin1();
    record.console = !m_daemon;
    if (!dot)
        record.messageFd = &stream == &std::cerr ? STDERR_FILENO : STDOUT_FILENO;
    m_writer->push(std::move(record));
}

} // namespace zel::valdrimo::daemons
