#pragma once
// Helpers of the gyroscope tests: the reader's side of the shared-memory block, as the tests
// create it, and a wait that keeps the Qt event loop of the test turning.

#include "zel/cruizcore/GyroscopeShm.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSharedMemory>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace gyrotest {

// Runs the test's events until done() holds; false after ms milliseconds.
inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Points the key files of Qt's shared memory at folder (the /tmp a daemon under test sees, or a
// folder of this test) while it lives, so parallel tests never share a block.
class KeyFolder {
public:
    explicit KeyFolder(const std::string& folder) {
        if (const char* old = std::getenv("TMPDIR")) {
            _old = old;
            _had = true;
        }
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~KeyFolder() {
        if (_had) {
            ::setenv("TMPDIR", _old.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::string _old;
    bool _had = false;
};

class ShmBlock {
public:
    struct Values {
        float angle;
        float rate;
        std::uint32_t counter;
    };

    // Creates the block with every byte set to fill.
    ShmBlock(int size, unsigned char fill)
        : _memory(QString::fromLatin1(zel::valdrimo::shm::Gyroscope::key)) {
        if (!_memory.create(size) && _memory.error() == QSharedMemory::AlreadyExists) {
            // Left over from a crashed run that had the same key file: let it go, then create.
            if (_memory.attach()) {
                _memory.detach();
            }
            _memory.create(size);
        }
        if (_memory.isAttached()) {
            _memory.lock();
            std::memset(_memory.data(), fill, static_cast<size_t>(_memory.size()));
            _memory.unlock();
        }
    }

    bool ok() const { return _memory.isAttached(); }

    Values read() {
        Values v{};
        _memory.lock();
        const char* p = static_cast<const char*>(_memory.constData());
        std::memcpy(&v.angle, p + 8, 4);
        std::memcpy(&v.rate, p + 24, 4);
        std::memcpy(&v.counter, p + 32, 4);
        _memory.unlock();
        return v;
    }

    QByteArray bytes() {
        _memory.lock();
        QByteArray copy(static_cast<const char*>(_memory.constData()), _memory.size());
        _memory.unlock();
        return copy;
    }

    void setCounter(std::uint32_t counter) {
        _memory.lock();
        std::memcpy(static_cast<char*>(_memory.data()) + 32, &counter, 4);
        _memory.unlock();
    }

private:
    QSharedMemory _memory;
};

// The bytes the writer must leave alone, compared with a block filled with fill.
inline bool untouchedBytesKept(const QByteArray& bytes, unsigned char fill) {
    for (int i = 0; i < bytes.size(); ++i) {
        const bool written = (i >= 8 && i < 12) || (i >= 24 && i < 28) || (i >= 32 && i < 36);
        if (!written && static_cast<unsigned char>(bytes[i]) != fill) {
            return false;
        }
    }
    return true;
}

} // namespace gyrotest
