#pragma once

#include <cstdint>

namespace zel {

// Stopwatch on the monotonic clock.
class Timer {
public:
    Timer();

    void start();
    void reset();
    bool isNull() const;
    // Milliseconds since start(); 0 when not started.
    float msecsElapsed() const;
    // 1000 / msecsElapsed(), truncated; 0 when not started or no time has passed.
    unsigned int frequency() const;

private:
    static std::int64_t nowNs();

    std::int64_t m_startNs = 0;
    bool m_started = false;
};

} // namespace zel
