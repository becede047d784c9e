#pragma once

#include "DriveControl.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

// The hand-off of set-point commands from the owner's thread to the control thread, which never
// waits on it (it only tries the lock). It cannot fill, so that a stop is never dropped.
//
// It guards against a flood of set-points between two ticks: a client streaming a channel at a
// high rate (the attachment's motor 3), or any stream while the control thread is held up. Per
// key only the latest sent waits; a key is the kind and the motor (the velocity, each motor, the
// three motors), with a command that asks for standstill (a stop, a zero, drivecore's own zero)
// under a key of its own beside the moving one of its kind and motor. A command of a key takes
// the place of the one that waits when sent at or after it, and is superseded at once when sent
// before it. So at most one command a key waits: kKeys in all.
//
// Nothing the drive step would obey is lost: the control thread takes the waiting commands in the
// order they were sent (ties: in the order they came), and in that order a command is overridden
// whole by the next of its key: a moving one's set-points and mode by the next's, which the age
// rule refuses only where it would refuse the older one too (staler, or before the same stop); a
// zero's standstill and its stop mark by the next zero's, which marks at least as late. Zeros
// wait apart from motion so that no moving command takes their mark away: a moving command sent
// before a stop moves none of the stop's motors, one sent after it moves them, whichever came
// first.
//
// Threads: setSettings(), maxRpm() and push() from any thread (the owner's, the set-point
// reader's), tryTake() on the control thread.
class SetpointHandoff {
public:
    // The keys, each a moving one and beside it a zero one, but the stop's: the stop, the
    // velocity, each motor, the three motors.
    static constexpr int kStopKey = 0;
    static constexpr int kVelocityKey = kStopKey + 1;
    static constexpr int kMotorKey = kVelocityKey + 2;
    static constexpr int kMotorsKey = kMotorKey + 2 * kMotorCount;
    static constexpr int kKeys = kMotorsKey + 2;

    // The commands taken by one tryTake(), in the order they were sent.
    class Batch {
    public:
        const SetpointCommand* begin() const { return _commands; }
        const SetpointCommand* end() const { return _commands + _count; }
        int size() const { return _count; }

    private:
        friend class SetpointHandoff;
        SetpointCommand _commands[kKeys];
        int _count = 0;
    };

    SetpointHandoff() {
        for (int i = 0; i < kMotorCount; ++i)
            _maxRpm[i].store(_settings.maxRpm[i], std::memory_order_relaxed);
    }

    // Owner: the settings by which a command is a zero; the control thread's, handed over with
    // them (a motor set-point reaches the board as 0 below 1 rpm, or when its motor's limit is
    // below 1 rpm).
    void setSettings(const ControlSettings& settings) {
        std::lock_guard<std::mutex> lock(_mutex);
        _settings = settings;
        for (int i = 0; i < kMotorCount; ++i)
            _maxRpm[i].store(settings.maxRpm[i], std::memory_order_relaxed);
    }

    // Any thread: a motor's set-point limit by the settings handed over last, without the lock
    // (the set-point slots' on the reader's thread: a flood of them takes the lock the control
    // thread tries no more often than before).
    float maxRpm(int motor) const { return _maxRpm[motor].load(std::memory_order_relaxed); }

    // Owner: hands a command over; it waits until taken, or until a newer one of its key takes
    // its place. A motor command for no motor does nothing and is not kept.
    void push(const SetpointCommand& command) {
        std::lock_guard<std::mutex> lock(_mutex);
        const int key = keyOf(command);
        if (key < 0)
            return;
        Slot& slot = _slots[key];
        if (slot.waiting && command.sent < slot.command.sent)
            return;
        slot.waiting = true;
        slot.arrival = ++_arrivals;
        slot.command = command;
    }

    // Control thread: moves the waiting commands into *out, in the order they were sent. False
    // when the lock was busy: they wait for the next try.
    bool tryTake(Batch* out) {
        out->_count = 0;
        Slot taken[kKeys];
        int count = 0;
        {
            std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
            if (!lock.owns_lock())
                return false;
            for (Slot& slot : _slots) {
                if (!slot.waiting)
                    continue;
                taken[count++] = slot;
                slot.waiting = false;
            }
        }
        // In the order of sending, by insertion: a few items.
        for (int i = 1; i < count; ++i)
            for (int j = i; j > 0 && before(taken[j], taken[j - 1]); --j)
                std::swap(taken[j], taken[j - 1]);
        for (int i = 0; i < count; ++i)
            out->_commands[i] = taken[i].command;
        out->_count = count;
        return true;
    }

private:
    struct Slot {
        bool waiting = false;
        std::uint64_t arrival = 0;
        SetpointCommand command;
    };

    static bool before(const Slot& a, const Slot& b) {
        return a.command.sent != b.command.sent ? a.command.sent < b.command.sent
                                                : a.arrival < b.arrival;
    }

    // The command's key, the zero one where it asks for standstill; -1: a motor command for no
    // motor.
    int keyOf(const SetpointCommand& command) const {
        using Kind = SetpointCommand::Kind;
        const int zero = isZeroCommand(command, _settings) ? 1 : 0;
        switch (command.kind) {
        case Kind::Stop:
            return kStopKey;
        case Kind::Velocity:
            return kVelocityKey + zero;
        case Kind::Motor:
            if (command.motor < 0 || command.motor >= kMotorCount)
                return -1;
            return kMotorKey + 2 * command.motor + zero;
        case Kind::Motors:
            return kMotorsKey + zero;
        }
        return kStopKey;
    }

    ControlSettings _settings;               // guarded by _mutex
    std::atomic<float> _maxRpm[kMotorCount]; // each _settings.maxRpm[i], set with it
    std::mutex _mutex;
    Slot _slots[kKeys];          // guarded by _mutex
    std::uint64_t _arrivals = 0; // guarded by _mutex
};
