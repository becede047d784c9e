/*
 * Attaches to an existing shared-memory block under a fixed key and writes gyroscope readings into
 * it. A mutex guards the data pointer, so attach, detach and write from different threads never
 * touch a stale block. write() also takes the block's own lock, so a reader of the block sees
 * counter, angle and rate change together.
 */
#include "zel/cruizcore/GyroscopeShm.h"

#include "zel/valdrimo/daemons/Log.h"

#include <cstdint>
#include <cstring>

namespace zel {
namespace valdrimo {
namespace shm {

const char* const Gyroscope::key = "ZEL_VALDRIMO_SHM_GYROSCOPE_KEY";

using zel::valdrimo::daemons::logToInstance;

Gyroscope::Gyroscope() : QSharedMemory(nullptr) {}

Gyroscope::~Gyroscope() {
    detach();
}

void Gyroscope::detachLocked() {
    // The pointer is cleared first, under the caller's lock, so any later write() finds no block.
    _data = nullptr;
    if (isAttached()) {
        QSharedMemory::detach();
        logToInstance(QStringLiteral("Detached from Gyroscope SHM"), 0);
    }
}

void Gyroscope::detach() {
    std::lock_guard<std::mutex> lock(_pointerMutex);
    detachLocked();
}

Gyroscope::Attach Gyroscope::attachBlock() {
    std::lock_guard<std::mutex> lock(_pointerMutex);
    detachLocked();
    _spare = 0;
    setKey(QString::fromLatin1(key));
    if (!attach(QSharedMemory::ReadWrite)) {
        return Attach::Missing;
    }
    // The counter at offset 32 ends at byte 36 (32 + 4). A smaller block would be written past its
    // end, so it is let go and _data stays null.
    if (size() < minimumSize) {
        QSharedMemory::detach();
        return Attach::TooSmall;
    }
    _data = static_cast<char*>(data());
    return Attach::Attached;
}

bool Gyroscope::hasBlock() const {
    std::lock_guard<std::mutex> lock(_pointerMutex);
    return _data != nullptr;
}

bool Gyroscope::write(float angle, float rate) {
    std::lock_guard<std::mutex> pointerLock(_pointerMutex);
    if (!_data || !lock()) {
        return false;
    }
    std::uint32_t counter;
    // memcpy instead of pointer casts, because the byte offsets need not suit the alignment of
    // uint32_t or float.
    std::memcpy(&counter, _data + counterOffset, sizeof counter);
    ++counter; // unsigned: wraps to 0 after the largest value
    std::memcpy(_data + counterOffset, &counter, sizeof counter);
    std::memcpy(_data + angleOffset, &angle, sizeof angle);
    std::memcpy(_data + rateOffset, &rate, sizeof rate);
    unlock();
    return true;
}

} // namespace shm
} // namespace valdrimo
} // namespace zel
