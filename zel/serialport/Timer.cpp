/*
 * Stopwatch over CLOCK_MONOTONIC counted in nanoseconds: start() records the moment, reset() marks
 * the timer unstarted, and the readings give 0 while it is unstarted.
 */
#include "zel/serialport/Timer.h"

#include <climits>
#include <ctime>

namespace zel {

std::int64_t Timer::nowNs() {
    struct timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Timer::Timer() = default;

void Timer::reset() {
    m_started = false;
}

bool Timer::isNull() const {
    return !m_started;
}

void Timer::start() {
    m_startNs = nowNs();
    m_started = true;
}

float Timer::msecsElapsed() const {
    if (!m_started)
        return 0.0f;
    // The difference is taken in 64-bit integers before conversion, so a long-running clock loses
    // no precision in the subtraction.
    return static_cast<float>(static_cast<double>(nowNs() - m_startNs) / 1e6);
}

unsigned int Timer::frequency() const {
    const double ms = msecsElapsed();
    if (ms <= 0.0)
        return 0;
    const double f = 1000.0 / ms;
    // Clamped because a tiny interval overflows, e.g. 1e-7 ms gives 1e10.
    return f >= static_cast<double>(UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(f);
}

} // namespace zel
