#pragma once

#include <QListWidget>
#include <QString>

// Where every message log entry is appended; never truncated or removed by the program.
inline QString logFilePath() {
    return QStringLiteral("/tmp/mculink.log");
}

// The message log: one list item per entry, newest at the top, at most MaxEntries; every
// entry is also appended in Latin-1 to the log file (characters it cannot hold as "?").
// The file is written only when it is a regular file reached without a symbolic link, and
// opening it never blocks (a FIFO in its place is skipped); an entry that cannot be written
// is only shown.
class LogView : public QListWidget {
    Q_OBJECT
public:
    static constexpr int MaxEntries = 100;

    // filePath: the log file, logFilePath() in the program.
    explicit LogView(QWidget* parent = nullptr, const QString& filePath = logFilePath());

    // The entry for a text: the time "hh:mm:ss.zzz", a line feed, the text, a line feed and
    // 58 hyphens.
    static QString entry(const QString& time, const QString& text);

public slots:
    void log(const QString& text);
    void info(const QString& text);
    void warning(const QString& text);
    void error(const QString& text);

private:
    void append(const QByteArray& bytes) const;

    QString m_filePath;
};
