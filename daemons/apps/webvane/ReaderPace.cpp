#include "ReaderPace.h"

#include <algorithm>

namespace pace {

namespace {
// The window, never less than a look's span: a record that reaches back at least this far.
Clock::duration windowOf(const Limits& limits) {
    return std::max<Clock::duration>(limits.window, std::chrono::milliseconds(1));
}
} // namespace

void takeNoted(Takes& takes, const Take& take, const Limits& limits) {
    const Clock::duration window = windowOf(limits);
    if (takes.size() >= 2 && take.at - takes[takes.size() - 2].at < window / 32)
        takes.back() = take;
    else
        takes.push_back(take);
    // The first take stays the last one at or before a window before the latest.
    while (takes.size() > 2 && takes[1].at <= take.at - window)
        takes.pop_front();
}

bool tooSlow(const Takes& takes, Clock::time_point lastTaken, Clock::time_point at,
             const Limits& limits) {
    if (at - lastTaken >= limits.sendTimeout)
        return true;
    if (limits.minRate == 0 || takes.size() < 2)
        return false;
    const Take& first = takes.front();
    const Take& last = takes.back();
    if (last.at - first.at < windowOf(limits))
        return false; // no window on record yet
    const long double seconds = std::chrono::duration<long double>(last.at - first.at).count();
    return (long double)(last.taken - first.taken) < (long double)limits.minRate * seconds;
}

} // namespace pace
