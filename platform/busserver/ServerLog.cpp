#include "ServerLog.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QTime>

#include <cstdio>

namespace busserver {

namespace {
int g_verbosity = 0;
}

void setVerbosity(int level) {
    g_verbosity = level;
}
int verbosity() {
    return g_verbosity;
}

void log(int level, const QString& text) {
    if (level > g_verbosity)
        return;
    const QByteArray line =
        (QTime::currentTime().toString("hh:mm:ss.zzz") + " | " + text + '\n').toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString printable(const QString& text) {
    zel::valdrimo::daemons::EscapeOptions options;
    options.backslashes = true;
    options.quotes = true;
    return zel::valdrimo::daemons::escapeText(text, options);
}

} // namespace busserver
