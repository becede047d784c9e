/*
 * Writes event lines stamped with nowUsec() to a file, to stdout and/or to a callback, each Log
 * guarding its targets with its own mutex, while say() puts every stdout line of the process
 * through one shared lock.
 */
#include "sim/device/Log.h"

#include "sim/device/Device.h"

#include <QFile>

#include <iostream>

namespace sim {

void say(const QString& line) {
    // One lock for the whole process, shared by every log sent to stdout and by the program's
    // ready line and answers, so their lines never interleave.
    static std::mutex outputMutex;
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line.toStdString() << std::endl;
}

Log::~Log() {
    close();
}

bool Log::open(const QString& target, QString* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (target == QLatin1String("-")) {
        m_stdout = true;
        return true;
    }
    // "w" truncates and "e" sets close-on-exec; a failed open keeps any file already open, and "-"
    // turns stdout on without closing it, so both may be written.
    FILE* file = std::fopen(QFile::encodeName(target).constData(), "we");
    if (!file) {
        *error = QStringLiteral("cannot write %1").arg(target);
        return false;
    }
    if (m_file) {
        std::fclose(m_file);
    }
    m_file = file;
    return true;
}

void Log::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_stdout = false;
}

void Log::setCallback(std::function<void(const QString&)> cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cb = std::move(cb);
}

void Log::write(const QString& text) {
    // The stamp is taken before the lock, so it keeps the time of the event even if the line then
    // waits behind another thread's.
    const QString line = QStringLiteral("%1 %2").arg(nowUsec()).arg(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file) {
        std::fprintf(m_file, "%s\n", line.toUtf8().constData());
        std::fflush(m_file);
    }
    if (m_stdout) {
        say(line);
    }
    if (m_cb) {
        // The callback runs with m_mutex held, so it must not write to this same log.
        m_cb(line);
    }
}

} // namespace sim
