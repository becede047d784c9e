#include "zel/valdrimo/daemons/Log.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iostream>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {
// Console bytes that may wait for a stalled console; a record that would pass it is dropped.
constexpr qsizetype kBacklogLimit = 64 * 1024;
// How often a waiting backlog is offered to the console again.
constexpr int kRetryMs = 50;
// How long the destructor waits for the console to take a backlog.
constexpr int kFinalWaitMs = 200;
// How long the destructor waits for the writer to put the last records into the file.
constexpr int kFileWaitMs = 500;
// Bytes of records posted from other threads that may wait for the logger's thread; a flood of
// records from request threads is dropped past it instead of filling the memory.
constexpr qint64 kPostedLimit = 1024 * 1024;

// "<n> log records dropped" as a record of its own, on a new line.
QByteArray droppedNotice(const QString& time, qint64 dropped, bool newLine) {
    return QStringLiteral("%1%2 | %3 log records dropped")
        .arg(newLine ? QStringLiteral("\n") : QString(), time)
        .arg(dropped)
        .toLatin1();
}

QString timeText() {
    return QDateTime::currentDateTime().toString("hh:mm:ss.zzz");
}

// A line feed followed by more text starts an indented line, so that no line but a record's
// first can begin with a time stamp.
QString indentContinuations(QString text) {
    for (int i = text.indexOf('\n'); i >= 0 && i + 1 < text.size(); i = text.indexOf('\n', i + 1))
        text.insert(i + 1, QLatin1String("  "));
    return text;
}
} // namespace

QString escapeText(const QString& text, const EscapeOptions& options) {
    QString out;
    out.reserve(options.maxChars < 0 ? text.size() : std::min<int>(text.size(), options.maxChars));
    QString piece;
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const ushort u = ch.unicode();
        piece = ch;
        if (u >= 0x20 && u < 0x7f) {
            if (u == '\\' && options.backslashes)
                piece = QStringLiteral("\\\\");
            else if (u == '"' && options.quotes)
                piece = QStringLiteral("\\\"");
        } else if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            piece += text.at(++i);
        } else if (u == '\n') {
            if (!options.keepLineFeeds)
                piece = QStringLiteral("\\n");
        } else if (u == '\r') {
            piece = QStringLiteral("\\r");
        } else if (u == '\t') {
            if (!options.keepTabs)
                piece = QStringLiteral("\\t");
        } else {
            const QChar::Category category = ch.category();
            if (category == QChar::Other_Control || category == QChar::Other_Format ||
                category == QChar::Other_Surrogate || category == QChar::Separator_Line ||
                category == QChar::Separator_Paragraph)
                piece = u < 0x100 ? QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'))
                                  : QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        }
        if (options.maxChars >= 0 && out.size() + piece.size() > options.maxChars)
            return out + QStringLiteral("...");
        out += piece;
    }
    return out;
}

QString printableLogText(const QString& text, bool keepLineFeeds) {
    EscapeOptions options;
    options.keepLineFeeds = keepLineFeeds;
    options.keepTabs = keepLineFeeds;
    return escapeText(text, options);
}

Log* Log::instance = nullptr;

Log::LogEvent::LogEvent(const QString& message, int level, bool lines)
    : QEvent(EventType), message(message), level(level), lines(lines) {}

qint64 Log::LogEvent::cost() const {
    return qint64(sizeof(LogEvent)) + message.size() * qint64(sizeof(QChar));
}

Log::Log(const QString& path, int verbosity, bool daemon, AppendWriter* writer)
    : m_path(path), m_filePath(QFile::encodeName(path)),
      m_writer(writer ? writer : &AppendWriter::process()), m_verbosity(verbosity),
      m_daemon(daemon), m_retry(new QTimer(this)) {
    instance = this;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        m_consoleOnDisk[fd] = !m_daemon && AppendWriter::onDisk(fd);
        if (m_consoleOnDisk[fd] && !m_consoleWriter)
            m_consoleWriter = std::make_unique<AppendWriter>(
                AppendWriter::Limits{kBacklogLimit, 4096, kFinalWaitMs});
    }
    m_retry->setInterval(kRetryMs);
    connect(m_retry, &QTimer::timeout, this, [this] {
        QMutexLocker lock(&m_mutex);
        flushConsole(0);
    });
    // Removed by the writer, in order before the first record: a stalled disk holds up nothing.
    AppendPiece fresh;
    fresh.path = m_filePath;
    fresh.removeFirst = true;
    m_writer->append(std::move(fresh));
    log(QCoreApplication::applicationName() + " started", 1);
}

Log::~Log() {
    // Records other threads posted just before the end still belong in the file.
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, LogEvent::EventType);
    // The record's closing line feed is the logger's own; the name is escaped as any text.
    write(std::cout, QString(),
          printableLogText(QCoreApplication::applicationName()) + " stopped\n", 1, Layout::Lines);
    if (instance == this)
        instance = nullptr;
    QMutexLocker lock(&m_mutex);
    flushConsole(kFinalWaitMs);
    // A file on a stalled disk holds up the end no longer than this.
    m_writer->drain(kFileWaitMs);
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

void Log::logLines(const QString& message, int level, const QString& info) {
    write(std::cout, info, message, level, Layout::Lines);
}

void Log::setVerbosity(int level) {
    m_verbosity.store(level, std::memory_order_relaxed);
    log(QString("new log level is %1").arg(level), 100);
}

void Log::customEvent(QEvent* event) {
    if (event->type() != LogEvent::EventType)
        return;
    auto* e = static_cast<LogEvent*>(event);
    m_postedBytes.fetch_sub(e->cost(), std::memory_order_relaxed);
    write(std::cout, QString(), e->message, e->level, e->lines ? Layout::Lines : Layout::Record);
}

void Log::log(std::ostream& stream, const QString& info, const QString& message, int level) {
    write(stream, info, message, level, Layout::Record);
}

void Log::write(std::ostream& stream, const QString& info, const QString& message, int level,
                Layout layout) {
    if (level > verbosity())
        return;

    if (QThread::currentThread() != thread()) {
        auto event = std::make_unique<LogEvent>(message, level, layout == Layout::Lines);
        const qint64 cost = event->cost();
        if (m_postedBytes.fetch_add(cost, std::memory_order_relaxed) + cost > kPostedLimit) {
            m_postedBytes.fetch_sub(cost, std::memory_order_relaxed);
            m_postDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        QCoreApplication::postEvent(this, event.release(), Qt::NormalEventPriority);
        return;
    }

    QMutexLocker lock(&m_mutex);
    takePostDrops();

    const bool lines = layout == Layout::Lines;
    const bool dot = message == QLatin1String(".");
    const QString text = printableLogText(message, lines);
    QString prefix;
    if (dot) {
        prefix = QStringLiteral(".");
    } else {
        prefix = timeText() + " | " + printableLogText(info, lines);
        if (!m_lastPrefix.isEmpty())
            prefix.prepend('\n');
    }
    m_lastPrefix = prefix;

    const QByteArray prefixBytes = prefix.toLatin1();
    const QByteArray messageBytes = text.toLatin1();

    if (!m_daemon) {
        // Output of the program's own that bypasses the logger stays in order with it; while a
        // backlog waits, the console is known not to take bytes and is left alone.
        if (m_backlog.empty()) {
            std::cout.flush();
            std::cerr.flush();
        }
        flushConsole(0); // makes room first
        const qsizetype size = prefixBytes.size() + (dot ? 0 : messageBytes.size());
        if (m_backlogBytes + size > kBacklogLimit) {
            ++m_dropped;
        } else {
            queueConsole(STDERR_FILENO, prefixBytes);
            if (!dot && &stream == &std::cerr) {
                queueConsole(STDERR_FILENO, messageBytes);
            } else if (!dot && !messageBytes.isEmpty()) {
                queueConsole(STDOUT_FILENO, messageBytes);
                m_stdoutLineOpen = !messageBytes.endsWith('\n');
            }
            flushConsole(0);
        }
    }

    if (lines) {
        // Indented as one text, so a line break in the info continues into the message.
        const int start = prefix.startsWith('\n') ? 1 : 0;
        const QString record = indentContinuations(prefix.mid(start) + text);
        appendToFile(prefix.left(start).toLatin1(), record.toLatin1());
    } else {
        appendToFile(prefixBytes, messageBytes);
    }
}

void Log::printLine(const QString& text) {
    QMutexLocker lock(&m_mutex);
    if (m_backlog.empty())
        std::cout.flush();
    flushConsole(0);
    QByteArray line = text.toLocal8Bit() + '\n';
    if (m_stdoutLineOpen)
        line.prepend('\n');
    m_stdoutLineOpen = false;
    queueConsole(STDOUT_FILENO, line);
    flushConsole(0);
}

void Log::queueConsole(int fd, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    m_backlog.push_back({fd, bytes});
    m_backlogBytes += bytes.size();
}

void Log::flushConsole(int waitMs) {
    for (;;) {
        writeBacklog(waitMs);
        if (!m_backlog.empty() || m_dropped == 0)
            break;
        // The console takes bytes again: it hears what it missed before anything else.
        queueConsole(STDERR_FILENO, droppedNotice(timeText(), m_dropped, true));
        m_dropped = 0;
    }
    if (m_backlog.empty())
        m_retry->stop();
    else if (!m_retry->isActive())
        m_retry->start();
}

void Log::writeBacklog(int waitMs) {
    while (!m_backlog.empty()) {
        Pending& head = m_backlog.front();
        if (m_consoleOnDisk[head.fd]) {
            // Nothing tells whether a file's disk takes bytes: the console's writer writes them
            // in order. While its queue is full they wait here.
            AppendPiece piece;
            piece.fd = head.fd;
            piece.bytes = head.bytes;
            if (!m_consoleWriter->append(std::move(piece)))
                break;
            m_backlogBytes -= head.bytes.size();
            m_backlog.pop_front();
            continue;
        }
        struct pollfd pfd = {head.fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (pfd.revents & (POLLERR | POLLNVAL)) {
            // Nobody will ever read it: what waits for it is gone.
            m_backlogBytes -= head.bytes.size();
            m_backlog.pop_front();
            continue;
        }
        // Pieces no larger than a pipe takes at once when it has room, so the write never waits.
        const ssize_t n = ::write(head.fd, head.bytes.constData(),
                                  size_t(std::min<qsizetype>(head.bytes.size(), PIPE_BUF)));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            m_backlogBytes -= head.bytes.size();
            m_backlog.pop_front();
            continue;
        }
        head.bytes.remove(0, int(n));
        m_backlogBytes -= n;
        if (head.bytes.isEmpty())
            m_backlog.pop_front();
    }
}

void Log::appendToFile(const QByteArray& prefix, const QByteArray& message) {
    AppendPiece piece;
    piece.path = m_filePath;
    if (m_fileDropped > 0) {
        // The notice is a record of its own line, before this one.
        const bool newLine = prefix.startsWith('\n');
        piece.bytes = droppedNotice(timeText(), m_fileDropped, newLine || prefix.startsWith('.'));
        if (!newLine)
            piece.bytes += '\n';
    }
    piece.bytes += prefix;
    piece.bytes += message;
    if (m_writer->append(std::move(piece)))
        m_fileDropped = 0;
    else
        ++m_fileDropped;
}

void Log::takePostDrops() {
    const qint64 dropped = m_postDropped.exchange(0, std::memory_order_relaxed);
    m_fileDropped += dropped;
    if (!m_daemon)
        m_dropped += dropped;
}

} // namespace zel::valdrimo::daemons
