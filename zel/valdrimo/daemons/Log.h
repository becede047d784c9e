#pragma once

#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <iosfwd>
#include <memory>

namespace zel::valdrimo::daemons {

// Process-wide logger. A record is written when its level is at most the verbosity; it goes to
// the console (unless running as a daemon) and is appended to the log file. Calls from other
// threads are posted to the logger's thread, so only one thread ever formats records.
//
// Logging never makes its caller wait for a reader: the logger's thread formats a record and
// queues it; a writer thread of its own puts it on the console and in the file. The file is
// written only while it is a regular file (never through a link, never into a FIFO). A console
// that takes no bytes for a while (a pipe nobody reads) is skipped until it takes them again, and
// a queue that is full drops whole records; the next record written is preceded by one saying
// "<n> log records dropped". The destructor writes what is still queued and stops the writer.
class Log : public QObject {
    Q_OBJECT
public:
    // Carries one record from another thread to the logger's thread.
    class LogEvent : public QEvent {
    public:
        static constexpr QEvent::Type EventType = QEvent::User; // 1000

        LogEvent(const QString& message, int level);

        QString message;
        int level;
    };

    // Removes any file at path, then writes "<application name> started" at level 1.
    Log(const QString& path, int verbosity, bool daemon);
    // Writes "<application name> stopped\n" at level 1.
    ~Log() override;

    // The logger of the process, or null when there is none.
    static Log* instance;

    // Highest level that is written; safe to read from any thread.
    int verbosity() const { return m_verbosity.load(std::memory_order_relaxed); }
    bool isDaemon() const { return m_daemon; }
    const QString& path() const { return m_path; }

signals:
    void logChanged(const QString& message, int level);

public slots:
    // Message to standard output.
    void log(const QString& message, int level);
    // Message to standard error.
    void logError(const QString& message, int level);
    // Message to standard output, info placed in the prefix after the time.
    void logWithInfo(QString info, QString message, int level);
    // The list written as "( a , b , ... )".
    void log(const QStringList& message, int level);
    // Sets the verbosity, then writes "new log level is <n>" at level 100.
    void setVerbosity(int level);

protected:
    void customEvent(QEvent* event) override;
    // The one writer behind every slot; stream is the console stream for the message.
    void log(std::ostream& stream, const QString& info, const QString& message, int level);

private:
    const QString m_path;
    std::atomic<int> m_verbosity;
    const bool m_daemon;
    QString m_lastPrefix;
    QMutex m_mutex;

    class Writer;
    std::unique_ptr<Writer> m_writer;
};

// Writes through the process logger, for code that holds no logger of its own; nothing is
// written while there is none.
inline void logToInstance(const QString& text, int level) {
    if (Log* log = Log::instance) {
        log->log(text, level);
    }
}

// The process logger's verbosity; 0 while there is none.
inline int instanceVerbosity() {
    const Log* log = Log::instance;
    return log ? log->verbosity() : 0;
}

} // namespace zel::valdrimo::daemons
