/*
 * Forwards texts to the daemon logger; line mode adds a line feed and puts the info in front of
 * the text, otherwise the logger lays them out.
 */
#include "Console.h"

#include "zel/valdrimo/daemons/Log.h"

Console::Console(zel::valdrimo::daemons::Log* log, bool lineMode)
    : m_log(log), m_lineMode(lineMode) {}

void Console::log(const QString& text, int level) {
    // Once any text's level is within the verbosity, the flag stays true for the rest of the run.
    m_wroteText = m_wroteText || level <= m_log->verbosity();
    // Printed topics span several lines on purpose.
    m_log->logLines(m_lineMode ? text + QLatin1Char('\n') : text, level);
}

void Console::logError(const QString& text, int level) {
    m_log->logError(text, level);
}

void Console::logWithInfo(const QString& info, const QString& text, int level) {
    if (m_lineMode)
        log(info + text, level);
    else
        m_log->logLines(text, level, info);
}
