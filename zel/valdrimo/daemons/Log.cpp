#include "zel/valdrimo/daemons/Log.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {
// Bytes of records posted from other threads that may wait for the logger's thread; a flood of
// records from request threads is dropped past it instead of filling the memory.
constexpr qint64 kPostedLimit = 1024 * 1024;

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
      m_writer(writer ? writer : &AppendWriter::process()),
      m_console(daemon ? nullptr : &AppendWriter::stream(AppendWriter::Stream::Console)),
      m_verbosity(verbosity), m_daemon(daemon) {
    instance = this;
    installMessageHandler();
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
    // Everything queued goes out while its destination takes bytes; a stalled one holds up the
    // end no longer than its final wait after its last progress.
    AppendWriter::finishAll();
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

    if (m_console) {
        // One record, whole or not at all: its prefix on standard error, its message on
        // standard output (or on standard error too).
        AppendPiece piece;
        piece.leadFd = STDERR_FILENO;
        piece.lead = prefixBytes;
        if (!dot && &stream == &std::cerr) {
            piece.lead += messageBytes;
        } else if (!dot && !messageBytes.isEmpty()) {
            piece.fd = STDOUT_FILENO;
            piece.bytes = messageBytes;
            m_stdoutLineOpen = !messageBytes.endsWith('\n');
        }
        m_console->append(std::move(piece));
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
    QByteArray line = text.toLocal8Bit() + '\n';
    if (m_stdoutLineOpen)
        line.prepend('\n');
    m_stdoutLineOpen = false;
    printBytes(line);
}

void Log::print(const QString& text) {
    QMutexLocker lock(&m_mutex);
    const QByteArray bytes = text.toLatin1(); // as the records' bytes
    if (!bytes.isEmpty())
        m_stdoutLineOpen = !bytes.endsWith('\n');
    printBytes(bytes);
}

void Log::printBytes(const QByteArray& bytes) {
    printConsole(STDOUT_FILENO, bytes);
}

void Log::appendToFile(const QByteArray& prefix, const QByteArray& message) {
    AppendPiece piece;
    piece.path = m_filePath;
    piece.bytes = prefix + message;
    m_writer->append(std::move(piece));
}

void Log::takePostDrops() {
    const qint64 dropped = m_postDropped.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    m_writer->countDropped(dropped);
    if (m_console)
        m_console->countDropped(dropped);
}

namespace {
// Qt's messages (qDebug, qWarning, Qt's own warnings) as records: they leave through the logger's
// streams, never on the calling thread. Without a logger they go to the console stream.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    static thread_local bool inside = false; // a message while one is handled is dropped
    if (inside)
        return;
    inside = true;
    const int level = type == QtDebugMsg || type == QtInfoMsg ? 1 : 0;
    if (Log* log = Log::instance) {
        if (type == QtDebugMsg || type == QtInfoMsg)
            log->log(text, level);
        else
            log->logError(text, level);
    } else {
        printConsole(STDERR_FILENO, printableLogText(text).toLocal8Bit() + '\n');
    }
    if (type == QtFatalMsg) {
        AppendWriter::finishAll();
        std::abort();
    }
    inside = false;
}
} // namespace

void installMessageHandler() {
    qInstallMessageHandler(&qtMessage);
}

} // namespace zel::valdrimo::daemons
