#include "LogView.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

LogView::LogView(QWidget* parent, const QString& filePath)
    : QListWidget(parent), m_filePath(filePath) {}

QString LogView::entry(const QString& time, const QString& text) {
    return time + QLatin1Char('\n') + text + QLatin1Char('\n') + QString(58, QLatin1Char('-'));
}

void LogView::log(const QString& text) {
    const QString e =
        entry(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")), text);
    insertItem(0, e);
    while (count() > MaxEntries) {
        delete takeItem(MaxEntries);
    }
    append(e.toLatin1());
}

void LogView::info(const QString& text) {
    log(QStringLiteral("INFO: ") + text);
}

void LogView::warning(const QString& text) {
    log(QStringLiteral("WARNING: ") + text);
}

void LogView::error(const QString& text) {
    log(QStringLiteral("ERROR: ") + text);
}

void LogView::append(const QByteArray& bytes) const {
    // /tmp is everyone's: a link planted there must not redirect the log, and a FIFO must not
    // stall the window (a non-blocking open fails or returns at once, and is then refused).
    const QByteArray path = QFile::encodeName(m_filePath);
    const int fd =
        ::open(path.constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            p += n;
            left -= n;
        }
    }
    ::close(fd);
}
