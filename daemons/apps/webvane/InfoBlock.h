#pragma once
// The last information block (a JSON text the robot publishes), kept as it came for the request
// threads: stored on the main thread, copied out on any thread.

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>

class InfoBlock {
public:
    void store(const char* data, unsigned int size) {
        const QByteArray copy(data, int(size));
        QMutexLocker lock(&m_mutex);
        m_block = copy;
    }
    QByteArray get() const {
        QMutexLocker lock(&m_mutex);
        return m_block;
    }

private:
    mutable QMutex m_mutex;
    QByteArray m_block;
};
