#include "ServerLog.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QTime>

#include <unistd.h>

namespace busserver {

namespace {
int g_verbosity = 0;
} // namespace

void setVerbosity(int level) {
    g_verbosity = level;
}
int verbosity() {
    return g_verbosity;
}

void log(int level, const QString& text) {
    using zel::valdrimo::daemons::AppendWriter;
    if (level > g_verbosity)
        return;
    // Standard error may be a file on a stalled disk or a pipe nobody reads: the console stream
    // writes it, and no record holds up the server's turn.
    zel::valdrimo::daemons::AppendPiece piece;
    piece.fd = STDERR_FILENO;
    piece.bytes = (QTime::currentTime().toString("hh:mm:ss.zzz") + " | " + text + '\n').toUtf8();
    AppendWriter::stream(AppendWriter::Stream::Console).append(std::move(piece));
}

void flushLog(int waitMs) {
    zel::valdrimo::daemons::AppendWriter::finishAll(waitMs);
}

QString printable(const QString& text) {
    zel::valdrimo::daemons::EscapeOptions options;
    options.backslashes = true;
    options.quotes = true;
    return zel::valdrimo::daemons::escapeText(text, options);
}

} // namespace busserver
