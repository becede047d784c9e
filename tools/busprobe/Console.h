// Passes busprobe's printed texts on to the logger. On a terminal the logger's own layout
// applies (a time stamp on the error stream in front of every text). When standard output is a
// file or a pipe, every text gets its own line break and a JSON topic's name is put in front of
// its body, so that the output can be read line by line. Printed texts keep their line breaks
// (the logger's logLines); their other control characters are escaped.
#pragma once

#include <QObject>
#include <QString>

namespace zel::valdrimo::daemons {
class Log;
}

class Console : public QObject {
    Q_OBJECT

public:
    Console(zel::valdrimo::daemons::Log* log, bool lineMode);

    bool lineMode() const { return m_lineMode; }
    // Whether a text passed on has reached standard output (its level within the verbosity).
    bool wroteText() const { return m_wroteText; }

public slots:
    void log(const QString& text, int level);
    void logError(const QString& text, int level);
    void logWithInfo(const QString& info, const QString& text, int level);

private:
    zel::valdrimo::daemons::Log* m_log;
    bool m_lineMode;
    bool m_wroteText = false;
};
