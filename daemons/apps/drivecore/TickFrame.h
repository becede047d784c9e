#pragma once

#include "ControlSettings.h"

#include <cstddef>

// The bound on the board requests that wait for room in the frames of the control ticks.
//
// The link plans each tick's frame (Producer.h): it holds one piece on the line, so that the
// control thread never pauses in a write, with the tick's set-points first, then the readings it
// asks for, then the board requests that clients asked for (outputs, relays, resets, PID gains,
// charger and debug requests) as far as room allows; the rest waits in the link's queue by key,
// the latest of a key in the place of the first, oldest first, for the next frame.
//
// Whom the bound guards against: a client that sends board requests under ever new keys (a motor
// debug request for every number), which would otherwise fill the link's queue for ever. A request
// under a key that waits already always passes (it takes that key's place); a new key passes
// while fewer than kMaxWaiting keys wait, drivecore's own while fewer than kMaxWaiting + kOwnRoom
// do; one the link cannot carry in a frame of one piece is refused too. Past that it is dropped
// and counted, and one record a burst says how many: a burst ends once kQuietTicks ticks went by
// without a drop. The tick's set-points and readings never wait and never meet the bound.
//
// A plain value without I/O, used by the control thread alone; it allocates nothing.
class TickFrame {
public:
    static constexpr std::size_t kMaxWaiting = 48;
    static constexpr std::size_t kOwnRoom = 8;
    // A second of ticks.
    static constexpr int kQuietTicks = int(kTicksPerSecond);

    // Whether a request may wait: queued, its key waits already; waiting, the keys that wait;
    // own, drivecore's own request. A refused one is counted as dropped.
    bool admit(bool queued, std::size_t waiting, bool own) {
        if (queued || waiting < (own ? kMaxWaiting + kOwnRoom : kMaxWaiting))
            return true;
        drop();
        return false;
    }
    // A request the link refused: counted as dropped.
    void drop() {
        ++_dropped;
        ++_burst;
        _quiet = 0;
    }
    // At the end of each tick: the number dropped in a burst that has just ended, else 0.
    std::size_t endTick() {
        if (_burst == 0 || ++_quiet < kQuietTicks)
            return 0;
        const std::size_t burst = _burst;
        _burst = 0;
        _quiet = 0;
        return burst;
    }
    // Requests dropped so far.
    std::size_t dropped() const { return _dropped; }

private:
    std::size_t _dropped = 0;
    std::size_t _burst = 0; // dropped since the burst began
    int _quiet = 0;         // ticks without a drop since the last
};
