#pragma once

#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QByteArray>

#include <atomic>
#include <iosfwd>
#include <memory>

namespace zel::valdrimo::daemons {

class AppendWriter;

// Process-wide logger. A record is written when its level is at most the verbosity; it goes to
// the console (unless running as a daemon) and is appended to the log file. Calls from other
// threads are posted to the logger's thread, which alone formats records; their bytes leave
// through the process's output streams (AppendWriter): the file's writer thread and the
// console's, one each, so that neither the logger's thread nor a caller ever waits for a reader
// or a disk. Qt's messages (qDebug, qWarning, Qt's own) become records too: the logger installs
// the message handler (installMessageHandler).
//
// No text can forge a record or reach a terminal as a control sequence: every control, format
// and line-separator character of a record's text and info is written as an escape (\n, \x1b,
// \u2028, ...; see printableLogText), so each record is one line of its own. A text of several
// lines on purpose (a dump, a printed topic) goes through logLines(), which keeps its line feeds;
// in the file each of its lines after the first is indented, so none passes for a record.
//
// The file is opened anew for each record and only while it is a regular file: a link planted
// at its path is not followed, and a FIFO there is never opened for writing. The console gets
// each record as one piece (its prefix on standard error, its message on standard output) in a
// room of 64 KiB. A record that finds its stream's room full is dropped (a tool's console waits
// for its reader instead: AppendWriter::toolConsole), as is one whose write fails (a full disk, a
// read-only one), and the stream gets "<n> log records dropped" with the next record it takes.
// Records posted from other threads and not yet handled are bounded in bytes too; past the bound
// they are dropped and counted for both. The destructor writes what is queued while the
// destinations take bytes and gives up one that takes none for 500 ms (AppendWriter::finishAll).
class Log : public QObject {
    Q_OBJECT
public:
    // Carries one record from another thread to the logger's thread.
    class LogEvent : public QEvent {
    public:
        static constexpr QEvent::Type EventType = QEvent::User; // 1000

        LogEvent(const QString& message, int level, bool lines = false);

        // What the event counts against the bound of posted records, in bytes.
        qint64 cost() const;

        QString message;
        int level;
        bool lines; // from logLines(): its line feeds are kept
    };

    // Removes any file at path, then writes "<application name> started" at level 1. The file is
    // written through writer, which must outlive the logger (null: AppendWriter::process()).
    Log(const QString& path, int verbosity, bool daemon, AppendWriter* writer = nullptr);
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
    // Message to standard output with its line feeds and tabs kept as they are (other control
    // characters escaped); in the file, lines after the first are indented by two blanks. From
    // another thread the info is dropped, as with logWithInfo.
    void logLines(const QString& message, int level, const QString& info = QString());
    // Sets the verbosity, then writes "new log level is <n>" at level 100.
    void setVerbosity(int level);

public:
    // A line of the program's own on standard output, not a record (also with the daemon flag,
    // and not in the file): in order behind the records' console output, on a line of its own
    // (records end no line, so one left open on standard output is ended first). Call it on the
    // logger's thread.
    void printLine(const QString& text);
    // Text of the program's own on standard output as it is, in order behind the records.
    void print(const QString& text);

protected:
    void customEvent(QEvent* event) override;
    // The one writer behind every slot; stream is the console stream for the message.
    void log(std::ostream& stream, const QString& info, const QString& message, int level);

private:
    enum class Layout { Record, Lines };
    void write(std::ostream& stream, const QString& info, const QString& message, int level,
               Layout layout);

    const QString m_path;
    const QByteArray m_filePath; // m_path encoded for the file system
    AppendWriter* const m_writer;
    AppendWriter* const m_console; // null for a daemon
    std::atomic<int> m_verbosity;
    const bool m_daemon;
    QString m_lastPrefix;
    QMutex m_mutex;

    void printBytes(const QByteArray& bytes);
    // Hands the record's bytes to the file's writer, which counts and tells a dropped one.
    void appendToFile(const QByteArray& prefix, const QByteArray& message);
    // Counts records other threads could not post as dropped, for the console and the file.
    void takePostDrops();

    // Bytes of the events other threads posted that the logger's thread has not handled yet, and
    // records not posted because they would have passed the bound.
    std::atomic<qint64> m_postedBytes{0};
    std::atomic<qint64> m_postDropped{0};
    bool m_stdoutLineOpen = false; // a record's message ended standard output's last line
};

// Sends Qt's messages (qDebug, qWarning, Qt's own warnings) to the process logger, or without
// one to the console's stream, never writing on the calling thread. Done by the logger; a tool
// without a logger calls it first thing in main.
void installMessageHandler();

// What escapeText() escapes besides control characters, and how far it may write.
struct EscapeOptions {
    bool keepLineFeeds = false; // line feeds stay as they are
    bool keepTabs = false;      // tabs stay as they are (the indentation of a document)
    bool backslashes = false;   // a backslash becomes \\, so an escape can be told from the text
    bool quotes = false;        // a double quote becomes \", for a text written between quotes
    int maxChars = -1;          // escaped characters at most, then "..."; -1: no limit
};

// Line feeds, carriage returns and tabs become \n, \r and \t and every other control, format or
// line-separator character (or lone surrogate) becomes \xHH or \uHHHH, so no outside text can
// forge a log line or reach a terminal as a control sequence. With maxChars, the text is cut
// before the first escape that would pass it and "..." marks the cut.
QString escapeText(const QString& text, const EscapeOptions& options);

// The text as it goes into a record: escapeText() with backslashes and quotes left as they are.
// With keepLineFeeds (a text of several lines on purpose, as logLines() writes it), line feeds and
// tabs stay as they are: neither can begin a record or drive a terminal.
QString printableLogText(const QString& text, bool keepLineFeeds = false);

// Writes through the process logger, for code that holds no logger of its own; nothing is
// written while there is none.
inline void logToInstance(const QString& text, int level) {
    if (Log* log = Log::instance) {
        log->log(text, level);
    }
}

// As logToInstance, for a text of several lines on purpose (Log::logLines).
inline void logLinesToInstance(const QString& text, int level) {
    if (Log* log = Log::instance) {
        log->logLines(text, level);
    }
}

// The process logger's verbosity; 0 while there is none.
inline int instanceVerbosity() {
    const Log* log = Log::instance;
    return log ? log->verbosity() : 0;
}

} // namespace zel::valdrimo::daemons
