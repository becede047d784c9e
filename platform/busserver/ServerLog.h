#pragma once

#include <QString>

// Console log of the server: records "hh:mm:ss.zzz | text" on standard error, written when their
// level is at most the verbosity given with -v, -vv or -vvv.
namespace busserver {

void setVerbosity(int level);
int verbosity();
void log(int level, const QString& text);

} // namespace busserver
