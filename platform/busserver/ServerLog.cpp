#include "ServerLog.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QTime>

#include <atomic>
#include <unistd.h>

namespace busserver {

namespace {
int g_verbosity = 0;
// Records the writer's queue did not take since the last one it took.
std::atomic<qint64> g_dropped{0};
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
    const QString time = QTime::currentTime().toString("hh:mm:ss.zzz");
    // Standard error may be a file on a stalled disk or a pipe nobody reads: the process's
    // writer thread writes it, and no record holds up the server's turn.
    zel::valdrimo::daemons::AppendPiece piece;
    piece.fd = STDERR_FILENO;
    const qint64 dropped = g_dropped.load();
    if (dropped > 0)
        piece.bytes =
            QStringLiteral("%1 | %2 log records dropped\n").arg(time).arg(dropped).toUtf8();
    piece.bytes += (time + " | " + text + '\n').toUtf8();
    if (AppendWriter::process().append(std::move(piece)))
        g_dropped -= dropped;
    else
        ++g_dropped;
}

void flushLog(int waitMs) {
    zel::valdrimo::daemons::AppendWriter::process().drain(waitMs);
}

QString printable(const QString& text) {
    zel::valdrimo::daemons::EscapeOptions options;
    options.backslashes = true;
    options.quotes = true;
    return zel::valdrimo::daemons::escapeText(text, options);
}

} // namespace busserver
