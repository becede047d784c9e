#include "LogView.h"

#include "zel/valdrimo/daemons/AppendFile.h"
#include "zel/valdrimo/daemons/RegularFile.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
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
    // stall the window (the open does not wait, and anything but a regular file is refused).
    const auto file =
        zel::valdrimo::daemons::openRegularFile(QFile::encodeName(m_filePath).constData(),
                                                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    if (file.fd < 0) {
        return;
    }
    zel::valdrimo::daemons::writeAll(file.fd, bytes.constData(), bytes.size());
    ::close(file.fd);
}
