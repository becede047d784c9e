#pragma once

#include <QString>

// Console log of the server: records "hh:mm:ss.zzz | text" on standard error, written when their
// level is at most the verbosity given with -v, -vv or -vvv. The process's console stream writes
// them (AppendWriter), so that a stalled standard error holds up no turn of the server; records
// its room does not take are dropped and counted in a record "<n> log records dropped".
namespace busserver {

void setVerbosity(int level);
int verbosity();
void log(int level, const QString& text);
// Writes the records not yet written while standard error takes bytes, giving it up once it
// takes none for waitMs: before the process ends.
void flushLog(int waitMs);

// A text from a client (its name, a topic) as it goes into a record: backslashes, quotes and
// control, format and line-separator characters become escapes (\n, \x1b, \u2028, ...), so
// that it can neither break a record nor forge one.
QString printable(const QString& text);

} // namespace busserver
