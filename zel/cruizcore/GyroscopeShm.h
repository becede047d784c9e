#pragma once

#include <QSharedMemory>
#include <QString>

#include <mutex>

namespace zel {
namespace valdrimo {
namespace shm {

// The gyroscope shared-memory block that a reader on the robot creates and we fill. Native
// byte order; the writer touches only these bytes:
//   offset  8: angle, float, rad
//   offset 24: rate, float, rad/s
//   offset 32: update counter, 32-bit, raised by one per packet (wraps)
// We only ever attach to the block, never create it.
//
// attachBlock(), detach() and write() may be called from different threads: the data pointer is
// swapped and used under one mutex, so a write never lands in a block that was just detached.
class Gyroscope : public QSharedMemory {
public:
    static const char* const key; // "ZEL_VALDRIMO_SHM_GYROSCOPE_KEY"
    static constexpr int angleOffset = 8;
    static constexpr int rateOffset = 24;
    static constexpr int counterOffset = 32;
    static constexpr int minimumSize = 36;

    Gyroscope();
    ~Gyroscope() override; // detaches

    enum class Attach { Attached, Missing, TooSmall };
    // Detaches from any earlier block, then attaches read-write to the block under the key.
    // A block smaller than minimumSize counts as missing and is let go at once.
    Attach attachBlock();
    // Clears the data pointer and, when attached, detaches and logs "Detached from Gyroscope SHM".
    void detach();
    bool hasBlock() const;

    // One packet: under the block's lock, raises the counter and stores angle and rate.
    // False when there is no block or its lock failed (the packet is then skipped).
    bool write(float angle, float rate);

private:
    void detachLocked();

    int _spare = 0; // set to 0 before every attach
    char* _data = nullptr;
    mutable std::mutex _pointerMutex;
};

} // namespace shm
} // namespace valdrimo
} // namespace zel
