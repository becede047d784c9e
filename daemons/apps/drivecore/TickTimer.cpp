/*
 * Runs TickTimer's ticks from a monotonic timerfd. The timerfd is armed with an absolute first
 * expiry and a fixed period, so the kernel keeps the schedule. A QSocketNotifier on the descriptor
 * calls expired(), which drains the expiration count and emits one timeout(). If timerfd_create
 * fails, a precise QTimer feeds timeout() directly instead. start() re-arms from the current time,
 * stop() disarms and drains, and setInterval() restarts a running timer.
 */
#include "TickTimer.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
// Carries whole seconds out of the nanoseconds, e.g. tv_nsec 900000000 plus 200000000 gives tv_sec
// + 1 and tv_nsec 100000000; ns is taken as non-negative.
timespec operator+(timespec t, long long ns) {
    ns += t.tv_nsec;
    t.tv_sec += time_t(ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}
} // namespace

TickTimer::TickTimer(QObject* parent) : QObject(parent) {
    _fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (_fd >= 0) {
        _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
        _notifier->setEnabled(false);
        connect(_notifier, &QSocketNotifier::activated, this, &TickTimer::expired);
    } else {
        _fallback = new QTimer(this);
        _fallback->setTimerType(Qt::PreciseTimer);
        connect(_fallback, &QTimer::timeout, this, &TickTimer::timeout);
    }
}

TickTimer::~TickTimer() {
    delete _notifier;
    if (_fd >= 0)
        ::close(_fd);
}

void TickTimer::setInterval(int ms) {
    // Zero or a negative value becomes 1 ms, so the period is never zero.
    _intervalMs = ms > 0 ? ms : 1;
    if (_active)
        start();
}

void TickTimer::start() {
    _active = true;
    if (_fallback) {
        _fallback->start(_intervalMs);
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long period = (long long)_intervalMs * 1000000LL;
    itimerspec expiry{};
    expiry.it_interval.tv_sec = time_t(period / 1000000000LL);
    expiry.it_interval.tv_nsec = long(period % 1000000000LL);
    // With TFD_TIMER_ABSTIME the expiries fall at now + k·period, however late each wake-up is.
    expiry.it_value = now + period;
    ::timerfd_settime(_fd, TFD_TIMER_ABSTIME, &expiry, nullptr);
    _notifier->setEnabled(true);
}

void TickTimer::stop() {
    _active = false;
    if (_fallback) {
        _fallback->stop();
        return;
    }
    const itimerspec off{};
    ::timerfd_settime(_fd, 0, &off, nullptr);
    _notifier->setEnabled(false);
    // Drains a count left from the old schedule so nothing stale is readable after a restart; the
    // non-blocking read retries only on EINTR.
    uint64_t pending = 0;
    while (::read(_fd, &pending, sizeof pending) < 0 && errno == EINTR) {
    }
}

void TickTimer::expired() {
    // The count of expirations since the last read: one tick however many there were.
    uint64_t expirations = 0;
    ssize_t n;
    do {
        n = ::read(_fd, &expirations, sizeof expirations);
    } while (n < 0 && errno == EINTR);
    // A short read or a zero count emits nothing; _active silences an activation that arrives
    // after stop().
    if (n == ssize_t(sizeof expirations) && expirations > 0 && _active)
        emit timeout();
}
