#pragma once
// Whether the reader of a reply takes it fast enough: one pure function over what the
// connection's watch saw (takeNoted(), tooSlow()), applied by the connection layer at the one
// place where it closes a slow reader (HttpServer.h).
//
// Whom it guards against: clients that ask for large replies and read none of them, or a trickle,
// to hold their connections and the kernel's memory (a crowd of them held every place). Whom it
// must let through: a reader at or above the minimum rate, however its kernel hands the bytes
// back. The reader's kernel acknowledges in steps: with its default receive buffer the window
// reopens 60-126 KiB at a time, every 3-6 s for a reader at 20 KiB/s, so that the bytes taken in
// a fixed 10 s window read as 9-12 KiB/s and such readers were cut.
//
// The rule. What the reader has taken is what left the socket's send queue, looked at now and
// then; a look that finds more taken than the last is a take (when it was seen, and the bytes
// taken in all by then). The reader is too slow when
//   - it has taken nothing for sendTimeout; or
//   - once a window of takes is on record, the bytes it took from the last take at or before
//     the window's start (a window before the latest take) to the latest take are fewer than
//     minRate over that time.
// Both ends are takes, so that a step the reader's kernel has yet to acknowledge is never counted
// against it, and every byte between them is counted for it: over any such span a reader at the
// minimum rate shows that rate whatever its steps. The spans judged one after another join up,
// so a reader below the minimum on average over a window and more is closed, whatever pattern of
// bursts and pauses it takes in: the silence after its last take is bounded by sendTimeout, and
// the next take judges it. Only takes after the grace are on record (what a reader took at its
// reply's start is no credit for later), and a reader that has taken every byte it was given
// waits for the server: its record begins again. A pause the reader makes itself may fall into a
// span twice (after its first take and before its last): one that reads in bursts keeps above
// the minimum by the share of its pauses in a window.

#include <chrono>
#include <cstdint>
#include <deque>

namespace pace {

using Clock = std::chrono::steady_clock;

struct Limits {
    Clock::duration sendTimeout{std::chrono::seconds(10)}; // nothing taken this long: too slow
    Clock::duration window{std::chrono::seconds(10)};      // the least span the rate is judged on
    std::uint64_t minRate = 16 * 1024;                     // bytes a second; 0: none
};

// A take: when a look saw it, and the bytes the reader had taken in all by then.
struct Take {
    Clock::time_point at;
    std::uint64_t taken = 0;
};

// The takes on record: enough to reach a window back from the latest, a take for every 32nd of
// the window at most (a newer take within that of the one before it replaces the latest).
using Takes = std::deque<Take>;

// Notes a take (later and more than the record's latest).
void takeNoted(Takes& takes, const Take& take, const Limits& limits);

// Whether the reader is too slow at at, its last take (or the reply's start) at lastTaken.
bool tooSlow(const Takes& takes, Clock::time_point lastTaken, Clock::time_point at,
             const Limits& limits);

} // namespace pace
