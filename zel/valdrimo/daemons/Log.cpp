#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

#include <iostream>

namespace zel::valdrimo::daemons {

Log* Log::instance = nullptr;

Log::LogEvent::LogEvent(const QString& message, int level)
    : QEvent(EventType), message(message), level(level) {}

Log::Log(const QString& path, int verbosity, bool daemon)
    : m_path(path), m_verbosity(verbosity), m_daemon(daemon) {
    instance = this;
    QFile::remove(m_path);
    log(QCoreApplication::applicationName() + " started", 1);
}

Log::~Log() {
    // Records other threads posted just before the end still belong in the file.
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, LogEvent::EventType);
    log(QCoreApplication::applicationName() + " stopped\n", 1);
    if (instance == this)
        instance = nullptr;
}

void Log::log(const QString& message, int level) {
    log(std::cout, QString(), message, level);
}

void Log::logError(const QString& message, int level) {
    log(std::cerr, QString(), message, level);
}

void Log::logWithInfo(QString info, QString message, int level) {
    log(std::cout, info, message, level);
}

void Log::log(const QStringList& message, int level) {
    log(QString("( %1 )").arg(message.join(" , ")), level);
}

void Log::setVerbosity(int level) {
    m_verbosity.store(level, std::memory_order_relaxed);
    log(QString("new log level is %1").arg(level), 100);
}

void Log::customEvent(QEvent* event) {
    if (event->type() != LogEvent::EventType)
        return;
    auto* e = static_cast<LogEvent*>(event);
    log(e->message, e->level);
}

void Log::log(std::ostream& stream, const QString& info, const QString& message, int level) {
    if (level > verbosity())
        return;

    if (QThread::currentThread() != thread()) {
        QCoreApplication::postEvent(this, new LogEvent(message, level), Qt::NormalEventPriority);
        return;
    }

    QMutexLocker lock(&m_mutex);

    const bool dot = message == QLatin1String(".");
    QString prefix;
    if (dot) {
        prefix = QStringLiteral(".");
    } else {
        prefix = QDateTime::currentDateTime().toString("hh:mm:ss.zzz") + " | " + info;
        if (!m_lastPrefix.isEmpty())
            prefix.prepend('\n');
    }
    m_lastPrefix = prefix;

    const QByteArray prefixBytes = prefix.toLatin1();
    const QByteArray messageBytes = message.toLatin1();

    if (!m_daemon) {
        std::cerr.write(prefixBytes.constData(), prefixBytes.size());
        std::cerr.flush();
        if (!dot) {
            stream.write(messageBytes.constData(), messageBytes.size());
            stream.flush();
        }
    }

    QFile file(m_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(prefixBytes);
        file.write(messageBytes);
        file.close();
    }
}

} // namespace zel::valdrimo::daemons
